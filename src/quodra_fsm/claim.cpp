// The claim, and the engage, settle and release halves of an intervention
// together with the end of a run.
#include "quodra_fsm/claim.hpp"

#include "quodra_fsm/emit.hpp"
#include "quodra_fsm/session.hpp"
#include "quodra_types/time.hpp"

namespace quodra_fsm::claim {

// A missing actor does not stop the tag: the kind falls back to Custom and tag.actor stays null.
// The claim's self_initiated flag is carried over unchanged as bypass_approval.
ProvenanceTag ActiveClaim::provenance() const {
  ProvenanceTag tag;
  const auto kind = actor ? actor->kind : quodra_types::provenance::ActorKind::Custom;
  tag.provenance = quodra_types::provenance::Provenance::for_claim(kind, source_name);
  tag.actor = actor;
  tag.bypass_approval = self_initiated;
  return tag;
}

bool operator==(const ActiveClaim& a, const ActiveClaim& b) noexcept {
  if (a.source_name != b.source_name || a.claim_id != b.claim_id || a.self_initiated != b.self_initiated ||
      a.plane_session != b.plane_session) {
    return false;
  }
  // Equal pointers settle it first, which also covers two null actors. After this a null on one
  // side means unequal, while two separate actor objects with the same content are still equal.
  if (a.actor == b.actor) return true;
  return a.actor && b.actor && *a.actor == *b.actor;
}

std::string_view debug_name(EngageWait w) noexcept {
  switch (w) {
    case EngageWait::AwaitingHold: return "AwaitingHold";
    case EngageWait::AwaitingChunkBoundary: return "AwaitingChunkBoundary";
    case EngageWait::Minting: return "Minting";
    case EngageWait::Idle: return "Idle";
  }
  return "?";
}

}  // namespace quodra_fsm::claim

