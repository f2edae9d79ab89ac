// The step function, its context and the event handlers.
#include "quodra_fsm/session.hpp"

#include <absl/strings/str_cat.h>

#include "quodra_fsm/emit.hpp"
#include "quodra_types/time.hpp"

namespace quodra_fsm::session {

using effect::DeadlineKind;
using effect::LeasePurpose;
using episode::InterventionStage;
using episode::PhaseKind;
using episode::ResetKind;
using episode::WindowClose;
using quodra_types::grants::Verb;
using quodra_types::provenance::ActorKind;
using quodra_types::provenance::ActorRef;
using quodra_types::time::sat_add;
namespace pb = quodra::v0;

// ---------------------------------------------------------------- state

SessionFsm SessionFsm::make(const SessionConfig& config) {
  // One entry for each configured grant, in the same order. A verb granted twice therefore has two
  // entries, each with its own counters and status.
  SessionFsm s;
  s.grant_health.reserve(config.grants.size());
  for (const auto& g : config.grants) s.grant_health.push_back(granthealth::GrantHealthEntry::for_grant(g));
  return s;
}

std::optional<Phase> SessionFsm::phase() const {
  if (episode) return episode->phase;
  return std::nullopt;
}

// True while an agent is invited but the gate still passes through, until the episode reaches
// PostReset or Terminal. It can change without a set_gate call, which is why the context remembers
// its value at the start of the step.
bool SessionFsm::agent_noop() const noexcept {
  if (gate_mode != GateMode::Passthrough || !episode || !episode->agent_invited) return false;
  const auto k = episode->phase.kind();
  return k != PhaseKind::Terminal && k != PhaseKind::PostReset;
}

// Applies only to a claim that came from a plane registration: a local claim goes on through a
// partition. The hold begins when the heartbeat deadline expires and ends at the reconnect, not at
// the moment the plane is lost.
bool SessionFsm::plane_steps_held() const noexcept {
  return partition_hold && claim && claim->plane_session && gate_mode != GateMode::Passthrough;
}

bool SessionFsm::engage_holds(const SessionConfig& config) const noexcept {
  using H = config::HandoffPolicy;
  // Immediate is treated like HoldFirst when space_has_delta is set. For any other policy the
  // result is false.
  const bool holds_first =
      config.handoff.is<H::HoldFirst>() || (config.handoff.is<H::Immediate>() && config.space_has_delta);
  return holds_first && episode && episode->phase.is_intervention(InterventionStage::Engage);
}

// Copies the text, so the error does not depend on the lifetime of the view.
std::unexpected<std::string> rejected(std::string_view message) {
  return std::unexpected<std::string>(std::string(message));
}

// ---------------------------------------------------------------- context

Ctx::Ctx(const SessionConfig& config, const SessionFsm& state)
    : s(state), cfg(config), gate_at_start_(state.gate_mode), agent_noop_at_start_(state.agent_noop()) {
  effects.reserve(8);
}

// Events and commands share one list, so their order there is the order in which the step produced
// them.
void Ctx::emit(quodra::v0::EpisodeEvent event) {
  effects.emplace_back(Effect::Emit{std::make_shared<const quodra::v0::EpisodeEvent>(std::move(event))});
}

// Needs an episode, because ep() is used without a check. The old kind is read before the phase is
// replaced, since the event reports both.
void Ctx::transition(std::int64_t t, Phase phase, std::string_view reason, std::optional<Outcome> outcome) {
  auto* e = ep();
  const PhaseKind from = e->phase.kind();
  e->phase = std::move(phase);
  emit(emit::state_transition(t, e->episode_id, from, e->phase.kind(), reason, outcome));
}

// Asking for the mode already in force produces neither an event nor an effect, so callers need
// not compare first.
void Ctx::set_gate(std::int64_t t, GateMode mode, std::string_view reason) {
  if (mode == s.gate_mode) return;
  const GateMode old = s.gate_mode;
  s.gate_mode = mode;
  emit(emit::gate_mode_change(t, eid(), old, mode, reason));
  effects.emplace_back(Effect::SetGateMode{mode});
}

// Consumes the context. The gate effect may have to be sent even when the mode is the same:
// opening an agent-invited episode in Passthrough turns agent_noop from false to true with no
// SetGateMode in the list, so Passthrough is sent again.
Stepped Ctx::finish() && {
  std::optional<GateMode> last;
  for (auto it = effects.rbegin(); it != effects.rend(); ++it) {
    if (auto* m = it->get_if<Effect::SetGateMode>()) {
      last = m->mode;
      break;
    }
  }
  const bool changed = s.gate_mode != gate_at_start_ || s.agent_noop() != agent_noop_at_start_;
  // An empty last compares unequal to every mode, so a change that was not announced is sent here,
  // while one that set_gate already announced is not repeated.
  if (changed && last != s.gate_mode) effects.emplace_back(Effect::SetGateMode{s.gate_mode});
  return Stepped{std::move(s), std::move(effects)};
}

// Without an episode this gives a default id; eid_opt keeps the absence visible.
episode::EpisodeId Ctx::eid() const { return s.episode ? s.episode->episode_id : episode::EpisodeId(); }

std::optional<episode::EpisodeId> Ctx::eid_opt() const {
  if (s.episode) return s.episode->episode_id;
  return std::nullopt;
}

// The state gets its copy before the operation is moved into the effect; the other order would
// store a moved-from value. An operation already pending is overwritten, so a caller that must
// keep it has to check first, as OpenEpisode does.
void Ctx::store_pending(PendingLeaseOp op) {
  s.pending_lease_op = op;
  effects.emplace_back(Effect::MintLease{std::move(op)});
}

// The swap empties the stored claim. Moving from the optional would leave it engaged with a
// moved-from claim inside, and the session would still seem claimed.
std::optional<ActiveClaim> Ctx::take_claim() {
  std::optional<ActiveClaim> c;
  c.swap(s.claim);
  return c;
}

// A pending handback means that the window's close is decided and waits only for the lease token.
// Time-outs, lost planes and late completions test this so that they do not begin a second close.
bool Ctx::handback_pending() const noexcept {
  return s.pending_lease_op && s.pending_lease_op->purpose.is<LeasePurpose::ResetHandback>();
}

// Has two parts: the lease is revoked and the fault emitted in any state, and then a live run, if
// there is one, is ended. command_verb is false when the stop verb has already been run, so that
// it is not commanded again.
void Ctx::apply_estop(std::int64_t t, bool command_verb) {
  revoke_all(t);
  emit(emit::fault(t, eid_opt(), pb::FAULT_KIND_ESTOP, "estop", "emergency stop"));
  if (command_verb) effects.emplace_back(Effect::VerbCommand{Verb::Estop});
  // A token still being minted must find nothing pending. Its LeaseResult is then rejected, and
  // the revoked lease does not come back.
  s.pending_lease_op.reset();
  if (!live()) return;
  auto* e = ep();
  if (e->in_reset_phase()) note_reset_failure(episode::ResetFailureCause::EStopped, "");
  // In PostReset the run's outcome is already pinned and the stop does not change it: a run pinned
  // as Success closes as Success, with the post-reset marked as failed. Abort is used only when
  // nothing was pinned.
  if (e->phase.is(PhaseKind::PostReset)) {
    e->post_reset_failed = true;
    effects.emplace_back(Effect::MarkPostResetFailed{e->episode_id});
    if (e->reset_window) {
      // Refers into the optional, so the event must be built before the window is reset.
      const auto& w = *e->reset_window;
      emit(emit::reset_window(t, e->episode_id, pb::RESET_WINDOW_EVENT_KIND_CANCELLED, w.reset_kind, w.prompt,
                              w.expected_actor, "", std::nullopt));
      e->reset_window.reset();
    }
    const Outcome pinned = e->pinned_outcome.value_or(Outcome::Abort);
    close_run(t, Phase::Terminal{pinned}, "estop", pinned, true);
    return;
  }
  // Ends the run even when a post-reset is declared.
  close_run(t, Phase::Terminal{Outcome::Abort}, "estop", Outcome::Abort, true);
}

// ---------------------------------------------------------------- handlers

namespace {

using Rejection = std::optional<std::string_view>;
// No text means accepted. Any text makes step return an error and drop the context, including
// events the handler has already emitted.
constexpr Rejection ACCEPT = std::nullopt;
using E = SessionEvent;

// This helper and the two after it are false without an episode, so a handler that has passed one
// of them may dereference ep().
bool in_stage(const Ctx& c, InterventionStage st) { return c.s.episode && c.s.episode->phase.is_intervention(st); }

bool phase_is(const Ctx& c, PhaseKind k) { return c.s.episode && c.s.episode->phase.is(k); }

bool in_reset_phase(const Ctx& c) { return c.s.episode && c.s.episode->in_reset_phase(); }


bool holds_claim(const Ctx& c, const quodra_types::ids::ClaimId& id) { return c.s.claim && c.s.claim->claim_id == id; }

constexpr std::string_view LATE_COMPLETE = "reset window already closed; late complete not honorable";

// A completion for a window whose close is already decided: it waits for
// its lease to come back, or it has closed.
bool late_complete(const Ctx& c, const quodra_types::ids::ClaimId& id) {
  if (!c.s.episode) return false;
  // While the claim is still held, only a pending handback makes the completion late. Once another
  // claim or none is held, the id is compared with the one kept from the closed window.
  if (holds_claim(c, id)) return c.handback_pending();
  const auto& closed = c.s.episode->closed_window_claim;
  return closed && *closed == id.view();
}

// A claim built from a request or grant; a missing actor is an empty custom
// one, which fits no window that expects a person or an agent.
template <class Ev>
ActiveClaim claim_from(const Ev& ev) {
  auto actor = ev.actor ? ev.actor : std::make_shared<const ActorRef>(ActorRef{"", "", ActorKind::Custom});
  ActiveClaim claim{ev.source_name, ev.claim_id, std::move(actor), ev.self_initiated, std::nullopt};
  // Works for event types with and without the field; without it the claim counts as local and
  // survives changes of the plane.
  if constexpr (requires { ev.plane_session; }) claim.plane_session = ev.plane_session;
  return claim;
}

// A teleoperator window also admits a site operator; any other window only
// its own kind.
bool fits_window(ActorKind expected, ActorKind actor) {
  if (expected == ActorKind::Teleoperator) return actor == ActorKind::Teleoperator || actor == ActorKind::SiteOperator;
  return actor == expected;
}

constexpr std::string_view C8_DETAIL = "agent-invited episode admits ACTOR_KIND_AGENT only (C8)";
// The reason of a revocation's end when its plane registration is replaced.
constexpr std::string_view PLANE_SESSION_ENDED = "control plane session changed";
constexpr std::string_view PLANE_LOST = "control plane lost";

// One overload for each event, chosen by std::visit. Because visit must accept every alternative,
// an event type added to the variant needs a handler before this compiles.
struct Handlers {
  Ctx& c;

