// The reducer: the single owner and single writer of the session's state
// (the state machine, its timers, the open episode record and the gate
// plan), on its own thread "quodra-reducer". Every other thread reaches it
// through its queue of injected events and three side inputs: the episode's
// gate-record ring, the actions the bypass pump dispatched and the
// proprioceptive reports.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quodra/v0/services.pb.h"
#include "quodra_controlplane/client.hpp"
#include "quodra_fsm/config.hpp"
#include "quodra_fsm/session.hpp"
#include "quodra_gate/gate.hpp"
#include "quodra_gate/plan.hpp"
#include "quodra_gate/record.hpp"
#include "quodra_ingest/ring.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/followup.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/jog.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_runtime/pumps.hpp"
#include "quodra_runtime/record.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_runtime/timers.hpp"
#include "quodra_runtime/verbs.hpp"
#include "quodra_sidecar/writer.hpp"
#include "quodra_tripwire/tripwire.hpp"
#include "quodra_types/error.hpp"
#include "quodra_types/space.hpp"

namespace quodra_runtime::reducer {

using quodra_platform::channel::Receiver;
using quodra_platform::channel::Sender;

// The longest the loop waits for an event: timers fire and shutdown is seen
// within one such wait.
inline constexpr std::int64_t MAX_WAIT_NS = 20'000'000;
// A part's sample goes to the plane at most once per this period.
inline constexpr std::int64_t PROPRIO_UPLINK_PERIOD_NS = 100'000'000;
inline constexpr std::string_view GATE_SOURCE_ID = "quodra_sdk.gate";
inline constexpr std::string_view BYPASS_SOURCE_ID = "quodra_sdk.bypass-pump";
inline constexpr std::string_view LOG_TARGET = "quodra_runtime::reducer";
// The reason a directive hears when it names an episode that is not live.
inline constexpr std::string_view NOT_LIVE_REASON = "the named episode is not live";
// The reason a directive hears when applying one of its events failed; the
// failure's text follows.
inline constexpr std::string_view STEP_FAILED_REASON = "the session failed to apply the directive: ";

// The latest merged sample of one part.
struct PartProprio {
  std::optional<double> gripper;
  std::optional<session::Pose> ee_pose;  // with its frame id
  std::vector<double> joint_velocities;
  std::optional<std::int64_t> last_uplink_ns;
  std::vector<double> joint_positions;

  bool has_data() const noexcept {
    return !joint_positions.empty() || !joint_velocities.empty() || ee_pose.has_value() || gripper.has_value();
  }
};

// By part name ("" is the default or sole part), in ascending byte order.
using PartMap = std::map<std::string, PartProprio>;

// Everything else the reducer is built with.
struct ReducerParts {
  std::shared_ptr<const quodra_controlplane::client::ControlPlaneClient> plane;  // null: no transport
  std::optional<std::filesystem::path> recording_dir;
  std::optional<quodra_sidecar::writer::ManifestWriter> manifest;
  std::string project;
  std::string digest;  // the robot description's digest text
  quodra_types::space::ActionSpace action_space;
  std::shared_ptr<session::GateRecordHandoff> gate_records;
  // Each opening's recording-failure slot (null: none; records keep their own).
  std::shared_ptr<session::RecordingFailureHandoff> recording_failures;
  std::shared_ptr<session::TaskContextSlot> task_context;
  std::optional<session::ResetSpec> default_post_reset;
  std::shared_ptr<quodra_ingest::ring::LatestSlot<quodra_tripwire::ObsSnapshot>> latest_obs;
  std::optional<Receiver<session::StampedProprioReport>> proprio_reports;
  std::shared_ptr<jog::LatestJoints> latest_joints;
  std::optional<Receiver<pumps::DispatchedAction>> dispatched_actions;
  // Told every step, every refused opening and the loop's end (null: none).
  std::shared_ptr<session::OpeningWatch> opening_watch;
  // The plane pump's intake holds its lock (null: no intake to wait for).
  std::shared_ptr<pumps::InterventionStreamState> intervention_stream;
  // Tests only: called with each event just before it applies; what it
  // throws is handled as a failing step.
  std::function<void(const ack::Injected&)> before_step_for_tests;
  // Tests only: called once an event's transition is taken and its effects
  // applied, before the status is published; what it throws is handled as
  // a step that failed half way.
  std::function<void(const ack::Injected&)> after_transition_for_tests;
};

class Reducer {
 public:
  // No input or output: no record, no ring, no timers, no parts, no
  // remembered claim, claim generation 0. `verbs` may be null (no verb
  // thread: verb effects are dropped).
  Reducer(quodra_fsm::config::SessionConfig config, clock::RuntimeClock clock,
          std::shared_ptr<quodra_gate::gate::GateShared> gate, std::shared_ptr<verbs::VerbDispatch> verbs,
          std::shared_ptr<mirror::Mirror> mirror, ReducerParts parts);
  Reducer(Reducer&&) noexcept;
  Reducer& operator=(Reducer&&) = delete;
  Reducer(const Reducer&) = delete;
  Reducer& operator=(const Reducer&) = delete;
  ~Reducer();

