// The session handle's small operations, the opening watch that the
// episode operations share with the reducer thread, the test hooks and the
// tripwire adapters.
#include <algorithm>
#include <chrono>
#include <utility>

#include "quodra_fsm/session.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::session {

using quodra_fsm::event::SessionEvent;

// ---------------------------------------------------------------- opening watch

void OpeningWatch::arm(EpisodeId episode) {
  // The view starts afresh, so nothing seen of an earlier episode leaks into this one. closed_
  // lives outside the view and is copied back in, so a watch that was closed stays closed when it
  // is armed again.
  std::lock_guard lk(m_);
  episode_ = std::move(episode);
  v_ = View{};
  v_.armed = true;
  v_.closed = closed_;
}

void OpeningWatch::disarm() {
  std::lock_guard lk(m_);
  episode_.reset();
  v_ = View{};
  v_.closed = closed_;
}

// A refusal naming another episode than the armed one is ignored, so a late one cannot fail the
// current opening. Once refused is set, observe leaves the view alone until the next arm or
// disarm.
void OpeningWatch::on_refused(const EpisodeId& episode) {
  {
    std::lock_guard lk(m_);
    if (!episode_ || *episode_ != episode) return;
    v_.refused = true;
  }
  cv_.notify_all();
}

// Copies what waiters need out of the state machine under the lock, and wakes them after releasing
// it only if something changed.
void OpeningWatch::observe(const quodra_fsm::session::SessionFsm& fsm) {
  bool changed = false;
  {
    std::lock_guard lk(m_);
    if (!episode_ || v_.refused) return;
    if (fsm.episode && fsm.episode->episode_id == *episode_) {
      const auto& ep = *fsm.episode;
      // One bit per phase kind, added to and never cleared while armed: with kinds 0 and 2
      // observed, seen is 0b101. A waiter that wakes late can thus still tell that an observed
      // phase was passed.
      const std::uint32_t seen = v_.seen | (1u << static_cast<unsigned>(ep.phase.kind()));
      // The reset reported success without verification, verification is blocking, and no window
      // is open. It is worked out anew on each observation, so it can turn false again.
      const bool unverifiable = ep.phase.is(PhaseKind::Resetting) && ep.reset_ok && !ep.reset_verified &&
                                ep.verification_mode == quodra_fsm::episode::VerificationMode::Blocking &&
                                ep.open_window() == nullptr;
      // The first sighting counts as a change even if the phase equals the fresh view's default.
      changed = !v_.applied || seen != v_.seen || v_.phase != ep.phase || unverifiable != v_.unverifiable;
      v_.applied = true;
      v_.seen = seen;
      v_.phase = ep.phase;
      v_.unverifiable = unverifiable;
    } else if (v_.applied && !v_.replaced) {
      // Being absent means replaced only after the episode was seen once; before that, its opening
      // has simply not been applied yet. The last phase and seen bits are kept.
      v_.replaced = true;
      changed = true;
    }
  }
  if (changed) cv_.notify_all();
}

void OpeningWatch::close() {
  {
    std::lock_guard lk(m_);
    closed_ = true;
    v_.closed = true;
  }
  cv_.notify_all();
}

// Leaves the view as it is and only makes waiters run their condition again, which helps when that
// condition reads state outside the watch.
void OpeningWatch::wake() {
  // Through the lock: a waiter between its check and its wait is not missed.
  { std::lock_guard lk(m_); }
  cv_.notify_all();
}

OpeningWatch::View OpeningWatch::view() const {
  std::lock_guard lk(m_);
  return v_;
}

// Returns on close, on done or at the deadline, and the caller tells these apart from the returned
// view. Without a deadline only the first two end it. done runs with the lock held, so it must not
// call back into this watch.
OpeningWatch::View OpeningWatch::wait(const clock::RuntimeClock& clock, std::optional<std::int64_t> deadline_ns,
                                      const std::function<bool(const View&)>& done) const {
  std::unique_lock lk(m_);
  for (;;) {
    if (v_.closed || done(v_)) return v_;
    if (!deadline_ns) {
      cv_.wait(lk);
      continue;
    }
    const std::int64_t now = clock.now();
    if (now >= *deadline_ns) return v_;
    // The deadline is on the runtime clock but the condition variable waits on the steady clock,
    // so only the remainder is carried over: deadline 5,000,000 and now 3,000,000 wait 2 ms. An
    // early wake-up just recomputes it.
    const auto left = std::chrono::nanoseconds(quodra_types::time::sat_sub(*deadline_ns, now));
    cv_.wait_until(lk, std::chrono::steady_clock::now() + left);
  }
}

// ---------------------------------------------------------------- injection

void inject(const SessionInner& s, SessionEvent event) {
  // A stopped reducer drops it.
  (void)s.injected->send(ack::Injected{std::move(event), nullptr});
}

void inject_for(const SessionInner& s, const EpisodeId& episode, SessionEvent event) {
  (void)s.injected->send(ack::Injected{std::move(event), nullptr, episode});
}

