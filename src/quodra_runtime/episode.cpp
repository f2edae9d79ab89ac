// Episode operations: open, drive and end episodes on behalf of an API
// caller. None of them touches the state machine: they send events to the
// reducer and wait on what it reports.
#include <mutex>
#include <utility>

#include <absl/strings/str_cat.h>

#include "quodra_gate/record.hpp"
#include "quodra_platform/uuid.hpp"
#include "quodra_runtime/reset_pump.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::session {

using quodra_fsm::episode::ResetWindowSpec;
using quodra_fsm::episode::VerificationMode;
using quodra_fsm::event::SessionEvent;

namespace {

// How long past a remote pre-reset's own time-out an opening waits for the
// window's end to reach it (the reducer fires the deadline within 20 ms; the
// lease hand-back adds a round trip).
constexpr std::int64_t WINDOW_GRACE_NS = 2'000'000'000;
// How long an opening that gives up waits for its own abort to apply.
constexpr std::int64_t ABORT_WAIT_NS = 2'000'000'000;
// How long a terminate that shutdown overtook waits for the reducer's last
// close (the MCAP file finished, the manifest's last wait of a second).
constexpr std::chrono::nanoseconds LAST_CLOSE_WAIT = std::chrono::seconds(10);

// Why a wait on the session ended without its answer: shutdown, or a
// reducer that stopped.
RuntimeError ended_error(const mirror::Status& st) {
  if (st.reducer_stopped && !st.shutdown) return RuntimeError(RuntimeError::ReducerStopped{});
  return RuntimeError(RuntimeError::ShuttingDown{});
}
RuntimeError stopped_error(const SessionInner& s) { return ended_error(s.mirror->read()); }

std::optional<ResetWindowSpec> window_of(const std::optional<ResetSpec>& spec) {
  if (!spec) return std::nullopt;
  const auto* w = spec->get_if<ResetSpec::Window>();
  if (!w) return std::nullopt;
  return ResetWindowSpec{w->prompt, w->timeout_ns, w->kind};
}

// Ends an opening the session cannot complete: aborts the episode (only if
// it is still the live one) and waits briefly for that to apply.
void abort_opening(const SessionInner& s, const EpisodeId& id, std::string reason) {
  SessionEvent::Terminate ev;
  ev.reason = std::move(reason);
  ev.t = s.clock.now();
  ev.outcome = Outcome::Abort;
  inject_for(s, id, std::move(ev));
  const std::int64_t deadline = quodra_types::time::sat_add(s.clock.now(), ABORT_WAIT_NS);
  s.opening_watch->wait(s.clock, deadline, [](const OpeningWatch::View& v) {
    return v.replaced || (v.phase && v.phase->is(PhaseKind::Terminal));
  });
}

// Ends an episode whose own step failed after it opened, so that it does
// not stay live with nobody holding it, and waits briefly for that to apply.
void abort_failed(const SessionInner& s, const EpisodeId& id, const ack::StepReply& reply) {
  SessionEvent::Terminate ev;
  ev.reason = step_failed_error(reply).display();
  ev.t = s.clock.now();
  ev.outcome = Outcome::Abort;
  inject_for(s, id, std::move(ev));
  (void)s.mirror->wait_until_for(s.clock, ABORT_WAIT_NS, [&](const mirror::Status& x) {
    return !x.episode_id || *x.episode_id != id || (x.episode_state && x.episode_state->is(PhaseKind::Terminal));
  });
}

}  // namespace

// ---------------------------------------------------------------- start_episode_with

