// A reducer on a fake clock with its real neighbours: the gate's shared
// state, a verb dispatcher running recording fake verbs, the status mirror,
// the slots and queues the session would hand it, and optionally a recording
// directory and a control-plane client over the scripted fake transport
// (whose peer sees every message the reducer sends). Passes are run by the
// test, one at a time, without blocking. Recordings are read back with
// support.hpp.
#pragma once

// Options and reports name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quodra_controlplane/support_fake.hpp"
#include "quodra_fsm/config.hpp"
#include "quodra_fsm/event.hpp"
#include "quodra_gate/gate.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_runtime/reducer.hpp"
#include "quodra_sidecar/json.hpp"
#include "quodra_types/space.hpp"
#include "support.hpp"

namespace rtest {

namespace pb = quodra::v0;
namespace fs = std::filesystem;
using namespace rtsupport;
using namespace quodra_runtime;
using quodra_controlplane::transport::ClientMsg;
using quodra_fsm::config::HandoffPolicy;
using quodra_fsm::config::SessionConfig;
using quodra_fsm::episode::Outcome;
using quodra_fsm::episode::PhaseKind;
using quodra_types::ids::ClaimId;
using quodra_types::ids::EpisodeId;
using quodra_types::provenance::ActorKind;
using quodra_types::provenance::ActorRef;
using E = quodra_fsm::event::SessionEvent;
using quodra_platform::channel::Receiver;
using quodra_platform::channel::Sender;

inline constexpr std::int64_t T0 = 5 * S;  // the fake clock's start
inline constexpr std::int64_t UNIX0 = 1'700'000'000'000'000'000;

// ------------------------------------------------------------------ robot

// The example arm's description, read from its JSON file.
inline pb::RobotDescription arm7_pb() {
  std::ifstream in(std::string(QUODRA_SOURCE_DIR) + "/examples/robots/arm7_joint_position.json");
  std::stringstream text;
  text << in.rdbuf();
  auto r = quodra_sidecar::json::message_from_json<pb::RobotDescription>("quodra.v0.RobotDescription", text.str());
  if (!r) throw std::runtime_error(r.error().display());
  return *r;
}

// Seven joints, linear interpolation, a parallel gripper (the example arm's
// action space, written out).
inline quodra_types::space::ActionSpace arm7_space() {
  static const auto space = [] {
    pb::ActionSpace a;
    for (int i = 1; i <= 7; ++i) {
      auto* j = a.mutable_joint_position()->add_joints();
      j->set_name(absl::StrCat("joint", i));
      j->set_min_position(-3.0);
      j->set_max_position(3.0);
    }
    a.set_rate_hz(100);
    a.mutable_chunking()->set_horizon_steps(16);
    a.mutable_chunking()->set_replan(pb::REPLAN_POLICY_IMMEDIATE);
    a.mutable_chunking()->set_interpolation(pb::INTERPOLATION_LINEAR);
    a.mutable_gripper()->mutable_parallel()->set_open_value(0.08);
    a.mutable_gripper()->mutable_parallel()->set_action_dim(-1);
    auto r = quodra_types::space::ActionSpace::from_pb(a);
    if (!r) throw std::runtime_error(r.error().display());
    return *r;
  }();
  return space;
}

// ------------------------------------------------------------------ verbs

// Every verb call, by name, in order. The send verb can be made to block
// until `release_send` (to hold later sends in the queue).
class VerbLog : public NameLog {
 public:
  void block_sends() { sends_->close(); }
  void release_send() { sends_->open(); }
  std::shared_ptr<const Latch> sends() const { return sends_; }