  // The loop: passes until the mirror says shutdown, or `stopped` (when
  // given) says so; the open record is then finalized without an outcome.
  // A pass that fails is logged and the loop goes on. However the loop
  // ends, other than by shutdown, the mirror is told the reducer stopped.
  // `self` is the reducer's own sender, used for follow-up events.
  void run(const Receiver<ack::Injected>& rx, const Sender<ack::Injected>& self,
           const std::function<bool()>& stopped = {});

  // One pass: drains, the shutdown check, the proprioceptive uplink, due
  // timers, then at most one injected event (waiting for it up to the
  // nearest timer or MAX_WAIT_NS when `block` and the drains left nothing
  // behind, else only what is already queued). Each event applies guarded:
  // a failing one is logged, its directive answered as refused and the API
  // call waiting on it (its reply) told the failure. False once shutdown
  // was seen.
  bool pass(const Receiver<ack::Injected>& rx, const Sender<ack::Injected>& self, bool block = true);

  // Applies one injected event: step, effects, status, finalization, ack.
  // An event for an episode that is no longer the live one is dropped (its
  // directive, if any, answered as refused).
  void step_and_apply(ack::Injected in, const Sender<ack::Injected>& self);
  // The loop has ended: closes the record still open (a stop without
  // shutdown leaves one) and releases whoever waits on the reducer.
  void finish();
  // Closes the open record when the held episode is terminal, or in any
  // state when `force`; drains the side inputs first.
  void finalize_episode_if_terminal(bool force);

  // Each drain takes at most what was pending when it began, so a producer
  // that keeps up its pace cannot hold the loop in a drain; what is left
  // is taken on the next pass, which then does not wait for events.
  void drain_gate_records();
  void drain_dispatched_actions();
  void drain_proprio_reports();

  // The part's entry, created empty when missing.
  PartProprio& part_mut(const std::string& part);
  // A copy of the part's latest sample (empty, named, for an unknown part).
  static quodra::v0::ProprioSample proprio_sample_for(const PartMap& parts, const std::string& part);

  // What tests look at.
  const quodra_fsm::session::SessionFsm& fsm() const noexcept { return fsm_; }
  const timers::TimerTable& timers() const noexcept { return timers_; }
  const PartMap& parts() const noexcept { return parts_; }
  const record::EpisodeRecord* open_record() const noexcept { return record_ ? &*record_ : nullptr; }
  std::uint64_t claim_generation() const noexcept { return claim_generation_; }

 private:
  void uplink_proprio(std::int64_t now);
  void apply_guarded(ack::Injected in, const Sender<ack::Injected>& self);
  void answer(ack::AckGroup& group, const std::optional<std::string>& rejection) const;
  void release_waiters() noexcept;
  void take_handoff();
  // Tells a plane that registered under another session of the window that
  // still waits to be engaged.
  void announce_open_window();
  void adopt_opening(const quodra_types::ids::EpisodeId& episode);
  void apply(const quodra_fsm::effect::Effect& e, const Sender<ack::Injected>& self);
  // Stores the plan for `mode` (the halt word's hold, if any, answers over it).
  void apply_gate_mode(quodra_types::outcome::GateMode mode);
  // What the session's state makes the reducer hold beside the gate mode:
  // one decision, applied before a step's effects (a hold that begins),
  // after them (one that began, changed or ended), and after the status is
  // published (a revocation's second discard); a failing step goes through
  // the last two as well.
  struct HoldDecision {
    quodra_gate::gate::GateShared::HoldReason reason = quodra_gate::gate::GateShared::HoldReason::None;
    bool discard = false;  // what is buffered for the gate and for `send` goes
  };
  enum class Stage : std::uint8_t { BeforeEffects, AfterEffects, AfterPublish };
  HoldDecision decide_holds() const;
  void enforce(Stage stage);
  void apply_holds(const HoldDecision& d);
  // A step refused where it would have left the SDK: said like a refused
  // chunk, once per claim on each side.
  void report_played_refusal(std::int64_t now, const Sender<ack::Injected>& self);
  void apply_verb(quodra_types::grants::Verb verb);
  // Once a plane's revoked send is published: its steps buffered for the
  // gate or on their way to `send` are discarded, those of an intake that
  // read the status before it showed among them.
  void discard_plane_steps();
  void publish_status();
  void open_record(const quodra_fsm::event::SessionEvent::OpenEpisode& ev);
  void send_plane(quodra_controlplane::transport::ClientMsg msg) const;
  // The action rebuilt in the declared space, or why it does not fit.
  std::expected<quodra::v0::Action, quodra_types::error::TypesError> convert(
      const quodra_gate::gate::OwnedAction& a) const;
  // Tells the open record that `what` action is written without its values.
  void note_misfit(std::string_view what, const quodra_gate::gate::OwnedAction& a,
                   const quodra_types::error::TypesError& why);
  void record_gate(const quodra_gate::record::GateRecord& r);

