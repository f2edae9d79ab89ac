#include "quodra_platform/per_process.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace quodra_platform::per_process::detail {
namespace {

// Filled while libraries load, before any thread of ours exists; constant-
// initialised, so that it is ready whatever loads first.
constexpr std::size_t RENEWALS_MAX = 64;
constinit std::array<void (*)() noexcept, RENEWALS_MAX> g_renewals{};
constinit std::atomic<std::size_t> g_renewal_count{0};
constinit std::atomic<bool> g_handler_installed{false};

void renew_all() noexcept {
  const std::size_t n = g_renewal_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) g_renewals[i]();
}

}  // namespace

void renew_in_child(void (*renew)() noexcept) noexcept {
  // Out of memory at load leaves children with the parents' objects (as
  // without this); the next registration tries again.
  if (!g_handler_installed.exchange(true) && pthread_atfork(nullptr, nullptr, renew_all) != 0) {
    g_handler_installed.store(false);
  }
  const std::size_t i = g_renewal_count.load(std::memory_order_relaxed);
  if (i == RENEWALS_MAX) {
    std::fputs("fatal: too many process-wide objects\n", stderr);
    std::abort();
  }
  g_renewals[i] = renew;
  g_renewal_count.store(i + 1, std::memory_order_release);
}

}  // namespace quodra_platform::per_process::detail
