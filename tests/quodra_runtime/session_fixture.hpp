// What the session suites share besides support.hpp: the example robot, a
// fake robot whose verbs and reset hooks record each call with the thread it
// ran on, and control-plane transports that count or never answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "quodra_platform/thread.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_sidecar/json.hpp"
#include "support.hpp"

namespace stest {

namespace pb = quodra::v0;
namespace fs = std::filesystem;
using namespace rtsupport;
using namespace quodra_runtime;
using namespace quodra_runtime::session;
using quodra_fsm::episode::Outcome;
using quodra_fsm::episode::PhaseKind;
using quodra_types::provenance::ActorKind;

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
// test lets it fail (or the patience bound passes), so the session sees
// neither a connection nor its loss.
class SilentTransport final : public quodra_controlplane::transport::ControlTransport {
 public:
  std::expected<quodra_controlplane::transport::ControlConn, quodra_controlplane::PlaneError> connect(
      const pb::RegisterRequest&) override {
    released_.wait();
    return std::unexpected(quodra_controlplane::PlaneError{"released"});
  }
  // Must be called before the session's last handle goes.
  void release() { released_.open(); }

 private:
  Latch released_;
};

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
