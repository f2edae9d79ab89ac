// What the plane suites share besides support.hpp: a small robot whose verbs
// log their calls, the reducer's queue read back, a stalled reducer, gate
// messages written as the test plane takes them (proto3 JSON), and a session
// built against the test plane over a Unix socket with the real client and
// gRPC transport.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quodra/v0/descriptors.pb.h"
#include "quodra_controlplane/grpc.hpp"
#include "quodra_controlplane/support_grpc_plane.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_runtime/verbs.hpp"
#include "support.hpp"

namespace planefix {

namespace pb = quodra::v0;
using namespace rtsupport;
using namespace std::chrono_literals;
using grpcplane::Json;
using grpcplane::TestPlane;
using quodra_fsm::event::SessionEvent;
using quodra_runtime::ack::Injected;
using quodra_runtime::mirror::Status;
using quodra_runtime::session::Session;

// ------------------------------------------------------------------ robot

// Three joints of joint positions at 100 Hz, every verb granted, no camera.
inline pb::RobotDescription robot() {
  return pb_text<pb::RobotDescription>(R"(
    name: "arm3" robot_id: "arm3-01" cell_id: "cell-a"
    action_space { joint_position { joints { name: "j0" } joints { name: "j1" } joints { name: "j2" } } rate_hz: 100 }
    grants { verb: VERB_SEND send_interfaces: SPACE_KIND_JOINT_POSITION }
    grants { verb: VERB_HOLD } grants { verb: VERB_RESUME } grants { verb: VERB_HOME }
    grants { verb: VERB_ESTOP hardware: true declared_latency_bound_ns: 50000000 })");
}

// Every verb call, by name, in order.
using VerbLog = rtsupport::NameLog;

// A `hold` verb that can keep its caller inside the call until let go. It
// counts its returns as the last thing it does: a tick that starts after
// `returned()` moved starts after that call's return.
class WatchedHold final : public quodra_runtime::verbs::UnitVerb {
 public:
  explicit WatchedHold(bool keep) : let_go_(!keep) {}
  quodra_runtime::verbs::VerbResult call() override {
    calls_.fetch_add(1);
    entered_.open();
    let_go_.wait();
    returned_.fetch_add(1);
    return quodra_runtime::verbs::VerbResult::success();
  }
  bool wait_entered() const { return entered_.wait(); }
  void let_go() { let_go_.open(); }
  std::uint64_t calls() const noexcept { return calls_.load(); }
  std::uint64_t returned() const noexcept { return returned_.load(); }

 private:
  Latch entered_;
  Latch let_go_;
  std::atomic<std::uint64_t> calls_{0};
  std::atomic<std::uint64_t> returned_{0};
};

inline quodra_runtime::verbs::ControlRegistry control(const std::shared_ptr<VerbLog>& log) {
  return rtsupport::logged_verbs(log, true);
}

// What the plane suites build on: the small robot, its logging verbs (unless
// `verbs` is off) and an immediate handoff.
inline quodra_runtime::session::SessionBuilder robot_builder(const std::shared_ptr<VerbLog>& log, bool verbs = true) {
  quodra_runtime::session::SessionBuilder b("proj-1");
  b.robot(robot());
  if (verbs) b.control(control(log));
  b.handoff = quodra_fsm::config::HandoffPolicy(quodra_fsm::config::HandoffPolicy::Immediate{0});
  return b;
}

// ------------------------------------------------------------------ the reducer's queue

// What reached the reducer's queue, in order.
class Injections {
 public:
  explicit Injections(quodra_platform::channel::Receiver<Injected> rx) : rx_(std::move(rx)) {}

  const std::vector<Injected>& all() {
    while (auto in = rx_.try_recv()) seen_.push_back(std::move(*in));
    return seen_;
  }
  template <class E>
  std::vector<E> of() {
    std::vector<E> out;
    for (const auto& in : all()) {
      if (const auto* x = in.event.get_if<E>()) out.push_back(*x);
    }
    return out;
  }
  template <class E>
  std::size_t count() {
    return of<E>().size();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& in : all()) out.emplace_back(in.event.name());
    return out;
  }
  void clear() {
    all();
    seen_.clear();
  }

 private:
  quodra_platform::channel::Receiver<Injected> rx_;
  std::vector<Injected> seen_;
};

// ------------------------------------------------------------------ gate messages (proto3 JSON)

