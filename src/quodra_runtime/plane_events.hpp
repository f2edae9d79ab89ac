// The inboxes of the optional plane services carried on the gate stream:
// named task sessions, calibration updates and measurement requests, and
// workspace artifacts. The plane pump pushes what the plane sends; API
// callers poll with a bounded wait. Everything the plane sends is checked
// against the protocol's bounds and ordering first, so callers only ever see
// well-formed, ordered events.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quodra/v0/services.pb.h"
#include "quodra_runtime/clock.hpp"

namespace quodra_runtime::plane_events {

// Each queue keeps at most this many entries (oldest dropped).
inline constexpr std::size_t MAX_QUEUED = 256;
// The last sequence is remembered for at most this many calibration ids; the
// one updated least recently is forgotten first (a later update of it is then
// taken as its first).
inline constexpr std::size_t MAX_CALIBRATION_IDS = 1024;
// Longest wait of one event query.
inline constexpr std::int64_t MAX_WAIT_NS = 30'000'000'000;

// Bounds of what the plane sends.
inline constexpr std::size_t MAX_REQUEST_ID = 128;
inline constexpr std::size_t MAX_TASK_SESSION_ID = 200;
inline constexpr std::size_t MAX_TASK_NAME = 200;
inline constexpr std::size_t MAX_EVENT_TEXT = 16384;
inline constexpr std::size_t MAX_DETAIL = 1024;
inline constexpr std::size_t MAX_CALIBRATION_FIELD = 128;
inline constexpr std::size_t MAX_SHA256 = 128;
inline constexpr std::size_t MAX_DOWNLOAD_REF = 1024;
// Bounds of what a caller sends.
inline constexpr std::size_t MAX_REQUEST_TEXT = 4096;
inline constexpr std::size_t MAX_ARTIFACT_LIST = 32;
inline constexpr std::size_t MAX_FRAME_ID = 256;

inline constexpr std::string_view HISTORY_PAGE_COMPLETE = "history page complete";
inline constexpr std::string_view TASK_OUTSTANDING = "this task request_id is already outstanding";
inline constexpr std::string_view CONNECTION_LOST = "control-plane connection lost; local controls remain available";

// Refusal texts of the session operations.
namespace refusal {
inline constexpr std::string_view TASK_BOUNDS = "task request fields exceed their protocol bounds";
inline constexpr std::string_view TASK_KIND = "unknown task session request kind";
inline constexpr std::string_view TASK_MISMATCH = "task request fields do not match its operation";
inline constexpr std::string_view TASK_UNNEGOTIATED = "this connection did not negotiate named task sessions";
inline constexpr std::string_view ARTIFACT_BOUNDS = "workspace artifact request exceeds protocol bounds";
inline constexpr std::string_view ARTIFACT_UNNEGOTIATED = "this connection did not negotiate workspace artifacts";
inline constexpr std::string_view CALIBRATION_POINT = "calibration point is required";
inline constexpr std::string_view CALIBRATION_BOUNDS =
    "calibration measurement is incomplete, non-finite, or out of bounds";
inline constexpr std::string_view CALIBRATION_UNNEGOTIATED = "this connection did not negotiate calibration measurements";
}  // namespace refusal

// A task-session request still waiting for its last event.
struct PendingTask {
  std::string task_session_id;
  std::string name;
  std::uint64_t last_sequence = 0;
};

// A calibration-measurement request with the cursor it was given.
using CursorRequest = std::pair<std::uint64_t, quodra::v0::CalibrationMeasurementRequest>;

// Drops the oldest entries beyond MAX_QUEUED.
template <class T>
void trim(std::deque<T>& q) {
  while (q.size() > MAX_QUEUED) q.pop_front();
}

class PlaneEvents {
 public:
  PlaneEvents() = default;
  PlaneEvents(const PlaneEvents&) = delete;
  PlaneEvents& operator=(const PlaneEvents&) = delete;

