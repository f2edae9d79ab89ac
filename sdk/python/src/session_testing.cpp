// The Session test hooks: what a remote party would do to a session, driven
// in-process through the runtime's own event injections.
#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "quodra/v0/media.pb.h"
#include "session_data.hpp"

namespace quodra_sdk_shim::session {

namespace core = quodra_runtime::session;

namespace {

// Each hook calls this after its arguments are converted and before it uses the runtime. The
// teleop and frames hooks dereference `far_end` right afterwards, so for them the check is also
// what keeps a null pointer from being followed. The other hooks never use `far_end` and are still
// refused without it, which keeps them to loopback sessions.
void require_loopback(const SessionData& d) {
  if (!d.far_end) {
    py::raise(PyExc_RuntimeError, "test hooks require quodra_sdk.init(_testing=True) (loopback media plane)");
  }
}

// The match is exact and case-sensitive, and no text is refused: "agent" gives Agent, while
// "Agent" or an empty text falls through to Custom.
quodra_types::provenance::ActorKind actor_kind_of(std::string_view text) {
  using quodra_types::provenance::ActorKind;
  if (text == "teleop") return ActorKind::Teleoperator;
  if (text == "agent") return ActorKind::Agent;
  return ActorKind::Custom;
}

PyObject* session_testing_engage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Errors raised by the helpers inside the lambda unwind as C++ exceptions to this guard, the
  // boundary they must not cross into the interpreter's C code. The hooks therefore need no error
  // returns of their own.
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"claim_id", "source"};
    constexpr const char* F = "_testing_engage";
    // The number after NAMES is how many leading names are required. Here it is both;
    // `_testing_push_chunk` passes 1 of its five and `_testing_mark_done` passes 0.
    const auto a = args::parse(F, NAMES, 2, args, nargs, kwnames);
    std::string claim(args::text(a[0], F, "claim_id"));
    std::string source(args::text(a[1], F, "source"));
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    // Worked out in its own statement because the next one moves `source` away. Inside the same
    // call, the order of evaluating arguments is unspecified, and the text could be gone before it
    // was read.
    const auto kind = actor_kind_of(source);
    core::grant_and_engage(*d.core, std::move(claim), std::move(source), kind);
    return py::none();
  });
}

PyObject* session_testing_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> NAMES = {"claim_id"};
    constexpr const char* F = "_testing_release";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    std::string claim(args::text(a[0], F, "claim_id"));
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    core::release_claim(*d.core, std::move(claim));
    return py::none();
  });
}

// Works as `session_testing_engage` does, with the actor's text serving both as the name and as
// the source of its kind, but the claim goes to the reset window.
PyObject* session_testing_reset_window_engage(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                              PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"claim_id", "actor"};
    constexpr const char* F = "_testing_reset_window_engage";
    const auto a = args::parse(F, NAMES, 2, args, nargs, kwnames);
    std::string claim(args::text(a[0], F, "claim_id"));
    std::string actor(args::text(a[1], F, "actor"));
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    // Must stay ahead of the call below, which moves `actor`.
    const auto kind = actor_kind_of(actor);
    core::reset_window_engage(*d.core, std::move(claim), std::move(actor), kind);
    return py::none();
  });
}

PyObject* session_testing_reset_window_complete(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 3> NAMES = {"claim_id", "ok", "verified"};
    constexpr const char* F = "_testing_reset_window_complete";
    const auto a = args::parse(F, NAMES, 2, args, nargs, kwnames);
    std::string claim(args::text(a[0], F, "claim_id"));
    const bool ok = args::flag(a[1], F, "ok");
    // Three states reach the runtime: with `ok` true, leaving `verified` out passes (true,
    // nothing), and giving False passes (true, false). Defaulting to false here would lose that
    // difference.
    std::optional<bool> verified;
    if (a.given(2)) verified = args::flag(a[2], F, "verified");
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    core::reset_window_complete(*d.core, std::move(claim), ok, verified);
    return py::none();
  });
}

// The values become a numbered packet, which is then sent from the far end of the loopback plane,
// so it arrives through the media path and not by a direct call into the core.
PyObject* session_testing_push_teleop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"values", "gripper"};
    constexpr const char* F = "_testing_push_teleop";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    convert::F64s values;
    // A value that cannot be converted raises here, before the counter is touched, so that kind of
    // failure uses no number.
    convert::extract_f64s(a[0], values);
    const std::optional<double> gripper = args::opt_f64(a[1], F, "gripper");
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    // Taken before the width check: a refused call uses its number up.
    const std::uint64_t seq = d.teleop_seq.fetch_add(1);
    // With the counter at 5, a good call, one that is too wide and another good call take 5, 6 and
    // 7; the packets sent carry 5 and 7, so a gap in the numbers is normal.
    const auto packet = core::test_teleop_packet(values.as_slice(), gripper, seq);
    if (!packet) py::raise(PyExc_ValueError, core::TEST_TELEOP_TOO_WIDE);
    std::expected<void, quodra_media::MediaError> pushed;
    {
      // `session_testing_frames` uses the far end under the same mutex. The result is carried out
      // of the block so that the error below is raised after the lock is released.
      std::lock_guard lk(d.far_end_mutex);
      pushed = core::push_test_teleop(*d.far_end, *packet);
    }
    // A failed push has used up its sequence number too.
    if (!pushed) py::raise(PyExc_RuntimeError, pushed.error().display());
    return py::none();
  });
}

