#include "forked.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "wait.hpp"

namespace quodra_sdk_shim::forked {

namespace {

std::atomic<pid_t> g_pid{0};

// In the child, between fork() and the interpreter's own after-fork work:
// only plain stores. The binding's process-wide queues and counts, which a
// parent thread may have locked or filled, are made afresh on their own
// (quodra_platform/per_process.hpp).
void in_child() noexcept {
  g_pid.store(getpid(), std::memory_order_relaxed);
  wait::after_fork_in_child();
}

}  // namespace

void install() {
  static bool installed = false;
  if (installed) return;
  g_pid.store(getpid(), std::memory_order_relaxed);
  if (const int rc = pthread_atfork(nullptr, nullptr, in_child); rc != 0) {
    py::raise(PyExc_RuntimeError, "failed to register the after-fork handler: " + std::to_string(rc));
  }
  installed = true;
}

pid_t current() noexcept { return g_pid.load(std::memory_order_relaxed); }

void raise_foreign(pid_t owner) {
  py::raise(PyExc_RuntimeError, "this session belongs to the parent process (pid " + std::to_string(owner) +
                                    "): it cannot be used in a forked child");
}

}  // namespace quodra_sdk_shim::forked