namespace {

// Why the pre-reset of episode `id` failed, in the caller's words.
std::string reset_failure_text(const SessionInner& s, const EpisodeId& id, const std::optional<ResetSpec>& pre) {
  using quodra_fsm::episode::ResetFailureCause;
  const mirror::Status st = s.mirror->read();
  const auto* window = pre ? pre->get_if<ResetSpec::Window>() : nullptr;
  const std::string by = window ? "the pre-reset window" : "the pre-reset";
  const auto with = [](std::string text, const std::string& detail) {
    return detail.empty() ? text : text + ": " + detail;
  };
  std::string why;
  const auto& failure = st.episode_id && *st.episode_id == id ? st.reset_failure : std::nullopt;
  if (!failure) {
    why = absl::StrCat(by, " ended the episode before it was ready");
  } else {
    switch (failure->cause) {
      case ResetFailureCause::NotOk:
        why = window ? with("the control plane completed the pre-reset window not ok", failure->detail)
                     : std::string("the pre-reset hook reported not ok");
        break;
      case ResetFailureCause::TimedOut:
        why = absl::StrCat("the pre-reset window timed out: nobody completed it within ", window ? window->timeout_ns : 0,
                           " ns");
        break;
      case ResetFailureCause::Cancelled:
        why = with("the control plane cancelled the pre-reset window", failure->detail);
        break;
      case ResetFailureCause::EStopped:
        why = absl::StrCat("an e-stop ended ", by);
        break;
      case ResetFailureCause::PlaneLost:
        why = with("the control plane was lost during the pre-reset window", failure->detail);
        break;
      case ResetFailureCause::NoPlane:
        why = with("no control plane can answer the pre-reset window", failure->detail);
        break;
    }
  }
  return absl::StrCat(why, "; the episode was aborted");
}

}  // namespace

std::optional<RuntimeError> opening_refusal(const SessionInner& s) {
  // Made from this session's own reset hook, the opening would wait for that
  // hook to return.
  if (const auto phase = pumps::hook_running(s.mirror.get())) {
    const char* name = *phase == pumps::ResetPhase::Pre ? "pre-reset" : "post-reset";
    return RuntimeError(RuntimeError::OpenedFromResetHook{name});
  }
  return std::nullopt;
}

std::optional<std::string> remote_reset_refusal(const SessionInner& s, const EpisodeOptions& options,
                                                bool test_hooks_answer) {
  using quodra_types::provenance::ActorKind;
  const auto remote = [](const std::optional<ResetSpec>& spec) { return spec && spec->is_remote(); };
  const bool announced = remote(s.default_pre_reset) || remote(s.default_post_reset);
  const auto refusal = [&](const std::string& phase, const std::optional<ResetSpec>& spec) -> std::optional<std::string> {
    if (test_hooks_answer || !remote(spec)) return std::nullopt;
    const auto* w = spec->get_if<ResetSpec::Window>();
    const std::string kind =
        absl::StrCat(phase, "_kind=\"", w->kind == ActorKind::Agent ? "agent" : "teleop", "\"");
    if (!s.plane) {
      return absl::StrCat(kind, " opens a reset window that only a control plane answers, and this session has none "
                                "(create it with transport_url)");
    }
    if (!announced) {
      return absl::StrCat(kind, " needs the control plane feature \"quodra.v0.reset.remote\", which the session "
                                "announces only when create_session is given a remote reset kind (\"teleop\" or "
                                "\"agent\")");
    }
    const mirror::Status st = s.mirror->read();
    if (st.plane_registered && !st.reset_remote_negotiated) {
      return absl::StrCat(kind, " needs the control plane feature \"quodra.v0.reset.remote\", which the control "
                                "plane did not accept");
    }
    return std::nullopt;
  };
  if (auto why = refusal("pre_reset", options.pre_reset ? *options.pre_reset : s.default_pre_reset)) return why;
  return refusal("post_reset", options.post_reset ? *options.post_reset : s.default_post_reset);
}

