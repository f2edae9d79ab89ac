// The Session methods for chat and plane services: a submit call per
// service hands one request to the core without waiting; an event query
// waits (interpreter lock released) for the plane's answers in the core's
// inbox and returns them as plain dicts.
#include "session_data.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.hpp"
#include "quodra/v0/services.pb.h"
#include "quodra_types/text.hpp"

namespace quodra_sdk_shim::session {

namespace {

namespace core = quodra_runtime::session;
namespace pb = quodra::v0;

// Longest wait of one event query, in milliseconds.
constexpr std::uint64_t MAX_WAIT_MS = 30'000;

// The `timeout_ms` argument of a query (absent: 0) as its wait in
// nanoseconds, bounded first so that a huge time-out cannot overflow.
std::int64_t bounded_wait(PyObject* timeout_ms, const char* function) {
  // An absent argument arrives as a null pointer and gives a wait of 0, which makes the query look
  // once without waiting.
  const std::uint64_t ms = timeout_ms != nullptr ? args::u64(timeout_ms, function, "timeout_ms") : 0;
  // The cap comes before the multiplication: at most 30,000 ms times 1,000,000 gives
  // 30,000,000,000 ns, which fits the signed 64-bit result. A caller asking for 60,000 ms waits 30
  // seconds at most and gets no error for the larger number.
  return static_cast<std::int64_t>(std::min(ms, MAX_WAIT_MS)) * 1'000'000;
}

// --- kind names ----------------------------------------------------------------

std::string_view chat_kind(int k) {
  // The parameter is a plain int, so a number outside the listed kinds can reach this switch. It
  // then reads as "unavailable", and a caller cannot tell it from a real unavailable event.
  switch (k) {
    case pb::CHAT_EVENT_KIND_ACCEPTED: return "accepted";
    case pb::CHAT_EVENT_KIND_TEXT: return "text";
    case pb::CHAT_EVENT_KIND_DONE: return "done";
    case pb::CHAT_EVENT_KIND_UNAVAILABLE: return "unavailable";
    case pb::CHAT_EVENT_KIND_ERROR: return "error";
    default: return "unavailable";
  }
}

// Same fallback as for chat: an unlisted number becomes "unavailable". The returned views point at
// string literals, so they stay valid after the event is gone.
std::string_view task_kind(int k) {
  switch (k) {
    case pb::TASK_SESSION_EVENT_KIND_ACCEPTED: return "accepted";
    case pb::TASK_SESSION_EVENT_KIND_TEXT: return "text";
    case pb::TASK_SESSION_EVENT_KIND_DONE: return "done";
    case pb::TASK_SESSION_EVENT_KIND_INTERRUPTED: return "interrupted";
    case pb::TASK_SESSION_EVENT_KIND_UNAVAILABLE: return "unavailable";
    case pb::TASK_SESSION_EVENT_KIND_ERROR: return "error";
    case pb::TASK_SESSION_EVENT_KIND_HISTORY_COMPLETE: return "history_complete";
    default: return "unavailable";
  }
}

// Here the fallback is "refused", and no case of its own produces that word. A kind added to the
// enum therefore shows up as a refusal until it gets a case here.
std::string_view calibration_kind(int k) {
  switch (k) {
    case pb::CALIBRATION_UPDATE_KIND_ACCEPTED: return "accepted";
    case pb::CALIBRATION_UPDATE_KIND_NEEDS_SAMPLE: return "needs_sample";
    case pb::CALIBRATION_UPDATE_KIND_SOLVED: return "solved";
    default: return "refused";
  }
}

// --- event dicts -----------------------------------------------------------------

py::Ref new_dict() { return py::check(PyDict_New()); }

// Each key is written for each event. A protobuf getter returns the default for a field that was
// not set, so Python code sees an empty string or 0 and not a missing key.
py::Ref chat_dict(const pb::ChatEvent& e) {
  py::Ref d = new_dict();
  py::dict_set(d.get(), "request_id", py::str(e.request_id()));
  py::dict_set(d.get(), "sequence", py::unsigned_integer(e.sequence()));
  py::dict_set(d.get(), "kind", py::str(chat_kind(e.kind())));
  py::dict_set(d.get(), "text", py::str(e.text()));
  py::dict_set(d.get(), "detail", py::str(e.detail()));
  return d;
}

// The role and history_cursor keys are present on every kind of event, not only on those that
// belong to a history replay; unset ones read as an empty string and 0.
py::Ref task_dict(const pb::TaskSessionEvent& e) {
  py::Ref d = new_dict();
  py::dict_set(d.get(), "request_id", py::str(e.request_id()));
  py::dict_set(d.get(), "task_session_id", py::str(e.task_session_id()));
  py::dict_set(d.get(), "name", py::str(e.name()));
  py::dict_set(d.get(), "sequence", py::unsigned_integer(e.sequence()));
  py::dict_set(d.get(), "kind", py::str(task_kind(e.kind())));
  py::dict_set(d.get(), "text", py::str(e.text()));
  py::dict_set(d.get(), "detail", py::str(e.detail()));
  py::dict_set(d.get(), "role", py::str(e.role()));
  py::dict_set(d.get(), "history_cursor", py::unsigned_integer(e.history_cursor()));
  return d;
}

// The key frame_sequence is filled from the message field frame_seq. It has the same name as the
// argument of calibration_measurement_submit, so a script can use one word for both.
py::Ref calibration_dict(const pb::CalibrationUpdate& u) {
  py::Ref d = new_dict();
  py::dict_set(d.get(), "calibration_id", py::str(u.calibration_id()));
  py::dict_set(d.get(), "camera", py::str(u.camera()));
  py::dict_set(d.get(), "frame_sequence", py::unsigned_integer(u.frame_seq()));
  py::dict_set(d.get(), "sequence", py::unsigned_integer(u.sequence()));
  py::dict_set(d.get(), "catalog_name", py::str(u.catalog_name()));
  py::dict_set(d.get(), "source_project", py::str(u.source_project()));
  py::dict_set(d.get(), "detail", py::str(u.detail()));
  py::dict_set(d.get(), "kind", py::str(calibration_kind(u.kind())));
  return d;
}

py::Ref artifact_dict(const pb::WorkspaceArtifactReady& a) {
  py::Ref d = new_dict();
  py::dict_set(d.get(), "request_id", py::str(a.request_id()));
  py::dict_set(d.get(), "artifact_id", py::str(a.artifact_id()));
  py::dict_set(d.get(), "sha256", py::str(a.sha256()));
  py::dict_set(d.get(), "size_bytes", py::unsigned_integer(a.size_bytes()));
  py::dict_set(d.get(), "download_ref", py::str(a.download_ref()));
  // The expiry goes through the signed conversion, unlike the size above it, so a negative value
  // would keep its sign.
  py::dict_set(d.get(), "expires_unix_ns", py::integer(a.expires_unix_ns()));
  py::dict_set(d.get(), "detail", py::str(a.detail()));
  return d;
}

// The core hands out each request as a pair of cursor and message. The cursor is not part of the
// message, so it is added to the dict here; without it the caller would have nothing to pass as
// after_cursor in the next call.
py::Ref measurement_request_dict(const quodra_runtime::plane_events::CursorRequest& c) {
  const pb::CalibrationMeasurementRequest& r = c.second;
  py::Ref d = new_dict();
  py::dict_set(d.get(), "cursor", py::unsigned_integer(c.first));
  py::dict_set(d.get(), "calibration_id", py::str(r.calibration_id()));
  py::dict_set(d.get(), "sample_id", py::str(r.sample_id()));
  py::dict_set(d.get(), "camera", py::str(r.camera()));
  py::dict_set(d.get(), "frame_sequence", py::unsigned_integer(r.frame_seq()));
  py::dict_set(d.get(), "x", py::unsigned_integer(r.x()));
  py::dict_set(d.get(), "y", py::unsigned_integer(r.y()));
  return d;
}

// A new list of the events' dicts, in the core's order.
template <class T, class F>
py::Ref dict_list(const std::vector<T>& events, F to_dict) {
  py::Ref list = py::check(PyList_New(0));
  // PyList_Append takes its own reference, so the temporary dict may drop its own at the end of
  // the statement. If a conversion or an append fails, the exception releases the half-built list,
  // and the caller never sees a partial result.
  for (const T& e : events) py::check_status(PyList_Append(list.get(), to_dict(e).get()));
  return list;
}

// Runs `query(handle, wait_ns)` on a clone of the core handle with the
// interpreter lock released, in waits of at most one slice with the signal
// handlers run between them, until it answers or `timeout_ns` has passed.
template <class Q>
auto sliced_query(PyObject* self, std::int64_t timeout_ns, Q query) {
  // The handle is copied while the interpreter lock is still held. Other Python threads may run
  // during the wait, so the loop must not go back to the payload of self once the lock is
  // released.
  const core::Session handle = *py::payload<SessionData>(self).core;
  using Clock = std::chrono::steady_clock;
  // One fixed deadline covers all slices, so time spent in signal handlers or in retaking the lock
  // counts against the time-out. The steady clock keeps a change of the system time from
  // stretching or cutting the wait.
  const auto deadline = Clock::now() + std::chrono::nanoseconds(timeout_ns);
  wait::Latched latched;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    // The remaining time can be below zero, at once with a time-out of 0, and is raised to 0 so
    // that the core never gets a negative wait. If the slice were 100 ms, a time-out of 250 ms
    // would give rounds of about 100, 100 and 50 ms.
    const auto slice = std::clamp<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0), wait::SLICE);
    // The inner scope ends the unlocked stretch before the result is looked at or signals are
    // checked, since those need the lock. The query itself runs without the lock, so it must touch
    // no Python object; the callers' lambdas capture only C++ values.
    auto out = [&] {
      py::Unlocked unlocked;
      return query(handle, static_cast<std::int64_t>(slice.count()));
    }();
    // Answers are returned before signals are checked, so a pending interrupt does not throw away
    // events already fetched. A remaining time of one slice or less means this round has used up
    // the time-out; the result is then returned even when empty, so a time-out shows as an empty
    // list and not as an exception.
    if (!out.empty() || left <= wait::SLICE) return out;
    // Reached only after an empty round with time left. A Python signal handler that raises, as
    // for Ctrl-C, ends the wait here and not after the whole time-out.
    if (latched.check_signals()) latched.raise();
  }
}

