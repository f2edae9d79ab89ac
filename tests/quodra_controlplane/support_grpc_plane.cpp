/*
 * Runs a Python test plane as a child process and steers it through two pipes: one JSON command
 * per line on its standard input, one JSON reply per line on its standard output. start spawns it
 * and consumes the ready line. After that the public calls build a command text and pass it to ok,
 * which sends it through command and throws when the plane refuses. Replies go through the small
 * JSON reader at the end, whose lookups give null for an absent key, so nested lookups can be
 * chained. The destructor stops the process and removes its socket directory.
 */
#include "support_grpc_plane.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace grpcplane {

namespace {

// Escapes quotes and backslashes only, so a"b becomes "a\"b". The text must hold no control
// characters, which JSON does not allow bare inside a string.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Json parse(const std::string& line) {
  auto j = Json::parse(line);
  if (!j || j->kind() != Json::Kind::Object) throw std::runtime_error("test plane: not a JSON object: " + line);
  return std::move(*j);
}

std::vector<Json> list_of(const Json& reply, std::string_view field) { return reply[field].items(); }

// Names starting with a dot are left out, which covers "." and "..". A directory that cannot be
// opened counts as 0.
int count_dir(const char* path) {
  int n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace

std::unique_ptr<TestPlane> TestPlane::start(Options options) {
  // Owned from here on: when a later step throws, the destructor cleans up whatever has been
  // stored in the object by then.
  std::unique_ptr<TestPlane> plane(new TestPlane());
  const std::string python = std::string(QUODRA_SOURCE_DIR) + "/.venv/bin/python";
  const std::string script = std::string(QUODRA_SOURCE_DIR) + "/tools/testplane/testplane.py";

  // Port 0 lets the system pick a free port; the ready line reports which one it was.
  std::string listen = "tcp:127.0.0.1:0";
  if (options.listen == Listen::Unix) {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quodra-plane-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    plane->socket_dir_ = tmpl;
    plane->socket_path_ = plane->socket_dir_ + "/" + options.socket_name;
    listen = "unix:" + plane->socket_path_;
  }
  // With -u Python does not buffer its output. Into a pipe, the ready line and the replies could
  // otherwise sit in a buffer while this side waits.
  std::vector<std::string> args = {python, "-u", script, "--listen", listen};
  if (options.tls_self_signed) args.push_back("--tls-self-signed");
  if (options.stallable) args.push_back("--stallable");

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the child from inheriting the parent's ends. Were it to hold the write end
  // of its own input, closing to_plane_ would never give it an end of input. The dup2 copies on 0
  // and 1 do not carry the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // The pointers lead into the strings of args, so args must not change until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, python.c_str(), &fa, nullptr, argv.data(), environ);
  // The child has its own copies of its pipe ends by now. The parent closes its duplicates, so
  // that a plane that exits shows up as end of file in read_line.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // Stored before rc is checked, so the destructor closes both ends when the spawn failed.
  plane->to_plane_ = in_pipe[1];
  plane->from_plane_ = out_pipe[0];
  // posix_spawn returns the error number itself, so the message comes from rc and not from errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn test plane: ") + std::strerror(rc));
  plane->pid_ = pid;

  // The plane speaks first. This line has to be taken off the pipe here, or the first command
  // would read it as its reply.
  auto line = plane->read_line(std::chrono::seconds(60));
  if (!line) throw std::runtime_error("test plane did not report ready");
  auto ready = parse(*line);
  if (!ready["ready"].boolean()) throw std::runtime_error("test plane not ready: " + *line);
  if (options.listen == Listen::Unix) {
    plane->endpoint_ = "unix:" + plane->socket_path_;
  } else {
    plane->port_ = static_cast<int>(ready["port"].number());
    plane->endpoint_ = std::string(options.tls_self_signed ? "https" : "http") + "://127.0.0.1:" +
                       std::to_string(plane->port_);
  }
  return plane;
}

// Closes the input first and gives the plane 5 seconds to leave, looking every 10 ms; only then is
// it killed. The socket directory goes last, once the process has ended.
TestPlane::~TestPlane() {
  if (to_plane_ >= 0) ::close(to_plane_);  // end of input stops the plane
  if (pid_ > 0) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // An error other than EINTR means there is no such child left to wait for, so it counts as
      // reaped and no signal is sent to that pid.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      // Waits without a limit after the kill, so that no zombie remains; a signal merely restarts
      // the wait.
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (from_plane_ >= 0) ::close(from_plane_);
  if (!socket_dir_.empty()) {
    // The error_code overload reports file system errors through ec instead of throwing out of a
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(socket_dir_, ec);
  }
}

// Bytes after the line break stay in buffered_ for the next call: having read {"a":1}, a break and
// {"b", it returns the first object and keeps {"b". Gives nothing on timeout, end of file or a
// read error.
std::optional<std::string> TestPlane::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the clock, so a line that is already buffered is returned even when no time
    // is left.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    // Worked out anew on each turn, so partial reads and interrupted polls do not extend the wait.
    // The cast cuts off fractions: less than 1 ms left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{from_plane_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char buf[65536];
    const ssize_t n = ::read(from_plane_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // the plane is gone
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// The next line read is taken as the reply, with nothing else to match the two. Calls must
// therefore not overlap, not even from different threads.
Json TestPlane::command(const std::string& json, std::chrono::seconds timeout) {
  // One command per line: line breaks between JSON tokens are only blanks.
  std::string line = json;
  std::replace(line.begin(), line.end(), '\n', ' ');
  line += "\n";
  std::size_t done = 0;
  // write may accept only part of the line, so the loop goes on from `done` until all of it is
  // out.
  while (done < line.size()) {
    const ssize_t n = ::write(to_plane_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("test plane: cannot write command");
    done += static_cast<std::size_t>(n);
  }
  auto reply = read_line(timeout);
  if (!reply) throw std::runtime_error("test plane: no reply to " + json);
  return parse(*reply);
}

Json TestPlane::ok(const std::string& json, std::chrono::seconds timeout) {
  auto r = command(json, timeout);
  if (!r["ok"].boolean()) {
    throw std::runtime_error("test plane refused " + json + ": " + r["error"].str());
  }
  return r;
}

// Takes the inside of an object without its braces, such as "a": 1. It must not be empty, as the
// comma before it is already written.
void TestPlane::scenario(const std::string& fields_json) { ok(R"({"op": "scenario", )" + fields_json + "}"); }
void TestPlane::reset() { ok(R"({"op": "reset"})"); }
void TestPlane::stall() { ok(R"({"op": "stall"})"); }
void TestPlane::unstall() { ok(R"({"op": "unstall"})"); }

// An empty method leaves the filter out of the command.
std::vector<Json> TestPlane::calls(std::string_view method) {
  std::string cmd = R"({"op": "calls")";
  if (!method.empty()) cmd += R"(, "method": )" + quote(method);
  return list_of(ok(cmd + "}"), "calls");
}

std::vector<Json> TestPlane::wait_calls(std::string_view method, int count,
                                                            std::chrono::seconds timeout) {
  const std::string cmd = R"({"op": "wait_calls", "method": )" + quote(method) + R"(, "count": )" +
                          std::to_string(count) + R"(, "timeout_s": )" + std::to_string(timeout.count()) + "}";
  // The plane does the waiting, bounded by timeout_s. Reading goes on 10 seconds longer, so for a
  // wait of 20 seconds the plane has until 30 to report its own timeout before command gives up.
  return list_of(ok(cmd, timeout + std::chrono::seconds(10)), "calls");
}

std::vector<Json> TestPlane::wait_received(std::string_view stream, int count,
                                                               std::chrono::seconds timeout) {
  const std::string cmd = R"({"op": "wait_received", "stream": )" + quote(stream) + R"(, "count": )" +
                          std::to_string(count) + R"(, "timeout_s": )" + std::to_string(timeout.count()) + "}";
  return list_of(ok(cmd, timeout + std::chrono::seconds(10)), "messages");
}

std::vector<Json> TestPlane::received(std::string_view stream) {
  return list_of(ok(R"({"op": "received", "stream": )" + quote(stream) + "}"), "messages");
}

int TestPlane::live(std::string_view stream) {
  auto r = ok(R"({"op": "live"})");
  return static_cast<int>(r["live"][stream].number());
}

void TestPlane::wait_live(std::string_view stream, int count, std::chrono::seconds timeout) {
  // The reply is dropped; a refusal by the plane surfaces as the exception thrown in ok.
  ok(R"({"op": "wait_live", "stream": )" + quote(stream) + R"(, "count": )" + std::to_string(count) +
         R"(, "timeout_s": )" + std::to_string(timeout.count()) + "}",
     timeout + std::chrono::seconds(10));
}

// The message is inserted as it stands, so it must be one complete JSON value, unlike the hex text
// of push_raw, which gets quoted.
void TestPlane::push(std::string_view stream, const std::string& message_json) {
  ok(R"({"op": "push", "stream": )" + quote(stream) + R"(, "message": )" + message_json + "}");
}

void TestPlane::push_raw(std::string_view stream, std::string_view hex) {
  ok(R"({"op": "push", "stream": )" + quote(stream) + R"(, "raw_hex": )" + quote(hex) + "}");
}

double TestPlane::close(std::string_view stream, std::string_view code) {
  auto r = ok(R"({"op": "close", "stream": )" + quote(stream) + R"(, "code": )" + quote(code) + "}");
  return r["t"].number();
}

// A key can carry several values; this gives the first, or nothing when the key is absent or its
// list is empty.
std::optional<std::string> metadata(const Json& call, std::string_view key) {
  const Json& values = call["metadata"][key];
  if (values.items().empty()) return std::nullopt;
  return values.items()[0].str();
}

std::vector<std::string> metadata_keys(const Json& call) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : call["metadata"].members()) keys.push_back(k);
  return keys;
}

// Gives text only: a field holding a number or a boolean reads as an empty string.
std::string request_field(const Json& call, std::string_view field) { return call["request"][field].str(); }

std::string text_field(const Json& s, std::string_view field) { return s[field].str(); }

// ------------------------------------------------------------------ JSON

const std::string& Json::str() const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string empty;
  return kind_ == Kind::String ? string_ : empty;
}

