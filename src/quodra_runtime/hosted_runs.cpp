/*
 * Admits hosted-run requests, remembers the first answer for an id and ends the one run it
 * watches. A pass first checks the watched run's end and deadline, then waits for one command and
 * hands it to handle_hosted_run_request or stop_hosted_run. The cache and the active run live on
 * the pump thread's stack and go by reference into each pass, so they need no lock. The session is
 * reached through a weak pointer and held only around the work, not during the wait.
 */
#include "quodra_runtime/hosted_runs.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <utility>

#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/reports.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::pumps {

namespace pb = quodra::v0;
using session::Session;
using session::SessionInner;

// The strings are copied into the message, so callers may pass views of short-lived values.
pb::HostedRunStatus hosted_run_status(std::string_view request_id, pb::HostedRunStatusKind kind,
                                      std::string_view episode_id, std::string_view code, std::string_view message) {
  pb::HostedRunStatus s;
  s.set_request_id(std::string(request_id));
  s.set_kind(kind);
  s.set_episode_id(std::string(episode_id));
  s.mutable_detail()->set_code(std::string(code));
  s.mutable_detail()->set_message(std::string(message));
  return s;
}

namespace {

constexpr std::string_view EPISODE_ACTIVE_CODE = "episode_active";
constexpr std::string_view EPISODE_ACTIVE_MESSAGE = "the SDK session already has an active episode";

// Turns a failed opening into an answer: an active episode gives BUSY, which may pass, and the
// other kinds give REJECTED with their own code, or "unavailable" when they have none here.
pb::HostedRunStatus refusal(std::string_view request_id, const RuntimeError& error, const Session& session) {
  using K = RuntimeError::Kind;
  auto rejected = [&](std::string_view code, std::string_view message) {
    return hosted_run_status(request_id, pb::HOSTED_RUN_STATUS_KIND_REJECTED, "", code, message);
  };
  switch (error.kind()) {
    case K::EpisodeActive: {
      // The caller has already ruled out a run of its own, so the id of the episode in the way is
      // read from the session. That episode may have ended since the opening failed; the id is
      // then empty.
      const auto live = session.status().episode_id;
      return hosted_run_status(request_id, pb::HOSTED_RUN_STATUS_KIND_BUSY, live ? live->view() : std::string_view(),
                               EPISODE_ACTIVE_CODE, EPISODE_ACTIVE_MESSAGE);
    }
    case K::ResetFailed:
      return rejected("reset_failed", "the SDK could not prepare the episode");
    case K::InvalidTaskMetadata:
      return rejected("invalid_task_metadata", "task_metadata exceeds the protocol bounds");
    case K::ShuttingDown:
      return rejected("shutting_down", "the SDK session is shutting down");
    case K::MissingVerb:
      return rejected("control_unavailable", "the SDK session has no complete remote actuation path");
    default:
      return rejected("unavailable", "the SDK could not open the episode");
  }
}

void send(const Sender<HostedRunResult>& results, pb::HostedRunStatus status, std::uint64_t generation) {
  // A gone plane pump drops it.
  (void)results.send(HostedRunResult{std::move(status), generation});
}

// An episode can end without this pump, so this runs before `active` is relied on; otherwise a
// finished run would keep new requests at BUSY.
void forget_if_done(const Session& session, std::optional<ActiveHostedRun>& active) {
  if (active && session.episode_done(active->episode)) active.reset();
}

}  // namespace

void handle_hosted_run_request(const Session& session, std::uint64_t generation, const pb::HostedRunRequest& request,
                               AdmissionCache& cache, std::optional<ActiveHostedRun>& active,
                               const Sender<HostedRunResult>& results) {
  const std::string& id = request.request_id();
  if (id.empty() || id.size() > HOSTED_RUN_ID_MAX) return;  // nothing answered, nothing cached
  // Looked up before the capacity and the active run, so a repeated id gets its first answer even
  // when the cache is full or the run is over, and does not open a second episode.
  if (auto it = cache.find(id); it != cache.end()) {
    send(results, it->second, generation);
    return;
  }
  // This refusal is not cached. Once 1024 ids are held, each new id is refused here, while the
  // known ones are still answered above.
  if (cache.size() >= HOSTED_RUN_CACHE_MAX) {
    send(results,
         hosted_run_status(id, pb::HOSTED_RUN_STATUS_KIND_REJECTED, "", "capacity_exceeded",
                           "the hosted-run admission cache is full"),
         generation);
    return;
  }
  forget_if_done(session, active);
  // Read before the opening, so the time the opening takes counts against the time-out: at 5 s
  // with a timeout_ns of 2'000'000'000 the deadline is 7 s, however long the opening took.
  const std::int64_t now = session.inner()->clock.now();

  pb::HostedRunStatus answer;
  if (request.timeout_ns() <= 0) {
    answer = hosted_run_status(id, pb::HOSTED_RUN_STATUS_KIND_REJECTED, "", "invalid_timeout",
                               "timeout_ns must be positive");
  } else if (active) {
    answer = hosted_run_status(id, pb::HOSTED_RUN_STATUS_KIND_BUSY, active->episode.view(), EPISODE_ACTIVE_CODE,
                               EPISODE_ACTIVE_MESSAGE);
  } else {
    std::map<std::string, std::string> metadata(request.task_metadata().begin(), request.task_metadata().end());
    auto opened = session.start_hosted_episode(std::move(metadata));
    if (opened) {
      active = ActiveHostedRun{opened->id(), generation, quodra_types::time::sat_add(now, request.timeout_ns())};
      answer = hosted_run_status(id, pb::HOSTED_RUN_STATUS_KIND_ACCEPTED, opened->id().view(), "accepted",
                                 "the SDK opened the episode");
    } else {
      answer = refusal(id, opened.error(), session);
    }
  }
  // Cached before it is sent: the send moves the answer away, and one that the channel drops can
  // still be had by repeating the id.
  cache.emplace(id, answer);
  send(results, std::move(answer), generation);
}