  // ---- episode lifecycle and resets

  Rejection operator()(const E::OpenEpisode& ev) {
    // An episode that has ended may still be stored; the new one replaces it below.
    if (c.live()) return "one active episode per session (N18)";
    if (ev.born_claimed && !c.s.claim) return "a born-claimed successor requires a held claim";
    EpisodeState e;
    e.episode_id = ev.episode_id;
    e.parent_episode_id = ev.parent_episode_id;
    e.born_claimed = ev.born_claimed;
    e.verification_mode = ev.verification_mode;
    e.phase = Phase::Resetting{};
    e.post_reset_window = ev.post_reset_window;
    // A hook alone also declares a post-reset, even though there is then no window to open.
    e.post_reset_declared = ev.post_reset_window.has_value() || ev.post_reset_hook;
    e.agent_invited = ev.agent_invite.has_value();
    c.s.episode = std::move(e);
    c.emit(emit::state_transition(ev.t, ev.episode_id, std::nullopt, PhaseKind::Resetting, "open", std::nullopt));
    if (ev.agent_invite) {
      const auto& inv = *ev.agent_invite;
      c.emit(emit::agent_invite(ev.t, ev.episode_id, inv.prompt, inv.timeout_ns, inv.task_metadata));
      // The addition saturates, so a huge timeout gives a deadline in the far future instead of
      // wrapping into the past.
      c.effects.emplace_back(Effect::ArmDeadline{DeadlineKind::AgentInvite, sat_add(ev.t, inv.timeout_ns)});
    }
    // With a claim already held no window is opened: only one claim can exist, so no other actor
    // could be granted the window's claim.
    if (ev.pre_reset_window && !c.s.claim) c.open_reset_window(ev.t, ResetKind::Pre, *ev.pre_reset_window);
    // A second pending operation would overwrite the first, and the token minted for the first
    // would then be applied to the wrong one.
    if (!c.s.lease && !c.s.pending_lease_op) {
      c.store_pending(PendingLeaseOp{std::nullopt, c.cfg.local_actor_id, LeasePurpose::LocalAcquire{}});
    }
    return ACCEPT;
  }

