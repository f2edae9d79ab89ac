// Reads an MCAP file back with readers we did not write: runs
// tests/python/mcap_dump.py (PyPI `mcap` + `mcap-protobuf-support`, from the
// project's .venv) and parses its line-per-record output. The script checks
// CRCs, indexes, statistics and summary offsets itself and fails otherwise.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <absl/strings/escaping.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quodra_test {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quodra-mcap-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// One output line: its kind, then its fields ("x"-hex fields decoded).
struct DumpLine {
  std::string kind;
  std::vector<std::string> fields;
};

struct McapDump {
  bool ok = false;
  std::string error;  // the checker's complaint when !ok
  std::vector<DumpLine> lines;

  std::vector<DumpLine> of(std::string_view kind) const {
    std::vector<DumpLine> out;
    for (const auto& l : lines) {
      if (l.kind == kind) out.push_back(l);
    }
    return out;
  }
  // The kinds of every line except "decoded"/"undecoded", in file order.
  std::vector<std::string> layout() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.kind != "decoded" && l.kind != "undecoded") out.push_back(l.kind);
    }
    return out;
  }
};

inline std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(sep, from);
    out.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

// Runs tests/python/<script_name> on `file` and parses its lines.
inline McapDump run_pypi_reader(std::string_view script_name, const std::filesystem::path& file) {
  McapDump dump;
  const std::string python = std::string(QUODRA_SOURCE_DIR) + "/.venv/bin/python";
  const std::string script = std::string(QUODRA_SOURCE_DIR) + "/tests/python/" + std::string(script_name);
  if (::access(python.c_str(), X_OK) != 0) {
    dump.error = python + " is missing: run `make bootstrap` first";
    return dump;
  }
  const std::string err_path = file.string() + ".stderr";

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    dump.error = "pipe failed";
    return dump;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string file_arg = file.string();
  char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                  file_arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    dump.error = "posix_spawn failed";
    return dump;
  }
  const std::string text = read_all(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream err(err_path);
  std::stringstream err_text;
  err_text << err.rdbuf();
  std::filesystem::remove(err_path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dump.error = std::string(script_name) + " failed: " + err_text.str();
    return dump;
  }

  for (const std::string& line : split(text, '\n')) {
    if (line.empty()) continue;
    std::vector<std::string> tokens = split(line, ' ');
    DumpLine l;
    l.kind = tokens.front();
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      if (!t.empty() && t[0] == 'x') {
        l.fields.push_back(absl::HexStringToBytes(t.substr(1)));
      } else {
        l.fields.push_back(t);
      }
    }
    dump.lines.push_back(std::move(l));
  }
  dump.ok = true;
  return dump;
}

inline McapDump read_with_pypi_mcap(const std::filesystem::path& file) {
  return run_pypi_reader("mcap_dump.py", file);
}

// A file that may end mid-record (a killed writer), read with the PyPI
// stream reader up to there: "message <topic> <sequence> <log time>" lines
// for the chunks it holds whole, then "end complete" or "end cut".
inline McapDump read_cut_with_pypi_mcap(const std::filesystem::path& file) {
  return run_pypi_reader("mcap_partial.py", file);
}

}  // namespace quodra_test
