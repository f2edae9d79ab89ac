/*
 * Turns what the state machine decides into EpisodeEvent messages, one builder per kind of event.
 * Each builder starts from head, which sets time and episode id, then fills one payload and
 * returns the event by value. Internal enums pass through plus_one on their way to the wire, while
 * kinds that are already wire enums are set as given. The builders keep no state and send nothing,
 * so they can be called in any order and the order of events is the caller's concern.
 */
#include "quodra_fsm/emit.hpp"

#include <string>

namespace quodra_fsm::emit {

namespace {

std::string copy(std::string_view s) { return std::string(s); }

EpisodeEvent head(std::int64_t t, std::string_view episode_id) {
  EpisodeEvent ev;
  ev.set_t_ns(t);
  ev.set_episode_id(copy(episode_id));
  return ev;
}

// Some events can occur with no episode open; they then carry an empty episode id.
std::string_view id_text(const std::optional<EpisodeId>& id) { return id ? id->view() : std::string_view(); }

// The wire enums keep 0 for "unspecified", so internal values, which start at 0, move up by one:
// LeaseEnforcement::Enforced is 0 and is sent as 1, Advisory is 1 and is sent as 2. This holds
// only while both enums list their values in the same order, so a new value must go in at the same
// place in both.
template <class E, class D>
E plus_one(D v) {
  return static_cast<E>(static_cast<int>(v) + 1);
}

}  // namespace

// An absent from or outcome is sent as the unspecified value, which plus_one does not produce for
// a real phase or outcome, so a reader can tell the cases apart.
EpisodeEvent state_transition(std::int64_t t, const EpisodeId& episode_id,
                              std::optional<episode::PhaseKind> from, episode::PhaseKind to,
                              std::string_view reason, std::optional<episode::Outcome> outcome) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* st = ev.mutable_state();
  st->set_from(from ? plus_one<quodra::v0::EpisodeState>(*from) : quodra::v0::EPISODE_STATE_UNSPECIFIED);
  st->set_to(plus_one<quodra::v0::EpisodeState>(to));
  st->set_reason(copy(reason));
  st->set_outcome(outcome ? plus_one<quodra::v0::TerminalOutcome>(*outcome)
                          : quodra::v0::TERMINAL_OUTCOME_UNSPECIFIED);
  return ev;
}

EpisodeEvent claim_event(std::int64_t t, const EpisodeId& episode_id, quodra::v0::ClaimEventKind kind,
                         const claim::ActiveClaim& claim, std::string_view detail) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* ce = ev.mutable_claim();
  ce->set_kind(kind);
  ce->set_detail(copy(detail));
  auto* c = ce->mutable_claim();
  c->set_claim_id(claim.claim_id.str());
  c->set_episode_id(episode_id.str());
  if (claim.actor) {
    *c->mutable_actor() = claim.actor->to_pb();
  } else {
    // The call alone creates the submessage, so the claim carries an actor with default values
    // instead of none.
    c->mutable_actor();
  }
  c->set_source_name(claim.source_name);
  c->set_self_initiated(claim.self_initiated);
  // ActiveClaim keeps no grant time, so the field is 0 for each kind of claim event; the time of
  // the event itself is in t_ns.
  c->set_t_granted_ns(0);
  return ev;
}

EpisodeEvent lease_event(std::int64_t t, const std::optional<EpisodeId>& episode_id,
                         quodra::v0::LeaseEventKind kind, const std::optional<LeaseRef>& lease,
                         config::LeaseEnforcement enforcement, std::string_view detail) {
  EpisodeEvent ev = head(t, id_text(episode_id));
  auto* le = ev.mutable_lease();
  le->set_kind(kind);
  le->set_detail(copy(detail));
  // Without a lease the submessage stays unset and the enforcement argument goes unused; kind and
  // detail are still sent.
  if (lease) {
    auto* l = le->mutable_lease();
    l->set_lease_id(lease->lease_id.str());
    l->set_holder_client_id(lease->holder.str());
    l->set_enforcement(plus_one<quodra::v0::LeaseEnforcement>(enforcement));
    l->set_t_acquired_ns(t);
  }
  return ev;
}

// The engage, settle and release steps each send one of these with the same claim id, which ties
// the stages of one intervention together. For Settle and Release it is the record of the stage
// change, as those steps write the phase without a transition.
EpisodeEvent intervention(std::int64_t t, const EpisodeId& episode_id, episode::InterventionStage stage,
                          const ClaimId& claim_id) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* iv = ev.mutable_intervention();
  iv->set_phase(plus_one<quodra::v0::InterventionPhase>(stage));
  iv->set_claim_id(claim_id.str());
  return ev;
}

EpisodeEvent tripwire(std::int64_t t, const std::optional<EpisodeId>& episode_id, std::string_view name,
                      quodra_types::grants::Verb requested_verb, std::string_view detail) {
  EpisodeEvent ev = head(t, id_text(episode_id));
  auto* tw = ev.mutable_tripwire();
  tw->set_name(copy(name));
  tw->set_detail(copy(detail));
  tw->set_requested_verb(plus_one<quodra::v0::Verb>(requested_verb));
  return ev;
}

// The time is written twice, in the event's head and in the fault itself, so the fault can be read
// apart from its event.
EpisodeEvent fault(std::int64_t t, const std::optional<EpisodeId>& episode_id, quodra::v0::FaultKind kind,
                   std::string_view source, std::string_view detail) {
  EpisodeEvent ev = head(t, id_text(episode_id));
  auto* f = ev.mutable_fault();
  f->set_kind(kind);
  f->set_source(copy(source));
  f->set_detail(copy(detail));
  f->set_t_ns(t);
  return ev;
}