// Gives a reference into the payload, without a copy. That suits the submit methods, which use it
// for a single call with the lock held; a wait with the lock released needs the copy made in
// sliced_query.
const core::Session& core_of(PyObject* self) { return *py::payload<SessionData>(self).core; }

// Turns the core's error result into a Python exception, so each submit method can return None
// straight after this call.
void check(const std::expected<void, quodra_runtime::RuntimeError>& r) {
  if (!r) convert::raise_runtime_err(r.error());
}

// --- chat -------------------------------------------------------------------------

PyObject* chat_submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The body works with owned references and reports failure by throwing. The guard turns the
  // outcome into the raw pointer the interpreter expects, because a C++ exception must not unwind
  // into the interpreter's C code.
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"request_id", "text"};
    constexpr const char* F = "chat_submit";
    // The number after the names is how many leading arguments are required. Those after it may be
    // absent and are then null in the result, which is why the query methods test a[1] before
    // reading it.
    const auto a = args::parse(F, NAMES, 2, args, nargs, kwnames);
    std::string request_id(args::text(a[0], F, "request_id"));
    std::string text(args::text(a[1], F, "text"));
    // None tells the caller only that the core took the request. What became of it is read with
    // chat_events under the same request_id.
    check(core_of(self).submit_chat(std::move(request_id), std::move(text)));
    return py::none();
  });
}

