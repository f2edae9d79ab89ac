#include "args.hpp"

#include <string>

namespace quodra_sdk_shim::args {

namespace {

[[noreturn]] void type_error(std::string message) { py::raise(PyExc_TypeError, message); }

[[noreturn]] void wrong_type(PyObject* o, const char* function, const char* name, const char* expected) {
  std::string msg = std::string(function) + "() argument '" + name + "' must be " + expected + ", not ";
  msg += py::type_name(o);
  type_error(std::move(msg));
}

}  // namespace

void parse(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           std::span<PyObject*> out) {
  const std::size_t n = sig.names.size();
  for (PyObject*& s : out) s = nullptr;
  if (nargs < 0) nargs = 0;
  const auto given = static_cast<std::size_t>(nargs);
  if (given > n) {
    type_error(std::string(sig.function) + "() takes at most " + std::to_string(n) +
               (n == 1 ? " argument (" : " arguments (") + std::to_string(given) + " given)");
  }
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    if (nkw < 0) throw py::ErrorAlreadySet{};
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);  // borrowed
      if (key == nullptr) throw py::ErrorAlreadySet{};
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.names[i]) == 0) {
          idx = i;
          break;
        }
      }
      if (idx == n) {
        type_error(std::string(sig.function) + "() got an unexpected keyword argument '" +
                   std::string(py::utf8(key)) + "'");
      }
      if (out[idx] != nullptr) {
        type_error(std::string("argument for ") + sig.function + "() given by name ('" + sig.names[idx] +
                   "') and position (" + std::to_string(idx + 1) + ")");
      }
      out[idx] = args[given + static_cast<std::size_t>(k)];
    }
  }

  for (std::size_t i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) {
      type_error(std::string(sig.function) + "() missing required argument '" + sig.names[i] + "' (pos " +
                 std::to_string(i + 1) + ")");
    }
  }
}

std::string_view text(PyObject* o, const char* function, const char* name) {
  if (!PyUnicode_Check(o)) wrong_type(o, function, name, "str");
  return py::utf8(o);
}

std::optional<std::string_view> opt_text(PyObject* o, const char* function, const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  if (!PyUnicode_Check(o)) wrong_type(o, function, name, "str or None");
  return py::utf8(o);
}

bool is_bool(PyObject* o) noexcept {
  if (PyBool_Check(o)) return true;
  // NumPy's boolean scalar ("numpy.bool", "numpy.bool_" before NumPy 2),
  // recognised without importing NumPy.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
  PyObject* module = PyObject_GetAttrString(type, "__module__");
  if (module == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
  Py_DECREF(module);
  if (!numpy) return false;
  PyObject* tname = PyType_GetName(Py_TYPE(o));
  if (tname == nullptr) {
    PyErr_Clear();
    return false;
  }
  const bool b = PyUnicode_CompareWithASCIIString(tname, "bool") == 0 ||
                 PyUnicode_CompareWithASCIIString(tname, "bool_") == 0;
  Py_DECREF(tname);
  return b;
}

bool flag(PyObject* o, const char* function, const char* name) {
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  if (!is_bool(o)) wrong_type(o, function, name, "bool");
  const int t = PyObject_IsTrue(o);
  py::check_status(t);
  return t != 0;
}

std::int64_t i64(PyObject* o, const char* function, const char* name) {
  py::Ref index;
  PyObject* v = o;
  if (!PyLong_Check(o)) {
    if (!PyIndex_Check(o)) wrong_type(o, function, name, "int");
    index = py::check(PyNumber_Index(o));
    v = index.get();
  }
  int overflow = 0;
  const long long out = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow != 0) {
    py::raise(PyExc_OverflowError, std::string(function) + "() argument '" + name +
                                       "' does not fit a signed 64-bit integer");
  }
  if (out == -1 && PyErr_Occurred() != nullptr) throw py::ErrorAlreadySet{};
  return out;
}

std::optional<std::int64_t> opt_i64(PyObject* o, const char* function, const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  if (!PyLong_Check(o) && !PyIndex_Check(o)) wrong_type(o, function, name, "int or None");
  return i64(o, function, name);
}

std::optional<double> opt_f64(PyObject* o, const char* function, const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  if (PyFloat_Check(o)) return PyFloat_AsDouble(o);
  if (PyUnicode_Check(o) || PyBytes_Check(o)) wrong_type(o, function, name, "float or None");
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError) != 0) {
      PyErr_Clear();
      wrong_type(o, function, name, "float or None");
    }
    throw py::ErrorAlreadySet{};
  }
  return d;
}

std::optional<std::map<std::string, std::string>> opt_text_map(PyObject* o, const char* function,
                                                               const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  if (!PyDict_Check(o)) wrong_type(o, function, name, "dict[str, str] or None");
  std::map<std::string, std::string> out;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(o, &pos, &key, &value) != 0) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyObject* bad = PyUnicode_Check(key) ? value : key;
      type_error(std::string(function) + "() argument '" + name + "' must map str to str, found " +
                 (bad == key ? "a key" : "a value") + " of type " + py::type_name(bad));
    }
    out.insert_or_assign(std::string(py::utf8(key)), std::string(py::utf8(value)));
  }
  return out;
}

}  // namespace quodra_sdk_shim::args