namespace quodra_fsm::session {

using config::HandoffPolicy;
using effect::DeadlineKind;
using episode::InterventionStage;
using quodra_types::grants::Verb;
using quodra_types::time::sat_add;

namespace {
constexpr std::string_view PLANE_SESSION_CHANGED = "control plane session changed";
}  // namespace

// Needs an open episode and a held claim, since both are read straight away. It records the stage,
// arms the Settle deadline and then picks one of three ways to wait. The gate mode is not changed
// here but later, in engage_settled.
void Ctx::begin_engage(std::int64_t t) {
  auto* e = ep();
  transition(t, Phase::Intervention{InterventionStage::Engage}, "engage", std::nullopt);
  emit(emit::intervention(t, e->episode_id, InterventionStage::Engage, s.claim->claim_id));
  if (e->agent_invited && !e->agent_engaged) {
    e->agent_engaged = true;
    effects.emplace_back(Effect::CancelDeadline{DeadlineKind::AgentInvite});
  }
  // Armed before the handoff begins, so the hold, the chunk wait and the mint share one time
  // limit. With the default settle_ns of 10 s, an engage at 5 s sets it to 15 s.
  effects.emplace_back(Effect::ArmDeadline{DeadlineKind::Settle, sat_add(t, cfg.settle_ns)});
  if (auto* imm = cfg.handoff.get_if<HandoffPolicy::Immediate>(); imm && !cfg.space_has_delta) {
    mint_engage_handoff();
  } else if (auto* cb = cfg.handoff.get_if<HandoffPolicy::ChunkBoundary>()) {
    s.engage_wait = EngageWait::AwaitingChunkBoundary;
    // 0 stands for the full remaining horizon: only the chunk's end ends the wait.
    if (cb->max_wait_ns > 0) {
      effects.emplace_back(Effect::ArmDeadline{DeadlineKind::ChunkBoundary, sat_add(t, cb->max_wait_ns)});
    }
  } else {
    // HoldFirst, or Immediate over a delta space: a delta replayed against a
    // moving robot would land elsewhere, so stop it first.
    effects.emplace_back(Effect::VerbCommand{Verb::Hold});
    s.engage_wait = EngageWait::AwaitingHold;
  }
}

// With a current lease the operation names it in from; without one, from stays absent and the
// operation is a plain acquire.
void Ctx::mint_engage_handoff() {
  std::optional<effect::LeaseId> from;
  if (s.lease) from = s.lease->lease_id;
  store_pending(PendingLeaseOp{std::move(from), effect::ClientId(s.claim->source_name),
                               effect::LeasePurpose::EngageHandoff{}});
  s.engage_wait = EngageWait::Minting;
}

// The phase is written directly because the episode stays in Intervention and just the stage moves
// on, with the intervention event as its record. The gate switches last, once stage and event are
// in place.
void Ctx::engage_settled(std::int64_t t) {
  auto* e = ep();
  if (!e || !s.claim) return;  // the run closed; closing drops the operation, so unreachable
  s.engage_wait = EngageWait::Idle;
  s.settle_expired = false;
  effects.emplace_back(Effect::CancelDeadline{DeadlineKind::Settle});
  e->phase = Phase::Intervention{InterventionStage::Settle};
  emit(emit::intervention(t, e->episode_id, InterventionStage::Settle, s.claim->claim_id));
  set_gate(t, GateMode::Intervention, "engage");
}

// Needs an open episode and a held claim. It keeps the claim and the gate mode as they are: both
// are given up in release_returned, once the lease is back with the local actor.
void Ctx::begin_release(std::int64_t t) {
  auto* e = ep();
  e->phase = Phase::Intervention{InterventionStage::Release};
  emit(emit::intervention(t, e->episode_id, InterventionStage::Release, s.claim->claim_id));
  effects.emplace_back(Effect::ReleaseStarted{});
  std::optional<effect::LeaseId> from;
  if (s.lease) from = s.lease->lease_id;
  store_pending(PendingLeaseOp{std::move(from), cfg.local_actor_id, effect::LeasePurpose::ReleaseHandback{}});
}

// The gate returns to Passthrough before the phase becomes Running, so the loop does not run on
// under the claimant's gate mode. The claim goes last, and its event is sent only if one was still
// held.
void Ctx::release_returned(std::int64_t t) {
  if (!ep()) return;
  set_gate(t, GateMode::Passthrough, "release");
  transition(t, Phase::Running{}, "release", std::nullopt);
  if (auto c = take_claim()) {
    emit(emit::claim_event(t, eid(), quodra::v0::CLAIM_EVENT_KIND_RELEASED, *c, "release"));
  }
}

// The outcome depends on how far the claim has got: an intervention goes through begin_release, an
// engaged reset window is cancelled, and a claim under a Passthrough gate is dropped at once.
void Ctx::drop_plane_claim(std::int64_t t) {
  using episode::PhaseKind;
  auto* e = ep();
  if (e && e->phase.is(PhaseKind::Intervention)) {
    // Already on its way back.
    if (e->phase.is_intervention(InterventionStage::Release)) return;
    // An engage in progress stops waiting: the lease goes back to the loop
    // instead, and the release records the claim's end.
    if (s.engage_wait != EngageWait::Idle) effects.emplace_back(Effect::CancelDeadline{DeadlineKind::ChunkBoundary});
    // begin_release leaves timers and wait state alone, so they are cleared first; otherwise the
    // engage's deadline could expire during the handback.
    effects.emplace_back(Effect::CancelDeadline{DeadlineKind::Settle});
    s.engage_wait = EngageWait::Idle;
    s.settle_expired = false;
    begin_release(t);
    return;
  }
  const auto* w = e ? e->open_window() : nullptr;
  const bool engaging_window =
      s.pending_lease_op && s.pending_lease_op->purpose.is<effect::LeasePurpose::ResetEngage>();
  if (s.gate_mode == GateMode::Reset && w) {
    // The claimant's window ends as cancelled, its lease back to the loop.
    if (engaging_window || handback_pending()) return;
    stop_reset_drive();
    cancel_reset_window(t, episode::ResetFailureCause::PlaneLost, PLANE_SESSION_CHANGED);
    return;
  }
  // Any other claim that drives the gate (a retake's successor) is left to
  // its own course.
  if (s.gate_mode != GateMode::Passthrough) return;
  if (auto c = take_claim()) {
    emit(emit::claim_event(t, eid(), quodra::v0::CLAIM_EVENT_KIND_RELEASED, *c, PLANE_SESSION_CHANGED));
  }
}

// Needs an open episode. A declared post-reset is entered only from Running or Intervention, with
// the outcome pinned first. A request made in another phase, PostReset included, goes straight to
// Terminal, so the post-reset is not started twice.
void Ctx::request_terminal(std::int64_t t, Outcome outcome, std::string_view reason) {
  auto* e = ep();
  const auto k = e->phase.kind();
  if (e->post_reset_declared && (k == episode::PhaseKind::Running || k == episode::PhaseKind::Intervention)) {
    e->pinned_outcome = outcome;
    close_run(t, Phase::PostReset{}, reason, outcome, true);
    e = ep();
    // Without a window spec the driver is asked to start the post-reset; with one, the window is
    // opened here.
    if (!e->post_reset_window) {
      effects.emplace_back(Effect::StartPostReset{e->episode_id});
    } else {
      const episode::ResetWindowSpec spec = *e->post_reset_window;
      open_reset_window(t, episode::ResetKind::Post, spec);
    }
    return;
  }
  close_run(t, Phase::Terminal{outcome}, reason, outcome, true);
}

// With release_claim false, gate and claim are left as they are. With true, the gate is back in
// Passthrough before the phase changes, and the claim's event follows the transition. The cleanup
// below runs either way.
void Ctx::close_run(std::int64_t t, Phase phase, std::string_view reason, std::optional<Outcome> outcome,
                    bool release_claim) {
  if (release_claim) {
    if (s.gate_mode != GateMode::Passthrough) set_gate(t, GateMode::Passthrough, reason);
    transition(t, std::move(phase), reason, outcome);
    if (auto c = take_claim()) {
      emit(emit::claim_event(t, eid(), quodra::v0::CLAIM_EVENT_KIND_RELEASED, *c, reason));
    }
  } else {
    transition(t, std::move(phase), reason, outcome);
  }
  // Cancelled whether armed or not, so callers need not know which timers are running. Heartbeat
  // is not in the list and stays as it is.
  for (auto k : {DeadlineKind::Settle, DeadlineKind::ChunkBoundary, DeadlineKind::ResetWindow,
                 DeadlineKind::AgentInvite}) {
    effects.emplace_back(Effect::CancelDeadline{k});
  }
  s.engage_wait = EngageWait::Idle;
  s.settle_expired = false;
  // A token that arrives later finds no operation to continue, so it cannot restart a handoff for
  // a closed run.
  s.pending_lease_op.reset();
  apply_pending_demotions(t);
}

}  // namespace quodra_fsm::session
