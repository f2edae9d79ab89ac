#include "py.hpp"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "quodra_platform/per_process.hpp"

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
  return check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

Ref integer(long long v) { return check(PyLong_FromLongLong(v)); }
Ref unsigned_integer(unsigned long long v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref floating(double v) { return check(PyFloat_FromDouble(v)); }

Ref opt_str(const std::optional<std::string_view>& v) { return v ? str(*v) : none(); }
Ref opt_floating(const std::optional<double>& v) { return v ? floating(*v) : none(); }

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

void dict_set(PyObject* dict, const char* key, const Ref& value) {
  check_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref frozenset_of(std::initializer_list<std::string_view> items) {
  Ref set = check(PyFrozenSet_New(nullptr));
  for (std::string_view item : items) {
    Ref s = str(item);
    check_status(PySet_Add(set.get(), s.get()));
  }
  return set;
}

std::string repr(PyObject* o) {
  Ref r = check(PyObject_Repr(o));
  return std::string(utf8(r.get()));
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

// --- pending releases ---------------------------------------------------------

namespace {

struct PendingReleases {
  std::mutex m;
  std::vector<PyObject*> items;
  std::atomic<bool> pending{false};
};

// Never destroyed: threads may queue releases while the process exits. A
// forked child starts with an empty queue; the parent's (and its mutex,
// which a parent thread may hold) is left as it was.
PendingReleases& pending_releases() noexcept {
  return quodra_platform::per_process::PerProcess<PendingReleases>::get();
}

std::atomic<bool> g_closing{false};

}  // namespace

void release_later(PyObject* o) noexcept {
  if (o == nullptr) return;
  PendingReleases& p = pending_releases();
  try {
    std::lock_guard lk(p.m);
    p.items.push_back(o);
    p.pending.store(true, std::memory_order_release);
  } catch (...) {
    // Out of memory: the reference leaks, which is harmless next to
    // releasing it without the interpreter lock.
  }
}

bool releases_pending() noexcept {
  return pending_releases().pending.load(std::memory_order_relaxed);
}

void drain_releases() noexcept {
  PendingReleases& p = pending_releases();
  // A release may run a finalizer; an exception on its way out survives it.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  struct Restore {
    PyObject*& type;
    PyObject*& value;
    PyObject*& tb;
    ~Restore() { PyErr_Restore(type, value, tb); }
  } restore{type, value, tb};
  for (;;) {
    std::vector<PyObject*> batch;
    {
      std::lock_guard lk(p.m);
      batch.swap(p.items);
      p.pending.store(false, std::memory_order_relaxed);
    }
    if (batch.empty()) return;
    // Outside the mutex: a release may run arbitrary Python code, which may
    // queue more.
    for (PyObject* o : batch) Py_DECREF(o);
  }
}

// --- the interpreter lock ------------------------------------------------------

void mark_interpreter_closing() noexcept { g_closing.store(true, std::memory_order_release); }
bool interpreter_closing() noexcept { return g_closing.load(std::memory_order_acquire); }

std::optional<Attached> Attached::attach() {
  if (interpreter_closing() || !Py_IsInitialized()) return std::nullopt;
  Attached a(PyGILState_Ensure());
  if (releases_pending()) drain_releases();
  return a;
}


// --- classes -------------------------------------------------------------------

PyTypeObject* make_type(PyType_Spec* spec) {
  Ref t = check(PyType_FromSpec(spec));
  // Kept for the interpreter's lifetime.
  return reinterpret_cast<PyTypeObject*>(t.release());
}

}  // namespace quodra_sdk_shim::py