PyObject* chat_events(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 3> NAMES = {"request_id", "after_sequence", "timeout_ms"};
    constexpr const char* F = "chat_events";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    // The id is copied out of the Python object before the wait, so the query reads no interpreter
    // memory while the lock is released.
    std::string request_id(args::text(a[0], F, "request_id"));
    const std::uint64_t after = a[1] ? args::u64(a[1], F, "after_sequence") : 0;
    const std::int64_t timeout = bounded_wait(a[2], F);
    // Each slice asks again with the same starting sequence. This skips nothing, because a further
    // slice follows only when the one before it returned no events.
    const auto events = sliced_query(
        self, timeout, [&](const core::Session& s, std::int64_t wait_ns) { return s.chat_events(request_id, after, wait_ns); });
    return dict_list(events, chat_dict);
  });
}

// --- task sessions ----------------------------------------------------------------

PyObject* task_session_submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    // The order here fixes both the positional order for Python callers and the indexes a[0] to
    // a[5] below, so a new name in the middle would shift the reads after it.
    static constexpr std::array<const char*, 6> NAMES = {"request_id", "operation", "task_session_id",
                                                         "name",       "text",      "after_sequence"};
    constexpr const char* F = "task_session_submit";
    const auto a = args::parse(F, NAMES, 2, args, nargs, kwnames);
    const std::string_view request_id = args::text(a[0], F, "request_id");
    const std::string_view operation = args::text(a[1], F, "operation");
    const auto task_session_id = args::opt_text(a[2], F, "task_session_id");
    const auto name = args::opt_text(a[3], F, "name");
    const auto text = args::opt_text(a[4], F, "text");
    const std::uint64_t after = a[5] ? args::u64(a[5], F, "after_sequence") : 0;

    // The match is exact and case-sensitive: "create" is found, "Create" is not. The words are
    // part of the Python interface, while the enum values go to the core.
    static constexpr std::array<std::pair<std::string_view, pb::TaskSessionRequestKind>, 5> OPERATIONS = {{
        {"create", pb::TASK_SESSION_REQUEST_KIND_CREATE},
        {"message", pb::TASK_SESSION_REQUEST_KIND_MESSAGE},
        {"interject", pb::TASK_SESSION_REQUEST_KIND_INTERJECT},
        {"interrupt", pb::TASK_SESSION_REQUEST_KIND_INTERRUPT},
        {"history", pb::TASK_SESSION_REQUEST_KIND_HISTORY},
    }};
    const auto op = std::find_if(OPERATIONS.begin(), OPERATIONS.end(),
                                 [&](const auto& entry) { return entry.first == operation; });
    // An unknown word ends the call with a ValueError before a request is built, so nothing
    // reaches the core and op is valid where it is dereferenced below.
    if (op == OPERATIONS.end()) {
      py::raise(PyExc_ValueError,
                "unknown task session operation " + quodra_types::text::quoted_debug(operation));
    }

    pb::TaskSessionRequest request;
    request.set_request_id(std::string(request_id));
    request.set_kind(op->second);
    // Optional fields are copied whenever they were given, whichever operation was chosen, and
    // otherwise stay unset. The after_sequence field is the exception: it is always written, as 0
    // when absent.
    if (task_session_id) request.set_task_session_id(std::string(*task_session_id));
    if (name) request.set_name(std::string(*name));
    if (text) request.set_text(std::string(*text));
    request.set_after_sequence(after);
    check(core_of(self).submit_task_session(std::move(request)));
    return py::none();
  });
}