namespace {

// The opening itself, with the opening lock held and the watch armed.
std::expected<Episode, RuntimeError> open_locked(const Session& session, std::string task, EpisodeOptions options,
                                                 const EpisodeId& id) {
  SessionInner& s = *session.inner();

  // The task and gate ring go to the reducer keyed by this episode: only its
  // accepted opening adopts them. The reset specs are the opening's (the
  // previous ones are put back if the state machine refuses it).
  auto previous_specs = s.reset_specs->get();
  // Taken before anything is sent: an e-stop from here on, and one whose
  // `estop` has not returned yet, holds this episode's gate for good.
  const std::uint64_t estops_seen = s.gate->opening_baseline();
  auto [producer, consumer] = quodra_gate::record::make_record_ring();
  auto dropped = std::make_shared<quodra_gate::record::DropCount>(0);
  s.gate_records->put(OpeningHandoff{id, TaskContext{task, options.task_metadata}, std::move(consumer), dropped});
  auto recording = std::make_shared<RecordingFailureSlot>();
  s.recording_failures->put(id, recording);
  const std::optional<ResetSpec> pre = options.pre_reset ? *options.pre_reset : s.default_pre_reset;
  const std::optional<ResetSpec> post = options.post_reset ? *options.post_reset : s.default_post_reset;
  s.reset_specs->set(EpisodeResetSpecs{id, pre, post});
  const bool hook_or_none = !pre || pre->is<ResetSpec::Hook>();
  if (hook_or_none) s.opening_episode->set(id);
  struct ClearOpening {
    SessionInner& s;
    bool armed;
    ~ClearOpening() {
      if (armed) s.opening_episode->set(std::nullopt);
    }
  } clear_opening{s, hook_or_none};

  SessionEvent::OpenEpisode open;
  open.pre_reset_window = window_of(pre);
  open.post_reset_window = window_of(post);
  open.agent_invite = options.agent;
  open.episode_id = id;
  open.t = s.clock.now();
  open.verification_mode =
      s.reset_verification_optimistic ? VerificationMode::OptimisticAsync : VerificationMode::Blocking;
  open.born_claimed = false;
  open.post_reset_hook = post.has_value();
  // The state machine refuses it while another episode is live; the reducer
  // reports that refusal to the watch.
  const auto opened = std::make_shared<ack::StepReply>();
  (void)s.injected->send(ack::Injected{SessionEvent(std::move(open)), nullptr, std::nullopt, opened});

  // The pre-reset runs only once the episode is really open: a refused
  // opening must not move the robot.
  auto v = s.opening_watch->wait(s.clock, std::nullopt, [&](const OpeningWatch::View& w) {
    return w.applied || w.refused || opened->failed();
  });
  if (opened->failed()) {
    // Applied half way, it is ended; not applied, nothing changed. The
    // status shows what the step applied before the failure is told (the
    // watch may not have heard of it yet).
    const mirror::Status st = s.mirror->read();
    if (v.applied || (st.episode_id && *st.episode_id == id)) {
      abort_opening(s, id, step_failed_error(*opened).display());
    } else {
      s.reset_specs->set(std::move(previous_specs));
    }
    return std::unexpected(step_failed_error(*opened));
  }
  if (v.closed && !v.applied) return std::unexpected(stopped_error(s));
  if (v.refused) {
    s.reset_specs->set(std::move(previous_specs));
    return std::unexpected(RuntimeError(RuntimeError::EpisodeActive{}));
  }
  // The episode is open: `send` serves it (its remote pre-reset among
  // it) unless an e-stop came since its opening began.
  s.gate->set_send_baseline(estops_seen);

  std::shared_ptr<ack::StepReply> reset;
  if (!pre) {
    SessionEvent::ResetResult r;
    r.t = s.clock.now();
    r.verified = true;
    r.ok = true;
    reset = inject_waited(s, id, std::move(r));
  } else if (const auto* hook = pre->get_if<ResetSpec::Hook>()) {
    const HookResult hr = hook->hook ? pumps::run_hook(*hook->hook, task, s.mirror.get(), pumps::ResetPhase::Pre)
                                     : HookResult{false, std::nullopt};
    SessionEvent::ResetResult r;
    r.t = s.clock.now();
    r.verified = hr.verified;
    r.ok = hr.ok;
    reset = inject_waited(s, id, std::move(r));
  }
  // A remote window: the state machine opened it; the plane closes it.

  std::optional<std::int64_t> deadline;
  if (const auto* w = pre ? pre->get_if<ResetSpec::Window>() : nullptr) {
    deadline = quodra_types::time::sat_add(quodra_types::time::sat_add(s.clock.now(), std::max<std::int64_t>(w->timeout_ns, 0)),
                                           WINDOW_GRACE_NS);
  }
  v = s.opening_watch->wait(s.clock, deadline, [&](const OpeningWatch::View& w) {
    return w.reached_ready() || w.replaced || w.unverifiable || (w.phase && w.phase->is(PhaseKind::Terminal)) ||
           (reset && reset->failed());
  });

  if (reset && reset->failed()) {
    abort_opening(s, id, step_failed_error(*reset).display());
    return std::unexpected(step_failed_error(*reset));
  }
  if (v.closed && !v.reached_ready()) return std::unexpected(stopped_error(s));
  if (v.reached_ready()) {
    return Episode(s.clock, s.gate, std::move(producer), id, session, std::move(recording), std::move(dropped),
                   estops_seen);
  }
  if (v.phase && v.phase->is(PhaseKind::Terminal)) {
    return std::unexpected(RuntimeError(RuntimeError::ResetFailed{reset_failure_text(s, id, pre)}));
  }
  if (v.unverifiable) {
    abort_opening(s, id, "pre-reset unverified; blocking verification has no verifier");
    return std::unexpected(RuntimeError(RuntimeError::ResetFailed{
        "pre-reset succeeded without verification, and blocking verification has nothing that can verify it; "
        "the episode was aborted"}));
  }
  if (v.replaced) {
    return std::unexpected(RuntimeError(RuntimeError::ResetFailed{
        "another episode replaced this one before its pre-reset made it ready"}));
  }
  // The remote pre-reset outlived its time-out.
  abort_opening(s, id, "pre-reset window did not close");
  const auto* w = pre->get_if<ResetSpec::Window>();
  return std::unexpected(RuntimeError(RuntimeError::ResetFailed{absl::StrCat(
      "the pre-reset window did not close within its time-out of ", w ? w->timeout_ns : 0, " ns; the episode was aborted")}));
}

}  // namespace

