/*
 * Keeps what the plane sends in bounded queues under one mutex, and gives the session the
 * operations that send requests and poll for the answers. A push checks its message, appends it,
 * trims the queue and wakes the waiters; a wait rescans its queue with a filter and returns
 * copies, so entries leave by trimming or, for measurement requests, on connection loss. A task
 * request must be registered as pending before it is sent, because task events without a pending
 * entry are refused. Losing the connection ends the pending tasks with a made-up event and raises
 * a connection count, which lets a submission racing with the loss be refused.
 */
#include "quodra_runtime/plane_events.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "quodra_runtime/chat.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_types/time.hpp"
#include "quodra_types/utf8.hpp"

namespace quodra_runtime::plane_events {

namespace pb = quodra::v0;

namespace {

// Counters that stop here instead of wrapping: a cursor or sequence that went back to 0 would fail
// the "greater than the last one seen" filters of the waits.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// A protocol text of `min` to `max` bytes. Invalid UTF-8 is out of bounds
// too: the plane could not decode the message that carries it.
bool text_within(std::string_view s, std::size_t min, std::size_t max) noexcept {
  // Lengths are bytes, not characters. The size tests come first, so an oversized text is refused
  // without being scanned; with a `min` of 0 the empty text passes.
  return s.size() >= min && s.size() <= max && quodra_types::utf8::valid(s);
}

// A text of nothing but Unicode spaces counts as blank, so it cannot serve as a task name or a
// message.
bool is_blank(std::string_view s) noexcept { return chat::trim_unicode_space(s).empty(); }

}  // namespace

// ---------------------------------------------------------------- task sessions

std::expected<void, std::string> PlaneEvents::begin_task(const std::string& request_id, std::string task_session_id,
                                                         std::string name) {
  std::lock_guard lk(m_);
  // Tested before the emplace because emplacing on an existing key would leave the old entry in
  // place and report nothing here. The new entry starts at sequence 0, so the first event accepted
  // must carry at least 1.
  if (pending_tasks_.contains(request_id)) return std::unexpected(std::string(TASK_OUTSTANDING));
  pending_tasks_.emplace(request_id, PendingTask{std::move(task_session_id), std::move(name), 0});
  return {};
}

std::expected<void, std::optional<std::string>> PlaneEvents::begin_task_on(std::uint64_t connection,
                                                                           const std::string& request_id,
                                                                           std::string task_session_id,
                                                                           std::string name) {
  std::lock_guard lk(m_);
  // Compared under the same lock that `unavailable` holds while it clears the pending tasks and
  // raises the count. Either the loss came first and the numbers differ, or the entry is in the
  // map in time for the loss to end it.
  if (connection != connection_) return std::unexpected(std::nullopt);
  if (pending_tasks_.contains(request_id)) return std::unexpected(std::string(TASK_OUTSTANDING));
  pending_tasks_.emplace(request_id, PendingTask{std::move(task_session_id), std::move(name), 0});
  return {};
}

std::uint64_t PlaneEvents::connection() const {
  std::lock_guard lk(m_);
  return connection_;
}

// Accepts an event only for a pending request and only if it agrees with what that request named.
// All checks run before anything is changed, so a refused event leaves the last sequence, the
// pending entry and the queue as they were.
bool PlaneEvents::push_task(pb::TaskSessionEvent event) {
  // Held as an int because an open protobuf enum can carry numbers this build has no name for; the
  // range test turns those away with UNSPECIFIED.
  const int kind = event.kind();
  if (kind <= pb::TASK_SESSION_EVENT_KIND_UNSPECIFIED || kind > pb::TASK_SESSION_EVENT_KIND_HISTORY_COMPLETE) {
    return false;
  }
  {
    std::lock_guard lk(m_);
    auto it = pending_tasks_.find(event.request_id());
    if (it == pending_tasks_.end()) return false;  // an earlier connection's, or never begun
    PendingTask& p = it->second;
    if (event.request_id().size() > MAX_REQUEST_ID) return false;
    if (event.task_session_id().empty() || event.task_session_id().size() > MAX_TASK_SESSION_ID) return false;
    if (event.name().size() > MAX_TASK_NAME) return false;
    // A request begun with an empty session id or name accepts what the plane reports for it; a
    // non-empty one must match exactly.
    if (!p.task_session_id.empty() && event.task_session_id() != p.task_session_id) return false;
    if (!p.name.empty() && event.name() != p.name) return false;
    // Sequences must rise but may skip. After 5, another 5 is refused and 9 is accepted, and from
    // then on 6 to 8 are refused as late.
    if (event.sequence() <= p.last_sequence) return false;
    if (event.text().size() > MAX_EVENT_TEXT || event.detail().size() > MAX_DETAIL) return false;
    // Each kind may fill only its own fields: TEXT needs text and a known role, HISTORY_COMPLETE
    // needs the fixed detail and may carry a history cursor, and the rest carry neither text, role
    // nor cursor.
    switch (kind) {
      case pb::TASK_SESSION_EVENT_KIND_TEXT:
        if (event.text().empty() || (event.role() != "assistant" && event.role() != "user") ||
            event.history_cursor() != 0) {
          return false;
        }
        break;
      case pb::TASK_SESSION_EVENT_KIND_HISTORY_COMPLETE:
        if (!event.text().empty() || !event.role().empty() || event.detail() != HISTORY_PAGE_COMPLETE) return false;
        break;
      default:
        if (!event.text().empty() || !event.role().empty() || event.history_cursor() != 0) return false;
        break;
    }
    // Written while `p` is still valid: the erase that may follow destroys the entry it refers to.
    p.last_sequence = event.sequence();
    // DONE and every later kind finish the request; its id may be used again.
    if (kind >= pb::TASK_SESSION_EVENT_KIND_DONE) pending_tasks_.erase(it);
    // Finishing a request does not take its events out of the queue, so a caller can still collect
    // the last one after the pending entry is gone. The move comes after the last read of `event`.
    task_events_.push_back(std::move(event));
    trim(task_events_);
  }
  // Sent after the lock is released, so a woken waiter does not run straight into it. Waiters on
  // all four queues share this condition variable, so waking just one could pick a thread that
  // wants something else.
  cv_.notify_all();
  return true;
}

// ---------------------------------------------------------------- calibration

bool PlaneEvents::push_calibration(pb::CalibrationUpdate update) {
  if (update.calibration_id().empty() || update.detail().size() > MAX_DETAIL || update.sequence() == 0) return false;
  const int kind = update.kind();
  if (kind < pb::CALIBRATION_UPDATE_KIND_ACCEPTED || kind > pb::CALIBRATION_UPDATE_KIND_REFUSED) return false;
  {
    std::lock_guard lk(m_);
    auto it = calibration_sequences_.find(update.calibration_id());
    if (it != calibration_sequences_.end()) {
      // A repeated or older update is refused before the splice, so it does not make its id look
      // recently used either.
      if (update.sequence() <= it->second.last_sequence) return false;
      it->second.last_sequence = update.sequence();
      // Splicing moves the list node to the back without copying it, and the iterator stored in
      // the map stays valid.
      calibration_ages_.splice(calibration_ages_.end(), calibration_ages_, it->second.age);
    } else {
      // The list entry must exist first, because the map entry stores an iterator to it. Both read
      // the id before `update` is moved into the queue.
      calibration_ages_.push_back(update.calibration_id());
      calibration_sequences_.emplace(update.calibration_id(),
                                     CalibrationSeen{update.sequence(), std::prev(calibration_ages_.end())});
      // With 1024 ids remembered, the 1025th pushes out the front of the age list. The new id sits
      // at the back, so it is not the one evicted.
      while (calibration_sequences_.size() > MAX_CALIBRATION_IDS) {
        // The map entry goes first because its key is read from the list front, which the pop then
        // destroys.
        calibration_sequences_.erase(calibration_ages_.front());
        calibration_ages_.pop_front();
      }
    }
    calibration_updates_.push_back(std::move(update));
    trim(calibration_updates_);
  }
  cv_.notify_all();
  return true;
}

bool PlaneEvents::push_calibration_request(pb::CalibrationMeasurementRequest request) {
  auto fits = [](const std::string& s) { return !s.empty() && s.size() <= MAX_CALIBRATION_FIELD; };
  if (!fits(request.calibration_id()) || !fits(request.sample_id()) || !fits(request.camera())) return false;
  {
    std::lock_guard lk(m_);
    // Requests carry no sequence of their own, so this side numbers them. The first one gets 1,
    // which makes cursor 0 mean "everything still queued".
    if (request_cursor_ != U64_MAX) ++request_cursor_;
    calibration_requests_.emplace_back(request_cursor_, std::move(request));
    trim(calibration_requests_);
  }
  cv_.notify_all();
  return true;
}

// ---------------------------------------------------------------- artifacts

bool PlaneEvents::push_artifact(pb::WorkspaceArtifactReady notice) {
  // Only an empty request id or an oversized field refuses a notice. Nothing records which
  // artifact requests were sent, so a notice is not matched against one.
  if (notice.request_id().empty() || notice.sha256().size() > MAX_SHA256 ||
      notice.download_ref().size() > MAX_DOWNLOAD_REF || notice.detail().size() > MAX_DETAIL) {
    return false;
  }
  {
    std::lock_guard lk(m_);
    artifacts_.push_back(std::move(notice));
    trim(artifacts_);
  }
  cv_.notify_all();
  return true;
}

// ---------------------------------------------------------------- connection lost

void PlaneEvents::unavailable(std::string_view reason) {
  {
    // Ending the tasks, dropping the requests and raising the count form one locked step; split
    // up, a task could be begun in between and never be ended.
    std::lock_guard lk(m_);
    // Kept within the bound every accepted event respects.
    const std::string detail = mirror::cut_utf8(reason, MAX_DETAIL);
    for (auto& [request_id, p] : pending_tasks_) {
      pb::TaskSessionEvent e;
      e.set_request_id(request_id);
      e.set_task_session_id(p.task_session_id);
      e.set_name(p.name);
      // One above the last sequence, so a caller polling with that sequence still receives the
      // ending: after 7 it is 8, and for a request that had no events it is 1. At the maximum it
      // stays there, since wrapping to 0 would put it behind every caller's position.
      e.set_sequence(p.last_sequence == U64_MAX ? U64_MAX : p.last_sequence + 1);
      e.set_kind(pb::TASK_SESSION_EVENT_KIND_UNAVAILABLE);
      e.set_detail(detail);
      task_events_.push_back(std::move(e));
    }
    pending_tasks_.clear();
    trim(task_events_);
    // Calibration updates, their remembered sequences and artifact notices are kept across the
    // loss. The request cursor goes on too: if the last one was 12, the next connection's first
    // request gets 13.
    calibration_requests_.clear();
    ++connection_;
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- waits

template <class Match>
auto PlaneEvents::wait_for(const clock::RuntimeClock& clock, std::int64_t timeout_ns, Match match) const {
  // Taken before the lock, so time spent waiting for the mutex counts against the time-out. The
  // saturating add keeps a huge time-out from overflowing into a deadline in the past.
  const std::int64_t deadline = quodra_types::time::sat_add(clock.now(), timeout_ns < 0 ? 0 : timeout_ns);
  std::unique_lock lk(m_);
  // `match` runs with m_ held here and below, so it must not call a method that locks. Its result
  // type needs an empty() that means "nothing found".
  if (timeout_ns <= 0) return match();
  for (;;) {
    // Scanned again after every wake-up, since a wake-up may be spurious or meant for another
    // queue. The scan comes before the deadline test, so entries already queued are returned
    // without waiting.
    auto found = match();
    if (!found.empty()) return found;
    // What is left is worked out anew from the fixed deadline on each round, so unrelated pushes
    // do not stretch the wait.
    const std::int64_t now = clock.now();
    if (now >= deadline) return found;
    // The session clock runs on the steady clock's base.
    const auto left = std::chrono::nanoseconds(quodra_types::time::sat_sub(deadline, now));
    if (cv_.wait_until(lk, std::chrono::steady_clock::now() + left) == std::cv_status::timeout) {
      // One last look: a push right at the deadline still counts.
      return match();
    }
  }
}

std::vector<pb::TaskSessionEvent> PlaneEvents::wait_tasks(const clock::RuntimeClock& clock,
                                                          std::string_view request_id, std::uint64_t after_sequence,
                                                          std::int64_t timeout_ns) const {
  // The filter captures by reference and runs repeatedly, so the text behind `request_id` must
  // stay alive for the whole wait.
  return wait_for(clock, timeout_ns, [&] {
    std::vector<pb::TaskSessionEvent> out;
    for (const auto& e : task_events_) {
      // A caller passes the last sequence it received to get only newer events. Queued sequences
      // start at 1, so 0 asks for all that are still kept.
      if (e.request_id() == request_id && e.sequence() > after_sequence) out.push_back(e);
    }
    return out;
  });
}

std::vector<pb::CalibrationUpdate> PlaneEvents::wait_calibrations(const clock::RuntimeClock& clock,
                                                                  std::string_view calibration_id,
                                                                  std::uint64_t after_sequence,
                                                                  std::int64_t timeout_ns) const {
  return wait_for(clock, timeout_ns, [&] {
    std::vector<pb::CalibrationUpdate> out;
    for (const auto& u : calibration_updates_) {
      if (u.calibration_id() == calibration_id && u.sequence() > after_sequence) out.push_back(u);
    }
    return out;
  });
}

std::vector<CursorRequest> PlaneEvents::wait_calibration_requests(const clock::RuntimeClock& clock,
                                                                  std::uint64_t cursor,
                                                                  std::int64_t timeout_ns) const {
  return wait_for(clock, timeout_ns, [&] {
    std::vector<CursorRequest> out;
    for (const auto& r : calibration_requests_) {
      // The caller's cursor is the highest one it has received; it is compared, not consumed, so
      // several callers can follow the queue independently.
      if (r.first > cursor) out.push_back(r);
    }
    return out;
  });
}

// Notices have no sequence to filter on, so a second call for the same request returns the same
// notices again while they remain queued.
std::vector<pb::WorkspaceArtifactReady> PlaneEvents::wait_artifact(const clock::RuntimeClock& clock,
                                                                   std::string_view request_id,
                                                                   std::int64_t timeout_ns) const {
  return wait_for(clock, timeout_ns, [&] {
    std::vector<pb::WorkspaceArtifactReady> out;
    for (const auto& a : artifacts_) {
      if (a.request_id() == request_id) out.push_back(a);
    }
    return out;
  });
}

std::optional<PendingTask> PlaneEvents::pending(const std::string& request_id) const {
  std::lock_guard lk(m_);
  auto it = pending_tasks_.find(request_id);
  if (it == pending_tasks_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t PlaneEvents::request_cursor() const {
  std::lock_guard lk(m_);
  return request_cursor_;
}

// ---------------------------------------------------------------- request checks

std::optional<std::string_view> check_task_request(const pb::TaskSessionRequest& r) {
  // The bounds let session id, name and text be empty; whether they may be is settled per
  // operation below.
  if (!text_within(r.request_id(), 1, MAX_REQUEST_ID) || !text_within(r.task_session_id(), 0, MAX_TASK_SESSION_ID) ||
      !text_within(r.name(), 0, MAX_TASK_NAME) || !text_within(r.text(), 0, MAX_REQUEST_TEXT)) {
    return refusal::TASK_BOUNDS;
  }
  const int kind = r.kind();
  // UNSPECIFIED passes this test and is refused later as a mismatch, while a number above HISTORY
  // is refused here as an unknown kind.
  if (kind < pb::TASK_SESSION_REQUEST_KIND_UNSPECIFIED || kind > pb::TASK_SESSION_REQUEST_KIND_HISTORY) {
    return refusal::TASK_KIND;
  }
  // Stays false unless the operation's own rule is met, so a kind without a rule is refused.
  bool matches = false;
  switch (kind) {
    case pb::TASK_SESSION_REQUEST_KIND_CREATE:
      matches = !is_blank(r.name()) && r.text().empty();
      break;
    case pb::TASK_SESSION_REQUEST_KIND_MESSAGE:
    case pb::TASK_SESSION_REQUEST_KIND_INTERJECT:
      matches = !r.task_session_id().empty() && !is_blank(r.text());
      break;
    case pb::TASK_SESSION_REQUEST_KIND_INTERRUPT:
    case pb::TASK_SESSION_REQUEST_KIND_HISTORY:
      matches = !r.task_session_id().empty() && r.text().empty();
      break;
    default:  // UNSPECIFIED never matches
      break;
  }
  if (!matches) return refusal::TASK_MISMATCH;
  return std::nullopt;
}

std::optional<std::string_view> check_artifact_request(const pb::WorkspaceArtifactRequest& r) {
  // An empty list is within bounds. A longer one may have up to 32 entries, each of 1 to 128 bytes
  // of valid UTF-8.
  auto list_within = [](const auto& list) {
    if (static_cast<std::size_t>(list.size()) > MAX_ARTIFACT_LIST) return false;
    for (const auto& s : list) {
      if (!text_within(s, 1, MAX_REQUEST_ID)) return false;
    }
    return true;
  };
  if (!text_within(r.request_id(), 1, MAX_REQUEST_ID) || !list_within(r.graph_ids()) ||
      !list_within(r.calibration_names())) {
    return refusal::ARTIFACT_BOUNDS;
  }
  return std::nullopt;
}

std::optional<std::string_view> check_calibration_measurement(const pb::CalibrationMeasurement& m) {
  // Tested first because reading an unset point yields zeros, which are finite and would pass for
  // a real measurement at the origin.
  if (!m.has_point()) return refusal::CALIBRATION_POINT;
  const bool ids = text_within(m.calibration_id(), 1, MAX_CALIBRATION_FIELD) &&
                   text_within(m.sample_id(), 1, MAX_CALIBRATION_FIELD) &&
                   text_within(m.camera(), 1, MAX_CALIBRATION_FIELD) && text_within(m.frame_id(), 1, MAX_FRAME_ID);
  const bool point = std::isfinite(m.point().x()) && std::isfinite(m.point().y()) && std::isfinite(m.point().z());
  // Depth is optional, but once given it must be finite and above 0; a depth of exactly 0 is
  // refused.
  const bool depth = !m.has_depth_m() || (std::isfinite(m.depth_m()) && m.depth_m() > 0);
  if (!ids || m.t_ns() < 0 || !point || !depth) return refusal::CALIBRATION_BOUNDS;
  return std::nullopt;
}

}  // namespace quodra_runtime::plane_events

// ---------------------------------------------------------------- the session's plane-service operations

namespace quodra_runtime::session {

namespace pe = plane_events;
using quodra_controlplane::transport::ClientMsg;

namespace {

// Used when the request itself is malformed, so that sending it again unchanged fails again;
// `unavailable` below covers the state of the connection instead.
RuntimeError invalid(std::string_view text) { return RuntimeError(RuntimeError::InvalidPlaneRequest{std::string(text)}); }
RuntimeError unavailable(std::string_view text) {
  return RuntimeError(RuntimeError::PlaneServiceUnavailable{std::string(text)});
}

}  // namespace

std::expected<void, RuntimeError> Session::submit_task_session(quodra::v0::TaskSessionRequest request) const {
  if (auto bad = pe::check_task_request(request)) return std::unexpected(invalid(*bad));
  SessionInner& s = *inner_;
  // The inbox's connection count is read before the status it relies on: a
  // loss declared in between is then seen by begin_task_on.
  const std::uint64_t connection = s.plane_events->connection();
  const mirror::Status st = s.mirror->read();
  if (st.shutdown) return std::unexpected(RuntimeError(RuntimeError::ShuttingDown{}));
  // Without a client nothing could carry the request.
  if (!st.task_sessions_negotiated || !s.plane) return std::unexpected(unavailable(pe::refusal::TASK_UNNEGOTIATED));
  // Registered before the send: an answer could otherwise reach push_task while no entry exists
  // and be refused. It also reads the request's fields before they are moved into the message.
  auto begun = s.plane_events->begin_task_on(connection, request.request_id(), request.task_session_id(), request.name());
  if (!begun) {
    // An error with text means the id is already outstanding. One without text means the
    // connection changed meanwhile, which is reported like a connection that never negotiated the
    // service.
    if (begun.error()) return std::unexpected(unavailable(*begun.error()));
    return std::unexpected(unavailable(pe::refusal::TASK_UNNEGOTIATED));
  }
  quodra::v0::GateClientMessage msg;
  *msg.mutable_task_session_request() = std::move(request);
  // Success means the request was handed to the client; the plane's answer arrives later through
  // task_session_events.
  s.plane->send(ClientMsg::Gate{std::move(msg)});
  return {};
}

std::vector<quodra::v0::TaskSessionEvent> Session::task_session_events(std::string_view request_id,
                                                                       std::uint64_t after_sequence,
                                                                       std::int64_t timeout_ns) const {
  // The wait is capped, so a caller asking for 60 seconds gets an empty answer after 30 if nothing
  // came and has to ask again.
  return inner_->plane_events->wait_tasks(inner_->clock, request_id, after_sequence, pe::clamp_wait(timeout_ns));
}

std::expected<void, RuntimeError> Session::request_workspace_artifact(
    quodra::v0::WorkspaceArtifactRequest request) const {
  if (auto bad = pe::check_artifact_request(request)) return std::unexpected(invalid(*bad));
  SessionInner& s = *inner_;
  // No pending entry is made for an artifact, so no connection count is needed here, and a lost
  // connection produces no closing notice for the caller.
  if (!s.mirror->read().workspace_artifacts_negotiated || !s.plane) {
    return std::unexpected(unavailable(pe::refusal::ARTIFACT_UNNEGOTIATED));
  }
  quodra::v0::GateClientMessage msg;
  *msg.mutable_workspace_artifact_request() = std::move(request);
  s.plane->send(ClientMsg::Gate{std::move(msg)});
  return {};
}

std::vector<quodra::v0::WorkspaceArtifactReady> Session::workspace_artifact_events(std::string_view request_id,
                                                                                   std::int64_t timeout_ns) const {
  return inner_->plane_events->wait_artifact(inner_->clock, request_id, pe::clamp_wait(timeout_ns));
}

std::expected<void, RuntimeError> Session::submit_calibration_measurement(
    quodra::v0::CalibrationMeasurement measurement) const {
  if (auto bad = pe::check_calibration_measurement(measurement)) return std::unexpected(invalid(*bad));
  SessionInner& s = *inner_;
  // The plane's verdict comes back as calibration updates; nothing is recorded here to tie them to
  // this measurement.
  if (!s.mirror->read().calibration_measurements_negotiated || !s.plane) {
    return std::unexpected(unavailable(pe::refusal::CALIBRATION_UNNEGOTIATED));
  }
  quodra::v0::GateClientMessage msg;
  *msg.mutable_calibration_measurement() = std::move(measurement);
  s.plane->send(ClientMsg::Gate{std::move(msg)});
  return {};
}

std::vector<quodra::v0::CalibrationUpdate> Session::calibration_updates(std::string_view calibration_id,
                                                                        std::uint64_t after_sequence,
                                                                        std::int64_t timeout_ns) const {
  return inner_->plane_events->wait_calibrations(inner_->clock, calibration_id, after_sequence,
                                                 pe::clamp_wait(timeout_ns));
}

std::vector<pe::CursorRequest> Session::calibration_measurement_requests(std::uint64_t cursor,
                                                                         std::int64_t timeout_ns) const {
  return inner_->plane_events->wait_calibration_requests(inner_->clock, cursor, pe::clamp_wait(timeout_ns));
}

}  // namespace quodra_runtime::session