PyObject* task_session_events(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 3> NAMES = {"request_id", "after_sequence", "timeout_ms"};
    constexpr const char* F = "task_session_events";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    std::string request_id(args::text(a[0], F, "request_id"));
    const std::uint64_t after = a[1] ? args::u64(a[1], F, "after_sequence") : 0;
    const std::int64_t timeout = bounded_wait(a[2], F);
    const auto events = sliced_query(
        self, timeout, [&](const core::Session& s, std::int64_t wait_ns) { return s.task_session_events(request_id, after, wait_ns); });
    return dict_list(events, task_dict);
  });
}

// --- calibration ------------------------------------------------------------------

PyObject* calibration_measurement_submit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 8> NAMES = {"calibration_id", "sample_id", "camera",    "frame_sequence",
                                                         "frame_id",       "t_ns",      "point_xyz", "depth_m"};
    constexpr const char* F = "calibration_measurement_submit";
    // All eight arguments must be passed, depth_m included. Its value is still optional, so a
    // caller without a depth has to say so explicitly and cannot just forget it.
    const auto a = args::parse(F, NAMES, 8, args, nargs, kwnames);
    const std::string_view calibration_id = args::text(a[0], F, "calibration_id");
    const std::string_view sample_id = args::text(a[1], F, "sample_id");
    const std::string_view camera = args::text(a[2], F, "camera");
    const std::uint64_t frame_sequence = args::u64(a[3], F, "frame_sequence");
    const std::string_view frame_id = args::text(a[4], F, "frame_id");
    const std::int64_t t_ns = args::i64(a[5], F, "t_ns");
    const std::array<double, 3> point = args::f64_triple(a[6], F, "point_xyz");
    const std::optional<double> depth_m = args::opt_f64(a[7], F, "depth_m");

    pb::CalibrationMeasurement m;
    m.set_calibration_id(std::string(calibration_id));
    m.set_sample_id(std::string(sample_id));
    m.set_camera(std::string(camera));
    m.set_frame_seq(frame_sequence);
    m.set_frame_id(std::string(frame_id));
    m.set_t_ns(t_ns);
    // The first mutable_point call creates the nested message and the later ones return the same
    // object, so the three values land in one point. The point is therefore present even when all
    // coordinates are 0.
    m.mutable_point()->set_x(point[0]);
    m.mutable_point()->set_y(point[1]);
    m.mutable_point()->set_z(point[2]);
    if (depth_m) m.set_depth_m(*depth_m);
    check(core_of(self).submit_calibration_measurement(std::move(m)));
    return py::none();
  });
}

