// What the session suites share: the example robot, a fake robot whose verbs
// and reset hooks record each call with the thread it ran on, a counting
// control-plane transport, bounded poll-until helpers, the session's
// threads as the kernel lists them, and the recording read back by readers
// we did not write (PyPI mcap for the MCAP file, PyPI protobuf for the
// sidecar and the manifest).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quodra/v0/sidecar.pb.h"
#include "quodra_platform/test_mcap_dump.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_sidecar/json.hpp"
#include "quodra_types/pb.hpp"

namespace stest {

namespace pb = quodra::v0;
namespace fs = std::filesystem;
using namespace quodra_runtime;
using namespace quodra_runtime::session;
using quodra_fsm::episode::Outcome;
using quodra_fsm::episode::PhaseKind;
using quodra_types::provenance::ActorKind;

inline constexpr std::int64_t MS = 1'000'000;
inline constexpr std::int64_t S = 1'000'000'000;
// Generous bound for anything a test waits for; never a timing assertion.
inline constexpr auto kPatience = std::chrono::seconds(20);

// ------------------------------------------------------------------ robot

// The example robot without its vendor map: libprotobuf's map reflection,
// built without ThreadSanitizer, does not agree with map code built with it,
// and these suites also run under ThreadSanitizer. Nothing here reads the
// vendor entries.
inline pb::RobotDescription robot_from_file(const std::string& name) {
  std::ifstream in(std::string(QUODRA_SOURCE_DIR) + "/examples/robots/" + name);
  std::stringstream text;
  text << in.rdbuf();
  const std::string json = std::regex_replace(text.str(), std::regex(R"(,\s*"vendor"\s*:\s*\{[^}]*\})"), "");
  auto r = quodra_sidecar::json::message_from_json<pb::RobotDescription>("quodra.v0.RobotDescription", json);
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}
// Seven joints, one camera with stills, no parts.
inline pb::RobotDescription arm7() { return robot_from_file("arm7_joint_position.json"); }

// ------------------------------------------------------------------ polling

inline bool poll_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The names of this process's threads that belong to the SDK (the kernel
// keeps 15 bytes of a name, so "quodra-" is always there to see).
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

inline bool no_quodra_threads_left() {
  return poll_until([] { return quodra_threads().empty(); });
}

inline std::string this_thread_name() { return quodra_platform::thread::current_os_name(); }

// ------------------------------------------------------------------ fake robot

struct Call {
  std::string what;    // verb name, or "pre:<task>" / "post:<task>" for hooks
  std::string thread;  // OS name of the thread it ran on
};

class CallLog {
 public:
  void add(std::string what) {
    {
      std::lock_guard lk(m_);
      calls_.push_back({std::move(what), this_thread_name()});
    }
    cv_.notify_all();
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  std::size_t count(const std::string& what) const {
    std::lock_guard lk(m_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.what == what;
    return n;
  }
  bool wait_count(const std::string& what, std::size_t n) const {
    return poll_until([&] { return count(what) >= n; });
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

class FakeUnit final : public verbs::UnitVerb {
 public:
  FakeUnit(std::shared_ptr<CallLog> log, std::string name, std::function<void()> also = {})
      : log_(std::move(log)), name_(std::move(name)), also_(std::move(also)) {}
  verbs::VerbResult call() override {
    log_->add(name_);
    if (also_) also_();
    return verbs::VerbResult::success();
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::string name_;
  std::function<void()> also_;
};

class FakeSend final : public verbs::SendVerb {
 public:
  explicit FakeSend(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  verbs::VerbResult send(const quodra_types::action::ActionChunk&) override {
    log_->add("send");
    return verbs::VerbResult::success();
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// A robot with every verb; `on_hold` runs inside the hold verb.
inline verbs::ControlRegistry fake_robot(const std::shared_ptr<CallLog>& log, std::function<void()> on_hold = {}) {
  verbs::ControlRegistry r;
  r.send = std::make_shared<FakeSend>(log);
  r.hold = std::make_shared<FakeUnit>(log, "hold", std::move(on_hold));
  r.resume = std::make_shared<FakeUnit>(log, "resume");
  r.home = std::make_shared<FakeUnit>(log, "home");
  r.estop = verbs::EstopEntry{std::make_shared<FakeUnit>(log, "estop"), true, std::nullopt};
  return r;
}

class FakeHook final : public ResetHook {
 public:
  FakeHook(std::shared_ptr<CallLog> log, std::string phase, HookResult result, std::function<void()> also = {})
      : log_(std::move(log)), phase_(std::move(phase)), result_(result), also_(std::move(also)) {}
  HookResult run(const std::string& task) override {
    log_->add(phase_ + ":" + task);
    if (also_) also_();
    return result_;
  }

 private:
  std::shared_ptr<CallLog> log_;
  std::string phase_;
  HookResult result_;
  std::function<void()> also_;
};

inline ResetSpec hook_spec(const std::shared_ptr<CallLog>& log, std::string phase, HookResult result,
                           std::function<void()> also = {}) {
  return ResetSpec(ResetSpec::Hook{std::make_shared<FakeHook>(log, std::move(phase), result, std::move(also))});
}

inline ResetSpec window_spec(std::int64_t timeout_ns, ActorKind kind = ActorKind::Teleoperator) {
  return ResetSpec(ResetSpec::Window{"reset the table", timeout_ns, kind});
}

// ------------------------------------------------------------------ transport

// Counts connection attempts and keeps their registration requests; every
// attempt fails, so the client keeps backing off.
class CountingTransport final : public quodra_controlplane::transport::ControlTransport {
 public:
  std::expected<quodra_controlplane::transport::ControlConn, quodra_controlplane::PlaneError> connect(
      const pb::RegisterRequest& request) override {
    {
      std::lock_guard lk(m_);
      requests_.push_back(request);
    }
    return std::unexpected(quodra_controlplane::PlaneError{"no plane here"});
  }
  std::vector<pb::RegisterRequest> requests() const {
    std::lock_guard lk(m_);
    return requests_;
  }

 private:
  mutable std::mutex m_;
  std::vector<pb::RegisterRequest> requests_;
};

// A plane that never answers: every connection attempt waits until the
// test lets it fail, so the session sees neither a connection nor its loss.
class SilentTransport final : public quodra_controlplane::transport::ControlTransport {
 public:
  std::expected<quodra_controlplane::transport::ControlConn, quodra_controlplane::PlaneError> connect(
      const pb::RegisterRequest&) override {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return released_; });
    return std::unexpected(quodra_controlplane::PlaneError{"released"});
  }
  // Must be called before the session's last handle goes.
  void release() {
    {
      std::lock_guard lk(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

// ------------------------------------------------------------------ recording read back

// The messages of one MCAP file by topic, as the PyPI reader saw them (it
// also checks CRCs, indexes and summary).
struct Topics {
  bool ok = false;
  std::string error;
  std::map<std::string, std::vector<std::string>> by_topic;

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

inline Topics read_topics(const fs::path& file) {
  Topics t;
  auto dump = quodra_test::read_with_pypi_mcap(file);
  t.ok = dump.ok;
  t.error = dump.error;
  std::map<std::string, std::string> topic_of;
  for (const auto& l : dump.lines) {
    if (l.kind == "channel") topic_of[l.fields[0]] = l.fields[2];
    if (l.kind == "message") t.by_topic[topic_of[l.fields[0]]].push_back(l.fields[4]);
  }
  return t;
}

struct ManifestEntry {
  std::map<std::string, std::string> line;  // key -> value as the manifest holds them
  pb::Sidecar sidecar;
};
struct Recording {
  bool ok = false;
  std::string error;
  std::vector<ManifestEntry> entries;
};

// Each manifest line with the sidecar it names, parsed strictly by PyPI
// protobuf's json_format (tests/quodra_runtime/read_sidecars.py).
inline Recording read_recording(const fs::path& dir) {
  Recording rec;
  const std::string python = std::string(QUODRA_SOURCE_DIR) + "/.venv/bin/python";
  const std::string script = std::string(QUODRA_SOURCE_DIR) + "/tests/quodra_runtime/read_sidecars.py";
  const fs::path scratch = fs::temp_directory_path() / ("quodra-sidecars-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const fs::path descriptors = scratch / "descriptors.bin";
  {
    std::ofstream out(descriptors, std::ios::binary);
    out << quodra_types::pb::FILE_DESCRIPTOR_SET;
  }
  const fs::path out_path = scratch / "out.txt";
  const std::string cmd =
      python + " " + script + " " + descriptors.string() + " " + dir.string() + " > " + out_path.string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  std::error_code ec;
  fs::remove_all(scratch, ec);
  if (rc != 0) {
    rec.error = text.str();
    return rec;
  }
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

// ------------------------------------------------------------------ session helpers

inline Phase phase_of(const Session& s) {
  const auto st = s.status();
  return st.episode_state.value_or(Phase{});
}

// Waits until the status satisfies `pred`.
inline bool wait_status(const Session& s, const std::function<bool(const mirror::Status&)>& pred) {
  return poll_until([&] { return pred(s.status()); });
}

inline bool episode_in(const mirror::Status& st, const quodra_types::ids::EpisodeId& id, PhaseKind k) {
  return st.episode_id && *st.episode_id == id && st.episode_state && st.episode_state->is(k);
}

}  // namespace stest