 private:
  std::shared_ptr<Latch> sends_ = std::make_shared<Latch>(true);
};

// ------------------------------------------------------------------ events

inline std::shared_ptr<const ActorRef> actor(ActorKind kind = ActorKind::Teleoperator) {
  return std::make_shared<const ActorRef>(ActorRef{"actor-1", "Actor One", kind});
}

struct OpenOpts {
  std::optional<quodra_fsm::episode::ResetWindowSpec> pre;
  std::optional<quodra_fsm::event::AgentInvite> invite;
  bool hook = false;
};
inline E open_ep(const std::string& id, OpenOpts o = {}) {
  E::OpenEpisode e;
  e.episode_id = EpisodeId(id);
  e.pre_reset_window = std::move(o.pre);
  e.agent_invite = std::move(o.invite);
  e.post_reset_hook = o.hook;
  e.verification_mode = quodra_fsm::episode::VerificationMode::Blocking;
  return e;
}
inline E grant(const std::string& claim, ActorKind kind = ActorKind::Teleoperator) {
  return E::ClaimGranted{"teleop", actor(kind), ClaimId(claim), 0, false, std::nullopt};
}
inline E engage(const std::string& claim) { return E::Engage{ClaimId(claim), 0}; }
inline E release(const std::string& claim) { return E::Release{ClaimId(claim), 0}; }
inline E terminate(Outcome o) { return E::Terminate{"operator", 0, o}; }

// The event stamped with `t` (a DeadlineExpired keeps its due time).
inline E at_time(const E& ev, std::int64_t t) {
  if (ev.is<E::DeadlineExpired>()) return ev;
  return std::visit(
      [&](auto e) -> E {
        if constexpr (requires { e.t; }) e.t = t;
        return E(std::move(e));
      },
      ev.variant());
}

// ------------------------------------------------------------------ harness

struct Options {
  HandoffPolicy handoff = HandoffPolicy::Immediate{0};
  bool recording = false;
  // How long a manifest append waits for another writer.
  std::chrono::nanoseconds manifest_lock_wait = quodra_sidecar::writer::MANIFEST_LOCK_WAIT;
  bool plane = false;
  std::vector<std::string> features = {"quodra.v0.parts", "quodra.v0.plane.acks"};
  std::optional<session::ResetSpec> default_post_reset;
  std::function<void(SessionConfig&)> tweak;
  // The reducer's test seam: called before each event applies.
  std::function<void(const ack::Injected&)> before_step;
  // Called after each event's transition, before the status is published.
  std::function<void(const ack::Injected&)> after_transition;
};

class Harness {
 public:
  explicit Harness(Options o = {}) : opts(std::move(o)) {
    cfg = SessionConfig::minimal("customer-loop", opts.handoff, quodra_fsm::config::LeaseEnforcement::Enforced);
    if (opts.tweak) opts.tweak(cfg);
    auto [g, p] = quodra_gate::gate::GateShared::make(quodra_gate::plan::GatePlan::Passthrough{}, 1024, 0,
                                                      quodra_types::space::ReplanPolicy::Immediate);
    gate = std::move(g);
    intake = std::move(p);

    verbs::ControlRegistry registry = logged_verbs(verb_log, false, verb_log->sends());
    auto [otx, orx] = quodra_platform::channel::unbounded<verbs::VerbOutcome>();
    outcomes.emplace(std::move(orx));
    verb_dispatch = verbs::VerbDispatch::spawn(std::move(registry), clock, std::move(otx), gate);

    if (opts.plane) {
      transport = std::make_shared<cpfake::FakeTransport>();
      cpfake::Answer a;
      a.replies.push_back(cpfake::registered(opts.features));
      transport->push(std::move(a));
      // The markers of plane_msgs() are heartbeats that nobody answers.
      quodra_controlplane::client::ClientConfig config(pb::RegisterRequest{});
      config.heartbeat_ack_timeout = std::chrono::hours(1);
      plane = quodra_controlplane::client::ControlPlaneClient::spawn(transport, std::move(config));
      EXPECT_EQ(cpfake::kinds_until(*plane, "Registered").back(), "Registered");
      peer = transport->peer(0);
      auto reg = peer->next();
      EXPECT_TRUE(reg && reg->is<ClientMsg::Register>());
    }

    reducer::ReducerParts parts;
    parts.plane = plane;
    if (opts.recording) {
      dir.emplace();
      parts.recording_dir = dir->path();
      auto m = quodra_sidecar::writer::ManifestWriter::open(dir->path(), opts.manifest_lock_wait);
      EXPECT_TRUE(m.has_value());
      if (m) parts.manifest.emplace(std::move(*m));
    }
    parts.project = "proj";
    parts.digest = "fnv1a:abc";
    parts.action_space = arm7_space();
    parts.gate_records = handoff;
    parts.recording_failures = recording_failures;
    parts.task_context = task;
    parts.default_post_reset = opts.default_post_reset;
    parts.latest_obs = latest_obs;
    auto [ptx, prx] = quodra_platform::channel::unbounded<session::StampedProprioReport>();
    proprio_tx.emplace(std::move(ptx));
    parts.proprio_reports.emplace(std::move(prx));
    parts.latest_joints = latest_joints;
    auto [dtx, drx] = quodra_platform::channel::unbounded<pumps::DispatchedAction>();
    dispatched_tx.emplace(std::move(dtx));
    parts.dispatched_actions.emplace(std::move(drx));
    parts.opening_watch = opening_watch;
    parts.before_step_for_tests = opts.before_step;
  parts.after_transition_for_tests = opts.after_transition;

    auto [itx, irx] = quodra_platform::channel::unbounded<ack::Injected>();
    tx.emplace(std::move(itx));
    rx.emplace(std::move(irx));
    reducer.emplace(cfg, clock, gate, verb_dispatch, mirror, std::move(parts));
  }

  ~Harness() {
    if (verb_log) verb_log->release_send();
    reducer.reset();
    verb_dispatch.reset();
    plane.reset();
  }

