/*
 * Runs the session state machine on a clock that the test sets, and turns what happened into lines
 * of text. Events wait in a queue; pump feeds them to session::step one at a time, with due timers
 * first, and each accepted step replaces the state, goes into the log and has its effects applied.
 * Those effects may arm timers or queue further events, so one pump can run a whole chain. The
 * renderers print log records and the current state, and the makers build events whose time inject
 * fills in.
 */
#include "support_driver.hpp"

#include <algorithm>

#include <absl/strings/str_cat.h>
#include <absl/strings/str_join.h>

#include "quodra_runtime/followup.hpp"

namespace fsmtest {

namespace pb = quodra::v0;
using quodra_types::grants::Verb;
using quodra_types::ids::ClaimId;
using quodra_types::ids::EpisodeId;
using quodra_types::ids::LeaseId;

// ------------------------------------------------------------------ driver

Driver::Driver(config::SessionConfig c, std::int64_t start_ns)
    : cfg(std::move(c)), state(SessionFsm::make(cfg)), now(start_ns) {}

// Returns a copy of the event with its time replaced.
SessionEvent with_time(const SessionEvent& ev, std::int64_t t) {
  return std::visit(
      [&](auto e) -> SessionEvent {
        // The check is made at compile time for each event type, so an event type without this
        // field passes through unchanged instead of failing to compile.
        if constexpr (requires { e.t; }) e.t = t;
        return SessionEvent(std::move(e));
      },
      ev.variant());
}

// Only queues the event; nothing is stepped until pump runs. With now at 50, an event built with
// time 0 is queued with time 50.
void Driver::inject(SessionEvent ev) {
  // An expired deadline keeps its own time, which says when it was due and may lie before now.
  // This lets a test send one that is stale or was never armed.
  if (ev.get_if<E::DeadlineExpired>()) {
    queue.push_back(std::move(ev));
  } else {
    queue.push_back(with_time(ev, now));
  }
}

// Returns once no timer is due and the queue is empty. The clock stands still meanwhile, so
// everything stepped in one call happens at the same now.
void Driver::pump() {
  for (;;) {
    // Every pass first steps the deadlines that fell due, earliest first.
    const auto due = timers.take_due(now);
    // The batch is settled before its first step, so a deadline that an earlier step of the batch
    // cancels is still stepped. The event carries the time it was due, not the current one.
    for (const auto& d : due) step_one(E::DeadlineExpired{d.due_ns, d.kind});
    if (queue.empty()) {
      if (due.empty()) return;
      // The deadlines just stepped may have armed timers at or before now, so the timers are
      // looked at once more before stopping.
      continue;
    }
    // One event per pass: timers that this event arms for now or earlier are then stepped before
    // the next queued event. It is taken off the queue first because its effects may add to that
    // queue.
    SessionEvent ev = std::move(queue.front());
    queue.pop_front();
    step_one(ev);
  }
}

// The clock jumps in one go, not from timer to timer. Going from 100 to 500 with a timer due at
// 200 steps that deadline with time 200, but an event that its effects queue is stamped 500.
void Driver::advance_to(std::int64_t t) {
  now = t;
  pump();
}

void Driver::step_one(const SessionEvent& ev) {
  std::optional<SessionFsm> before;
  // The state is copied only when an observer is there to receive it.
  if (observer) before = state;
  auto r = session::step(cfg, state, ev);
  // The observer is called for refused steps as well, and before the result is taken apart: the
  // new state is moved out of r below.
  if (observer) observer(*before, ev, r);
  if (!r) {
    // A refused event leaves the state as it was and has no effects, but it still appears in the
    // log with its reason.
    log.push_back(Record{ev, r.error(), {}});
    return;
  }
  state = std::move(r->state);
  // Recorded before the effects are applied. Applying them only queues events and never steps one,
  // so the log stays in the order of the steps.
  log.push_back(Record{ev, std::nullopt, r->effects});
  for (const auto& e : r->effects) apply(e);
}

// Plays the part of the runtime for the effects that need an answer or must be remembered. The
// remaining kinds change nothing here and are visible only in the log.
void Driver::apply(const Effect& e) {
  if (auto* v = e.get_if<Effect::VerbCommand>()) {
    verbs.push_back(v->verb);
  } else if (auto* a = e.get_if<Effect::ArmDeadline>()) {
    timers.arm(a->kind, a->at);
  } else if (auto* c = e.get_if<Effect::CancelDeadline>()) {
    timers.cancel(c->kind);
  } else if (auto* o = e.get_if<Effect::OpenSuccessor>()) {
    // The opening is queued, not stepped at once, so it comes after events that were already
    // waiting. The window and hook come from the driver's own settings, which a test can set
    // beforehand.
    queue.push_back(quodra_runtime::followup::successor_opening(*o, {post_reset_window, post_reset_hook}, now));
  } else if (e.is<Effect::MintLease>()) {
    // Counted up before use, so the tokens are lease-1, lease-2 and so on within one driver. That
    // makes them predictable in expected text.
    minted += 1;
    queue.push_back(quodra_runtime::followup::lease_result(LeaseId(absl::StrCat("lease-", minted)), now));
  }
}

// ------------------------------------------------------------------ rendering

namespace {

// Searching backwards from position 0 can match only at the start, so this is a test for a prefix.
// "VERB_X" without "VERB_" gives "X", and a name that lacks the prefix is returned whole.
std::string strip(const std::string& name, std::string_view prefix) {
  return name.rfind(prefix, 0) == 0 ? name.substr(prefix.size()) : name;
}

// The quotes keep an empty text visible as a pair of quotes. Quotes inside the text are not
// escaped.
std::string q(std::string_view s) { return absl::StrCat("\"", std::string(s), "\""); }

// Builds the first part of a log line: the event's name, for some kinds the detail that tells two
// of them apart in brackets, and the time. A lease result at 50 ends in "(lease-1)@50".
std::string event_header(const SessionEvent& ev) {
  std::string out(ev.name());
  if (auto* d = ev.get_if<E::DeadlineExpired>()) {
    absl::StrAppend(&out, "(", std::string(effect::debug_name(d->kind)), ")");
  } else if (auto* l = ev.get_if<E::LeaseResult>()) {
    absl::StrAppend(&out, "(", l->token.str(), ")");
  } else if (auto* v = ev.get_if<E::VerbOutcome>()) {
    absl::StrAppend(&out, "(", std::string(quodra_types::grants::debug_name(v->verb)), v->ok ? " ok" : " failed", ")");
  } else if (auto* o = ev.get_if<E::OpenEpisode>()) {
    absl::StrAppend(&out, "(", o->episode_id.str(), ")");
  }
  // Events that have no time get no suffix.
  if (auto t = ev.time()) absl::StrAppend(&out, "@", *t);
  return out;
}

// The parameter t is the time of the event whose step emitted this one. Values that match the
// usual case are left out, so whatever does appear in the line is a deviation worth seeing.
std::string render_event(const pb::EpisodeEvent& ev, std::optional<std::int64_t> t) {
  std::string out = absl::StrCat(ev.episode_id().empty() ? "-" : ev.episode_id(), ": ");
  // Printed only when the emitted event bears another time than the step, as the step's header
  // already shows that one.
  if (t && ev.t_ns() != *t) absl::StrAppend(&out, "@", ev.t_ns(), " ");
  switch (ev.event_case()) {
    case pb::EpisodeEvent::kState: {
      const auto& s = ev.state();
      absl::StrAppend(&out, "state ", strip(pb::EpisodeState_Name(s.from()), "EPISODE_STATE_"), ">",
                      strip(pb::EpisodeState_Name(s.to()), "EPISODE_STATE_"), " ", q(s.reason()));
      // Outcome 0 is the unset value and is left out.
      if (s.outcome() != 0) absl::StrAppend(&out, " outcome=", strip(pb::TerminalOutcome_Name(s.outcome()), "TERMINAL_OUTCOME_"));
      break;
    }
    case pb::EpisodeEvent::kClaim: {
      const auto& c = ev.claim();
      absl::StrAppend(&out, "claim ", strip(pb::ClaimEventKind_Name(c.kind()), "CLAIM_EVENT_KIND_"), " ",
                      c.claim().claim_id(), " ", strip(pb::ActorKind_Name(c.claim().actor().kind()), "ACTOR_KIND_"),
                      " src=", c.claim().source_name(), c.claim().self_initiated() ? " self" : "", " ", q(c.detail()));
      break;
    }
    case pb::EpisodeEvent::kLease: {
      const auto& l = ev.lease();
      absl::StrAppend(&out, "lease ", strip(pb::LeaseEventKind_Name(l.kind()), "LEASE_EVENT_KIND_"));
      // An event without a lease prints only its kind and detail.
      if (l.has_lease()) {
        absl::StrAppend(&out, " ", l.lease().lease_id(), "@", l.lease().holder_client_id());
        // Enforced leases are the silent default; any other enforcement is spelled out.
        if (l.lease().enforcement() != pb::LEASE_ENFORCEMENT_ENFORCED) {
          absl::StrAppend(&out, " ", strip(pb::LeaseEnforcement_Name(l.lease().enforcement()), "LEASE_ENFORCEMENT_"));
        }
        // A lease acquired at the time of this event needs no second timestamp; one acquired
        // earlier, for example, shows when.
        if (l.lease().t_acquired_ns() != ev.t_ns()) absl::StrAppend(&out, " acquired@", l.lease().t_acquired_ns());
      }
      absl::StrAppend(&out, " ", q(l.detail()));
      break;
    }
    case pb::EpisodeEvent::kIntervention:
      absl::StrAppend(&out, "intervention ",
                      strip(pb::InterventionPhase_Name(ev.intervention().phase()), "INTERVENTION_PHASE_"), " ",
                      ev.intervention().claim_id());
      break;
    case pb::EpisodeEvent::kTripwire:
      absl::StrAppend(&out, "tripwire ", ev.tripwire().name(), " ",
                      strip(pb::Verb_Name(ev.tripwire().requested_verb()), "VERB_"), " ", q(ev.tripwire().detail()));
      break;
    case pb::EpisodeEvent::kFault:
      absl::StrAppend(&out, "fault ", strip(pb::FaultKind_Name(ev.fault().kind()), "FAULT_KIND_"), " ",
                      ev.fault().source(), " ", q(ev.fault().detail()));
      break;
    case pb::EpisodeEvent::kGate:
      absl::StrAppend(&out, "gate ", strip(pb::GateMode_Name(ev.gate().from()), "GATE_MODE_"), ">",
                      strip(pb::GateMode_Name(ev.gate().to()), "GATE_MODE_"), " ", q(ev.gate().reason()));
      break;
    case pb::EpisodeEvent::kDualWrite:
      absl::StrAppend(&out, "dual-write ", strip(pb::Verb_Name(ev.dual_write().action_taken()), "VERB_"),
                      " window=", ev.dual_write().window_ns(), " trace=", ev.dual_write().trace_ref(),
                      " metric=", ev.dual_write().divergence_metric());
      break;
    case pb::EpisodeEvent::kGrant: {
      const auto& g = ev.grant();
      absl::StrAppend(&out, "grant ", strip(pb::Verb_Name(g.verb()), "VERB_"), " ",
                      strip(pb::GrantStatus_Name(g.from()), "GRANT_STATUS_"), ">",
                      strip(pb::GrantStatus_Name(g.to()), "GRANT_STATUS_"), " ", q(g.reason()));
      // Shown only when the change takes effect at another time than the event's own.
      if (g.effective_t_ns() != ev.t_ns()) absl::StrAppend(&out, " effective@", g.effective_t_ns());
      break;
    }
    case pb::EpisodeEvent::kResetVerification: {
      const auto& v = ev.reset_verification();
      absl::StrAppend(&out, "verification ", strip(pb::ResetVerificationMode_Name(v.mode()), "RESET_VERIFICATION_MODE_"),
                      " verified=", v.verified() ? 1 : 0, " invalidated=", v.invalidated_async() ? 1 : 0);
      break;
    }
    case pb::EpisodeEvent::kJudgment: {
      const auto& j = ev.judgment().judgment();
      // Three results are kept apart: 1, 0 and none, so a judge that gave no verdict is not
      // mistaken for one that failed the episode.
      absl::StrAppend(&out, "judgment ", j.judge_id(), " passed=", j.has_passed() ? (j.passed() ? "1" : "0") : "none");
      break;
    }
    case pb::EpisodeEvent::kMark:
      absl::StrAppend(&out, "mark ", strip(pb::MarkKind_Name(ev.mark().kind()), "MARK_KIND_"));
      break;
    case pb::EpisodeEvent::kPostReset: {
      const auto& p = ev.post_reset();
      absl::StrAppend(&out, "post-reset ok=", p.result().ok() ? 1 : 0, " ", q(p.result().detail()),
                      " pinned=", strip(pb::TerminalOutcome_Name(p.pinned_outcome()), "TERMINAL_OUTCOME_"));
      break;
    }
    case pb::EpisodeEvent::kResetWindow: {
      const auto& w = ev.reset_window();
      absl::StrAppend(&out, "window ", strip(pb::ResetWindowEventKind_Name(w.kind()), "RESET_WINDOW_EVENT_KIND_"), " ",
                      strip(pb::ResetKind_Name(w.reset()), "RESET_KIND_"), " ", q(w.prompt()),
                      " expect=", strip(pb::ActorKind_Name(w.expected_actor()), "ACTOR_KIND_"),
                      " claim=", w.claim_id().empty() ? "-" : w.claim_id());
      // A result is part of the line only when the message has one, so its absence differs from a
      // failed result, which prints ok=0.
      if (w.has_result()) {
        absl::StrAppend(&out, " result(ok=", w.result().ok() ? 1 : 0, " ", q(w.result().detail()), ")");
      }
      break;
    }
    case pb::EpisodeEvent::kAgentInvite: {
      const auto& a = ev.agent_invite();
      // The iteration order of a protobuf map is unspecified, so the pairs are sorted to give the
      // same text on every run: b=2 and a=1 become meta{a=1,b=2}.
      std::vector<std::string> kv;
      for (const auto& [k, v] : a.task_metadata()) kv.push_back(absl::StrCat(k, "=", v));
      std::sort(kv.begin(), kv.end());
      absl::StrAppend(&out, "invite ", q(a.prompt()), " timeout=", a.timeout_ns(), " meta{", absl::StrJoin(kv, ","), "}");
      break;
    }
    default:
      // A kind without a case above prints its field number, and an event with nothing set prints
      // arm#0, so neither disappears from the text.
      absl::StrAppend(&out, "arm#", static_cast<int>(ev.event_case()));
  }
  return out;
}

std::string phase_text(const SessionFsm& s) { return s.episode ? s.episode->phase.debug() : "NoEpisode"; }

}  // namespace

// Gives one line per effect, without indentation. The parameter t is handed on to render_event,
// which leaves out a time equal to it.
std::string render_effect(const Effect& e, std::optional<std::int64_t> t) {
  if (auto* m = e.get_if<Effect::SetGateMode>()) {
    return absl::StrCat("gate-mode ", std::string(quodra_types::outcome::debug_name(m->mode)));
  }
  if (auto* v = e.get_if<Effect::VerbCommand>()) return absl::StrCat("verb ", std::string(quodra_types::grants::debug_name(v->verb)));
  if (auto* a = e.get_if<Effect::ArmDeadline>()) return absl::StrCat("arm ", std::string(effect::debug_name(a->kind)), "@", a->at);
  if (auto* c = e.get_if<Effect::CancelDeadline>()) return absl::StrCat("cancel ", std::string(effect::debug_name(c->kind)));
  if (auto* o = e.get_if<Effect::OpenSuccessor>()) {
    return absl::StrCat("open-successor ", o->predecessor.str(), ">", o->successor.str(), " claim=",
                        o->claim_id.str(), " ", std::string(episode::debug_name(o->verification_mode)));
  }
  if (auto* m = e.get_if<Effect::MintLease>()) {
    // A dash stands for a lease operation with no previous holder.
    return absl::StrCat("mint ", m->op.purpose.debug(), " from=", m->op.from ? m->op.from->str() : std::string("-"),
                        " to=", m->op.to.str());
  }
  if (e.is<Effect::ReleaseStarted>()) return "release-started";
  if (auto* m = e.get_if<Effect::MarkResetUnverified>()) return absl::StrCat("mark-reset-unverified ", m->episode_id.str());
  if (auto* m = e.get_if<Effect::MarkPostResetFailed>()) return absl::StrCat("mark-post-reset-failed ", m->episode_id.str());
  if (auto* m = e.get_if<Effect::StartPostReset>()) return absl::StrCat("start-post-reset ", m->episode_id.str());
  // Reached when none of the tests above matched, and the Emit pointer is used without a check. A
  // new kind of effect therefore needs its own line above this one.
  return absl::StrCat("emit ", render_event(*e.get_if<Effect::Emit>()->event, t));
}

// A refused event gives a single line with the reason. An accepted one gives a line ending in "ok"
// and then one line per effect, indented by two spaces and in the order in which the step returned
// them.
std::vector<std::string> render(const Record& r) {
  std::vector<std::string> out;
  if (r.rejection) {
    out.push_back(absl::StrCat(event_header(r.event), " REJECT ", *r.rejection));
    return out;
  }
  out.push_back(absl::StrCat(event_header(r.event), " ok"));
  // The time passed on is that of the stepped event, so an emitted event shows a time only where
  // it departs from the header.
  for (const auto& e : r.effects) out.push_back("  " + render_effect(e, r.event.time()));
  return out;
}

// Condenses the driver into one line that starts with "=", which sets it apart from the event
// lines. Lease and claim always appear, with a dash when there is none; a pending operation and an
// expired settle appear only when present.
std::string render_state(const Driver& d) {
  const auto& s = d.state;
  std::string out = absl::StrCat("= ", phase_text(s), " gate=", std::string(quodra_types::outcome::debug_name(s.gate_mode)),
                                 " wait=", std::string(claim::debug_name(s.engage_wait)));
  absl::StrAppend(&out, " lease=", s.lease ? absl::StrCat(s.lease->lease_id.str(), "@", s.lease->holder.str()) : "-");
  absl::StrAppend(&out, " claim=", s.claim ? s.claim->claim_id.str() : "-");
  if (s.pending_lease_op) absl::StrAppend(&out, " pending=", s.pending_lease_op->purpose.debug());
  if (s.settle_expired) absl::StrAppend(&out, " settle-expired");
  std::vector<std::string> timers;
  for (const auto& t : d.timers.entries()) {
    timers.push_back(absl::StrCat(std::string(effect::debug_name(t.kind)), "@", t.due_ns));
  }
  // Sorted as text, so the order of arming does not show. The comparison is by character and not
  // by number: of two entries with the same name, "@100" comes before "@20".
  std::sort(timers.begin(), timers.end());
  absl::StrAppend(&out, " timers=[", absl::StrJoin(timers, ","), "]");
  return out;
}

// ------------------------------------------------------------------ makers

namespace {
// Identity and display name are fixed and only the kind varies, so claims made by different calls
// all come from the same actor unless their kinds differ.
std::shared_ptr<const quodra_types::provenance::ActorRef> actor(ActorKind kind) {
  return std::make_shared<const quodra_types::provenance::ActorRef>(
      quodra_types::provenance::ActorRef{"actor-1", "Actor One", kind});
}
}  // namespace

SessionEvent open_ep(const std::string& id, OpenOpts o) {
  E::OpenEpisode e;
  e.pre_reset_window = std::move(o.pre);
  e.post_reset_window = std::move(o.post);
  e.agent_invite = std::move(o.invite);
  e.episode_id = EpisodeId(id);
  // Without a parent the field stays unset, which is not the same as a parent with an empty id.
  if (o.parent) e.parent_episode_id = EpisodeId(*o.parent);
  e.verification_mode = o.mode;
  e.born_claimed = o.born_claimed;
  e.post_reset_hook = o.hook;
  return e;
}
// The braces follow the field order of the event struct, not the parameter order of the maker:
// verified comes before ok here. The same holds for many makers below, so check the struct before
// moving an argument.
SessionEvent reset_result(bool ok, std::optional<bool> verified) { return E::ResetResult{0, verified, ok}; }
SessionEvent verdict(bool verified, bool asynchronous) { return E::ResetVerification{0, verified, asynchronous}; }
SessionEvent start() { return E::Start{}; }
SessionEvent first_gated() { return E::FirstGatedAction{}; }
SessionEvent claim_request(const std::string& id, ActorKind kind, const std::string& source) {
  return E::ClaimRequest{source, actor(kind), ClaimId(id), 0, false};
}
SessionEvent grant(const std::string& id, ActorKind kind, const std::string& source) {
  return E::ClaimGranted{source, actor(kind), ClaimId(id), 0, false, std::nullopt};
}
SessionEvent claim_release(const std::string& id) { return E::ClaimRelease{ClaimId(id), 0}; }
SessionEvent engage(const std::string& id) { return E::Engage{ClaimId(id), 0}; }
SessionEvent chunk_boundary() { return E::ChunkBoundaryReached{}; }
SessionEvent release(const std::string& id) { return E::Release{ClaimId(id), 0}; }
// The claim id names the claim being retaken and the successor is the id for the episode that
// follows.
SessionEvent retake(const std::string& id, const std::string& successor, ActorKind kind) {
  return E::Retake{ClaimId(id), EpisodeId(successor), 0, kind};
}
SessionEvent clutch(bool engaged) { return E::ClutchEngage{0, engaged}; }
// The optional fault is independent of ok, so a test can also build a failure without a fault.
SessionEvent verb_outcome(Verb verb, bool ok, std::optional<pb::FaultKind> fault) {
  return E::VerbOutcome{0, fault, ok, verb, false, {}};
}
SessionEvent lease_result(const std::string& token) { return E::LeaseResult{LeaseId(token), 0}; }
SessionEvent estop() { return E::EStop{}; }
// Differs from estop() only in the flag, which is set here and left at its default there.
SessionEvent estop_requested() { return E::EStop{0, true}; }
// The error text decides everything: empty gives a successful outcome with no fault, and any other
// text gives a failed one with an adapter fault and that text. The flag after the verb is true
// here, while verb_outcome leaves it false.
SessionEvent estop_returned(const std::string& error) {
  return E::VerbOutcome{0, error.empty() ? std::nullopt : std::optional(pb::FAULT_KIND_ADAPTER_ERROR), error.empty(),
                        Verb::Estop, true, error};
}
SessionEvent terminate(episode::Outcome outcome, const std::string& reason) { return E::Terminate{reason, 0, outcome}; }
// Leaving passed without a value builds a judgment that has no verdict.
SessionEvent judgment(const std::string& judge, std::optional<bool> passed) {
  return E::JudgmentEvent{judge, 0, passed};
}
SessionEvent mark(event::MarkKind kind) { return E::Mark{0, kind}; }
SessionEvent proxy(std::int64_t a, std::int64_t b) { return E::ProxySignals{0, a, b}; }
SessionEvent grant_change(std::vector<event::GrantChangeDirective> directives) {
  return E::GrantChange{std::move(directives), 0, std::nullopt};
}
SessionEvent plane_lost() { return E::ControlPlaneLost{}; }
SessionEvent plane_back() { return E::ControlPlaneReconnected{}; }
// The time given here survives inject, unlike that of the other makers, so it should be the due
// time that the test means.
SessionEvent deadline(DeadlineKind kind, std::int64_t at) { return E::DeadlineExpired{at, kind}; }
SessionEvent stalled() { return E::CallerStalled{}; }
SessionEvent resumed() { return E::CallerResumed{}; }
SessionEvent dual_write(const std::string& trace, double metric, std::int64_t window_ns) {
  return E::DualWriteDetected{trace, metric, window_ns, 0};
}
SessionEvent rejected_chunk(event::RejectionReason reason, const std::string& source) {
  return E::InterventionRejected{std::move(reason), source, 0};
}
SessionEvent post_reset_result(bool ok, const std::string& detail) { return E::PostResetResult{detail, 0, ok}; }
SessionEvent window_engage(const std::string& claim) { return E::ResetWindowEngage{ClaimId(claim), 0}; }
// Shares its event type with window_cancel. Here the flag after ok is false and the detail is
// empty, while the caller chooses ok and verified.
SessionEvent window_complete(const std::string& claim, bool ok, std::optional<bool> verified) {
  return E::ResetWindowComplete{ClaimId(claim), 0, verified, ok, false, ""};
}
// A cancelled window is a completion that is not ok, has no verification verdict, and has the flag
// set along with the detail.
SessionEvent window_cancel(const std::string& claim, const std::string& detail) {
  return E::ResetWindowComplete{ClaimId(claim), 0, std::nullopt, false, true, detail};
}
SessionEvent agent_denied(const std::string& reason) { return E::AgentUpdateDenied{reason, 0}; }

episode::ResetWindowSpec window(const std::string& prompt, std::int64_t timeout_ns, ActorKind expected) {
  return episode::ResetWindowSpec{prompt, timeout_ns, expected};
}

}  // namespace fsmtest
