// Sessions after fork(). A forked child has only the thread that forked: a
// session made before the fork (and its episodes) belongs to the parent,
// whose threads, files and connection the child must never touch. Such an
// object is inert in the child: its drop, its collection and the exit hook
// leave it alone (what it holds is leaked on purpose), `shutdown` returns
// at once, and every other call raises RuntimeError.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "py.hpp"

namespace quodra_sdk_shim::forked {

// Registers the handler that runs in a forked child (once; the module's
// import calls it). Starts nothing.
void install();

// The id of the process this module runs in, kept current in a child by
// that handler: a comparison, not a system call, on the tick path.
pid_t current() noexcept;

// Raises the RuntimeError of an object of the parent process `owner`.
[[noreturn]] void raise_foreign(pid_t owner);

// Wraps the methods of a class whose payload `Data` has a member `pid_t
// owner`, so that each refuses in a forked child before it reads anything.
// The methods named in `inert` return None there instead.
template <class Data>
class Guarded {
 public:
  static void wrap(std::vector<PyMethodDef>& methods, std::initializer_list<std::string_view> inert) {
    static_assert(LIMIT >= 1);
    std::size_t i = 0;
    for (PyMethodDef& m : methods) {
      if (m.ml_name == nullptr) continue;
      if (i == LIMIT || m.ml_flags != (METH_FASTCALL | METH_KEYWORDS)) throw std::logic_error("unguardable method");
      originals()[i] = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(m.ml_meth));
      for (std::string_view name : inert) inert_at()[i] = inert_at()[i] || name == m.ml_name;
      m.ml_meth = py::method_ptr(trampolines()[i]);
      ++i;
    }
  }

 private:
  using Fn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
  static constexpr std::size_t LIMIT = 64;

  static std::array<Fn, LIMIT>& originals() {
    static std::array<Fn, LIMIT> a{};
    return a;
  }
  static std::array<bool, LIMIT>& inert_at() {
    static std::array<bool, LIMIT> a{};
    return a;
  }

  template <std::size_t I>
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const pid_t owner = py::payload<Data>(self).owner;
    if (owner != current()) [[unlikely]] {
      if (inert_at()[I]) return py::none().release();
      return py::guard([&]() -> py::Ref { raise_foreign(owner); });
    }
    return originals()[I](self, args, nargs, kwnames);
  }

  template <std::size_t... I>
  static constexpr std::array<Fn, LIMIT> make(std::index_sequence<I...>) {
    return {&call<I>...};
  }
  static const std::array<Fn, LIMIT>& trampolines() {
    static constexpr std::array<Fn, LIMIT> t = make(std::make_index_sequence<LIMIT>{});
    return t;
  }
};

// Leaks `value` (moved to the heap, never freed): for what a forked child
// holds of its parent, whose destructor would join threads or take locks
// that only the parent's threads had.
template <class T>
void leak(T&& value) {
  new std::decay_t<T>(std::forward<T>(value));
}

}  // namespace quodra_sdk_shim::forked