PyObject* calibration_updates(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 3> NAMES = {"calibration_id", "after_sequence", "timeout_ms"};
    constexpr const char* F = "calibration_updates";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    std::string calibration_id(args::text(a[0], F, "calibration_id"));
    const std::uint64_t after = a[1] ? args::u64(a[1], F, "after_sequence") : 0;
    const std::int64_t timeout = bounded_wait(a[2], F);
    const auto updates = sliced_query(
        self, timeout, [&](const core::Session& s, std::int64_t wait_ns) { return s.calibration_updates(calibration_id, after, wait_ns); });
    return dict_list(updates, calibration_dict);
  });
}

PyObject* calibration_measurement_requests(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  // Unlike the other queries this one takes no id: it asks for requests of any calibration, and
  // each dict names its own calibration_id. No argument is required, so a bare call looks once
  // from cursor 0. The positions differ too, with after_cursor at index 0 and the time-out at 1.
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"after_cursor", "timeout_ms"};
    constexpr const char* F = "calibration_measurement_requests";
    const auto a = args::parse(F, NAMES, 0, args, nargs, kwnames);
    const std::uint64_t after = a[0] ? args::u64(a[0], F, "after_cursor") : 0;
    const std::int64_t timeout = bounded_wait(a[1], F);
    const auto requests = sliced_query(
        self, timeout, [&](const core::Session& s, std::int64_t wait_ns) { return s.calibration_measurement_requests(after, wait_ns); });
    return dict_list(requests, measurement_request_dict);
  });
}

// --- workspace artifacts ----------------------------------------------------------