void stop_hosted_run(const Session& session, std::optional<ActiveHostedRun>& active, std::string_view reason) {
  if (!active) return;
  // Taken out before the reset, which destroys the id that terminate_episode still needs.
  const ActiveHostedRun run = std::move(*active);
  active.reset();
  SessionInner& s = *session.inner();
  // From the stop on nothing the run's takeover or loop offers moves the
  // robot: not while `hold` runs, nor between its return and the abort.
  struct Stopping {
    quodra_gate::gate::GateShared& g;
    explicit Stopping(quodra_gate::gate::GateShared& gate) : g(gate) { g.begin_run_stop(); }
    // Runs on each way out, also when the hold or the termination throws, so the gate is not left
    // in its stopping state.
    ~Stopping() { g.end_run_stop(); }
  } stopping{*s.gate};
  // Comes after begin_run_stop, so that steps buffered before the stop are not left over for the
  // time after end_run_stop.
  pumps::discard_buffered_steps(*s.gate);
  (void)reports::request_hold(reason, *s.mirror, *s.verbs);
  // Waits until the episode is terminal; shutdown ends the wait.
  (void)session.terminate_episode(run.episode, quodra_fsm::episode::Outcome::Abort, std::string(reason));
}

namespace {

// One pass of the thread; false when it should end.
bool hosted_pass(const std::weak_ptr<SessionInner>& weak, const Receiver<HostedRunCommand>& commands,
                 const Sender<HostedRunResult>& results, AdmissionCache& cache,
                 std::optional<ActiveHostedRun>& active) {
  {
    auto inner = weak.lock();
    if (!inner) return false;
    const Session session(std::move(inner));
    if (session.status().shutdown) return false;
    if (active) {
      // The run may have ended since the last pass, and a finished run must not be stopped for its
      // deadline.
      forget_if_done(session, active);
      if (active && session.inner()->clock.now() >= active->deadline_ns) {
        stop_hosted_run(session, active, HOSTED_RUN_TIMEOUT);
      }
    }
  }  // the session is not held while waiting: dropping its last handle may shut it down meanwhile

  // Bounds how late a deadline is noticed: while no command arrives, it is checked again after
  // about 20 ms.
  auto command = commands.recv_timeout(std::chrono::nanoseconds(HOSTED_RUN_WAIT_NS));
  // A time-out only means another pass; a closed channel ends the thread.
  if (!command) return command.error() != quodra_platform::channel::RecvTimeoutError::Disconnected;

  // Locked afresh, as the session may have gone during the wait; the command then stays
  // unanswered.
  auto inner = weak.lock();
  if (!inner) return false;
  const Session session(std::move(inner));
  if (const auto* req = command->get_if<HostedRunCommand::Request>()) {
    handle_hosted_run_request(session, req->generation, req->request, cache, active, results);
  } else if (const auto* lost = command->get_if<HostedRunCommand::ConnectionLost>()) {
    // A run of an earlier connection is not affected by a later one's loss.
    if (active && active->generation == lost->generation) {
      stop_hosted_run(session, active, HOSTED_RUN_CONNECTION_LOST);
    }
  }
  return true;
}

}  // namespace

quodra_platform::thread::JoinHandle spawn_hosted_run_pump(const Session& session, Receiver<HostedRunCommand> commands,
                                                          Sender<HostedRunResult> results) {
  return quodra_platform::thread::spawn_joinable(
      "quodra-hosted-runs", "spawn hosted-run pump",
      [weak = std::weak_ptr<SessionInner>(session.inner()), commands = std::move(commands),
       results = std::move(results)](const quodra_platform::thread::StopToken& stop) {
        // Kept outside the loop and its guard, so a pass that throws loses neither the cached
        // answers nor the watched run.
        AdmissionCache cache;
        std::optional<ActiveHostedRun> active;
        for (;;) {
          // One failed request (a failed allocation) must not end the pump.
          bool go_on = true;
          // A pass that throws never reaches the assignment, so go_on stays true and the loop
          // continues.
          quodra_platform::thread::run_guarded([&] { go_on = hosted_pass(weak, commands, results, cache, active); });
          if (!go_on) break;
          if (stop.stop_requested()) break;
        }
      });
}

}  // namespace quodra_runtime::pumps