  quodra_fsm::config::SessionConfig config_;
  quodra_fsm::session::SessionFsm fsm_;
  clock::RuntimeClock clock_;
  std::shared_ptr<quodra_gate::gate::GateShared> gate_;
  std::shared_ptr<verbs::VerbDispatch> verbs_;
  std::shared_ptr<mirror::Mirror> mirror_;
  ReducerParts parts_in_;
  record::RecordingSetup setup_;
  followup::PostResetDefaults post_reset_;

  std::optional<record::EpisodeRecord> record_;
  // Closed episodes' manifest lines another writer keeps back, and when
  // the next try to append them is due (session time).
  record::HeldLines held_lines_;
  std::int64_t held_retry_at_ = 0;
  std::optional<quodra_gate::record::RecordConsumer> ring_;
  // The count of records the ring's gate dropped (null: none kept), and its
  // value when the open record opened: the record lost the difference.
  std::shared_ptr<const quodra_gate::record::DropCount> dropped_;
  std::uint64_t dropped_at_open_ = 0;
  // An opening's task and ring, taken from the handoff but not yet in use:
  // they are adopted only when that episode's opening applies, so the open
  // record still receives everything its own caller gated, and a refused
  // opening's never reach another episode.
  std::optional<session::OpeningHandoff> next_;
  // A drain left something behind: the pass does not wait.
  bool backlog_ = false;
  timers::TimerTable timers_;
  PartMap parts_;
  std::optional<quodra_types::ids::ClaimId> last_claim_;
  std::uint64_t claim_generation_ = 0;
  // The reducer's hold as it stands in the gate's halt word.
  quodra_gate::gate::GateShared::HoldReason hold_reason_ = quodra_gate::gate::GateShared::HoldReason::None;
  // The episode an e-stop's request ended: its record stays open while
  // `estop` runs, for the word of whether the stop failed.
  std::optional<quodra_types::ids::EpisodeId> estop_ended_;
  // E-stops applied at their request (the status's estops_taken).
  std::uint64_t estops_taken_ = 0;
  // A hold-first engage's `hold` failed: the writers stay stopped until the
  // engage ends.
  bool engage_hold_failed_ = false;
  // The step being applied stored a plan for a gate mode.
  bool mode_applied_ = false;
  // Latches for played refusals when there is no intervention stream.
  pumps::InterventionStreamState::Fields played_latches_;
  // A plane's send was revoked by the step being applied: discard_plane_steps
  // is due once the status shows it, even when the step fails on the way.
  bool revoked_discard_pending_ = false;
  // The grant health's revocations as last published, by grant index.
  std::shared_ptr<const std::vector<bool>> grants_revoked_;
  quodra::v0::ObservationUpdate obs_scratch_;
  quodra::v0::ActionChunk chunk_scratch_;
};

// Starts "quodra-reducer" running the loop of `reducer.run(rx, self)`, which
// also ends on the handle's stop request. Throws std::system_error ("spawn
// reducer: ...") when the thread cannot start.
quodra_platform::thread::JoinHandle spawn_reducer(Reducer reducer, Receiver<ack::Injected> rx,
                                                  Sender<ack::Injected> self);

}  // namespace quodra_runtime::reducer