  Rejection operator()(const E::ResetResult& ev) {
    if (!phase_is(c, PhaseKind::Resetting)) return "reset_result outside RESETTING";
    // While a remote window is open the result has to come through ResetWindowComplete, which also
    // returns the lease.
    if (c.ep()->open_window()) return "reset_result illegal while a remote reset window is open (E19b)";
    c.apply_reset_result(ev.t, ev.ok, ev.verified);
    return ACCEPT;
  }

  Rejection operator()(const E::ResetVerification& ev) {
    if (!c.s.episode) return "no episode";
    auto* e = c.ep();
    if (ev.verified) {
      c.emit(emit::reset_verification(ev.t, e->episode_id, e->verification_mode, true, false));
      e->reset_verified = true;
      // Ready needs both the verification and a reset that has already succeeded. In the other
      // verification modes this event only records the result.
      if (e->verification_mode == episode::VerificationMode::Blocking && e->phase.is(PhaseKind::Resetting) &&
          e->reset_ok) {
        c.transition(ev.t, Phase::Ready{}, "reset verified", std::nullopt);
      }
    } else if (e->awaiting_async_verification || ev.asynchronous) {
      // An asynchronous failure does not stop the run, which may already be under way; the episode
      // is marked as unverified instead. A failure in the last branch leaves the state unchanged.
      c.emit(emit::reset_verification(ev.t, e->episode_id, e->verification_mode, false, true));
      e->reset_unverified = true;
      c.effects.emplace_back(Effect::MarkResetUnverified{e->episode_id});
    } else {
      c.emit(emit::reset_verification(ev.t, e->episode_id, e->verification_mode, false, false));
    }
    return ACCEPT;
  }

  Rejection operator()(const E::Start& ev) {
    if (!phase_is(c, PhaseKind::Ready)) return "start outside READY";
    c.transition(ev.t, Phase::Running{}, "start", std::nullopt);
    return ACCEPT;
  }

  Rejection operator()(const E::FirstGatedAction& ev) {
    // Accepted in every phase but effective only in Ready, so a repeat during Running changes
    // nothing. Start, by contrast, is rejected outside Ready.
    if (phase_is(c, PhaseKind::Ready)) c.transition(ev.t, Phase::Running{}, "first gated action", std::nullopt);
    return ACCEPT;
  }

  Rejection operator()(const E::Terminate& ev) {
    if (!c.live()) return "terminate without an active episode (E12)";
    // PostReset still counts as live, so it passes the check above and needs its own refusal.
    if (phase_is(c, PhaseKind::PostReset)) return "terminate rejected in POST_RESET (E14b)";
    c.request_terminal(ev.t, ev.outcome, ev.reason);
    return ACCEPT;
  }

