// Plays one short episode the way a session does and records it with the
// real writers: the session state machine is stepped with a scripted
// sequence (open, reset, run, a remote operator claims and engages, then
// releases, the episode ends), every episode event it emits goes to the
// sidecar builder and the episode's MCAP file, and each tick writes the
// commanded action and the observed joint state. The finished record becomes
// "<episode id>.sidecar.json" and a line in "manifest.jsonl".
//
// Time is simulated: ticks follow the robot's declared rate without
// sleeping, so the demo finishes at once but the recording reads as a real
// episode of about two seconds.
//
// usage: record_demo OUT_DIR [ROBOT_JSON]
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>

#include "quodra_fsm/session.hpp"
#include "quodra_platform/uuid.hpp"
#include "quodra_runtime/followup.hpp"
#include "quodra_runtime/record.hpp"
#include "quodra_runtime/timers.hpp"
#include "quodra_sidecar/json.hpp"
#include "quodra_sidecar/mcaprec.hpp"
#include "quodra_sidecar/writer.hpp"
#include "quodra_types/action.hpp"
#include "quodra_types/pb.hpp"
#include "quodra_types/provenance.hpp"
#include "quodra_types/space.hpp"

#ifndef QUODRA_EXAMPLE_ROBOT
#define QUODRA_EXAMPLE_ROBOT "examples/robots/arm7_joint_position.json"
#endif