namespace {

// Steps 1 to 4 of an opening, then the opening itself, with the opening lock
// taken (held by `lock` on return) and the watch armed for the new episode;
// the caller disarms it.
// A withdrawn opening ends with this; its caller reports the withdrawal
// instead.
RuntimeError withdrawn_error() { return RuntimeError(RuntimeError::EpisodeActive{}); }

std::expected<Episode, RuntimeError> start_locked(const Session& session, std::string task, EpisodeOptions options,
                                                  std::unique_lock<std::mutex>& lock,
                                                  OpeningWithdrawal* withdrawal = nullptr) {
  SessionInner& s = *session.inner();
  if (auto refused = opening_refusal(s)) return std::unexpected(std::move(*refused));
  const auto withdrawn = [withdrawal] { return withdrawal && withdrawal->withdrawn(); };
  // 1. Wait out a post-reset.
  mirror::Status st = s.mirror->read();
  // Nothing would ever open it.
  if (st.reducer_stopped && !st.shutdown) return std::unexpected(ended_error(st));
  while (st.episode_state && st.episode_state->is(PhaseKind::PostReset)) {
    st = s.mirror->wait_until([&](const mirror::Status& x) {
      return withdrawn() || !(x.episode_state && x.episode_state->is(PhaseKind::PostReset));
    });
    if (withdrawn()) return std::unexpected(withdrawn_error());
    if (st.shutdown || st.reducer_stopped) return std::unexpected(ended_error(st));
    st = s.mirror->read();
  }
  // One opening at a time: a concurrent opener is refused at once.
  lock = std::unique_lock(s.opening, std::try_to_lock);
  if (!lock.owns_lock()) return std::unexpected(RuntimeError(RuntimeError::EpisodeActive{}));
  // 2. A live episode.
  st = s.mirror->read();
  if (st.episode_state && !st.episode_state->is(PhaseKind::Terminal)) {
    return std::unexpected(RuntimeError(RuntimeError::EpisodeActive{}));
  }
  // 3-4. The id, then the metadata bounds; nothing is sent for bad input.
  EpisodeId id("ep-" + quodra_platform::uuid::Uuid::new_v4().simple());
  if (!task_metadata_ok(options.task_metadata)) {
    return std::unexpected(RuntimeError(RuntimeError::InvalidTaskMetadata{std::string(TASK_METADATA_BOUNDS)}));
  }
  // The last moment to withdraw: from here on the opening is published.
  if (withdrawal && !withdrawal->go_ahead()) return std::unexpected(withdrawn_error());
  s.opening_watch->arm(id);
  return open_locked(session, std::move(task), std::move(options), id);
}

}  // namespace