// Tells a key that is present with the value null from one that is absent; operator[] gives null
// for both.
bool Json::has(std::string_view key) const {
  for (const auto& [k, v] : members_) {
    if (k == key) return true;
  }
  return false;
}

// The first match wins: with {"a":1,"a":2} the key a gives 1. The shared null has no members, so a
// further lookup on it gives null again.
const Json& Json::operator[](std::string_view key) const {
  static const Json null;
  for (const auto& [k, v] : members_) {
    if (k == key) return v;
  }
  return null;
}

// Recursive descent over one text, with i_ as the position that the methods share and move
// forward. A failure returns nullopt and is passed up through each caller, so a document is either
// read whole or refused. The position is not restored on failure, which is why no caller tries
// another reading afterwards.
class JsonParser {
 public:
  explicit JsonParser(std::string_view t) : t_(t) {}

  std::optional<Json> document() {
    auto v = value(0);
    skip();
    // Anything but blanks after the value makes the whole text invalid, as in {} x.
    if (!v || i_ != t_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  // Skips blanks first, even when the character then does not match. Inside a string blanks count,
  // so string() uses it for the opening quote only.
  bool eat(char c) {
    skip();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Does not skip blanks. substr shortens the piece at the end of the text, so a cut-off word
  // simply fails to match.
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // Splits the code point into groups of 6 bits from the low end: 0xe9 gives c3 a9, and 0x20ac
  // gives e2 82 ac.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }
  std::optional<unsigned> hex4() {
    // Checked once for all four digits, so the loop can read without looking at the end again.
    if (i_ + 4 > t_.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return v;
  }
  std::optional<std::string> string() {
    if (!eat('"')) return std::nullopt;
    std::string out;
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= t_.size()) return std::nullopt;
      const char e = t_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          // A high surrogate takes the escape after it as its second half: d83d and de00 give
          // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
          if (*cp >= 0xd800 && *cp < 0xdc00 && word("\\u")) {
            auto lo = hex4();
            if (!lo) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xd800) << 10) + (*lo - 0xdc00);
          }
          put_utf8(out, *cp);
          break;
        }
        default: return std::nullopt;
      }
    }
    // The text ran out before the closing quote.
    return std::nullopt;
  }
  std::optional<Json> value(int depth) {
    // Bounds the recursion, so deeply nested input is refused instead of using up the stack. The
    // outermost value has depth 0.
    if (depth > 64) return std::nullopt;
    skip();
    if (i_ >= t_.size()) return std::nullopt;
    Json j;
    const char c = t_[i_];
    if (c == '{') {
      ++i_;
      j.kind_ = Json::Kind::Object;
      if (eat('}')) return j;
      // After a comma another member has to follow, so {"a":1,} fails at the missing key.
      do {
        auto k = string();
        if (!k || !eat(':')) return std::nullopt;
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        j.members_.emplace_back(std::move(*k), std::move(*v));
      } while (eat(','));
      if (!eat('}')) return std::nullopt;
      return j;
    }
    if (c == '[') {
      ++i_;
      j.kind_ = Json::Kind::Array;
      if (eat(']')) return j;
      // A trailing comma fails here too: for [1,] value() meets the bracket, which does not start
      // a value.
      do {
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        j.items_.push_back(std::move(*v));
      } while (eat(','));
      if (!eat(']')) return std::nullopt;
      return j;
    }
    if (c == '"') {
      auto s = string();
      if (!s) return std::nullopt;
      j.kind_ = Json::Kind::String;
      j.string_ = std::move(*s);
      return j;
    }
    if (word("true")) {
      j.kind_ = Json::Kind::Bool;
      j.bool_ = true;
      return j;
    }
    if (word("false")) {
      j.kind_ = Json::Kind::Bool;
      return j;
    }
    // A default-constructed Json stands for null, just as in operator[].
    if (word("null")) return j;
    const char* begin = t_.data() + i_;
    char* end = nullptr;
    // strtod needs a terminated string and the view need not be one, so at most 64 characters are
    // copied. `end` points into the copy, and its offset there is what i_ moves by.
    const std::string num(begin, std::min<std::size_t>(t_.size() - i_, 64));
    const double d = std::strtod(num.c_str(), &end);
    if (end == num.c_str()) return std::nullopt;
    i_ += static_cast<std::size_t>(end - num.c_str());
    j.kind_ = Json::Kind::Number;
    j.number_ = d;
    return j;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

std::optional<Json> Json::parse(std::string_view text) { return JsonParser(text).document(); }

// Linux lists one entry per thread of the process here.
int thread_count() { return count_dir("/proc/self/task"); }
int open_fd_count() { return count_dir("/proc/self/fd") - 1; }  // less the directory's own

}  // namespace grpcplane
