/*
 * Decides who holds the lease and carries the decision into the session. step visits the command
 * with Apply, which returns a new state and an outcome and leaves the old state alone.
 * Ctx::apply_lease_result feeds it the token minted for the pending operation, stores the new
 * state, emits the matching event and, unless denied, continues with the operation's purpose.
 * Ctx::revoke_all takes the same route with a command that has no refusal.
 */
#include "quodra_fsm/lease.hpp"

#include <absl/strings/str_cat.h>

#include "quodra_fsm/emit.hpp"
#include "quodra_fsm/session.hpp"

namespace quodra_fsm::lease {

namespace {

struct Apply {
  // Refers to the caller's state, so an Apply must not outlive the step call that builds it.
  const LeaseState& held;

  LeaseStep operator()(const LeaseCmd::Acquire& c) const {
    if (held) {
      // Re-acquiring keeps the existing lease id and drops the fresh token: a holder with lease A
      // that brings token B still has A.
      if (held->holder == c.client) return {held, LeaseOutcome::Granted{held->lease_id, held->holder}};
      return {held, LeaseOutcome::Denied{"held by another client"}};
    }
    return {HeldLease{c.token, c.client}, LeaseOutcome::Granted{c.token, c.client}};
  }
  LeaseStep operator()(const LeaseCmd::Release& c) const {
    if (!held) return {std::nullopt, LeaseOutcome::Denied{"no lease held"}};
    if (held->lease_id == c.lease_id) return {std::nullopt, LeaseOutcome::Released{c.lease_id}};
    // The lease stays in place, so an old token cannot end a lease that has since passed to
    // someone else.
    return {held, LeaseOutcome::Denied{"stale or wrong lease token"}};
  }
  LeaseStep operator()(const LeaseCmd::Handoff& c) const {
    if (!held) return {std::nullopt, LeaseOutcome::Denied{"no lease to hand off"}};
    if (held->lease_id == c.from) {
      return {HeldLease{c.token, c.to}, LeaseOutcome::HandedOff{held->lease_id, c.token, c.to}};
    }
    return {held, LeaseOutcome::Denied{"handoff from a token that is not the current holder"}};
  }
  LeaseStep operator()(const LeaseCmd::RevokeAll&) const {
    std::optional<LeaseId> prev;
    if (held) prev = held->lease_id;
    return {std::nullopt, LeaseOutcome::RevokedAll{std::move(prev)}};
  }
};

}  // namespace

LeaseStep step(const LeaseState& state, const LeaseCmd& cmd) { return std::visit(Apply{state}, cmd.variant()); }

}  // namespace quodra_fsm::lease

namespace quodra_fsm::session {

using effect::LeasePurpose;

void Ctx::apply_lease_result(const SessionEvent::LeaseResult& ev) {
  const std::int64_t t = ev.t;
  // Needs a pending operation, which the LeaseResult handler checks. The slot is emptied first, so
  // the steps below no longer see this operation as pending.
  PendingLeaseOp op = std::move(*s.pending_lease_op);
  s.pending_lease_op.reset();

  // An engage token applies only while its window and claim still exist; otherwise the lease would
  // go to an actor with nothing to drive. The current holder keeps it.
  if (op.purpose.is<LeasePurpose::ResetEngage>() && !(live() && s.claim && ep()->open_window())) {
    emit(emit::lease_event(t, eid_opt(), quodra::v0::LEASE_EVENT_KIND_DENIED, std::nullopt, cfg.lease_enforcement,
                           "stale reset-engage mint: the reset claim closed before the token applied"));
    return;
  }

  // An operation with a from token hands over and is denied if that lease is no longer the current
  // one; without it, this is a plain acquire.
  lease::LeaseStep r = op.from ? lease::step(s.lease, lease::LeaseCmd::Handoff{*op.from, op.to, ev.token})
                               : lease::step(s.lease, lease::LeaseCmd::Acquire{op.to, ev.token});
  s.lease = r.state;
  if (auto* g = r.outcome.get_if<lease::LeaseOutcome::Granted>()) {
    emit(emit::lease_event(t, eid_opt(), quodra::v0::LEASE_EVENT_KIND_ACQUIRED,
                           emit::LeaseRef{g->lease_id, g->holder}, cfg.lease_enforcement, ""));
  } else if (auto* h = r.outcome.get_if<lease::LeaseOutcome::HandedOff>()) {
    emit(emit::lease_event(t, eid_opt(), quodra::v0::LEASE_EVENT_KIND_HANDED_OFF,
                           emit::LeaseRef{h->lease_id, h->holder}, cfg.lease_enforcement,
                           absl::StrCat("from ", h->previous.absl_view())));
  } else if (auto* d = r.outcome.get_if<lease::LeaseOutcome::Denied>()) {
    emit(emit::lease_event(t, eid_opt(), quodra::v0::LEASE_EVENT_KIND_DENIED, std::nullopt, cfg.lease_enforcement,
                           d->reason));
    return;
  } else {
    return;  // acquire and handoff never release or revoke
  }

  // Reached only after a grant or a handoff, so no purpose continues on a denied lease.
  switch (op.purpose.kind()) {
    case LeasePurpose::Kind::ResetHandback:
      close_reset_window(t, op.purpose.get_if<LeasePurpose::ResetHandback>()->close);
      break;
    case LeasePurpose::Kind::LocalAcquire:
      break;
    case LeasePurpose::Kind::EngageHandoff:
      engage_settled(t);
      break;
    case LeasePurpose::Kind::ReleaseHandback:
      release_returned(t);
      break;
    case LeasePurpose::Kind::ResetEngage:
      reset_engaged(t);
      break;
  }
}

void Ctx::revoke_all(std::int64_t t) {
  lease::LeaseStep r = lease::step(s.lease, lease::LeaseCmd::RevokeAll{});
  s.lease = r.state;
  std::string detail;
  if (auto* rv = r.outcome.get_if<lease::LeaseOutcome::RevokedAll>(); rv && rv->lease_id) {
    detail = absl::StrCat("revoked ", rv->lease_id->absl_view());
  }
  emit(emit::lease_event(t, eid_opt(), quodra::v0::LEASE_EVENT_KIND_REVOKED_ALL, std::nullopt, cfg.lease_enforcement,
                         detail));
}

}  // namespace quodra_fsm::session
