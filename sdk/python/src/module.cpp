// The extension module quodra_sdk._core. Importing it registers classes,
// functions and constants and nothing else: no thread, no file, no
// environment read.
#include <string>
#include <string_view>

#include "convert.hpp"
#include "py.hpp"
#include "quodra_sidecar/json.hpp"
#include "quodra_types/space.hpp"

#ifndef QUODRA_VERSION
#error "QUODRA_VERSION must be defined by the build"
#endif

namespace quodra_sdk_shim {

namespace {

// Version of the contract between the Python layer and this module.
constexpr long BINDING_API_VERSION = 3;

constexpr std::string_view ROBOT_DESCRIPTION = "quodra.v0.RobotDescription";

// The one argument `json` of the robot description functions, as text.
std::string_view json_arg(const char* format, const char* function, PyObject* args,
                          PyObject* kwargs) {
  static const char* names[] = {"json", nullptr};
  PyObject* json = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(names), &json)) {
    throw py::ErrorAlreadySet{};
  }
  return py::str_arg(json, function, "json");
}

PyObject* validate_robot_json(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    const std::string_view text =
        json_arg("O:validate_robot_json", "validate_robot_json", args, kwargs);
    const quodra::v0::RobotDescription pb = convert::parse_robot_json(text);
    auto robot = quodra_types::space::RobotDescription::try_from(pb);
    if (!robot) py::raise(PyExc_ValueError, robot.error().display());
    return py::Ref::borrow(Py_None);
  });
}

PyObject* robot_json_roundtrip(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return py::guard([&] {
    const std::string_view text =
        json_arg("O:robot_json_roundtrip", "robot_json_roundtrip", args, kwargs);
    const quodra::v0::RobotDescription pb = convert::parse_robot_json(text);
    auto out = quodra_sidecar::json::message_to_json(ROBOT_DESCRIPTION, pb);
    if (!out) py::raise(PyExc_ValueError, out.error().display());
    return py::str(*out);
  });
}

// Text signatures ride at the head of the docstrings ("name(args)\n--\n\n").
constexpr const char VALIDATE_DOC[] =
    "validate_robot_json(json)\n--\n\n"
    "Parse a canonical proto3 JSON `quodra.v0.RobotDescription` and validate\n"
    "it against the domain layer. Raises `ValueError` with the underlying\n"
    "message on either failure.";

constexpr const char ROUNDTRIP_DOC[] =
    "robot_json_roundtrip(json)\n--\n\n"
    "Decode a `quodra.v0.RobotDescription` exactly as a session does and return\n"
    "the canonical proto3 JSON of what was understood. No domain validation.\n"
    "\n"
    "Decoding tolerates unknown fields, because the schema only grows, so a\n"
    "misspelled key is dropped without a word and the description still\n"
    "validates. Only a round trip shows it: a key that survives is a field, a\n"
    "key that vanishes never was one. Raises `ValueError` when the text does\n"
    "not parse.";

PyMethodDef FUNCTIONS[] = {
    {"validate_robot_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                validate_robot_json)),
     METH_VARARGS | METH_KEYWORDS, VALIDATE_DOC},
    {"robot_json_roundtrip", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                 robot_json_roundtrip)),
     METH_VARARGS | METH_KEYWORDS, ROUNDTRIP_DOC},
    {nullptr, nullptr, 0, nullptr},
};

// The optional integrations compiled into this build.
py::Ref built_features() { return py::frozenset_of({"grpc"}); }

void add(PyObject* module, const char* name, py::Ref value) {
  py::check_status(PyModule_AddObjectRef(module, name, value.get()));
}

// Registers the module's items in their fixed order; the first failure
// aborts the import with its exception.
int exec_module(PyObject* module) {
  return py::guard_status([&] {
    if (!PyModule_Check(module)) {
      py::raise(PyExc_TypeError, "quodra_sdk._core must be initialised on a module object");
    }
    py::check_status(PyModule_AddFunctions(module, FUNCTIONS));
    add(module, "__version__", py::str(QUODRA_VERSION));
    add(module, "BINDING_API_VERSION", py::check(PyLong_FromLong(BINDING_API_VERSION)));
    add(module, "FEATURES", built_features());
  });
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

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

PyMODINIT_FUNC PyInit__core(void) {
  return PyModuleDef_Init(&quodra_sdk_shim::MODULE);
}
