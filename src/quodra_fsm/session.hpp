// The session state machine: one pure function from (configuration, state,
// event) to either the next state with its ordered effects, or a rejection
// text. It reads no clock and does no input or output: every time it uses is
// the event's, and everything the outside world must do comes back as an
// effect. A rejected event leaves no trace.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quodra/v0/episode.pb.h"
#include "quodra_fsm/claim.hpp"
#include "quodra_fsm/config.hpp"
#include "quodra_fsm/effect.hpp"
#include "quodra_fsm/episode.hpp"
#include "quodra_fsm/event.hpp"
#include "quodra_fsm/granthealth.hpp"
#include "quodra_fsm/lease.hpp"
#include "quodra_types/outcome.hpp"

namespace quodra_fsm::session {

using claim::ActiveClaim;
using claim::EngageWait;
using config::SessionConfig;
using effect::Effect;
using effect::PendingLeaseOp;
using episode::EpisodeState;
using episode::Outcome;
using episode::Phase;
using event::SessionEvent;
using quodra_types::outcome::GateMode;

// The whole session state. One lives for the session, owned by its single
// driver; episodes follow one another inside it.
struct SessionFsm {
  std::vector<granthealth::GrantHealthEntry> grant_health;  // one per configured grant, in order
  std::optional<ActiveClaim> claim;
  // Absent only until the first episode opens; an ended episode stays here,
  // Terminal, until the next opening replaces it.
  std::optional<EpisodeState> episode;
  std::optional<PendingLeaseOp> pending_lease_op;
  lease::LeaseState lease;
  std::uint32_t clutch_claims = 0;
  bool settle_expired = false;
  bool plane_connected = true;
  // The plane was lost and the heartbeat deadline held the robot; cleared
  // when the plane is back.
  bool partition_hold = false;
  GateMode gate_mode = GateMode::Passthrough;
  EngageWait engage_wait = EngageWait::Idle;
  // An e-stop event commanded the e-stop verb and has already applied the
  // stop; the verb's outcome, when it comes back, is not applied again.
  bool estop_commanded = false;
  // The plane registered last did not accept remote reset windows: a
  // window that opens meanwhile ends at once.
  bool reset_remote_refused = false;

  static SessionFsm make(const SessionConfig& config);

  // The phase of the current episode, if any.
  std::optional<Phase> phase() const;
  // The reducer publishes the agent-episode plan for Passthrough while this
  // holds.
  bool agent_noop() const noexcept;
  // Steps of a plane that is gone must not reach the robot: a plane's claim
  // drives the gate while the partition hold stands. The reducer then
  // publishes the hold plan and discards what the gate holds.
  bool plane_steps_held() const noexcept;
  // An engage that holds first (the hold-first handoff, or an immediate one
  // over a delta space) is under way: the robot was told to hold and nobody
  // drives it until the takeover settles or the engage ends, a failed hold
  // included. The reducer then publishes the hold plan.
  bool engage_holds(const SessionConfig& config) const noexcept;

  bool operator==(const SessionFsm&) const = default;
};

struct Stepped {
  SessionFsm state;
  std::vector<Effect> effects;
};

// The rejection text of a refused event.
using StepResult = std::expected<Stepped, std::string>;

// Never changes its arguments; the caller replaces its state with the
// returned one only on success.
StepResult step(const SessionConfig& config, const SessionFsm& state, const SessionEvent& event);

// The rejection carrying an owned copy of `message`.
std::unexpected<std::string> rejected(std::string_view message);

// The working copy of the state for one step, with the effects produced so
// far. Handlers change only the copy and only append effects, so dropping a
// context undoes everything.
class Ctx {
 public:
  Ctx(const SessionConfig& config, const SessionFsm& state);

  SessionFsm s;
  std::vector<Effect> effects;
  const SessionConfig& cfg;

  // --- basic operations ---
  void emit(quodra::v0::EpisodeEvent event);
  // Records a StateTransition from the current phase, even to the same phase.
  void transition(std::int64_t t, Phase phase, std::string_view reason, std::optional<Outcome> outcome);
  // Records a GateModeChange and its SetGateMode when the mode changes.
  void set_gate(std::int64_t t, GateMode mode, std::string_view reason);
  Stepped finish() &&;

  // --- engage, release and the end of a run ---
  void begin_engage(std::int64_t t);
  void mint_engage_handoff();
  void begin_release(std::int64_t t);
  void request_terminal(std::int64_t t, Outcome outcome, std::string_view reason);
  void close_run(std::int64_t t, Phase phase, std::string_view reason, std::optional<Outcome> outcome,
                 bool release_claim);
  // Continuations once the engage handoff or the release hand-back applied.
  void engage_settled(std::int64_t t);
  void release_returned(std::int64_t t);
  // The plane that granted the held claim is no longer the one registered:
  // the claim goes, and the loop gets its own actions back.
  void drop_plane_claim(std::int64_t t);

  // --- reset phases and windows ---
  void open_reset_window(std::int64_t t, episode::ResetKind kind, const episode::ResetWindowSpec& spec);
  void apply_reset_result(std::int64_t t, bool ok, std::optional<bool> verified);
  void begin_reset_engage();
  // Continuation once the reset claimant's lease applied.
  void reset_engaged(std::int64_t t);
  void begin_reset_handback(std::int64_t t, episode::WindowClose close);
  void close_reset_window(std::int64_t t, const episode::WindowClose& close);
  void apply_post_reset_result(std::int64_t t, bool ok, std::string_view detail);
  // Keeps the first cause of a failed reset phase.
  void note_reset_failure(episode::ResetFailureCause cause, std::string_view detail);
  // The window's remote actor no longer drives the robot: while the SDK
  // was sending for it, the robot is told to hold.
  void stop_reset_drive();
  // Ends the open window as cancelled (kind CANCELLED with a failed result
  // carrying `detail`) and fails its reset phase with `cause`; stopping
  // the robot is the caller's.
  void cancel_reset_window(std::int64_t t, episode::ResetFailureCause cause, std::string_view detail);

  // --- leases and grant health ---
  void apply_lease_result(const SessionEvent::LeaseResult& ev);
  void revoke_all(std::int64_t t);
  // Revokes the lease, records the fault and ends or settles the run; the
  // e-stop verb is commanded only when `command_verb` is set (the verb's own
  // outcome must not command it again).
  void apply_estop(std::int64_t t, bool command_verb);
  void apply_pending_demotions(std::int64_t t);

  // --- helpers ---
  EpisodeState* ep() noexcept { return s.episode ? &*s.episode : nullptr; }
  bool live() const noexcept { return s.episode && s.episode->live(); }
  // The current episode's id, empty without one.
  episode::EpisodeId eid() const;
  std::optional<episode::EpisodeId> eid_opt() const;
  void store_pending(PendingLeaseOp op);
  std::optional<ActiveClaim> take_claim();
  // The open window's lease is on its way back to the local loop: the
  // window's close is decided and waits for the token.
  bool handback_pending() const noexcept;

 private:
  GateMode gate_at_start_;
  bool agent_noop_at_start_;
};

}  // namespace quodra_fsm::session
