// The extension module quodra_sdk._core. Importing it registers classes,
// functions and constants and nothing else: no thread, no file, no
// environment read, and NumPy is not imported until the first array is made.
#include <array>
#include <string>
#include <string_view>

#include "args.hpp"
#include "convert.hpp"
#include "episode.hpp"
#include "forked.hpp"
#include "logbridge.hpp"
#include "py.hpp"
#include "quodra_sidecar/json.hpp"
#include "quodra_types/space.hpp"
#include "session.hpp"
#include "verbs.hpp"
#include "wait.hpp"

#ifndef QUODRA_VERSION
#error "QUODRA_VERSION must be defined by the build"
#endif

namespace quodra_sdk_shim {

namespace {

// Version of the contract between the Python layer and this module.
constexpr long BINDING_API_VERSION = 3;

// Full protobuf name handed to `message_to_json` next to the message itself, so it has to name the
// same type as the `quodra::v0::RobotDescription` passed with it.
constexpr std::string_view ROBOT_DESCRIPTION = "quodra.v0.RobotDescription";

// The one argument `json` of the robot description functions, as text.
std::string_view json_arg(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> NAMES = {"json"};
  // The 1 is the number of leading required parameters: `json` cannot be left out, which is why
  // `a[0]` is read without a null test.
  const auto a = args::parse(function, NAMES, 1, args, nargs, kwnames);
  // The view leaves this function while `a` ends here, so it has to refer to the text of the
  // argument object, which the caller of the entry point keeps alive for the whole call.
  return args::text(a[0], function, "json");
}

PyObject* validate_robot_json(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&] {
    const std::string_view text = json_arg("validate_robot_json", args, nargs, kwnames);
    const quodra::v0::RobotDescription pb = convert::parse_robot_json(text, convert::UnknownKeys::Warned);
    auto robot = quodra_types::space::RobotDescription::try_from(pb);
    // Only success or failure of the conversion counts: the domain object is dropped and the
    // caller gets None.
    if (!robot) py::raise(PyExc_ValueError, robot.error().display());
    return py::none();
  });
}

// Skips the `try_from` step of `validate_robot_json`, so a description that the domain layer would
// refuse can still come back as text.
PyObject* robot_json_roundtrip(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&] {
    const std::string_view text = json_arg("robot_json_roundtrip", args, nargs, kwnames);
    const quodra::v0::RobotDescription pb = convert::parse_robot_json(text);
    auto out = quodra_sidecar::json::message_to_json(ROBOT_DESCRIPTION, pb);
    if (!out) py::raise(PyExc_ValueError, out.error().display());
    return py::str(*out);
  });
}

// Shows how callers cope with a failed `wait::Call` start. After a count of 1, a `shutdown` on the
// main thread swallows the error and runs the core shutdown on that thread, while `agent` lets the
// MemoryError reach its caller.
PyObject* testing_fail_call_starts(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&] {
    static constexpr std::array<const char*, 1> NAMES = {"count"};
    const auto a = args::parse("_testing_fail_call_starts", NAMES, 1, args, nargs, kwnames);
    wait::fail_next_starts(static_cast<long>(args::i64(a[0], "_testing_fail_call_starts", "count")));
    return py::none();
  });
}

// Takes no session: the switch is not a per-session setting.
PyObject* testing_log_forwarding(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guard([&] {
    static constexpr std::array<const char*, 1> NAMES = {"on"};
    const auto a = args::parse("_testing_log_forwarding", NAMES, 1, args, nargs, kwnames);
    logbridge::set_forwarding(args::flag(a[0], "_testing_log_forwarding", "on"));
    return py::none();
  });
}

// Text signatures ride at the head of the docstrings ("name(args)\n--\n\n").
constexpr const char VALIDATE_DOC[] =
    "validate_robot_json(json)\n--\n\n"
    "Parse a canonical proto3 JSON `quodra.v0.RobotDescription` and validate\n"
    "it against the domain layer. Raises `ValueError` with the underlying\n"
    "message on either failure.";

// CPython compares the name before the parenthesis with the name in the method table. If they
// differ, `__text_signature__` is None and the header line stays in `__doc__`, so rename both
// together.
constexpr const char ROUNDTRIP_DOC[] =
    "robot_json_roundtrip(json)\n--\n\n"
    "Decode a `quodra.v0.RobotDescription` exactly as a session does and return\n"
    "the canonical proto3 JSON of what was understood. No domain validation.\n"
    "\n"
    "Decoding tolerates unknown fields, because the schema only grows, so a\n"
    "misspelled key is dropped and the description still validates\n"
    "(`validate_robot_json` and `create_session` warn of each such key; this\n"
    "function does not). A round trip shows what was understood: a key that\n"
    "survives is a field, a key that vanishes never was one. Raises\n"
    "`ValueError` when the text does not parse.";

constexpr const char SHUTDOWN_LIVE_DOC[] =
    "_shutdown_live_sessions()\n--\n\n"
    "Shut every live session down; the package runs this from `atexit`, while\n"
    "the interpreter still runs, so no session thread is left to enter a\n"
    "finalizing interpreter.";