namespace {

namespace fs = std::filesystem;
namespace pb = quodra::v0;
using quodra_fsm::config::HandoffPolicy;
using quodra_fsm::config::LeaseEnforcement;
using quodra_fsm::config::SessionConfig;
using quodra_fsm::effect::Effect;
using quodra_fsm::episode::Outcome;
using quodra_fsm::episode::PhaseKind;
using quodra_fsm::event::SessionEvent;
using quodra_fsm::session::SessionFsm;
using quodra_types::outcome::GateMode;
using E = SessionEvent;

constexpr int TICKS = 200;
// Where the script's events fall, in ticks.
constexpr int CLAIM_REQUESTED = 60;
constexpr int CLAIM_GRANTED = 62;
constexpr int ENGAGED = 65;
constexpr int RELEASED = 140;

// Thrown for anything that would make the recording meaningless; main
// reports it and fails.
struct DemoError {
  std::string text;
};

std::string fresh_uuid() { return quodra_platform::uuid::Uuid::new_v4().hyphenated(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw DemoError{absl::StrCat("cannot read ", path.string())};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The episode record and its files, kept with the session's own record code:
// the record opens with the episode, takes every emitted event (record first,
// then file) and is finished once the episode is terminal. Unlike the session,
// which logs a recording error and goes on, the demo stops at the first one.
class EpisodeRecorder {
 public:
  EpisodeRecorder(quodra_runtime::record::RecordingSetup setup, quodra_sidecar::writer::ManifestWriter manifest,
                  std::string digest)
      : setup_(std::move(setup)), manifest_(std::move(manifest)), digest_(std::move(digest)) {}

  void open(const E::OpenEpisode& ev, std::int64_t unix_ns) {
    quodra_runtime::session::TaskContext task{"pick up the red cube",
                                              {{"scene", "tabletop"}, {"operator_site", "remote"}}};
    auto opening = quodra_runtime::record::Opening::of(ev, std::move(task),
                                                       {quodra_types::time::MonoNs{ev.t}, unix_ns});
    record_.emplace(quodra_runtime::record::EpisodeRecord::open(setup_, opening));
    if (record_->create_error()) {
      throw DemoError{absl::StrCat("creating the MCAP file: ", record_->create_error()->display())};
    }
    mcap_path_ = *record_->mcap_path();
  }

  bool is_open() const noexcept { return record_.has_value(); }

  void event(const pb::EpisodeEvent& ev) {
    if (!record_) return;  // after the record closed, events go only to the plane
    check(record_->push_event(ev), "writing an episode event");
    counts_[std::string(quodra_sidecar::mcaprec::TOPIC_EVENTS)] += 1;
  }
  void action(const pb::ActionChunk& chunk) {
    check(record_->write_action(chunk), "writing an action");
    counts_[std::string(quodra_sidecar::mcaprec::TOPIC_ACTIONS)] += 1;
  }
  void observation(const pb::ObservationUpdate& update) {
    check(record_->write_observation(update), "writing an observation");
    counts_[std::string(quodra_sidecar::mcaprec::TOPIC_OBSERVATIONS)] += 1;
  }
  void mark_reset_unverified() {
    if (record_) record_->mark_reset_unverified();
  }
  void mark_post_reset_failed() {
    if (record_) record_->mark_post_reset_failed();
  }

  // Closes the record: the MCAP file, then the sidecar, then its manifest line.
  void finish(Outcome outcome, std::int64_t t, std::int64_t unix_ns) {
    auto record = std::move(*record_);
    record_.reset();
    auto closed = std::move(record).close(outcome, {quodra_types::time::MonoNs{t}, unix_ns}, digest_, &manifest_);
    for (const auto& [step, error] : closed.errors) {
      throw DemoError{absl::StrCat("closing the record (", step, "): ", error.display())};
    }
    sidecar_path_ = *closed.sidecar_path;
    const auto& sidecar = *closed.sidecar;
    events_in_sidecar_ = static_cast<std::size_t>(sidecar.events_size());
    spans_ = absl::StrFormat("%d claim, %d lease, %d provenance, %d intervention", sidecar.claims_size(),
                             sidecar.leases_size(), sidecar.provenance_size(), sidecar.interventions_size());
  }

  void print_summary() const {
    std::printf("recording directory: %s\n", setup_.dir->string().c_str());
    std::printf("  %s\n", mcap_path_.string().c_str());
    for (const auto& [topic, n] : counts_) std::printf("    %-22s %5llu messages\n", topic.c_str(), static_cast<unsigned long long>(n));
    std::printf("  %s\n", sidecar_path_.string().c_str());
    std::printf("    %zu events; spans: %s\n", events_in_sidecar_, spans_.c_str());
    std::printf("  %s\n", (*setup_.dir / quodra_sidecar::writer::MANIFEST_FILE).string().c_str());
  }

 private:
  template <class R>
  static void check(const R& r, std::string_view what) {
    if (!r) throw DemoError{absl::StrCat(std::string(what), ": ", r.error().display())};
  }

  quodra_runtime::record::RecordingSetup setup_;
  quodra_sidecar::writer::ManifestWriter manifest_;
  std::string digest_;
  std::optional<quodra_runtime::record::EpisodeRecord> record_;
  fs::path mcap_path_;
  fs::path sidecar_path_;
  std::map<std::string, std::uint64_t> counts_;
  std::size_t events_in_sidecar_ = 0;
  std::string spans_;
};

// Steps the state machine as the session's reducer does: a first-in
// first-out queue of events, the answers to effects (a minted lease token, a
// verb's outcome) queued behind them, deadlines stepped once due. Every
// rejection is a fault of the script and ends the demo.
class Session {
 public:
  Session(SessionConfig cfg, EpisodeRecorder& rec, std::int64_t unix_anchor)
      : cfg_(std::move(cfg)), state_(SessionFsm::make(cfg_)), rec_(rec), unix_anchor_(unix_anchor) {}

  std::int64_t now = 0;  // session-monotonic nanoseconds

  void inject(SessionEvent ev) {
    queue_.push_back(std::move(ev));
    pump();
  }
  // Moves the clock and steps whatever deadline fell due.
  void advance_to(std::int64_t t) {
    now = t;
    pump();
  }

  const SessionFsm& state() const noexcept { return state_; }
  GateMode gate_mode() const noexcept { return gate_; }
  std::size_t steps() const noexcept { return steps_; }
  std::size_t verbs() const noexcept { return verbs_; }

 private:
  void pump() {
    for (;;) {
      // Deadlines that fell due go first, earliest first.
      const auto due = timers_.take_due(now);
      for (const auto& d : due) step_one(E::DeadlineExpired{d.due_ns, d.kind});
      if (queue_.empty()) {
        if (due.empty()) return;
        continue;
      }
      SessionEvent ev = std::move(queue_.front());
      queue_.pop_front();
      step_one(ev);
    }
  }

  void step_one(const SessionEvent& ev) {
    // The step is pure: the record opens only for an opening it accepts.
    auto r = quodra_fsm::session::step(cfg_, state_, ev);
    if (!r) throw DemoError{absl::StrCat(std::string(ev.name()), " rejected: ", r.error())};
    if (auto* open = ev.get_if<E::OpenEpisode>()) rec_.open(*open, unix_at(now));
    steps_ += 1;
    state_ = std::move(r->state);
    for (const auto& e : r->effects) apply(e);
    const auto& ep = state_.episode;
    if (rec_.is_open() && ep && ep->phase.is(PhaseKind::Terminal)) {
      rec_.finish(*ep->phase.outcome(), now, unix_at(now));
    }
  }

  void apply(const Effect& e) {
    if (auto* emit = e.get_if<Effect::Emit>()) {
      rec_.event(*emit->event);
    } else if (auto* g = e.get_if<Effect::SetGateMode>()) {
      gate_ = g->mode;
    } else if (auto* v = e.get_if<Effect::VerbCommand>()) {
      // The simulated robot carries out hold, resume, home and e-stop at once
      // and reports success; send needs no answer.
      verbs_ += 1;
      if (v->verb != quodra_types::grants::Verb::Send) {
        queue_.push_back(E::VerbOutcome{now, std::nullopt, true, v->verb, false, {}});
      }
    } else if (auto* a = e.get_if<Effect::ArmDeadline>()) {
      timers_.arm(a->kind, a->at);
    } else if (auto* c = e.get_if<Effect::CancelDeadline>()) {
      timers_.cancel(c->kind);
    } else if (e.is<Effect::MintLease>()) {
      queue_.push_back(quodra_runtime::followup::lease_result(quodra_runtime::followup::mint_lease_token(), now));
    } else if (e.is<Effect::MarkResetUnverified>()) {
      rec_.mark_reset_unverified();
    } else if (e.is<Effect::MarkPostResetFailed>()) {
      rec_.mark_post_reset_failed();
    } else if (e.is<Effect::OpenSuccessor>()) {
      throw DemoError{"the script never retakes, yet a successor episode was asked for"};
    }
    // ReleaseStarted and StartPostReset need nothing here.
  }

  std::int64_t unix_at(std::int64_t t) const { return quodra_types::time::sat_add(unix_anchor_, t); }

  SessionConfig cfg_;
  SessionFsm state_;
  EpisodeRecorder& rec_;
  std::int64_t unix_anchor_;
  std::deque<SessionEvent> queue_;
  quodra_runtime::timers::TimerTable timers_;
  GateMode gate_ = GateMode::Passthrough;
  std::size_t steps_ = 0;
  std::size_t verbs_ = 0;
};

// A smooth joint-space motion inside each joint's limits; the operator's
// motion is a different one, so the handover is visible in the data.
std::vector<double> trajectory(const quodra_types::space::ActionSpace& space, double t_s, bool operator_drives) {
  const auto& joints = *space.joints();
  std::vector<double> row;
  row.reserve(joints.size());
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const double lo = joints[i].min_position.value_or(-1.0);
    const double hi = joints[i].max_position.value_or(1.0);
    const double mid = (lo + hi) / 2;
    const double amp = (hi - lo) / (operator_drives ? 8 : 5);
    const double freq = operator_drives ? 0.25 : 0.5;
    row.push_back(mid + amp * std::sin(2 * M_PI * freq * t_s + static_cast<double>(i)));
  }
  return row;
}

std::optional<double> gripper_at(const quodra_types::space::ActionSpace& space, int tick) {
  if (!space.gripper) return std::nullopt;
  auto* parallel = space.gripper->get_if<quodra_types::space::GripperKind::Parallel>();
  if (!parallel) return std::nullopt;
  // The operator closes the gripper around the cube halfway through.
  return tick >= 100 ? parallel->closed_value : parallel->open_value;
}

int run(const fs::path& dir, const fs::path& robot_path) {
  // The robot, read and validated as a session reads it.
  auto robot_pb = quodra_sidecar::json::message_from_json<pb::RobotDescription>("quodra.v0.RobotDescription",
                                                                               read_file(robot_path));
  if (!robot_pb) throw DemoError{absl::StrCat(robot_path.string(), ": ", robot_pb.error().display())};
  auto robot = quodra_types::space::RobotDescription::try_from(*robot_pb);
  if (!robot) throw DemoError{absl::StrCat(robot_path.string(), ": ", robot.error().display())};
  const auto& space = robot->action_space;
  if (space.kind() != quodra_types::grants::SpaceKind::JointPosition) {
    throw DemoError{absl::StrCat(robot_path.string(), ": the demo drives a joint-position arm")};
  }
  const std::int64_t tick_ns = quodra_types::time::ns_from_secs_f64(1.0 / space.rate_hz);

  // The session configuration, as a session derives it from the robot.
  SessionConfig cfg = SessionConfig::minimal("customer-loop", HandoffPolicy::HoldFirst{}, LeaseEnforcement::Enforced);
  cfg.session_id = quodra_types::ids::SessionId(fresh_uuid());
  cfg.robot_id = quodra_types::ids::RobotId(robot->robot_id.str().empty() ? robot->name : robot->robot_id.str());
  cfg.cell_id = quodra_types::ids::CellId(robot->cell_id.str().empty() ? "cell" : robot->cell_id.str());
  cfg.grants = robot->grants;
  cfg.space_has_delta = space.contains_delta();
  cfg.clutch_source_name = "teleop-clutch";

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw DemoError{absl::StrCat("creating ", dir.string(), ": ", ec.message())};
  auto manifest = quodra_sidecar::writer::ManifestWriter::open(dir);
  if (!manifest) throw DemoError{absl::StrCat("opening the manifest: ", manifest.error().display())};

  // The session clock starts now: monotonic 0 is this wall-clock instant.
  const std::int64_t unix_anchor = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
  quodra_runtime::record::RecordingSetup setup;
  setup.dir = dir;
  setup.project = "demo";
  setup.session_id = cfg.session_id;
  setup.robot_id = cfg.robot_id;
  setup.cell_id = cfg.cell_id;
  setup.clock_anchor = quodra_types::time::Stamp{quodra_types::time::MonoNs{0}, unix_anchor};
  EpisodeRecorder rec(std::move(setup), std::move(*manifest), quodra_runtime::record::description_digest(*robot_pb));
  Session session(cfg, rec, unix_anchor);

  const std::int64_t t0 = 5 * quodra_types::time::NS_PER_MS;  // the episode opens shortly after the session
  auto tick_time = [&](int k) { return t0 + tick_ns * (k + 1); };
  const quodra_types::ids::EpisodeId episode_id(fresh_uuid());
  const quodra_types::ids::ClaimId claim_id(fresh_uuid());
  auto remote_operator = std::make_shared<const quodra_types::provenance::ActorRef>(
      quodra_types::provenance::ActorRef{"operator-17", "Remote Operator", quodra_types::provenance::ActorKind::Teleoperator});

  session.now = t0;
  E::OpenEpisode open;
  open.episode_id = episode_id;
  open.t = t0;
  open.verification_mode = quodra_fsm::episode::VerificationMode::Blocking;
  session.inject(std::move(open));
  // The integrator's reset hook put the scene in place and verified it.
  session.inject(E::ResetResult{t0, true, true});

  std::uint64_t policy_seq = 0, operator_seq = 0;
  std::vector<double> measured = trajectory(space, 0, false);
  std::vector<double> previous = measured;
  for (int k = 0; k < TICKS; ++k) {
    const std::int64_t t = tick_time(k);
    session.advance_to(t);
    switch (k) {
      case 0:
        session.inject(E::FirstGatedAction{t});
        break;
      case CLAIM_REQUESTED:
        session.inject(E::ClaimRequest{"teleop", remote_operator, claim_id, t, false});
        break;
      case CLAIM_GRANTED:
        session.inject(E::ClaimGranted{"teleop", remote_operator, claim_id, t, false, std::nullopt});
        break;
      case ENGAGED:
        session.inject(E::Engage{claim_id, t});
        break;
      case RELEASED:
        session.inject(E::Release{claim_id, t});
        break;
      default:
        break;
    }

    // What the robot reports, then what is commanded from it.
    pb::ObservationUpdate obs;
    obs.set_t_ns(t);
    auto* proprio = obs.mutable_proprio();
    const double t_s = static_cast<double>(t) / 1e9;
    for (std::size_t i = 0; i < measured.size(); ++i) {
      proprio->add_joint_pos(measured[i]);
      proprio->add_joint_vel((measured[i] - previous[i]) * 1e9 / static_cast<double>(tick_ns));
    }
    if (auto g = gripper_at(space, k)) proprio->set_gripper(*g);
    rec.observation(obs);

    const bool operator_drives = session.gate_mode() == GateMode::Intervention;
    const auto row = trajectory(space, t_s, operator_drives);
    auto action = quodra_types::action::unflatten_action(row, gripper_at(space, k), "", space);
    if (!action) throw DemoError{absl::StrCat("tick ", k, ": ", action.error().display())};
    pb::ActionChunk chunk;
    *chunk.add_actions() = std::move(*action);
    chunk.set_horizon_ns(tick_ns);
    chunk.set_t_emitted_ns(t);
    chunk.set_t_obs_ns(t);  // computed from this tick's observation
    if (operator_drives && session.state().claim) {
      chunk.set_seq(operator_seq++);
      chunk.set_source_id("teleop");
      *chunk.mutable_provenance() = session.state().claim->provenance().to_pb();
    } else {
      chunk.set_seq(policy_seq++);
      chunk.set_source_id("policy");
      *chunk.mutable_provenance() =
          quodra_types::provenance::ProvenanceTag{quodra_types::provenance::Provenance::policy(), nullptr, false}.to_pb();
    }
    rec.action(chunk);
    previous = std::move(measured);
    measured = row;  // the arm reaches the commanded position by the next tick
  }

  const std::int64_t t_end = tick_time(TICKS);
  session.advance_to(t_end);
  session.inject(E::Terminate{"task complete", t_end, Outcome::Success});
  if (rec.is_open()) throw DemoError{"the episode did not end"};

  std::printf("episode %s: %zu state-machine steps, %zu verb command(s), outcome %s\n", episode_id.c_str(),
              session.steps(), session.verbs(),
              std::string(quodra_fsm::episode::debug_name(*session.state().episode->phase.outcome())).c_str());
  rec.print_summary();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT_DIR [ROBOT_JSON]\n", argv[0]);
    return 2;
  }
  try {
    return run(argv[1], argc == 3 ? fs::path(argv[2]) : fs::path(QUODRA_EXAMPLE_ROBOT));
  } catch (const DemoError& e) {
    std::fprintf(stderr, "record_demo: %s\n", e.text.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "record_demo: %s\n", e.what());
  }
  return 1;
}