PyObject* workspace_artifact_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 3> NAMES = {"request_id", "graph_ids", "calibration_names"};
    constexpr const char* F = "workspace_artifact_request";
    // Both lists are required even when one has no entries; an empty list simply adds nothing to
    // the request.
    const auto a = args::parse(F, NAMES, 3, args, nargs, kwnames);
    const std::string_view request_id = args::text(a[0], F, "request_id");
    std::vector<std::string> graph_ids = args::texts(a[1], F, "graph_ids");
    std::vector<std::string> calibration_names = args::texts(a[2], F, "calibration_names");

    pb::WorkspaceArtifactRequest request;
    request.set_request_id(std::string(request_id));
    // The strings are moved into the message in the caller's order, and duplicates are kept. Both
    // vectors hold only emptied strings afterwards and must not be read again.
    for (auto& g : graph_ids) request.add_graph_ids(std::move(g));
    for (auto& c : calibration_names) request.add_calibration_names(std::move(c));
    check(core_of(self).request_workspace_artifact(std::move(request)));
    return py::none();
  });
}

PyObject* workspace_artifact_events(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"request_id", "timeout_ms"};
    constexpr const char* F = "workspace_artifact_events";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    std::string request_id(args::text(a[0], F, "request_id"));
    const std::int64_t timeout = bounded_wait(a[1], F);
    // This query has no starting sequence; the core gets only the request id and the wait.
    const auto notices = sliced_query(
        self, timeout, [&](const core::Session& s, std::int64_t wait_ns) { return s.workspace_artifact_events(request_id, wait_ns); });
    return dict_list(notices, artifact_dict);
  });
}

// These flags promise the interpreter a function taking self, an argument array, a count and
// keyword names. Every function in the table must have that signature, because method_ptr hides
// the real type and the compiler would not notice a mismatch.
constexpr int FLAGS = METH_FASTCALL | METH_KEYWORDS;

// The text before the two dashes is what Python shows as the signature, as in help(). The defaults
// in it are only documentation: the real ones come from the required count and the null tests in
// each method, so both places must change together.
const PyMethodDef PLANE_METHODS[] = {
    {"chat_submit", py::method_ptr(chat_submit), FLAGS, "chat_submit($self, request_id, text)\n--\n\n"},
    {"chat_events", py::method_ptr(chat_events), FLAGS,
     "chat_events($self, request_id, after_sequence=0, timeout_ms=0)\n--\n\n"},
    {"task_session_submit", py::method_ptr(task_session_submit), FLAGS,
     "task_session_submit($self, request_id, operation, task_session_id=None, name=None, text=None, "
     "after_sequence=0)\n--\n\n"},
    {"task_session_events", py::method_ptr(task_session_events), FLAGS,
     "task_session_events($self, request_id, after_sequence=0, timeout_ms=0)\n--\n\n"},
    {"calibration_measurement_submit", py::method_ptr(calibration_measurement_submit), FLAGS,
     "calibration_measurement_submit($self, calibration_id, sample_id, camera, frame_sequence, frame_id, t_ns, "
     "point_xyz, depth_m)\n--\n\n"},
    {"calibration_updates", py::method_ptr(calibration_updates), FLAGS,
     "calibration_updates($self, calibration_id, after_sequence=0, timeout_ms=0)\n--\n\n"},
    {"calibration_measurement_requests", py::method_ptr(calibration_measurement_requests), FLAGS,
     "calibration_measurement_requests($self, after_cursor=0, timeout_ms=0)\n--\n\n"},
    {"workspace_artifact_request", py::method_ptr(workspace_artifact_request), FLAGS,
     "workspace_artifact_request($self, request_id, graph_ids, calibration_names)\n--\n\n"},
    {"workspace_artifact_events", py::method_ptr(workspace_artifact_events), FLAGS,
     "workspace_artifact_events($self, request_id, timeout_ms=0)\n--\n\n"},
};

}  // namespace

// The table has no closing null entry, so its length is known only through this span. It has
// static storage, which keeps the entries valid for as long as a Python type refers to them.
std::span<const PyMethodDef> plane_methods() { return PLANE_METHODS; }

}  // namespace quodra_sdk_shim::session