  // ---- driving
  void inject(const E& ev, std::shared_ptr<ack::AckGroup> group = nullptr,
              std::optional<EpisodeId> for_episode = std::nullopt) {
    (void)tx->send(ack::Injected{at_time(ev, fake.now()), std::move(group), std::move(for_episode)});
  }
  bool pass() { return reducer->pass(*rx, *tx, false); }
  // Passes until nothing is queued (follow-up events included).
  void settle() {
    for (int i = 0; i < 1000; ++i) {
      pass();
      if (rx->size() == 0) return;
    }
    ADD_FAILURE() << "the reducer's queue never emptied";
  }
  void run(std::initializer_list<E> events) {
    for (const auto& e : events) inject(e);
    settle();
  }
  void set_time(std::int64_t t) { fake.set(t); }
  void advance(std::int64_t d) { fake.advance(d); }

  // A new episode's record ring, handed to the reducer with the task now in
  // the task slot, for `episode` to adopt; returns its producer.
  // `dropped`, when given, is where its gate counts the records it drops.
  quodra_gate::record::RecordProducer new_ring(const std::string& episode,
                                               std::shared_ptr<quodra_gate::record::DropCount> dropped = nullptr,
                                               std::size_t capacity = quodra_gate::record::RECORD_RING_CAPACITY) {
    auto [p, c] = quodra_gate::record::make_record_ring(capacity);
    handoff->put(session::OpeningHandoff{EpisodeId(episode), task->get(), std::move(c), std::move(dropped)});
    return std::move(p);
  }
  // The failure slot `episode`'s record reports to, as an opening hands it.
  std::shared_ptr<session::RecordingFailureSlot> failure_slot(const std::string& episode) {
    auto slot = std::make_shared<session::RecordingFailureSlot>();
    recording_failures->put(EpisodeId(episode), slot);
    return slot;
  }
  // open, reset ok, start.
  void running(const std::string& id, OpenOpts o = {}) {
    run({open_ep(id, std::move(o)), E::ResetResult{0, true, true}, E::Start{}});
  }

  const quodra_fsm::session::SessionFsm& fsm() const { return reducer->fsm(); }
  mirror::Status status() const { return mirror->read(); }

  // ---- the plane
  // What the reducer sent since the last call: a marker goes through the same
  // client queue behind them, so everything before it is in.
  std::vector<ClientMsg> plane_msgs() {
    std::vector<ClientMsg> out;
    if (!peer) return out;
    const std::int64_t marker = -(++markers_);
    plane->send(cpfake::heartbeat_msg(marker));
    for (;;) {
      auto m = peer->next();
      if (!m) {
        ADD_FAILURE() << "the marker never reached the plane";
        return out;
      }
      if (m->is<ClientMsg::Heartbeat>() && cpfake::tag_of(*m) == marker) return out;
      out.push_back(std::move(*m));
    }
  }

  // ---- configuration and neighbours
  Options opts;
  SessionConfig cfg;
  quodra_ingest::clock::FakeClock fake{T0, UNIX0};
  clock::RuntimeClock clock{fake};
  std::shared_ptr<quodra_gate::gate::GateShared> gate;
  quodra_gate::gate::IntakeProducer intake;
  std::shared_ptr<VerbLog> verb_log = std::make_shared<VerbLog>();
  std::optional<Receiver<verbs::VerbOutcome>> outcomes;
  std::shared_ptr<verbs::VerbDispatch> verb_dispatch;
  std::shared_ptr<mirror::Mirror> mirror = mirror::Mirror::make();
  std::shared_ptr<session::GateRecordHandoff> handoff = std::make_shared<session::GateRecordHandoff>();
  std::shared_ptr<session::RecordingFailureHandoff> recording_failures =
      std::make_shared<session::RecordingFailureHandoff>();
  std::shared_ptr<session::TaskContextSlot> task = std::make_shared<session::TaskContextSlot>();
  std::shared_ptr<quodra_ingest::ring::LatestSlot<quodra_tripwire::ObsSnapshot>> latest_obs =
      std::make_shared<quodra_ingest::ring::LatestSlot<quodra_tripwire::ObsSnapshot>>();
  std::shared_ptr<jog::LatestJoints> latest_joints = std::make_shared<jog::LatestJoints>();
  std::shared_ptr<session::OpeningWatch> opening_watch = std::make_shared<session::OpeningWatch>();
  std::optional<Sender<session::StampedProprioReport>> proprio_tx;
  std::optional<Sender<pumps::DispatchedAction>> dispatched_tx;
  std::optional<quodra_test::TempDir> dir;
  std::shared_ptr<cpfake::FakeTransport> transport;
  std::shared_ptr<quodra_controlplane::client::ControlPlaneClient> plane;
  std::shared_ptr<cpfake::Peer> peer;
  std::optional<Sender<ack::Injected>> tx;
  std::optional<Receiver<ack::Injected>> rx;
  std::optional<reducer::Reducer> reducer;

 private:
  std::int64_t markers_ = 0;
};

}  // namespace rtest
