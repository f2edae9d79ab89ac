/*
 * Keeps the process-wide state behind interruptible waits: the main thread's identity, the number
 * of calls in flight and a count of starts to fail. Calls raise and lower the number under one
 * mutex, and wait_for_calls waits in slices until it is zero. Signal handlers run between slices
 * only on the thread whose identity was stored, so learn_main_thread has to come first.
 */
#include "wait.hpp"

#include <atomic>
#include <new>

#include "quodra_platform/per_process.hpp"

namespace quodra_sdk_shim::wait {

bool Latched::check_signals() noexcept {
  if (PyErr_CheckSignals() < 0) {
    if (!held_) {
      held_.fetch();
    } else {
      PyErr_Clear();  // the first interruption is the one raised
    }
  }
  return static_cast<bool>(held_);
}

void Latched::keep_pending() noexcept {
  if (PyErr_Occurred() == nullptr) return;
  if (!held_) {
    held_.fetch();
  } else {
    PyErr_Clear();
  }
}

namespace {

// Zero until the module's import has read it.
std::atomic<unsigned long> g_main_ident{0};

}  // namespace

void learn_main_thread() {
  py::Ref threading = py::check(PyImport_ImportModule("threading"));
  py::Ref main = py::check(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  py::Ref ident = py::check(PyObject_GetAttrString(main.get(), "ident"));
  const unsigned long id = PyLong_AsUnsignedLong(ident.get());
  // The all-ones value is also what a failed conversion returns, so only a pending exception tells
  // the two apart.
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred() != nullptr) throw py::ErrorAlreadySet{};
  g_main_ident.store(id, std::memory_order_relaxed);
}

bool on_main_thread() noexcept {
  return PyThread_get_thread_ident() == g_main_ident.load(std::memory_order_relaxed);
}

namespace {

struct Running {
  std::mutex m;
  std::condition_variable cv;
  long count = 0;
};

// Never destroyed: call threads may finish while the process exits. A
// forked child starts with no calls counted: the parent's threads are not
// there to end theirs.
Running& running() noexcept { return quodra_platform::per_process::PerProcess<Running>::get(); }

}  // namespace

void call_started() noexcept {
  Running& r = running();
  std::lock_guard lk(r.m);
  ++r.count;
}

void call_finished() noexcept {
  Running& r = running();
  {
    std::lock_guard lk(r.m);
    --r.count;
  }
  r.cv.notify_all();
}

namespace {

std::atomic<long> g_failing_starts{0};

}  // namespace

void fail_next_starts(long n) noexcept { g_failing_starts.store(n < 0 ? 0 : n); }

void maybe_fail_start() {
  long left = g_failing_starts.load();
  // A failed exchange reloads left, so racing starts each use up one failure: with 2 stored, two
  // calls throw and the third returns.
  while (left > 0) {
    if (g_failing_starts.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
  }
}

void wait_for_calls(void (*on_slow)()) {
  Running& r = running();
  in_slices(
      [&](std::chrono::milliseconds slice) {
        // Declared before lk and so destroyed after it: the mutex is released before the
        // interpreter lock is taken back, never held while waiting for it.
        py::Unlocked unlocked;
        std::unique_lock lk(r.m);
        return r.cv.wait_for(lk, slice, [&] { return r.count == 0; });
      },
      on_main_thread(), [&] {
        if (on_slow != nullptr) on_slow();
      });
}

void after_fork_in_child() noexcept {
  g_main_ident.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}

}  // namespace quodra_sdk_shim::wait