  Rejection operator()(const E::JudgmentEvent& ev) {
    // Asks for an episode but not a live one, so a judgment that arrives after the run has ended
    // is still recorded.
    if (!c.s.episode) return "no episode";
    c.emit(emit::judgment(ev.t, c.eid(), ev.judge_id, ev.passed));
    return ACCEPT;
  }

  Rejection operator()(const E::Mark& ev) {
    if (!c.live()) return "mark without an active episode (E12)";
    // The wire enum is the internal one shifted by one: value 0 becomes 1. Both must list the
    // kinds in the same order.
    c.emit(emit::mark(ev.t, c.eid(), static_cast<pb::MarkKind>(static_cast<int>(ev.kind) + 1)));
    // During PostReset a mark is recorded but ends nothing, whereas Terminate is rejected there.
    if (phase_is(c, PhaseKind::PostReset)) return ACCEPT;
    switch (ev.kind) {
      case event::MarkKind::EndSuccess: c.request_terminal(ev.t, Outcome::Success, "mark"); break;
      case event::MarkKind::EndFailure: c.request_terminal(ev.t, Outcome::Failure, "mark"); break;
      case event::MarkKind::EndAbort: c.request_terminal(ev.t, Outcome::Abort, "mark"); break;
      // Recorded only: neither mark starts a run or carries out a retake.
      case event::MarkKind::Start:
      case event::MarkKind::Retake: break;
    }
    return ACCEPT;
  }

  Rejection operator()(const E::PostResetResult& ev) {
    if (!phase_is(c, PhaseKind::PostReset)) return "post_reset_result outside POST_RESET";
    if (c.ep()->open_window()) return "post_reset_result illegal while a remote reset window is open (E19b)";
    c.apply_post_reset_result(ev.t, ev.ok, ev.detail);
    return ACCEPT;
  }

  Rejection operator()(const E::ResetWindowEngage& ev) {
    if (!in_reset_phase(c)) return "reset_window_engage outside a reset phase";
    const auto* w = c.ep()->open_window();
    if (!w) return "no open reset window";
    if (w->engaged) return "reset window already engaged";
    if (!holds_claim(c, ev.claim_id)) return "reset_window_engage without the granted reset claim";
    c.begin_reset_engage();
    return ACCEPT;
  }

  Rejection operator()(const E::ResetWindowComplete& ev) {
    // A window that already completed, timed out or was cancelled has its
    // close decided; a late completion cannot change it, whenever it comes.
    if (late_complete(c, ev.claim_id)) return LATE_COMPLETE;
    if (!in_reset_phase(c)) return "reset_window_complete outside a reset phase";
    const auto* w = c.ep()->open_window();
    if (!w) return "no open reset window";
    if (!holds_claim(c, ev.claim_id)) return "reset_window_complete without the active reset claim";
    // The lease is still on its way to the claimant. Completing now would begin the handback
    // before the engage has been applied.
    if (c.s.pending_lease_op && c.s.pending_lease_op->purpose.is<LeasePurpose::ResetEngage>()) {
      return "reset window engage in flight; complete not honorable until it applies";
    }
    // Cancellation comes before the result: with cancelled set, ok and verified are not looked at.
    if (ev.cancelled) {
      c.stop_reset_drive();
      c.cancel_reset_window(ev.t, episode::ResetFailureCause::Cancelled, ev.detail);
      return ACCEPT;
    }
    pb::ResetResult result;
    result.set_ok(ev.ok);
    c.emit(emit::reset_window(ev.t, c.eid(), pb::RESET_WINDOW_EVENT_KIND_COMPLETED, w->reset_kind, w->prompt,
                              w->expected_actor, c.s.claim->claim_id.view(), std::move(result)));
    // The result is in, so the time-out no longer has a purpose. One that fires all the same is
    // ignored while the handback is pending.
    c.effects.emplace_back(Effect::CancelDeadline{DeadlineKind::ResetWindow});
    if (!ev.ok) {
      c.note_reset_failure(episode::ResetFailureCause::NotOk, ev.detail);
      c.stop_reset_drive();
    }
    // The close travels with the handback and is carried out by apply_lease_result once the token
    // arrives. Only a pre-reset passes verified on.
    if (w->reset_kind == ResetKind::Pre) {
      c.begin_reset_handback(ev.t, WindowClose::PreResetDone{ev.ok, ev.verified});
    } else {
      c.begin_reset_handback(ev.t, WindowClose::PostResetDone{ev.ok});
    }
    return ACCEPT;
  }

  Rejection operator()(const E::AgentUpdateDenied& ev) {
    if (!c.s.episode) return "agent_update{DENIED} without an episode";
    auto* e = c.ep();
    if (!e->agent_invited) return "agent_update{DENIED} on a non-agent-invited episode";
    const auto k = e->phase.kind();
    // A denial counts only while the invite is unanswered. In Running with no agent engaged it
    // still aborts the run; once an agent has engaged, or from Intervention on, it is too late.
    if (k == PhaseKind::Intervention || k == PhaseKind::Terminal || k == PhaseKind::PostReset || e->agent_engaged) {
      return "agent task DENIED after the invite closed (E26b)";
    }
    e->invite_closed = true;
    c.request_terminal(ev.t, Outcome::Abort, ev.reason.empty() ? std::string_view("agent task denied") : ev.reason);
    return ACCEPT;
  }

