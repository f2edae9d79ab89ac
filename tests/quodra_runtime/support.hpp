// What every runtime suite may share: bounded polling and a bounded latch,
// the SDK's threads as the kernel lists them, verbs that log their calls by
// name, protocol text, and a recording read back by readers we did not
// write (PyPI mcap for the MCAP file, PyPI protobuf for the sidecars and the
// manifest).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/text_format.h>

#include "quodra/v0/sidecar.pb.h"
#include "quodra_platform/test_mcap_dump.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/verbs.hpp"
#include "quodra_types/pb.hpp"

namespace rtsupport {

inline constexpr std::int64_t MS = 1'000'000;
inline constexpr std::int64_t S = 1'000'000'000;
// Generous bound for anything a test waits for; never a timing assertion.
inline constexpr auto kPatience = std::chrono::milliseconds(20'000);

// ------------------------------------------------------------------ waiting

// Bounded: a broken component fails the test instead of hanging it.
inline bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A gate a thread can be kept at; every wait ends by `kPatience` at the
// latest, so a test that forgets to open it fails instead of hanging.
class Latch {
 public:
  explicit Latch(bool open = false) : open_(open) {}
  void open() {
    {
      std::lock_guard lk(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lk(m_);
    open_ = false;
  }
  // True when it was open in time.
  bool wait(std::chrono::milliseconds limit = kPatience) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool open_;
};

// ------------------------------------------------------------------ threads

// The OS names of this process's SDK threads (the kernel keeps 15 bytes of a
// name, so "quodra-" is always there to see).
inline std::vector<std::string> quodra_threads() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("quodra-", 0) == 0) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// How many live threads carry the thread name `full` (as the OS shortens it).
inline std::size_t threads_named(const std::string& full) {
  const std::string os = quodra_platform::thread::os_name(full);
  const auto names = quodra_threads();
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), os));
}
inline bool has_thread(const std::string& full) { return threads_named(full) > 0; }

inline bool no_quodra_threads_left() {
  return poll_until([] { return quodra_threads().empty(); });
}

// ------------------------------------------------------------------ verbs that log

// Every call, by name, in order.
class NameLog {
 public:
  void add(std::string name) {
    {
      std::lock_guard lk(m_);
      calls_.push_back(std::move(name));
    }
    cv_.notify_all();
  }
  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  std::size_t count(const std::string& name) const {
    std::lock_guard lk(m_);
    return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
  }
  // Bounded waits for `n` calls in all, or `n` calls of `name`.
  bool wait_calls(std::size_t n) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kPatience, [&] { return calls_.size() >= n; });
  }
  bool wait_count(const std::string& name, std::size_t n) const {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, kPatience,
                        [&] { return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name)) >= n; });
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class LoggedUnit final : public quodra_runtime::verbs::UnitVerb {
 public:
  LoggedUnit(std::shared_ptr<NameLog> log, std::string name) : log_(std::move(log)), name_(std::move(name)) {}
  quodra_runtime::verbs::VerbResult call() override {
    log_->add(name_);
    return quodra_runtime::verbs::VerbResult::success();
  }

 private:
  std::shared_ptr<NameLog> log_;
  std::string name_;
};

// Logs "send"; with a latch, then waits at it (to play a busy robot).
class LoggedSend final : public quodra_runtime::verbs::SendVerb {
 public:
  explicit LoggedSend(std::shared_ptr<NameLog> log, std::shared_ptr<const Latch> hold = nullptr)
      : log_(std::move(log)), hold_(std::move(hold)) {}
  quodra_runtime::verbs::VerbResult send(const quodra_types::action::ActionChunk&) override {
    log_->add("send");
    if (hold_) hold_->wait();
    return quodra_runtime::verbs::VerbResult::success();
  }

 private:
  std::shared_ptr<NameLog> log_;
  std::shared_ptr<const Latch> hold_;
};

// Every verb, each logging its name into `log`.
inline quodra_runtime::verbs::ControlRegistry logged_verbs(const std::shared_ptr<NameLog>& log, bool estop_hardware,
                                                           std::shared_ptr<const Latch> send_hold = nullptr) {
  quodra_runtime::verbs::ControlRegistry r;
  r.send = std::make_shared<LoggedSend>(log, std::move(send_hold));
  r.hold = std::make_shared<LoggedUnit>(log, "hold");
  r.resume = std::make_shared<LoggedUnit>(log, "resume");
  r.home = std::make_shared<LoggedUnit>(log, "home");
  r.estop =
      quodra_runtime::verbs::EstopEntry{std::make_shared<LoggedUnit>(log, "estop"), estop_hardware, std::nullopt};
  return r;
}

