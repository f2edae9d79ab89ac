// Episode phases, and the reset phases with their remote windows.
#include "quodra_fsm/episode.hpp"

#include <ostream>

#include "quodra_fsm/emit.hpp"
#include "quodra_fsm/session.hpp"
#include "quodra_types/time.hpp"

namespace quodra_fsm::episode {

std::string_view debug_name(InterventionStage s) noexcept {
  switch (s) {
    case InterventionStage::Engage: return "Engage";
    case InterventionStage::Settle: return "Settle";
    case InterventionStage::Release: return "Release";
    case InterventionStage::Retake: return "Retake";
  }
  // Reached only for a value outside the enumeration. With no default label, a compiler can still
  // warn when a new enumerator lacks a case.
  return "?";
}

std::string_view debug_name(Outcome o) noexcept {
  switch (o) {
    case Outcome::Success: return "Success";
    case Outcome::Failure: return "Failure";
    case Outcome::Abort: return "Abort";
    case Outcome::AbortedRetake: return "AbortedRetake";
  }
  return "?";
}

std::string_view debug_name(ResetKind k) noexcept { return k == ResetKind::Pre ? "Pre" : "Post"; }

std::string_view debug_name(VerificationMode m) noexcept {
  return m == VerificationMode::Blocking ? "Blocking" : "OptimisticAsync";
}

std::string_view debug_name(PhaseKind k) noexcept {
  switch (k) {
    case PhaseKind::Resetting: return "Resetting";
    case PhaseKind::Ready: return "Ready";
    case PhaseKind::Running: return "Running";
    case PhaseKind::Intervention: return "Intervention";
    case PhaseKind::Terminal: return "Terminal";
    case PhaseKind::PostReset: return "PostReset";
  }
  return "?";
}

quodra::v0::EpisodeState to_pb(PhaseKind k) noexcept {
  // Relies on PhaseKind keeping the protocol's order: Running is 2 here and becomes 3. Reordering
  // either enumeration would still compile and record wrong states.
  return static_cast<quodra::v0::EpisodeState>(static_cast<int>(k) + 1);
}

std::optional<InterventionStage> Phase::stage() const noexcept {
  if (auto* i = std::get_if<Intervention>(&v_)) return i->stage;
  return std::nullopt;
}

std::optional<Outcome> Phase::outcome() const noexcept {
  if (auto* x = std::get_if<Terminal>(&v_)) return x->outcome;
  return std::nullopt;
}

std::string Phase::debug() const {
  std::string out(debug_name(kind()));
  // At most one of stage and outcome is present, since the variant holds a single alternative; the
  // other phases print their bare name.
  if (auto s = stage()) {
    out += '(';
    out += debug_name(*s);
    out += ')';
  } else if (auto o = outcome()) {
    out += '(';
    out += debug_name(*o);
    out += ')';
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const Phase& p) { return os << p.debug(); }

std::string WindowClose::debug() const {
  auto flag = [](bool ok) { return ok ? "ok" : "failed"; };
  if (auto* p = get_if<PreResetDone>()) {
    std::string out = "PreResetDone(";
    out += flag(p->ok);
    // An absent verdict prints nothing: ok with verified false gives "PreResetDone(ok,
    // unverified)", ok without a verdict gives "PreResetDone(ok)".
    if (p->verified) out += *p->verified ? ", verified" : ", unverified";
    return out + ")";
  }
  if (auto* p = get_if<PostResetDone>()) return std::string("PostResetDone(") + flag(p->ok) + ")";
  return "TimedOut";
}

}  // namespace quodra_fsm::episode

namespace quodra_fsm::session {

using episode::ResetKind;
using episode::ResetWindow;
using episode::VerificationMode;
using episode::WindowClose;
using quodra_types::time::sat_add;

namespace pb = quodra::v0;

namespace {

constexpr auto PRECONDITION_FAIL = quodra::v0::FAULT_KIND_PRECONDITION_FAIL;

}  // namespace

// Needs a current episode already in Resetting or PostReset: the cancel at the end finds the
// window through open_window(), which returns null in other phases. The window starts unengaged,
// so the opened event carries an empty claim id.
void Ctx::open_reset_window(std::int64_t t, ResetKind kind, const episode::ResetWindowSpec& spec) {
  auto* e = ep();
  e->reset_window = ResetWindow{spec.prompt, kind, false, spec.expected_actor};
  emit(emit::reset_window(t, e->episode_id, quodra::v0::RESET_WINDOW_EVENT_KIND_OPENED, kind, spec.prompt,
                          spec.expected_actor, "", std::nullopt));
  // The deadline runs from the event's own time: t = 1000 with a timeout of 500 is due at 1500. It
  // is armed before the possible cancel below, which takes it back.
  effects.emplace_back(Effect::ArmDeadline{effect::DeadlineKind::ResetWindow, sat_add(t, spec.timeout_ns)});
  // Nobody registered now can answer it.
  if (s.reset_remote_refused) cancel_reset_window(t, episode::ResetFailureCause::NoPlane, episode::NO_RESET_REMOTE);
}

// A failed reset ends the episode as Abort. After a good one, Blocking mode moves to Ready only
// with a positive verdict; without it neither branch at the end runs and the phase stays as it is.
void Ctx::apply_reset_result(std::int64_t t, bool ok, std::optional<bool> verified) {
  auto* e = ep();
  if (!ok) {
    // Has no effect when a cause is already kept: a cancelled pre-reset window arrives here with
    // ok false after storing its own.
    note_reset_failure(episode::ResetFailureCause::NotOk, "");
    emit(emit::fault(t, e->episode_id, PRECONDITION_FAIL, "reset-pipeline", "reset failed; strategies exhausted"));
    close_run(t, Phase::Terminal{Outcome::Abort}, "reset failed", Outcome::Abort, true);
    return;
  }
  e->reset_ok = true;
  if (verified) {
    emit(emit::reset_verification(t, e->episode_id, e->verification_mode, *verified, false));
    if (*verified) e->reset_verified = true;
  }
  if (e->verification_mode == VerificationMode::OptimisticAsync) {
    // Ready is entered whatever the verdict says. A missing or negative verdict leaves the episode
    // awaiting one; an earlier or present positive verdict clears the flag.
    e->awaiting_async_verification = !e->reset_verified;
    transition(t, Phase::Ready{}, "optimistic entry", std::nullopt);
  } else if (e->reset_verified) {
    transition(t, Phase::Ready{}, "reset verified", std::nullopt);
  }
}

// Needs a claim, which is read unchecked. Only the lease operation is stored here; the window
// counts as engaged once reset_engaged runs. Without a current lease, `from` stays empty.
void Ctx::begin_reset_engage() {
  std::optional<effect::LeaseId> from;
  if (s.lease) from = s.lease->lease_id;
  store_pending(PendingLeaseOp{std::move(from), effect::ClientId(s.claim->source_name),
                               effect::LeasePurpose::ResetEngage{}});
}

void Ctx::reset_engaged(std::int64_t t) {
  auto* w = ep()->open_window();
  if (!w || !s.claim) return;  // checked before the lease rule ran
  // begin_reset_handback reads this flag to decide whether the lease must be handed back before
  // the window closes.
  w->engaged = true;
  set_gate(t, GateMode::Reset, "reset window engaged");
  emit(emit::reset_window(t, ep()->episode_id, quodra::v0::RESET_WINDOW_EVENT_KIND_ENGAGED, w->reset_kind,
                          w->prompt, w->expected_actor, s.claim->claim_id.view(), std::nullopt));
}

// Closes at once unless the window is engaged and a lease is held. In that case the lease goes to
// the local actor first, and the close travels inside the purpose so that its result is not lost.
// A window cancelled right after opening is not engaged and takes the direct path.
void Ctx::begin_reset_handback(std::int64_t t, WindowClose close) {
  auto* w = ep()->open_window();
  if (w && w->engaged && s.lease) {
    store_pending(PendingLeaseOp{s.lease->lease_id, cfg.local_actor_id,
                                 effect::LeasePurpose::ResetHandback{std::move(close)}});
    return;
  }
  close_reset_window(t, close);
}

// Clears what the window set up (gate mode, claim, window record) before applying the result,
// because the result may end the run.
void Ctx::close_reset_window(std::int64_t t, const WindowClose& close) {
  if (s.gate_mode == GateMode::Reset) set_gate(t, GateMode::Passthrough, "reset window closed");
  auto* e = ep();
  if (auto c = take_claim()) {
    // Written only when a claim was held, so a window that closes unclaimed leaves the earlier id
    // in place.
    e->closed_window_claim = std::string(c->claim_id.view());
    emit(emit::claim_event(t, eid(), quodra::v0::CLAIM_EVENT_KIND_RELEASED, *c, "reset window closed"));
  }
  // Must be read before the window is erased. Only a timeout needs it, as the other closes name
  // their phase by type; with no window recorded, a timeout counts as pre-reset.
  ResetKind kind = e->reset_window ? e->reset_window->reset_kind : ResetKind::Pre;
  e->reset_window.reset();

  if (auto* p = close.get_if<WindowClose::PreResetDone>()) {
    apply_reset_result(t, p->ok, p->verified);
  } else if (auto* p = close.get_if<WindowClose::PostResetDone>()) {
    apply_post_reset_result(t, p->ok, "remote reset window");
  } else if (kind == ResetKind::Post) {
    // A post-reset timeout does not alter how the episode ended: a pinned Success still ends as
    // Terminal(Success), with this flag marking the failed cleanup.
    e->post_reset_failed = true;
    effects.emplace_back(Effect::MarkPostResetFailed{e->episode_id});
    emit(emit::fault(t, e->episode_id, PRECONDITION_FAIL, "post-reset",
                     "post-reset window timed out; pinned outcome stands"));
    Outcome pinned = e->pinned_outcome.value_or(Outcome::Abort);
    close_run(t, Phase::Terminal{pinned}, "post-reset timeout", pinned, true);
  } else {
    emit(emit::fault(t, e->episode_id, PRECONDITION_FAIL, "reset-pipeline", "reset window timed out"));
    close_run(t, Phase::Terminal{Outcome::Abort}, "reset window timeout", Outcome::Abort, true);
  }
}

void Ctx::note_reset_failure(episode::ResetFailureCause cause, std::string_view detail) {
  auto* e = ep();
  // The first cause wins. After a cancel for NoPlane, the later NotOk from applying the failed
  // result is dropped, so the specific reason survives.
  if (e && !e->reset_failure) e->reset_failure = episode::ResetFailure{cause, std::string(detail)};
}

void Ctx::stop_reset_drive() {
  // Reset mode is set by reset_engaged and left in close_reset_window, so a call after the close
  // would command nothing.
  if (s.gate_mode == GateMode::Reset) effects.emplace_back(Effect::VerbCommand{quodra_types::grants::Verb::Hold});
}

// Needs an open window, as `w` is not checked. The cancel becomes a failed close: a pre-reset
// window leads to Abort, a post-reset one to the pinned outcome.
void Ctx::cancel_reset_window(std::int64_t t, episode::ResetFailureCause cause, std::string_view detail) {
  auto* e = ep();
  const auto* w = e->open_window();
  pb::ResetResult result;
  result.set_ok(false);
  result.set_detail(std::string(detail));
  emit(emit::reset_window(t, e->episode_id, pb::RESET_WINDOW_EVENT_KIND_CANCELLED, w->reset_kind, w->prompt,
                          w->expected_actor, s.claim ? s.claim->claim_id.view() : std::string_view(),
                          std::move(result)));
  effects.emplace_back(Effect::CancelDeadline{effect::DeadlineKind::ResetWindow});
  // Must precede the handback, which may close the window at once and offer the generic NotOk
  // cause.
  note_reset_failure(cause, detail);
  // `w` points into the episode's window record, which the handback may erase, so it must not be
  // read after these calls.
  if (w->reset_kind == ResetKind::Pre) {
    begin_reset_handback(t, WindowClose::PreResetDone{false, std::nullopt});
  } else {
    begin_reset_handback(t, WindowClose::PostResetDone{false});
  }
}

// Both results end the run under the pinned outcome; `ok` decides only the events, the failure
// flag and the recorded cause.
void Ctx::apply_post_reset_result(std::int64_t t, bool ok, std::string_view detail) {
  auto* e = ep();
  // Every way into PostReset pins the outcome first.
  Outcome pinned = e->pinned_outcome.value_or(Outcome::Abort);
  if (ok) {
    emit(emit::post_reset(t, e->episode_id, true, detail, pinned));
    close_run(t, Phase::Terminal{pinned}, "post-reset complete", pinned, true);
    return;
  }
  note_reset_failure(episode::ResetFailureCause::NotOk, "");
  e->post_reset_failed = true;
  effects.emplace_back(Effect::MarkPostResetFailed{e->episode_id});
  emit(emit::post_reset(t, e->episode_id, false, detail, pinned));
  emit(emit::fault(t, e->episode_id, PRECONDITION_FAIL, "post-reset",
                   "post-reset cleanup failed; pinned outcome stands"));
  close_run(t, Phase::Terminal{pinned}, "post-reset failed", pinned, true);
}

}  // namespace quodra_fsm::session