  // Makes `request_id` outstanding; fails with TASK_OUTSTANDING when it
  // already is.
  std::expected<void, std::string> begin_task(const std::string& request_id, std::string task_session_id,
                                              std::string name);
  // The same, refused (with no text) when the connection changed since
  // `connection` was read: a request begun after its connection was already
  // declared lost would otherwise stay outstanding for good, its caller
  // never hearing of it.
  std::expected<void, std::optional<std::string>> begin_task_on(std::uint64_t connection,
                                                                const std::string& request_id,
                                                                std::string task_session_id, std::string name);
  // Counts the `unavailable` calls; read before the status a request relies
  // on.
  std::uint64_t connection() const;

  // Each keeps the message only when it fits the protocol; returns whether
  // it was kept.
  bool push_task(quodra::v0::TaskSessionEvent event);
  bool push_calibration(quodra::v0::CalibrationUpdate update);
  bool push_calibration_request(quodra::v0::CalibrationMeasurementRequest request);
  bool push_artifact(quodra::v0::WorkspaceArtifactReady notice);

  // The connection is gone: every outstanding task request ends with one
  // UNAVAILABLE event carrying `reason`, and the measurement requests of
  // that connection are discarded (their cursors are not reused).
  void unavailable(std::string_view reason);

  // Copies of the matching entries in queue order (the queues keep them),
  // waiting up to `timeout_ns` on `clock` for at least one; a time-out of 0
  // (or less) looks once.
  std::vector<quodra::v0::TaskSessionEvent> wait_tasks(const clock::RuntimeClock& clock, std::string_view request_id,
                                                       std::uint64_t after_sequence, std::int64_t timeout_ns) const;
  std::vector<quodra::v0::CalibrationUpdate> wait_calibrations(const clock::RuntimeClock& clock,
                                                               std::string_view calibration_id,
                                                               std::uint64_t after_sequence,
                                                               std::int64_t timeout_ns) const;
  std::vector<CursorRequest> wait_calibration_requests(const clock::RuntimeClock& clock, std::uint64_t cursor,
                                                       std::int64_t timeout_ns) const;
  std::vector<quodra::v0::WorkspaceArtifactReady> wait_artifact(const clock::RuntimeClock& clock,
                                                                std::string_view request_id,
                                                                std::int64_t timeout_ns) const;

  // What tests look at.
  std::optional<PendingTask> pending(const std::string& request_id) const;
  std::uint64_t request_cursor() const;

 private:
  template <class Match>
  auto wait_for(const clock::RuntimeClock& clock, std::int64_t timeout_ns, Match match) const;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::deque<quodra::v0::TaskSessionEvent> task_events_;
  std::map<std::string, PendingTask> pending_tasks_;
  std::deque<quodra::v0::CalibrationUpdate> calibration_updates_;
  struct CalibrationSeen {
    std::uint64_t last_sequence = 0;
    std::list<std::string>::iterator age;  // its place in calibration_ages_
  };
  std::map<std::string, CalibrationSeen> calibration_sequences_;
  std::list<std::string> calibration_ages_;  // least recently updated first
  std::deque<CursorRequest> calibration_requests_;
  std::uint64_t request_cursor_ = 0;
  std::deque<quodra::v0::WorkspaceArtifactReady> artifacts_;
  std::uint64_t connection_ = 0;
};

// Why a request is refused before anything is sent (the inner text of
// InvalidPlaneRequest), or none when it is well formed.
std::optional<std::string_view> check_task_request(const quodra::v0::TaskSessionRequest& request);
std::optional<std::string_view> check_artifact_request(const quodra::v0::WorkspaceArtifactRequest& request);
std::optional<std::string_view> check_calibration_measurement(const quodra::v0::CalibrationMeasurement& m);

// A query's time-out clamped to MAX_WAIT_NS.
inline std::int64_t clamp_wait(std::int64_t timeout_ns) noexcept {
  return timeout_ns > MAX_WAIT_NS ? MAX_WAIT_NS : timeout_ns;
}

}  // namespace quodra_runtime::plane_events
