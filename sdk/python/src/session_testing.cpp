// The Session test hooks: what a remote party would do to a session, driven
// in-process through the runtime's own event injections.
#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "args.hpp"
#include "quodra/v0/media.pb.h"
#include "quodra_runtime/intake.hpp"
#include "quodra_types/action.hpp"
#include "session_data.hpp"

namespace quodra_sdk_shim::session {

namespace core = quodra_runtime::session;

namespace {

void require_loopback(const SessionData& d) {
  if (!d.far_end) {
    py::raise(PyExc_RuntimeError, "test hooks require quodra_sdk.init(_testing=True) (loopback media plane)");
  }
}

quodra_types::provenance::ActorKind actor_kind_of(std::string_view text) {
  using quodra_types::provenance::ActorKind;
  if (text == "teleop") return ActorKind::Teleoperator;
  if (text == "agent") return ActorKind::Agent;
  return ActorKind::Custom;
}

PyObject* session_testing_engage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"claim_id", "source"};
    constexpr const char* F = "_testing_engage";
    const auto a = args::parse(F, NAMES, 2, args, nargs, kwnames);
    std::string claim(args::text(a[0], F, "claim_id"));
    std::string source(args::text(a[1], F, "source"));
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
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
    std::optional<bool> verified;
    if (a.given(2)) verified = args::flag(a[2], F, "verified");
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    core::reset_window_complete(*d.core, std::move(claim), ok, verified);
    return py::none();
  });
}

PyObject* session_testing_push_teleop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&]() -> py::Ref {
    static constexpr std::array<const char*, 2> NAMES = {"values", "gripper"};
    constexpr const char* F = "_testing_push_teleop";
    const auto a = args::parse(F, NAMES, 1, args, nargs, kwnames);
    convert::F64s values;
    convert::extract_f64s(a[0], values);
    const std::optional<double> gripper = args::opt_f64(a[1], F, "gripper");
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    // Taken before the width check: a refused call uses its number up.
    const std::uint64_t seq = d.teleop_seq.fetch_add(1);
    const auto v = values.as_slice();
    if (v.size() > 6) py::raise(PyExc_ValueError, "push_teleop takes at most 6 values (linear xyz + angular xyz)");
    auto at = [&](std::size_t i) { return i < v.size() ? v[i] : 0.0; };
    quodra::v0::TeleopStreamPacket packet;
    packet.set_t_client_ns(seq <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(seq) : 0);
    packet.set_seq(seq);
    packet.set_clutch_engaged(true);
    auto* target = packet.add_targets();
    auto* twist = target->mutable_twist();
    twist->mutable_linear()->set_x(at(0));
    twist->mutable_linear()->set_y(at(1));
    twist->mutable_linear()->set_z(at(2));
    twist->mutable_angular()->set_x(at(3));
    twist->mutable_angular()->set_y(at(4));
    twist->mutable_angular()->set_z(at(5));
    if (gripper) target->set_gripper(*gripper);
    std::expected<void, quodra_media::MediaError> pushed;
    {
      std::lock_guard lk(d.far_end_mutex);
      pushed = d.far_end->push(quodra_media::DataTopic::TeleopPose, packet);
    }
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
    convert::F64s feedforward;
    const bool has_ff = a.given(4);
    if (has_ff) convert::extract_f64s(a[4], feedforward);
    SessionData& d = py::payload<SessionData>(self);
    require_loopback(d);
    if (!d.space) py::raise(PyExc_RuntimeError, "the session's robot declares no action space");
    // The wire shape the declared space calls for: the runtime's own inverse
    // of the flattening its intake applies.
    auto action = quodra_types::action::unflatten_action_with_velocity_feedforward(
        values.as_slice(), gripper,
        has_ff ? std::optional<std::span<const double>>(feedforward.as_slice()) : std::nullopt,
        part.value_or(std::string_view()), *d.space);
    if (!action) py::raise(PyExc_ValueError, action.error().display());
    action->set_t_offset_ns(offset_ns);
    // Taken only now: a refused call uses no number.
    const std::uint64_t seq = d.chunk_seq.fetch_add(1);
    quodra::v0::ActionChunk chunk;
    *chunk.add_actions() = std::move(*action);
    chunk.set_seq(seq);
    chunk.set_source_id("quodra.testing");
    const auto& inner = *d.core->inner();
    quodra_runtime::pumps::push_intervention_chunk(chunk, inner.clock, *inner.mirror, *inner.stream_state,
                                                   *inner.gate_intake, *inner.action_space, *inner.injected);
    return py::none();
  });
}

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
};

}  // namespace

std::span<const PyMethodDef> testing_methods() { return TESTING_METHODS; }

}  // namespace quodra_sdk_shim::session
