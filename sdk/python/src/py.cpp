#include "py.hpp"

#include <cstring>

namespace quodra_sdk_shim::py {

namespace {

// Sets `type` with a message decoded leniently: a message must never fail to
// become an exception because of a stray byte.
void set_message(PyObject* type, std::string_view message) noexcept {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "replace");
  if (text == nullptr) return;  // MemoryError is set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace

void raise(PyObject* type, std::string_view message) {
  set_message(type, message);
  throw ErrorAlreadySet{};
}

Ref str(std::string_view utf8) {
  return check(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

std::string_view utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (p == nullptr) throw ErrorAlreadySet{};
  return {p, static_cast<std::size_t>(n)};
}

std::string type_name(PyObject* o) {
  Ref name = check(PyType_GetName(Py_TYPE(o)));
  return std::string(utf8(name.get()));
}

std::string_view str_arg(PyObject* o, std::string_view function, std::string_view name) {
  if (!PyUnicode_Check(o)) {
    std::string msg;
    msg.append(function).append("() argument '").append(name).append("' must be str, not ");
    msg.append(type_name(o));
    raise(PyExc_TypeError, msg);
  }
  return utf8(o);
}

Ref frozenset_of(std::initializer_list<std::string_view> items) {
  Ref set = check(PyFrozenSet_New(nullptr));
  for (std::string_view item : items) {
    Ref s = str(item);
    check_status(PySet_Add(set.get(), s.get()));
  }
  return set;
}

void set_from_current_exception() noexcept {
  try {
    throw;
  } catch (const ErrorAlreadySet&) {
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "binding failed without setting an error");
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_message(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in the quodra_sdk binding");
  }
}

}  // namespace quodra_sdk_shim::py