  // ---- claims and interventions

  Rejection operator()(const E::ClaimRequest& ev) {
    if (!c.live()) return "claim_request without an active episode";
    // Only recorded: the claim is set when ClaimGranted arrives.
    c.emit(emit::claim_event(ev.t, c.eid(), pb::CLAIM_EVENT_KIND_REQUESTED, claim_from(ev), ""));
    return ACCEPT;
  }

  Rejection operator()(const E::ClaimGranted& ev) {
    if (!c.live()) return "claim_granted without an active episode";
    if (c.s.claim) return "conflicting active claim (one claim in v0)";
    ActiveClaim claim = claim_from(ev);
    const auto* w = c.ep()->open_window();
    // A window not yet engaged applies its own rule, so a person can hold the reset claim even in
    // an agent-invited episode. In all other cases that episode admits agents only.
    if (w && !w->engaged) {
      if (!fits_window(w->expected_actor, claim.actor->kind)) {
        return "reset claim actor does not match the window's expected actor (C6)";
      }
    } else if (c.ep()->agent_invited && claim.actor->kind != ActorKind::Agent) {
      // Accepted although the claim is refused, because a rejection would discard the denial event
      // along with the context.
      c.emit(emit::claim_event(ev.t, c.eid(), pb::CLAIM_EVENT_KIND_DENIED, claim, C8_DETAIL));
      return ACCEPT;
    }
    c.emit(emit::claim_event(ev.t, c.eid(), pb::CLAIM_EVENT_KIND_GRANTED, claim, ""));
    c.s.claim = std::move(claim);
    return ACCEPT;
  }

  Rejection operator()(const E::ClaimRelease& ev) {
    if (!c.s.claim) return "no active claim";
    if (c.s.claim->claim_id != ev.claim_id) return "claim id mismatch";
    // A claim that drives the gate (carried over by a retake, or holding an
    // engaged reset window) is engaged: dropping it would leave the gate
    // substituting for nobody.
    if (phase_is(c, PhaseKind::Intervention) || c.s.gate_mode != GateMode::Passthrough) {
      return "release the intervention (release/retake), not the claim";
    }
    auto claim = c.take_claim();
    c.emit(emit::claim_event(ev.t, c.eid(), pb::CLAIM_EVENT_KIND_RELEASED, *claim, ""));
    return ACCEPT;
  }

  Rejection operator()(const E::Engage& ev) {
    if (!phase_is(c, PhaseKind::Running)) return "engage outside RUNNING (E7)";
    if (!c.s.claim) return "engage without a granted claim";
    if (c.s.claim->claim_id != ev.claim_id) return "engage for a claim that is not active";
    c.begin_engage(ev.t);
    return ACCEPT;
  }

  Rejection operator()(const E::ChunkBoundaryReached&) {
    if (c.s.engage_wait == EngageWait::AwaitingChunkBoundary) {
      // The boundary and its deadline both lead to the handoff. The timer is cancelled so that it
      // does not fire for an engage that has already moved on.
      c.effects.emplace_back(Effect::CancelDeadline{DeadlineKind::ChunkBoundary});
      c.mint_engage_handoff();
    }
    return ACCEPT;
  }

  Rejection operator()(const E::Release& ev) {
    if (!in_stage(c, InterventionStage::Settle)) return "release outside SETTLE (E8)";
    if (!holds_claim(c, ev.claim_id)) return "release for a claim that is not active";
    c.begin_release(ev.t);
    return ACCEPT;
  }

  Rejection operator()(const E::Retake& ev) {
    // From Engage a retake becomes legal only after the Settle deadline has expired there, which
    // DeadlineExpired records in settle_expired.
    if (!(in_stage(c, InterventionStage::Settle) || (in_stage(c, InterventionStage::Engage) && c.s.settle_expired))) {
      return "retake is legal from SETTLE (or ENGAGE after the settle timeout)";
    }
    if (!holds_claim(c, ev.claim_id)) return "retake for a claim that is not active";
    // A copy, because the effect below needs the old id after the run is closed.
    const episode::EpisodeId predecessor = c.eid();
    c.emit(emit::intervention(ev.t, predecessor, InterventionStage::Retake, ev.claim_id));
    // The run must be closed before the successor opens, since OpenEpisode is rejected while an
    // episode is live.
    c.close_run(ev.t, Phase::Terminal{Outcome::AbortedRetake}, "retake", Outcome::AbortedRetake, false);
    // Only the two operator kinds count as human. A retake by an agent or a custom actor gets
    // Blocking, where Ready waits for the verification.
    const bool human = ev.actor_kind == ActorKind::Teleoperator || ev.actor_kind == ActorKind::SiteOperator;
    c.effects.emplace_back(Effect::OpenSuccessor{
        predecessor, ev.successor_episode_id, ev.claim_id,
        human ? episode::VerificationMode::OptimisticAsync : episode::VerificationMode::Blocking});
    return ACCEPT;
  }