std::expected<Episode, RuntimeError> Session::start_episode_with(std::string task, EpisodeOptions options) const {
  std::unique_lock<std::mutex> lock;
  auto result = start_locked(*this, std::move(task), std::move(options), lock);
  if (lock.owns_lock()) inner_->opening_watch->disarm();
  return result;
}

std::optional<std::expected<Episode, RuntimeError>> Session::start_episode_with(
    std::string task, EpisodeOptions options, OpeningWithdrawal& withdrawal) const {
  std::unique_lock<std::mutex> lock;
  auto result = start_locked(*this, std::move(task), std::move(options), lock, &withdrawal);
  if (lock.owns_lock()) inner_->opening_watch->disarm();
  // Withdrawn means it never went ahead: nothing was opened.
  if (withdrawal.withdrawn()) return std::nullopt;
  return result;
}

bool OpeningWithdrawal::withdraw(const Session& session) {
  int expected = PENDING;
  if (!state_.compare_exchange_strong(expected, WITHDRAWN)) return expected == WITHDRAWN;
  // Wakes an opening waiting on the mirror; its wait reads the flag under
  // the mirror's lock, so the wake-up cannot slip past it.
  session.inner()->mirror->wake();
  return true;
}

bool OpeningWithdrawal::go_ahead() noexcept {
  int expected = PENDING;
  return state_.compare_exchange_strong(expected, GONE_AHEAD) || expected == GONE_AHEAD;
}

// ---------------------------------------------------------------- the gate tick

quodra_gate::gate::GateDecision Episode::gate(std::span<const double> action,
                                              std::optional<std::span<const double>> observation,
                                              std::optional<double> gripper) {
  if (!first_tick_sent_) {
    first_tick_sent_ = true;
    inject_for(*session_.inner(), id_, SessionEvent::FirstGatedAction{session_.inner()->clock.now()});
  }
  return gate_.gate(action, gripper, observation);
}

// ---------------------------------------------------------------- terminate

std::expected<void, RuntimeError> Session::terminate_episode(const EpisodeId& episode, Outcome outcome,
                                                             std::string reason) const {
  SessionInner& s = *inner_;
  const mirror::Status st = s.mirror->read();
  if (st.shutdown) {
    // The shutdown closes the episode: what it reports is settled when the
    // reducer has ended.
    (void)s.mirror->wait_reducer_ended(LAST_CLOSE_WAIT);
    return {};
  }
  if (st.reducer_stopped) return std::unexpected(ended_error(st));
  if (!st.episode_id || *st.episode_id != episode || !st.episode_state) return {};
  if (st.episode_state->is(PhaseKind::Terminal) || st.episode_state->is(PhaseKind::PostReset)) return {};
  SessionEvent::Terminate ev;
  ev.reason = std::move(reason);
  ev.t = s.clock.now();
  ev.outcome = outcome;
  // Carries its episode: if a successor took over meanwhile, nothing happens.
  const auto reply = inject_waited(s, episode, std::move(ev));
  const auto ended = [&](const mirror::Status& x) {
    return !x.episode_id || *x.episode_id != episode || (x.episode_state && x.episode_state->is(PhaseKind::Terminal));
  };
  mirror::Status after = s.mirror->wait_until([&](const mirror::Status& x) { return ended(x) || reply->failed(); });
  // The status is published before a failure is told: a step that failed
  // after the termination took effect ended the episode, and so says this.
  if (!ended(after) && reply->failed()) {
    const bool post_reset = after.episode_id && *after.episode_id == episode && after.episode_state &&
                            after.episode_state->is(PhaseKind::PostReset);
    if (!post_reset) return std::unexpected(step_failed_error(*reply));
    // Applied: its post-reset goes on, waited for as after any termination.
    after = s.mirror->wait_until(ended);
  }
  if (!after.shutdown && !ended(after)) return std::unexpected(ended_error(after));
  // Overtaken by shutdown: the reducer's last pass closes the record (the
  // terminate unapplied, without an outcome). Returning once it has, what
  // the episode reports is what it will stay.
  if (after.shutdown && !ended(after)) (void)s.mirror->wait_reducer_ended(LAST_CLOSE_WAIT);
  return {};
}

// ---------------------------------------------------------------- agent runs