PyObject* session_testing_push_chunk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 5> NAMES = {"values", "part", "gripper", "offset_ns",
                                                         "velocity_feedforward"};
    constexpr const char* F = "_testing_push_chunk";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    convert::F64s values;
    convert::extract_f64s(a[0], values);
    const std::optional<std::string_view> part = args::opt_text(a[1], F, "part");
    const std::optional<double> gripper = args::opt_f64(a[2], F, "gripper");
    const std::int64_t offset_ns = a[3] ? args::i64(a[3], F, "offset_ns") : 0;
    // Declared outside the condition because the call below gets only a span over it, so the
    // storage has to last until that call returns.
    convert::F64s feedforward;
    // Kept as a flag of its own because `feedforward` exists either way: an empty sequence that
    // was given must not look like an argument left out.
    const bool has_ff = a.given(4);
    if (has_ff) convert::extract_f64s(a[4], feedforward);
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    // The space is dereferenced below to shape the step. This is a RuntimeError because the
    // session's setup is at odds with the call, whereas values that do not fit give a ValueError.
    if (!d.space) py::raise(PyExc_RuntimeError, "the session's robot declares no action space");
    // The number is taken only once the values fit: a refused call uses none.
    auto chunk = core::test_step_chunk(
        *d.space, values.as_slice(), part, gripper, offset_ns,
        has_ff ? std::optional<std::span<const double>>(feedforward.as_slice()) : std::nullopt,
        [&d] { return d.chunk_seq.fetch_add(1); });
    if (!chunk) py::raise(PyExc_ValueError, chunk.error().display());
    // Goes straight to the core, unlike a teleop packet, so `far_end_mutex` is not needed here.
    core::push_intervention_chunk(*d.core, *chunk);
    return py::none();
  });
}

PyObject* session_testing_frames(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 1> NAMES = {"camera"};
    constexpr const char* F = "_testing_frames";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    const std::string_view camera = args::text(a[0], F, "camera");
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    // Collected under the lock and turned into Python objects after it. Creating objects can start
    // a garbage collection that runs other Python code, which should not happen while the mutex is
    // held.
    std::vector<quodra_media::Bytes> frames;
    {
      std::lock_guard lk(d.far_end_mutex);
      frames = core::test_frames(*d.far_end, camera);
    }
    // No frames gives an empty list, not None.
    py::Ref out = py::check(PyList_New(0));
    for (const auto& f : frames) {
      // The bytes object gets its own copy of the payload, so the result does not depend on
      // `frames` after the return.
      py::Ref b = py::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(f.data()),
                                                      static_cast<Py_ssize_t>(f.size())));
      // The list takes its own reference, and `b` drops its one at the end of each pass.
      py::check_status(PyList_Append(out.get(), b.get()));
    }
    return out;
  });
}

PyObject* session_testing_mark_done(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"outcome", "reason"};
    constexpr const char* F = "_testing_mark_done";
    const auto a = args::parse(F, NAMES, 0, args, nargs, kwnames);
    // Both defaults are applied here, so a call without arguments marks "success" with an empty
    // reason.
    const std::string_view outcome_text = a[0] ? args::text(a[0], F, "outcome") : "success";
    std::string reason(a[1] ? args::text(a[1], F, "reason") : "");
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    // Parsed before the wait begins, so the closure carries a plain outcome value and no view into
    // the caller's Python text.
    const auto outcome = convert::parse_outcome(outcome_text);
    // Blocks through the terminal state and any post-reset, which may run
    // a Python hook; interrupted, the marking still runs to its end.
    const bool marked = wait::call_with(*d.core, "the marking",
                                        [outcome, reason = std::move(reason)](const core::Session& handle) {
                                          // The closure owns its outcome and reason and reaches
                                          // the session through `handle`. Capturing `d` or locals
                                          // by reference would be wrong, since an interrupted wait
                                          // can leave this frame while the marking is still
                                          // running.
                                          return core::mark_live_episode_done(handle, outcome, reason);
                                        });
    // False means there was no live episode to end, which the caller sees as a RuntimeError.
    if (!marked) py::raise(PyExc_RuntimeError, core::NO_LIVE_EPISODE_TO_MARK);
    return py::none();
  });
}