  Rejection operator()(const E::ClutchEngage& ev) {
    if (!ev.engaged) {
      // Letting go of the clutch releases only a self-initiated claim, and only in Settle. In
      // other cases it is ignored, so it cannot end a claim that was granted to somebody else.
      if (c.s.claim && in_stage(c, InterventionStage::Settle) && c.s.claim->self_initiated) c.begin_release(ev.t);
      return ACCEPT;
    }
    if (!phase_is(c, PhaseKind::Running) || c.s.claim) return ACCEPT;
    // The first accepted number gives clutch-1. A claim denied below still uses up its number,
    // because that step is accepted and the counter kept.
    c.s.clutch_claims += 1;
    ActiveClaim claim{c.cfg.clutch_source_name,
                      quodra_types::ids::ClaimId(absl::StrCat("clutch-", c.s.clutch_claims)),
                      std::make_shared<const ActorRef>(ActorRef{"", "", c.cfg.clutch_actor_kind}), true,
                      std::nullopt};
    if (c.ep()->agent_invited && c.cfg.clutch_actor_kind != ActorKind::Agent) {
      c.emit(emit::claim_event(ev.t, c.eid(), pb::CLAIM_EVENT_KIND_DENIED, claim, C8_DETAIL));
      return ACCEPT;
    }
    // Request and grant are both emitted although nobody has to answer, so a clutch claim leaves
    // the same trail of events as a requested one.
    c.emit(emit::claim_event(ev.t, c.eid(), pb::CLAIM_EVENT_KIND_REQUESTED, claim, "self-initiated (clutch)"));
    c.emit(emit::claim_event(ev.t, c.eid(), pb::CLAIM_EVENT_KIND_GRANTED, claim, "self-initiated (clutch)"));
    c.s.claim = std::move(claim);
    c.begin_engage(ev.t);
    return ACCEPT;
  }

  Rejection operator()(const E::VerbOutcome& ev) {
    if (ev.verb == Verb::Estop) {
      // Applied at its request: only a failure is left to say, as an
      // e-stop that failed (the robot may not have stopped).
      if (ev.stop_told) {
        c.s.estop_commanded = false;
        if (!ev.ok) {
          c.emit(emit::fault(ev.t, c.eid_opt(), pb::FAULT_KIND_ESTOP, "estop",
                             absl::StrCat("emergency stop failed: ", ev.detail)));
        }
        return ACCEPT;
      }
      // The e-stop reaches the state machine as its verb's outcome, ok or
      // not: the stop has happened or was attempted, so the session acts on
      // it once, without commanding the verb again. When an e-stop event
      // already commanded it, that event applied the stop and this is its
      // echo.
      if (c.s.estop_commanded) {
        // Cleared by the first echo, so a later Estop outcome is treated as a new stop and
        // applied.
        c.s.estop_commanded = false;
      } else {
        c.apply_estop(ev.t, false);
      }
      return ACCEPT;
    }
    if (c.s.engage_wait == EngageWait::AwaitingHold && ev.verb == Verb::Hold) {
      if (ev.ok) {
        c.mint_engage_handoff();
      } else {
        // No handoff is minted and engage_wait stays at AwaitingHold, so a later Hold that
        // succeeds can still continue the engage.
        c.emit(emit::fault(ev.t, c.eid_opt(), ev.fault_kind.value_or(pb::FAULT_KIND_ADAPTER_ERROR), "engage",
                           "hold failed during HOLD_FIRST engage; writers remain stopped"));
      }
      return ACCEPT;
    }
    // An outcome without a fault kind compares unequal here. Other failed verbs are accepted
    // without an event.
    if (!ev.ok && ev.fault_kind == pb::FAULT_KIND_LEASE_DENIED) {
      c.emit(emit::fault(ev.t, c.eid_opt(), pb::FAULT_KIND_LEASE_DENIED, "verb", "send from non-holder; pause signal"));
    }
    return ACCEPT;
  }

  Rejection operator()(const E::CallerStalled& ev) {
    // Bypass is entered only from a claimed intervention whose gate is in Intervention, which is
    // also the mode that CallerResumed returns to.
    if (c.s.claim && c.s.gate_mode == GateMode::Intervention && phase_is(c, PhaseKind::Intervention)) {
      c.set_gate(ev.t, GateMode::Bypass, "caller loop stalled while claimed");
    }
    return ACCEPT;
  }

  Rejection operator()(const E::CallerResumed& ev) {
    if (c.s.gate_mode == GateMode::Bypass) c.set_gate(ev.t, GateMode::Intervention, "caller ticks resumed");
    return ACCEPT;
  }

  Rejection operator()(const E::InterventionRejected& ev) {
    if (!c.live()) return "intervention_rejected without an active episode";
    c.emit(emit::fault(ev.t, c.eid(), pb::FAULT_KIND_VALIDATION_ERROR, ev.source, ev.reason.detail()));
    return ACCEPT;
  }

  // ---- leases, e-stop, grants, connection and deadlines

  Rejection operator()(const E::LeaseResult& ev) {
    // apply_lease_result dereferences the operation unchecked and relies on this test.
    if (!c.s.pending_lease_op) return "no pending lease operation";
    c.apply_lease_result(ev);
    return ACCEPT;
  }