// The function objects keep pointers to these entries, so the tables need static storage. The
// all-null row ends the table.
PyMethodDef CREATE_SESSION[] = {
    {"create_session", py::method_ptr(session::create_session), METH_FASTCALL | METH_KEYWORDS,
     session::CREATE_SESSION_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// These flags promise the parameters (self, args, nargs, kwnames). `method_ptr` casts the real
// type away, so the compiler will not notice a function that does not fit its flags.
PyMethodDef JSON_FUNCTIONS[] = {
    {"validate_robot_json", py::method_ptr(validate_robot_json), METH_FASTCALL | METH_KEYWORDS, VALIDATE_DOC},
    {"robot_json_roundtrip", py::method_ptr(robot_json_roundtrip), METH_FASTCALL | METH_KEYWORDS, ROUNDTRIP_DOC},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char FAIL_CALL_STARTS_DOC[] =
    "_testing_fail_call_starts(count)\n--\n\n"
    "Test hook: the next `count` starts of a thread for a blocking call fail\n"
    "as out of memory would (MemoryError).";

constexpr const char LOG_FORWARDING_DOC[] =
    "_testing_log_forwarding(on)\n--\n\n"
    "Test hook: with False, the sessions' log forwarder threads pass nothing\n"
    "on, so the core's warnings wait for the next binding call; True (the\n"
    "default) lets them pass warnings on as they come.";

PyMethodDef PRIVATE_FUNCTIONS[] = {
    {"_shutdown_live_sessions", py::method_ptr(session::shutdown_live_sessions), METH_FASTCALL | METH_KEYWORDS,
     SHUTDOWN_LIVE_DOC},
    {"_testing_fail_call_starts", py::method_ptr(testing_fail_call_starts), METH_FASTCALL | METH_KEYWORDS,
     FAIL_CALL_STARTS_DOC},
    {"_testing_log_forwarding", py::method_ptr(testing_log_forwarding), METH_FASTCALL | METH_KEYWORDS,
     LOG_FORWARDING_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// The optional integrations compiled into this build.
py::Ref built_features() { return py::frozenset_of({"grpc"}); }

// `PyModule_AddObjectRef` takes its own reference, and `value` drops ours on return, whether the
// call succeeded or failed.
void add(PyObject* module, const char* name, py::Ref value) {
  py::check_status(PyModule_AddObjectRef(module, name, value.get()));
}

// Registers the module's items in their fixed order; the first failure
// aborts the import with its exception.
int exec_module(PyObject* module) {
  return py::guard_status([&] {
    // Refused before the process-wide steps below, and because the `PyModule_*` calls need a real
    // module object.
    if (!PyModule_Check(module)) {
      py::raise(PyExc_TypeError, "quodra_sdk._core must be initialised on a module object");
    }
    // Comes before any class or function is reachable: `shutdown`, for one, asks
    // `wait::on_main_thread()` whether to wait in slices and watch for signals.
    wait::learn_main_thread();
    // Also ahead of any session, since a session's owner is compared with `forked::current()` to
    // tell a forked child from the process that made it.
    forked::install();
    // The type sits in a function-local static: running this again registers the same type object,
    // and if making it throws, the static stays unset and a later import tries again.
    session::register_session(module);
    session::register_session_stamp(module);
    session::register_agent_result(module);
    episode::register_episode(module);
    episode::register_gate_info(module);
    verbs::register_chunk(module);
    py::check_status(PyModule_AddFunctions(module, CREATE_SESSION));
    py::check_status(PyModule_AddFunctions(module, JSON_FUNCTIONS));
    // `py::str` takes a string_view, so the build has to define the macro as a quoted string.
    add(module, "__version__", py::str(QUODRA_VERSION));
    add(module, "BINDING_API_VERSION", py::check(PyLong_FromLong(BINDING_API_VERSION)));
    // Must agree with `create_session`, which accepts `transport_url` but refuses `media_url` for
    // want of "livekit".
    add(module, "FEATURES", built_features());
    py::check_status(PyModule_AddFunctions(module, PRIVATE_FUNCTIONS));
  });
}

// The exec slot selects multi-phase initialisation: the interpreter creates the module first, then
// runs `exec_module` on it.
PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// Multi-phase initialisation needs a state size that is not negative, hence 0 rather than -1. The
// last three nulls are the traverse, clear and free hooks, which have no module state to handle.
PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "_core",
    nullptr,  // no module docstring
    0,        // no per-module state
    nullptr,  // functions are added by exec_module, in registration order
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quodra_sdk_shim

// The import system looks for `PyInit_` plus the module name, here `_core`, hence the two
// underscores. What it gets back is the definition, not a finished module, so nothing is
// registered yet at this point.
PyMODINIT_FUNC PyInit__core(void) {
  return PyModuleDef_Init(&quodra_sdk_shim::MODULE);
}