// The reply is shared with the queued message, so either side may let go of it first. It is handed
// back whether or not the send succeeded.
std::shared_ptr<ack::StepReply> inject_waited(const SessionInner& s, const EpisodeId& episode, SessionEvent event) {
  auto reply = std::make_shared<ack::StepReply>();
  (void)s.injected->send(ack::Injected{std::move(event), nullptr, episode, reply});
  return reply;
}

RuntimeError step_failed_error(const ack::StepReply& reply) {
  return RuntimeError(RuntimeError::StepFailed{std::string(reply.event()), std::string(reply.error())});
}

// ---------------------------------------------------------------- handle

mirror::Status Session::status() const { return inner_->mirror->read(); }

quodra_types::time::Stamp Session::stamp() const { return inner_->clock.stamp_now(); }

const quodra_types::ids::SessionId& Session::id() const { return inner_->session_id; }

bool Session::episode_done(const EpisodeId& episode) const {
  const mirror::Status st = inner_->mirror->read();
  // A stopped reducer moves nothing any more: a loop polling this ends.
  if (st.shutdown || st.reducer_stopped || !st.episode_id || *st.episode_id != episode || !st.episode_state) {
    return true;
  }
  // PostReset already counts as done, although a post-reset hook may still be running.
  return st.episode_state->is(PhaseKind::Terminal) || st.episode_state->is(PhaseKind::PostReset);
}

SessionInner::~SessionInner() {
  // Nobody called shutdown, or it ran before every thread was listed: stop
  // and join what is left so that no joinable thread is ever destroyed.
  bool pending = false;
  {
    std::lock_guard lk(threads.m);
    pending = !threads.handles.empty() || !threads.left.empty();
  }
  if (pending || (mirror && !mirror->read().shutdown)) shutdown_inner(*this);
}

// ---------------------------------------------------------------- agent outcome

AgentOutcome assemble_agent_outcome(Outcome outcome, EpisodeId episode, const mirror::Status& status) {
  AgentOutcome out;
  out.outcome = outcome;
  // The mirrored agent task may belong to another episode; its detail and recording are then left
  // out.
  if (status.agent_task && status.agent_task->episode_id == episode.view()) {
    out.detail = status.agent_task->detail;
    if (!status.agent_task->recording_ref.empty()) out.recording_ref = status.agent_task->recording_ref;
  }
  out.episode_id = std::move(episode);
  return out;
}

// ---------------------------------------------------------------- test hooks

namespace {

SessionEvent claim_granted(const SessionInner& s, const std::string& claim_id, std::string source, ActorKind kind) {
  SessionEvent::ClaimGranted ev;
  ev.source_name = std::move(source);
  auto actor = std::make_shared<quodra_types::provenance::ActorRef>();
  actor->kind = kind;
  ev.actor = std::move(actor);
  ev.claim_id = quodra_types::ids::ClaimId(claim_id);
  ev.t = s.clock.now();
  ev.self_initiated = false;
  return ev;
}

}  // namespace

void release_claim(const Session& s, std::string claim_id) {
  const auto& in = *s.inner();
  inject(in, SessionEvent::Release{quodra_types::ids::ClaimId(claim_id), in.clock.now()});
}

void grant_and_engage(const Session& s, std::string claim_id, std::string source, ActorKind kind) {
  const auto& in = *s.inner();
  // The grant is sent first because the engage names the claim it introduces.
  inject(in, claim_granted(in, claim_id, std::move(source), kind));
  inject(in, SessionEvent::Engage{quodra_types::ids::ClaimId(claim_id), in.clock.now()});
}

void reset_window_engage(const Session& s, std::string claim_id, std::string source, ActorKind kind) {
  const auto& in = *s.inner();
  inject(in, claim_granted(in, claim_id, std::move(source), kind));
  inject(in, SessionEvent::ResetWindowEngage{quodra_types::ids::ClaimId(claim_id), in.clock.now()});
}

void reset_window_complete(const Session& s, std::string claim_id, bool ok, std::optional<bool> verified) {
  const auto& in = *s.inner();
  SessionEvent::ResetWindowComplete ev;
  ev.claim_id = quodra_types::ids::ClaimId(claim_id);
  ev.t = in.clock.now();
  ev.verified = verified;
  ev.ok = ok;
  inject(in, std::move(ev));
}

// ---------------------------------------------------------------- tripwire adapters

std::optional<quodra_tripwire::ObsSnapshot> RecordObsSource::latest() {
  // Loaded once, so the null check and the copy use the same snapshot.
  auto p = slot_->load();
  if (!p) return std::nullopt;
  return *p;
}

void Sink::request(quodra_tripwire::TripwireFire fire) {
  using quodra_types::grants::Verb;
  using quodra_types::verb::VerbRequest;
  switch (fire.verb) {
    case Verb::Estop:
      verbs_->raise_estop();
      return;
    // A fire asking for Send is treated as a hold.
    case Verb::Send:
    case Verb::Hold:
      // Nothing buffered before the hold plays after it.
      pumps::discard_buffered_steps(*verbs_->gate());
      verbs_->request(VerbRequest::Hold{});
      return;
    case Verb::Resume:
      verbs_->request(VerbRequest::Resume{});
      return;
    case Verb::Home:
      verbs_->request(VerbRequest::Home{});
      return;
  }
}

}  // namespace quodra_runtime::session
