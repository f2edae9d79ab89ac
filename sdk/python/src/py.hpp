// A small RAII layer over the CPython limited API (stable ABI, 3.11+).
//
// Binding code works with owned references (`Ref`) and signals a pending
// Python exception by throwing `ErrorAlreadySet`. Every entry point the
// interpreter calls goes through `guard`, which turns whatever escapes into
// a Python exception: a pending one stays, std::bad_alloc becomes
// MemoryError, any other C++ exception becomes RuntimeError. Nothing here
// may be used without holding the interpreter lock, except where a comment
// says otherwise.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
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

// A Python exception taken out of the interpreter to be raised later (lock
// held throughout).
class HeldError {
 public:
  HeldError() = default;
  HeldError(const HeldError&) = delete;
  HeldError& operator=(const HeldError&) = delete;
  ~HeldError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(tb_);
  }
  explicit operator bool() const noexcept { return type_ != nullptr; }
  // Takes the pending exception; the caller makes sure one is pending and
  // none is held yet.
  void fetch() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
  // Sets the held exception again and unwinds to the entry point's guard.
  [[noreturn]] void raise() {
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr), std::exchange(tb_, nullptr));
    throw ErrorAlreadySet{};
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

inline Ref none() noexcept { return Ref::borrow(Py_None); }
inline Ref boolean(bool b) noexcept { return Ref::borrow(b ? Py_True : Py_False); }

// A new str from UTF-8 bytes (a stray byte is replaced, never an error).
Ref str(std::string_view utf8);
Ref integer(long long v);
Ref unsigned_integer(unsigned long long v);
Ref floating(double v);
// None for an absent value.
Ref opt_str(const std::optional<std::string_view>& v);
Ref opt_floating(const std::optional<double>& v);

// The UTF-8 text of a str; valid while `s` lives.
std::string_view utf8(PyObject* s);

// The type name of `o`, as the interpreter shows it ("int").
std::string type_name(PyObject* o);

// Sets an item of a dict, stealing nothing.
void dict_set(PyObject* dict, const char* key, const Ref& value);

// A frozenset of the given texts.
Ref frozenset_of(std::initializer_list<std::string_view> items);

// `repr(o)` as UTF-8 text; throws ErrorAlreadySet when repr raises.
std::string repr(PyObject* o);

// Translates the exception being handled into a Python exception.
void set_from_current_exception() noexcept;

// ---------------------------------------------------------------------------
// References owned by the core.
//
// Objects the session's threads own (the verb callables, reset hooks) may be
// destroyed on any thread, with or without the interpreter lock. Their
// Python references are never released there: they go onto one pending
// list, and every binding entry point (which holds the lock) releases what
// is pending. A destructor never takes the lock.

// Queues `o` for release. Callable on any thread, lock or no lock.
void release_later(PyObject* o) noexcept;
// Releases every queued reference. Needs the interpreter lock.
void drain_releases() noexcept;
// Whether anything is queued (a cheap check for hot entry points).
bool releases_pending() noexcept;

// A Python callable the core keeps (a verb, a reset hook), shared between
// the core's wrapper that calls it and the session that shows it to the
// collector. The session lets go of it (`clear`) once none of its threads
// can call it any more; the wrapper then finds nothing to call. Read and
// cleared only with the interpreter lock held; the destructor (any thread,
// lock or no lock) queues what is still held.
class KeptRef {
 public:
  explicit KeptRef(Ref r) noexcept : p_(r.release()) {}
  KeptRef(const KeptRef&) = delete;
  KeptRef& operator=(const KeptRef&) = delete;
  ~KeptRef() {
    if (p_ != nullptr) release_later(p_);
  }
  // A reference for the length of one call; null once cleared.
  Ref get() const noexcept { return Ref::borrow(p_); }
  // The held object without a reference (for the collector).
  PyObject* peek() const noexcept { return p_; }
  // Releases the held reference (which may run any Python code).
  void clear() noexcept {
    if (PyObject* o = std::exchange(p_, nullptr)) Py_DECREF(o);
  }

 private:
  PyObject* p_;
};

// ---------------------------------------------------------------------------
// The interpreter lock.

// Releases the interpreter lock for the scope's lifetime. Taking it back
// during finalization ends a thread that is not the finalizing one by a
// forced unwind, which must be free to leave this destructor.
class Unlocked {
 public:
  Unlocked() noexcept : state_(PyEval_SaveThread()) {}
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  ~Unlocked() noexcept(false) { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Set once the package's exit hook has shut the live sessions down: from
// then on no foreign thread attaches to the interpreter, which is about to
// be finalized (a thread that asks for the lock then is ended by the
// interpreter).
void mark_interpreter_closing() noexcept;
bool interpreter_closing() noexcept;

// The interpreter lock taken by a thread the interpreter did not start.
class Attached {
 public:
  // Attaches the calling thread, or nothing when the interpreter is not
  // running or is closing. Pending releases are drained on the way in.
  // (Not noexcept: a thread the finalization ends unwinds through here.)
  static std::optional<Attached> attach();
  Attached(Attached&& o) noexcept : state_(o.state_), owned_(std::exchange(o.owned_, false)) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  Attached& operator=(Attached&&) = delete;
  ~Attached() {
    if (owned_) PyGILState_Release(state_);
  }
  // The interpreter ended this thread while it waited for the lock (a
  // forced unwind during finalization): it holds no lock to give back.
  void abandon() noexcept { owned_ = false; }

 private:
  explicit Attached(PyGILState_STATE s) noexcept : state_(s), owned_(true) {}
  PyGILState_STATE state_;
  bool owned_;
};

// ---------------------------------------------------------------------------
// Entry points.

// Runs `f` (returning a Ref) for the interpreter: the new reference, or null
// with a Python exception set. Queued references are released on the way in
// and on the way out. A forced unwind (a thread ended by the finalization) is
// let through.
template <class F>
PyObject* guard(F&& f) {
  if (releases_pending()) drain_releases();
  PyObject* out = nullptr;
  try {
    out = std::forward<F>(f)().release();
    if (out == nullptr && PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "binding returned no object and no error");
    }
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_from_current_exception();
  }
  // What the call let go of (a refused configuration's callables, say).
  if (releases_pending()) drain_releases();
  return out;
}

// As guard, for calls that report a status (0 on success, -1 on failure).
template <class F>
int guard_status(F&& f) {
  try {
    std::forward<F>(f)();
    return 0;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    set_from_current_exception();
    return -1;
  }
}

// ---------------------------------------------------------------------------
// Classes. Every class is a heap type whose instances hold one C++ value
// after the object header; the binding alone makes instances.

template <class T>
struct Object {
  PyObject_HEAD
  T value;
};

template <class T>
T& payload(PyObject* self) noexcept {
  return reinterpret_cast<Object<T>*>(self)->value;
}

// The type made from `spec`, kept for the interpreter's lifetime.
PyTypeObject* make_type(PyType_Spec* spec);

// A new instance of `type` holding a T built from `args`.
template <class T, class... A>
Ref make_instance(PyTypeObject* type, A&&... args) {
  Ref obj = check(PyType_GenericAlloc(type, 0));
  try {
    new (&payload<T>(obj.get())) T(std::forward<A>(args)...);
  } catch (...) {
    // Nothing was built: free the memory without running a destructor.
    PyObject* raw = obj.release();
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(raw);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(raw);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
    throw;
  }
  return obj;
}

// tp_dealloc of a class holding a T.
template <class T>
void dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  payload<T>(self).~T();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Casts a C++ function to the pointer type a method table stores.
template <class F>
PyCFunction method_ptr(F* f) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace quodra_sdk_shim::py