std::expected<AgentOutcome, RuntimeError> Session::run_agent(std::string prompt, std::int64_t timeout_ns,
                                                             EpisodeOptions options) const {
  SessionInner& s = *inner_;
  if (s.missing_verb) {
    return std::unexpected(RuntimeError(RuntimeError::MissingVerb{*s.missing_verb,
                                                                  "run_agent (an agent invite is a live engage path)",
                                                                  "wire the robot's control before inviting an agent"}));
  }
  EpisodeOptions agent_options;
  agent_options.agent = quodra_fsm::event::AgentInvite{prompt, timeout_ns, options.task_metadata};
  agent_options.pre_reset = std::move(options.pre_reset);
  agent_options.post_reset = std::move(options.post_reset);
  agent_options.task_metadata = std::move(options.task_metadata);
  auto started = start_episode_with(prompt, std::move(agent_options));
  if (!started) {
    if (started.error().is<RuntimeError::ResetFailed>()) {
      const mirror::Status st = s.mirror->read();
      if (st.episode_id && st.episode_state && st.episode_state->is(PhaseKind::Terminal) && st.agent_invite_lapsed) {
        return assemble_agent_outcome(*st.episode_state->outcome(), *st.episode_id, st);
      }
    }
    return std::unexpected(std::move(started.error()));
  }
  const EpisodeId id = started->id();
  const auto reply = inject_waited(s, id, SessionEvent::Start{s.clock.now()});
  const mirror::Status st = s.mirror->wait_until([&](const mirror::Status& x) {
    return !x.episode_id || *x.episode_id != id || (x.episode_state && x.episode_state->is(PhaseKind::Terminal)) ||
           reply->failed();
  });
  {
    Episode dropped = std::move(*started);
  }
  if (reply->failed()) {
    abort_failed(s, id, *reply);
    return std::unexpected(step_failed_error(*reply));
  }
  if (st.shutdown || st.reducer_stopped) return std::unexpected(ended_error(st));
  Outcome outcome = Outcome::AbortedRetake;
  if (st.episode_id && *st.episode_id == id && st.episode_state && st.episode_state->is(PhaseKind::Terminal)) {
    outcome = *st.episode_state->outcome();
  }
  return assemble_agent_outcome(outcome, id, st);
}

// ---------------------------------------------------------------- hosted episodes

std::expected<Episode, RuntimeError> Session::start_hosted_episode(std::map<std::string, std::string> task_metadata) const {
  SessionInner& s = *inner_;
  if (s.missing_verb) {
    return std::unexpected(RuntimeError(RuntimeError::MissingVerb{*s.missing_verb, "a hosted run (a live remote engage path)",
                                                                  "wire the robot's control before accepting hosted runs"}));
  }
  EpisodeOptions options;
  options.task_metadata = std::move(task_metadata);
  // The opening lock and the watch stay with this call until the episode
  // runs, so a Running that is passed quickly still counts.
  std::unique_lock<std::mutex> lock;
  auto started = start_locked(*this, "hosted run", std::move(options), lock);
  if (!started) {
    if (lock.owns_lock()) s.opening_watch->disarm();
    return std::unexpected(std::move(started.error()));
  }
  const EpisodeId id = started->id();
  const auto reply = inject_waited(s, id, SessionEvent::Start{s.clock.now()});
  const auto v = s.opening_watch->wait(s.clock, std::nullopt, [&](const OpeningWatch::View& w) {
    return w.replaced || w.reached(PhaseKind::Running) || w.reached(PhaseKind::Intervention) ||
           w.reached(PhaseKind::Terminal) || reply->failed();
  });
  s.opening_watch->disarm();
  if (reply->failed()) {
    abort_failed(s, id, *reply);
    return std::unexpected(step_failed_error(*reply));
  }
  if (v.closed && !(v.reached(PhaseKind::Running) || v.reached(PhaseKind::Intervention))) {
    return std::unexpected(stopped_error(s));
  }
  if (v.reached(PhaseKind::Running) || v.reached(PhaseKind::Intervention)) return std::move(*started);
  return std::unexpected(RuntimeError(RuntimeError::ResetFailed{"hosted episode did not enter RUNNING"}));
}

}  // namespace quodra_runtime::session