// ------------------------------------------------------------------ protocol text

template <class T>
T pb_text(const std::string& text) {
  T msg;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &msg)) << "bad text proto: " << text;
  return msg;
}

// ------------------------------------------------------------------ recording read back

// The messages of one MCAP file by topic, in file order, as the PyPI reader
// saw them (it also checks the file's CRCs, indexes and summary).
struct Topics {
  bool ok = false;
  std::string error;
  std::map<std::string, std::vector<std::string>> by_topic;  // raw message bytes
  std::map<std::string, std::string> clock_anchor;

  template <class T>
  std::vector<T> messages(const std::string& topic) const {
    std::vector<T> out;
    auto it = by_topic.find(topic);
    if (it == by_topic.end()) return out;
    for (const auto& bytes : it->second) {
      T m;
      EXPECT_TRUE(m.ParseFromString(bytes));
      out.push_back(std::move(m));
    }
    return out;
  }
};

inline Topics read_topics(const std::filesystem::path& file) {
  Topics t;
  auto dump = quodra_test::read_with_pypi_mcap(file);
  t.ok = dump.ok;
  t.error = dump.error;
  std::map<std::string, std::string> topic_of;
  for (const auto& l : dump.lines) {
    if (l.kind == "channel") topic_of[l.fields[0]] = l.fields[2];
    if (l.kind == "message") t.by_topic[topic_of[l.fields[0]]].push_back(l.fields[4]);
    if (l.kind == "metadata" && l.fields[0] == "quodra/clock_anchor") {
      for (std::size_t i = 1; i + 1 < l.fields.size(); i += 2) t.clock_anchor[l.fields[i]] = l.fields[i + 1];
    }
  }
  return t;
}

// Each manifest line with the sidecar it names, the sidecar parsed strictly
// by PyPI protobuf's json_format (the checker hands it back in binary form).
struct ManifestEntry {
  std::map<std::string, std::string> line;  // key -> value, as the manifest holds them
  quodra::v0::Sidecar sidecar;
};
struct Recording {
  bool ok = false;
  std::string error;
  std::vector<ManifestEntry> entries;
};

inline Recording read_recording(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  Recording rec;
  const std::string python = std::string(QUODRA_SOURCE_DIR) + "/.venv/bin/python";
  const std::string script = std::string(QUODRA_SOURCE_DIR) + "/tests/quodra_runtime/read_sidecars.py";
  // The checker's own files stay out of the directory it reads.
  quodra_test::TempDir scratch;
  const fs::path descriptors = scratch.path() / "descriptors.bin";
  {
    std::ofstream out(descriptors, std::ios::binary);
    out << quodra_types::pb::FILE_DESCRIPTOR_SET;
  }
  const fs::path out_path = scratch.path() / "out.txt";
  const std::string cmd =
      python + " " + script + " " + descriptors.string() + " " + dir.string() + " > " + out_path.string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  if (rc != 0) {
    rec.error = text.str();
    return rec;
  }
  // One entry per sidecar: "entry <n> <binary sidecar path>", then "key <k> <v>" lines.
  std::string line;
  while (std::getline(text, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "entry") {
      std::string path;
      int n = 0;
      words >> n >> path;
      ManifestEntry e;
      {
        std::ifstream bin(path, std::ios::binary);
        std::stringstream bytes;
        bytes << bin.rdbuf();
        EXPECT_TRUE(e.sidecar.ParseFromString(bytes.str())) << path;
      }
      std::error_code ec;
      fs::remove(path, ec);
      rec.entries.push_back(std::move(e));
    } else if (kind == "key" && !rec.entries.empty()) {
      std::string k, v;
      words >> k;
      std::getline(words, v);
      if (!v.empty() && v[0] == ' ') v.erase(0, 1);
      rec.entries.back().line[k] = v;
    }
  }
  rec.ok = true;
  return rec;
}

// The names of the files in a directory, sorted.
inline std::vector<std::string> files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace rtsupport