// CPython splits off the text before the `--` line as the signature shown by `inspect`, so that
// marker and the blank line after it must keep their exact form. The defaults shown are text only:
// `offset_ns=0` has to be kept in step with the fallback in the function.
constexpr const char TESTING_PUSH_CHUNK_DOC[] =
    "_testing_push_chunk($self, values, part=None, gripper=None, offset_ns=0, velocity_feedforward=None)\n--\n\n"
    "PRIVATE/UNSTABLE: push one intervention step, the local counterpart of\n"
    "a plane intervention chunk (as `_testing_engage` is of a claim\n"
    "directive). It marshals nothing itself: the step takes the wire shape\n"
    "the declared space calls for (the runtime's own inverse of the\n"
    "flattening its intake applies), then the same validation, refusals and\n"
    "jitter buffer as a plane's chunk decide whether and when it plays out.";

constexpr const char TESTING_PUSH_TELEOP_DOC[] =
    "_testing_push_teleop($self, values, gripper=None)\n--\n\n"
    "PRIVATE/UNSTABLE: send one teleoperation pose packet (a twist: linear\n"
    "xyz, angular xyz; missing values are 0) through the loopback media\n"
    "plane, the packet a teleoperator console sends.";

constexpr const char TESTING_ENGAGE_DOC[] =
    "_testing_engage($self, claim_id, source)\n--\n\n"
    "PRIVATE/UNSTABLE: grant + engage a local claim (what a control-plane\n"
    "directive would do).";
constexpr const char TESTING_RELEASE_DOC[] =
    "_testing_release($self, claim_id)\n--\n\n"
    "PRIVATE/UNSTABLE: release the claim.";
constexpr const char TESTING_WINDOW_ENGAGE_DOC[] =
    "_testing_reset_window_engage($self, claim_id, actor)\n--\n\n"
    "PRIVATE/UNSTABLE: grant a claim to `actor` and engage the open remote\n"
    "reset window (what a plane's engage directive does). The actor must be\n"
    "the kind the window expects, or the state machine refuses the claim.";
constexpr const char TESTING_WINDOW_COMPLETE_DOC[] =
    "_testing_reset_window_complete($self, claim_id, ok, verified=None)\n--\n\n"
    "PRIVATE/UNSTABLE: complete the engaged remote reset window (the runtime\n"
    "half of a plane's complete directive).";
constexpr const char TESTING_FRAMES_DOC[] =
    "_testing_frames($self, camera)\n--\n\n"
    "PRIVATE/UNSTABLE: the payloads of every frame the loopback media plane\n"
    "received on the track named `camera`, in publish order (empty for a\n"
    "camera that never published): what `publish_frame` sent, observed\n"
    "without a transport.";
constexpr const char TESTING_MARK_DONE_DOC[] =
    "_testing_mark_done($self, outcome=\"success\", reason=\"\")\n--\n\n"
    "PRIVATE/UNSTABLE: end the live episode with `outcome` (\"success\",\n"
    "\"failure\" or \"abort\", any letter case), as a plane's mark-done\n"
    "directive does. The episode is the session's live one, so this also\n"
    "ends an agent or plane-driven episode that no caller holds. Blocks,\n"
    "with the GIL released, through the terminal state and any post-reset.";
// The flags must match the four-parameter form of the functions: positional values come first in
// `args`, counted by `nargs`, and keyword values follow in the order of `kwnames`. The table has
// static storage because CPython keeps pointers to the entries it makes methods from.
const PyMethodDef TESTING_METHODS[] = {
    {"_testing_engage", py::method_ptr(session_testing_engage), METH_FASTCALL | METH_KEYWORDS, TESTING_ENGAGE_DOC},
    {"_testing_release", py::method_ptr(session_testing_release), METH_FASTCALL | METH_KEYWORDS,
     TESTING_RELEASE_DOC},
    {"_testing_push_teleop", py::method_ptr(session_testing_push_teleop), METH_FASTCALL | METH_KEYWORDS,
     TESTING_PUSH_TELEOP_DOC},
    {"_testing_push_chunk", py::method_ptr(session_testing_push_chunk), METH_FASTCALL | METH_KEYWORDS,
     TESTING_PUSH_CHUNK_DOC},
    {"_testing_reset_window_engage", py::method_ptr(session_testing_reset_window_engage),
     METH_FASTCALL | METH_KEYWORDS, TESTING_WINDOW_ENGAGE_DOC},
    {"_testing_reset_window_complete", py::method_ptr(session_testing_reset_window_complete),
     METH_FASTCALL | METH_KEYWORDS, TESTING_WINDOW_COMPLETE_DOC},
    {"_testing_frames", py::method_ptr(session_testing_frames), METH_FASTCALL | METH_KEYWORDS, TESTING_FRAMES_DOC},
    {"_testing_mark_done", py::method_ptr(session_testing_mark_done), METH_FASTCALL | METH_KEYWORDS,
     TESTING_MARK_DONE_DOC},
};

}  // namespace

// The span takes its length from the array, eight entries, and the table has no null entry at its
// end. Code that needs a terminated table must add the terminator itself.
std::span<const PyMethodDef> testing_methods() { return TESTING_METHODS; }

}  // namespace quodra_sdk_shim::session