inline std::string q(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
inline std::string opt_id(const std::optional<std::string>& id) {
  return id ? ", \"directive_id\": " + q(*id) : std::string();
}
inline std::string claim_obj(const std::string& claim_id, const std::string& actor_kind = "ACTOR_KIND_TELEOPERATOR") {
  return R"({"claim_id": )" + q(claim_id) + R"(, "source_name": "teleop", "actor": {"kind": ")" + actor_kind +
         R"(", "id": "op-7", "display_name": "Op"}})";
}
inline std::string claim_msg(const std::string& kind, const std::string& claim_id,
                             const std::optional<std::string>& id = std::nullopt) {
  return R"({"claim": {"kind": ")" + kind + R"(", "claim": )" + claim_obj(claim_id) + opt_id(id) + "}}";
}
inline std::string episode_msg(const std::string& outcome, const std::string& episode_id,
                               const std::optional<std::string>& id = std::nullopt,
                               const std::string& reason = "plane says stop") {
  return R"({"episode": {"kind": "EPISODE_DIRECTIVE_KIND_TERMINATE", "episode_id": )" + q(episode_id) +
         R"(, "outcome": ")" + outcome + R"(", "reason": )" + q(reason) + opt_id(id) + "}}";
}
// A chunk of one step per value row, `spacing_ns` apart; `seq` orders chunks.
inline std::string chunk_msg(const std::vector<std::vector<double>>& rows, std::uint64_t seq = 1,
                             std::int64_t spacing_ns = 10 * MS) {
  std::string actions;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::string values;
    for (double v : rows[i]) values += (values.empty() ? "" : ", ") + std::to_string(v);
    actions += (i ? ", " : "") + std::string(R"({"joint_position": {"values": [)") + values +
               R"(]}, "t_offset_ns": )" + std::to_string(static_cast<std::int64_t>(i) * spacing_ns) + "}";
  }
  // Emitted at `seq` ns: later chunks are newer ones.
  return R"({"intervention_chunk": {"actions": [)" + actions + R"(], "seq": )" + std::to_string(seq) +
         R"(, "t_emitted_ns": )" + std::to_string(seq) + "}}";
}

// The gate-stream messages the plane received that carry `arm`.
inline std::vector<Json> received_arm(TestPlane& plane, std::string_view arm) {
  std::vector<Json> out;
  for (const auto& m : plane.received("gate")) {
    if (m.has(arm)) out.push_back(m[arm]);
  }
  return out;
}
inline bool wait_arm(TestPlane& plane, std::string_view arm, std::size_t n) {
  return poll_until([&] { return received_arm(plane, arm).size() >= n; });
}

// ------------------------------------------------------------------ a stalled reducer

// Holds the session's reducer thread still: the reducer reports every pass
// to the opening watch, and this keeps the watch's lock from a waiter's
// predicate until released (or the patience bound passes). At most one event
// the reducer already took is still applied; after a pass (20 ms at most) it
// is stuck.
class ReducerFreeze {
 public:
  explicit ReducerFreeze(const Session& s) {
    thread_ = std::thread([this, watch = s.inner()->opening_watch, clock = s.inner()->clock] {
      watch->wait(clock, std::nullopt, [this](const auto&) {
        entered_.open();
        released_.wait();
        return true;
      });
    });
    entered_.wait();
  }
  ~ReducerFreeze() { release(); }
  void release() {
    released_.open();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Latch entered_;
  Latch released_;
  std::thread thread_;
};

// ------------------------------------------------------------------ a session on the test plane

struct SessionOptions {
  std::vector<std::string> features = {};
  std::optional<std::string> token = std::nullopt;
  std::optional<quodra_runtime::session::ConnectorBinding> binding = std::nullopt;
  std::optional<quodra_runtime::clock::RuntimeClock> clock = std::nullopt;
  bool verbs = true;
  // Instead of the small robot.
  std::optional<pb::RobotDescription> robot = std::nullopt;
  // Instead of the immediate handoff.
  std::optional<quodra_fsm::config::HandoffPolicy> handoff = std::nullopt;
  // Instead of the logging `hold` verb.
  std::shared_ptr<quodra_runtime::verbs::UnitVerb> hold = nullptr;
};

inline std::string features_json(const std::vector<std::string>& features) {
  std::string out = "[";
  for (std::size_t i = 0; i < features.size(); ++i) out += (i ? ", " : "") + q(features[i]);
  return out + "]";
}

inline const std::vector<std::string> kAllFeatures = {
    "quodra.v0.plane.acks",      "quodra.v0.obs.stills",           "quodra.v0.parts",
    "quodra.v0.motion.feedforward", "quodra.v0.agent.chat",        "quodra.v0.task.sessions",
    "quodra.v0.calibration.measurements", "quodra.v0.workspace.artifacts", "quodra.v0.hosted.runs"};

// A session whose control plane is the test plane; shut down before the
// plane goes.
class PlaneSession {
 public:
  explicit PlaneSession(SessionOptions o = {}, std::unique_ptr<TestPlane> existing = nullptr) {
    plane = existing ? std::move(existing) : TestPlane::start(TestPlane::Options{TestPlane::Listen::Unix, false});
    plane->scenario(R"("features": )" + features_json(o.features));
    auto b = robot_builder(log, o.verbs);
    if (o.hold) {
      auto verbs = control(log);
      verbs.hold = o.hold;
      b.control(std::move(verbs));
    }
    if (o.handoff) b.handoff = *o.handoff;
    if (o.robot) b.robot(*o.robot);
    if (o.clock) b.clock_for_tests = *o.clock;
    if (o.binding) b.connector_binding(*o.binding);
    quodra_controlplane::grpc::GrpcConfig config(plane->endpoint());
    if (o.token) config = config.with_token(*o.token);
    b.transport(quodra_controlplane::grpc::connect(std::move(config)));
    auto built = std::move(b).build();
    if (!built) throw std::runtime_error("build: " + built.error().display());
    session = std::move(*built);
  }
  ~PlaneSession() {
    session.shutdown();
    session = Session();
    plane.reset();
  }