  Rejection operator()(const E::EStop& ev) {
    // With verb_raised the verb has already been run, so it is not commanded and no echo is
    // expected. Otherwise estop_commanded makes the coming VerbOutcome count as the echo of this
    // stop.
    c.apply_estop(ev.t, !ev.verb_raised);
    if (!ev.verb_raised) c.s.estop_commanded = true;
    return ACCEPT;
  }

  Rejection operator()(const E::ProxySignals& ev) {
    const granthealth::ProxySample sample{ev.signal_a_ns, ev.signal_b_ns};
    std::vector<Verb> repromoted;
    for (auto& e : c.s.grant_health) {
      // Every entry sees the same sample. DemotionPending needs no handling here, because the
      // entry itself keeps the reason until the demotions are applied.
      if (e.observe(sample, c.cfg.demote_after, c.cfg.repromote_after, c.cfg.hysteresis_ratio) ==
          granthealth::ObserveResult::Repromoted) {
        repromoted.push_back(e.verb);
      }
    }
    for (Verb v : repromoted) {
      c.emit(emit::grant_change(ev.t, c.eid_opt(), v, granthealth::GrantStatus::Demoted,
                                granthealth::GrantStatus::Active, "sustained recovery below hysteresis band", ev.t));
    }
    // A demotion never interrupts a live run; it waits for the run's end.
    if (!c.live()) c.apply_pending_demotions(ev.t);
    return ACCEPT;
  }

  Rejection operator()(const E::GrantChange& ev) {
    // A directive names a verb, not one of its grants: it applies to every
    // grant of that verb (a revocation left on a second send grant would
    // let the plane go on sending). A status replaces the last one, so an
    // ACTIVE change lifts what the same registration revoked; a change
    // without a status changes nothing (a missing field never grants motion).
    for (const auto& d : ev.directives) {
      if (!d.status) continue;
      const auto to = *d.status;
      for (auto& e : c.s.grant_health) {
        if (e.verb != d.verb) continue;
        const auto from = e.status;
        e.status = to;
        // The directive now decides: a flag left set would let a reconnect make the grant Active
        // again, and a pending demotion left in place would overwrite the new status when it is
        // applied.
        e.partition_demoted = false;
        e.pending_demotion.reset();
        // A revocation without a registration stays unset here, and a change of plane session then
        // does not lift it.
        e.revoked_by = to == granthealth::GrantStatus::Revoked ? ev.plane_session : std::nullopt;
        c.emit(emit::grant_change(ev.t, c.eid_opt(), d.verb, from, to, d.reason, ev.t));
      }
    }
    return ACCEPT;
  }

  Rejection operator()(const E::ControlPlaneLost& ev) {
    c.s.plane_connected = false;
    // The loss alone demotes nothing. With heartbeat_ns 50, a loss at 100 arms the deadline for
    // 150, and a reconnect before that cancels it.
    c.effects.emplace_back(Effect::ArmDeadline{DeadlineKind::Heartbeat, sat_add(ev.t, c.cfg.heartbeat_ns)});
    // A reset the plane drives stops with it, as its takeover's steps do;
    // the window itself ends with the partition.
    if (c.s.claim && c.s.claim->plane_session) c.stop_reset_drive();
    return ACCEPT;
  }

  Rejection operator()(const E::ControlPlaneReconnected& ev) {
    c.s.plane_connected = true;
    c.s.partition_hold = false;
    c.effects.emplace_back(Effect::CancelDeadline{DeadlineKind::Heartbeat});
    std::vector<Verb> back;
    for (auto& e : c.s.grant_health) {
      // Only what the partition took away comes back; a grant demoted for its latency stays
      // demoted until its samples recover.
      if (!e.partition_demoted) continue;
      e.partition_demoted = false;
      e.status = granthealth::GrantStatus::Active;
      back.push_back(e.verb);
    }
    for (Verb v : back) {
      c.emit(emit::grant_change(ev.t, c.eid_opt(), v, granthealth::GrantStatus::Demoted,
                                granthealth::GrantStatus::Active, "control plane reconnected", ev.t));
    }
    return ACCEPT;
  }

  Rejection operator()(const E::DeadlineExpired& ev) {
    const std::int64_t t = ev.t;
    // Each case checks the state again, because a deadline can fire after the thing it was
    // watching is over.
    switch (ev.kind) {
      case DeadlineKind::Settle:
        // Expiry changes no phase by itself; it only opens the way for a retake from Engage.
        if (in_stage(c, InterventionStage::Engage)) c.s.settle_expired = true;
        break;
      case DeadlineKind::ChunkBoundary:
        if (c.s.engage_wait == EngageWait::AwaitingChunkBoundary) c.mint_engage_handoff();
        break;
      case DeadlineKind::Heartbeat: heartbeat_expired(t); break;
      case DeadlineKind::ResetWindow: reset_window_expired(t); break;
      case DeadlineKind::AgentInvite: {
        auto* e = c.ep();
        if (!e || !e->agent_invited || e->agent_engaged) break;
        const auto k = e->phase.kind();
        // Only the phases before an intervention can still be waiting for the agent; in any other
        // phase the expiry is ignored.
        if (k != PhaseKind::Resetting && k != PhaseKind::Ready && k != PhaseKind::Running) break;
        e->invite_closed = true;
        c.request_terminal(t, Outcome::Abort, "no agent engaged");
        break;
      }
    }
    return ACCEPT;
  }