EpisodeEvent gate_mode_change(std::int64_t t, const EpisodeId& episode_id,
                              quodra_types::outcome::GateMode from, quodra_types::outcome::GateMode to,
                              std::string_view reason) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* g = ev.mutable_gate();
  g->set_from(plus_one<quodra::v0::GateMode>(from));
  g->set_to(plus_one<quodra::v0::GateMode>(to));
  g->set_reason(copy(reason));
  return ev;
}

// The detail text is the fixed DUAL_WRITE_DETAIL; what differs between two such events is in the
// metric, the window, the trace reference and the verb.
EpisodeEvent dual_write(std::int64_t t, const EpisodeId& episode_id, std::int64_t window_ns,
                        std::string_view trace_ref, double divergence_metric,
                        quodra_types::grants::Verb action_taken) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* d = ev.mutable_dual_write();
  d->set_detail(copy(DUAL_WRITE_DETAIL));
  d->set_divergence_metric(divergence_metric);
  d->set_window_ns(window_ns);
  d->set_trace_ref(copy(trace_ref));
  d->set_action_taken(plus_one<quodra::v0::Verb>(action_taken));
  return ev;
}

// Two times are kept apart: t is when the event is made, effective_t_ns is when the change counts
// from, and the caller supplies both.
EpisodeEvent grant_change(std::int64_t t, const std::optional<EpisodeId>& episode_id,
                          quodra_types::grants::Verb verb, granthealth::GrantStatus from,
                          granthealth::GrantStatus to, std::string_view reason, std::int64_t effective_t_ns) {
  EpisodeEvent ev = head(t, id_text(episode_id));
  auto* g = ev.mutable_grant();
  g->set_verb(plus_one<quodra::v0::Verb>(verb));
  // A grant is identified here by its verb alone, so the interface is sent as unspecified.
  g->set_send_interface(quodra::v0::SPACE_KIND_UNSPECIFIED);
  g->set_from(plus_one<quodra::v0::GrantStatus>(from));
  g->set_to(plus_one<quodra::v0::GrantStatus>(to));
  g->set_reason(copy(reason));
  g->set_effective_t_ns(effective_t_ns);
  return ev;
}

EpisodeEvent reset_verification(std::int64_t t, const EpisodeId& episode_id, episode::VerificationMode mode,
                                bool verified, bool invalidated_async) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* rv = ev.mutable_reset_verification();
  rv->set_mode(plus_one<quodra::v0::ResetVerificationMode>(mode));
  rv->set_verified(verified);
  rv->set_invalidated_async(invalidated_async);
  rv->set_t_ns(t);
  return ev;
}

EpisodeEvent judgment(std::int64_t t, const EpisodeId& episode_id, std::string_view judge_id,
                      std::optional<bool> passed) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* j = ev.mutable_judgment()->mutable_judgment();
  j->set_judge_id(copy(judge_id));
  // With no verdict the field is not set at all, so an undecided judgment is not written as a
  // failed one.
  if (passed) j->set_passed(*passed);
  j->set_t_ns(t);
  return ev;
}

EpisodeEvent mark(std::int64_t t, const EpisodeId& episode_id, quodra::v0::MarkKind kind) {
  EpisodeEvent ev = head(t, episode_id.view());
  ev.mutable_mark()->set_kind(kind);
  return ev;
}

// The result of the post-reset and the outcome of the run are separate fields: ok may be false
// while pinned_outcome still reports the outcome fixed when the run closed.
EpisodeEvent post_reset(std::int64_t t, const EpisodeId& episode_id, bool ok, std::string_view detail,
                        episode::Outcome pinned_outcome) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* pr = ev.mutable_post_reset();
  pr->set_pinned_outcome(plus_one<quodra::v0::TerminalOutcome>(pinned_outcome));
  auto* r = pr->mutable_result();
  r->set_ok(ok);
  r->set_detail(copy(detail));
  return ev;
}

// claim_id comes as plain text rather than a ClaimId, so a caller with no claimant can pass an
// empty one.
EpisodeEvent reset_window(std::int64_t t, const EpisodeId& episode_id, quodra::v0::ResetWindowEventKind kind,
                          episode::ResetKind reset_kind, std::string_view prompt,
                          episode::ActorKind expected_actor, std::string_view claim_id,
                          std::optional<quodra::v0::ResetResult> result) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* rw = ev.mutable_reset_window();
  rw->set_kind(kind);
  rw->set_reset(plus_one<quodra::v0::ResetKind>(reset_kind));
  rw->set_prompt(copy(prompt));
  rw->set_expected_actor(plus_one<quodra::v0::ActorKind>(expected_actor));
  rw->set_claim_id(copy(claim_id));
  // The result was taken by value and is not used again, so it can be moved into the event.
  // Without one the submessage stays unset.
  if (result) *rw->mutable_result() = std::move(*result);
  return ev;
}

EpisodeEvent agent_invite(std::int64_t t, const EpisodeId& episode_id, std::string_view prompt,
                          std::int64_t timeout_ns, const std::map<std::string, std::string>& task_metadata) {
  EpisodeEvent ev = head(t, episode_id.view());
  auto* ai = ev.mutable_agent_invite();
  ai->set_prompt(copy(prompt));
  ai->set_timeout_ns(timeout_ns);
  auto* md = ai->mutable_task_metadata();
  // The wire map does not keep the sorted order of the source map, which is why emitted events
  // have to be compared by content and not by their bytes.
  for (const auto& [k, v] : task_metadata) (*md)[k] = v;
  return ev;
}

}  // namespace quodra_fsm::emit