  Status wait_status(const std::function<bool(const Status&)>& pred) {
    poll_until([&] { return pred(session.status()); });
    return session.status();
  }
  bool registered() {
    return poll_until([&] { return session.status().plane_registered; }) &&
           poll_until([&] { return plane->live("gate") >= 1; });
  }

  std::shared_ptr<VerbLog> log = std::make_shared<VerbLog>();
  std::unique_ptr<TestPlane> plane;
  Session session;
};

// ------------------------------------------------------------------ the loop on a fake clock

using quodra_gate::gate::GateDecision;
using quodra_runtime::clock::FakeClock;
using quodra_runtime::session::Episode;

// Ticks, `before_tick` before each, until the gate substitutes a step
// (bounded); the substituted values. `own`: the loop's own action, which the
// robot gets until a step plays.
inline std::optional<std::vector<double>> substitute_ticking(Episode& ep, const std::vector<double>& own,
                                                             const std::function<void()>& before_tick) {
  std::optional<std::vector<double>> out;
  poll_until([&] {
    before_tick();
    auto d = ep.gate(own);
    if (const auto* s = d.get_if<GateDecision::Substitute>()) {
      out = std::vector<double>(s->action.values.begin(), s->action.values.end());
      return true;
    }
    return false;
  });
  return out;
}

// The same with the fake clock 5 ms further before each tick.
inline std::optional<std::vector<double>> substitute_advancing(Episode& ep, const FakeClock& fake,
                                                               const std::vector<double>& own = {0, 0, 0}) {
  return substitute_ticking(ep, own, [&] { fake.advance(5 * MS); });
}

// The loop's next `n` answers, the fake clock `step` further before each.
inline std::vector<std::string> answers_advancing(Episode& ep, const FakeClock& fake, int n = 3,
                                                  std::int64_t step = 100 * MS) {
  const std::vector<double> own{0, 0, 0};
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    fake.advance(step);
    out.emplace_back(ep.gate(own).label());
  }
  return out;
}
inline const std::vector<std::string> kHeld(3, "hold");

// A claim granted with a 40-step chunk: the plane sends 40 steps 100 ms
// apart, (0.01 i, 0.5, 0.75), right behind the grant of `grant` when one is
// named (both in one push). Once the first step plays the rest waits in the
// buffer, falling due one by one as the fake clock moves.
inline const std::vector<double> kLongChunkFirst = {0.0, 0.5, 0.75};
inline void send_long_chunk(TestPlane& plane, std::uint64_t seq, const std::optional<std::string>& grant) {
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 40; ++i) rows.push_back({0.01 * i, 0.5, 0.75});
  const std::string chunk = chunk_msg(rows, seq, 100 * MS);
  if (!grant) {
    plane.push("gate", chunk);
    return;
  }
  plane.ok(R"({"op": "push", "stream": "gate", "messages": [)" + claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", *grant) +
           ", " + chunk + "]}");
}
// The same, then ticks until a step plays; what played (the chunk's first
// step, kLongChunkFirst).
inline std::optional<std::vector<double>> play_long_chunk(TestPlane& plane, Episode& ep, const FakeClock& fake,
                                                          std::uint64_t seq,
                                                          const std::optional<std::string>& grant) {
  send_long_chunk(plane, seq, grant);
  return substitute_advancing(ep, fake);
}

}  // namespace planefix