  void heartbeat_expired(std::int64_t t) {
    if (c.s.plane_connected) return;  // a reconnect raced the timer
    c.s.partition_hold = true;
    c.emit(emit::tripwire(t, c.eid_opt(), "control-plane-heartbeat", Verb::Hold,
                          "heartbeat stale during partition; requesting hold"));
    c.effects.emplace_back(Effect::VerbCommand{Verb::Hold});
    end_window_of_lost_plane(t);
    std::size_t demoted = 0;
    for (auto& e : c.s.grant_health) {
      // Only Active Send grants are taken. One already demoted for latency gets no partition flag,
      // so the reconnect will not promote it, and a revoked one stays revoked.
      if (e.verb != Verb::Send || e.status != granthealth::GrantStatus::Active) continue;
      e.partition_demoted = true;
      e.status = granthealth::GrantStatus::Demoted;
      ++demoted;
    }
    // The affected grants all share the verb Send and the same old and new status, so a count is
    // enough to emit one event for each.
    for (std::size_t i = 0; i < demoted; ++i) {
      c.emit(emit::grant_change(t, c.eid_opt(), Verb::Send, granthealth::GrantStatus::Active,
                                granthealth::GrantStatus::Demoted, "partition", t));
    }
  }

  // Nobody can answer a window once its plane is declared gone: it ends now
  // instead of at its time-out (the partition hold already stops the robot).
  void end_window_of_lost_plane(std::int64_t t) {
    auto* e = c.ep();
    // A pending handback keeps the close it already carries, for example a reset that completed
    // just before the plane was lost.
    if (!e || !e->open_window() || c.handback_pending()) return;
    c.cancel_reset_window(t, episode::ResetFailureCause::PlaneLost, PLANE_LOST);
  }

  void reset_window_expired(std::int64_t t) {
    auto* e = c.ep();
    const auto* w = e ? e->open_window() : nullptr;
    // A window that already completed keeps its close while the lease
    // comes back.
    if (!w || c.handback_pending()) return;
    pb::ResetResult result;
    result.set_ok(false);
    result.set_detail("reset window timed out");
    // A window may time out before anyone has claimed it; the event then carries an empty claim
    // id.
    c.emit(emit::reset_window(t, e->episode_id, pb::RESET_WINDOW_EVENT_KIND_TIMED_OUT, w->reset_kind, w->prompt,
                              w->expected_actor, c.s.claim ? c.s.claim->claim_id.view() : std::string_view(),
                              std::move(result)));
    c.note_reset_failure(episode::ResetFailureCause::TimedOut, "");
    c.stop_reset_drive();
    // The window is not closed here but when the lease token for the handback arrives.
    c.begin_reset_handback(t, WindowClose::TimedOut{});
  }

  Rejection operator()(const E::PlaneSessionChanged& ev) {
    const auto& claim = c.s.claim;
    // A local claim, and one made by the same registration, survive the change.
    if (claim && claim->plane_session && *claim->plane_session != ev.plane_session) c.drop_plane_claim(ev.t);
    // A plane that did not take the feature never answers a window: it ends
    // now rather than at its time-out.
    c.s.reset_remote_refused = !ev.reset_remote;
    auto* e = c.ep();
    // If the new registration accepts remote resets, an open window stays open for it.
    if (!ev.reset_remote && e && e->open_window() && !c.handback_pending()) {
      c.stop_reset_drive();
      c.cancel_reset_window(ev.t, episode::ResetFailureCause::NoPlane, episode::NO_RESET_REMOTE);
    }
    // What another registration revoked ends with it.
    for (auto& e : c.s.grant_health) {
      // Left alone are grants that are not revoked, revocations tied to no registration, and those
      // made by the very registration now present, as when the same one reports again.
      if (e.status != granthealth::GrantStatus::Revoked || !e.revoked_by || *e.revoked_by == ev.plane_session) {
        continue;
      }
      e.status = granthealth::GrantStatus::Active;
      e.revoked_by.reset();
      c.emit(emit::grant_change(ev.t, c.eid_opt(), e.verb, granthealth::GrantStatus::Revoked,
                                granthealth::GrantStatus::Active, PLANE_SESSION_ENDED, ev.t));
    }
    return ACCEPT;
  }

  Rejection operator()(const E::DualWriteDetected& ev) {
    if (!c.live()) return "dual-write detection without an active episode";
    c.emit(emit::dual_write(ev.t, c.eid(), ev.window_ns, ev.trace_ref, ev.divergence_metric, Verb::Hold));
    // Only the hold is requested; this handler leaves the phase, the gate and the lease as they
    // are.
    c.effects.emplace_back(Effect::VerbCommand{Verb::Hold});
    return ACCEPT;
  }
};

}  // namespace

// Works on a copy of the state held by the context. A rejection drops that copy together with its
// collected effects, so the caller's state stays valid and no event of the refused step gets out;
// on success the new state and its effects are returned together.
StepResult step(const SessionConfig& config, const SessionFsm& state, const SessionEvent& event) {
  Ctx ctx(config, state);
  const Rejection r = std::visit(Handlers{ctx}, event.variant());
  if (r) return rejected(*r);
  return std::move(ctx).finish();
}

}  // namespace quodra_fsm::session
