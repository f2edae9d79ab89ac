// A small RAII layer over the CPython limited API (stable ABI, 3.11+).
//
// Binding code works with owned references (`Ref`) and signals a pending
// Python exception by throwing `ErrorAlreadySet`. Every entry point the
// interpreter calls goes through `guard`, which turns whatever escapes into
// a Python exception: a pending one stays, std::bad_alloc becomes
// MemoryError, any other C++ exception becomes RuntimeError. Nothing here
// may be used without holding the interpreter lock.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace quodra_sdk_shim::py {

// An owned strong reference; null means "no object".
class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Takes over a new reference (as returned by most API calls).
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// A Python exception has been set; unwinds to the nearest `guard`.
// Deliberately not a std::exception, so a generic handler cannot swallow it.
struct ErrorAlreadySet {};

// Sets `type` with `message` and throws ErrorAlreadySet.
[[noreturn]] void raise(PyObject* type, std::string_view message);

// Throws ErrorAlreadySet when `o` is null (the call that made it failed).
inline Ref check(PyObject* o) {
  if (o == nullptr) throw ErrorAlreadySet{};
  return Ref::steal(o);
}

// Throws ErrorAlreadySet when an API status is negative.
inline void check_status(int rc) {
  if (rc < 0) throw ErrorAlreadySet{};
}

// A new str from UTF-8 bytes.
Ref str(std::string_view utf8);

// The UTF-8 text of a str; valid while `s` lives.
std::string_view utf8(PyObject* s);

// The type name of `o`, as the interpreter shows it ("int").
std::string type_name(PyObject* o);

// `o` as text, or TypeError "f() argument 'name' must be str, not T".
std::string_view str_arg(PyObject* o, std::string_view function, std::string_view name);

// A frozenset of the given texts.
Ref frozenset_of(std::initializer_list<std::string_view> items);

// Translates the exception being handled into a Python exception.
void set_from_current_exception() noexcept;

// Runs `f` (returning a Ref) for the interpreter: the new reference, or null
// with a Python exception set.
template <class F>
PyObject* guard(F&& f) noexcept {
  try {
    PyObject* out = std::forward<F>(f)().release();
    if (out == nullptr && PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "binding returned no object and no error");
    }
    return out;
  } catch (...) {
    set_from_current_exception();
    return nullptr;
  }
}

// As guard, for calls that report a status (0 on success, -1 on failure).
template <class F>
int guard_status(F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return 0;
  } catch (...) {
    set_from_current_exception();
    return -1;
  }
}

}  // namespace quodra_sdk_shim::py
