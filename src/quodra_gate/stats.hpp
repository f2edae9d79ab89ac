#pragma once

// Tick statistics shared between the caller's thread (which ticks) and the
// bypass pump (which watches for a stalled caller).

#include <atomic>
#include <cstdint>
#include <optional>

#include "quodra_types/time.hpp"

namespace quodra_gate::stats {

class TickStats {
 public:
  // Stores the tick's session-monotonic time as the last tick time.
  void record(std::int64_t t) noexcept { last_tick_.store(t, std::memory_order_release); }

  // The last tick time, or nothing before the first tick (0 stands for none).
  std::optional<std::int64_t> last_tick() const noexcept {
    const std::int64_t t = last_tick_.load(std::memory_order_acquire);
    if (t == 0) return std::nullopt;
    return t;
  }

  // Whether the caller counts as stalled at `now`: no tick yet, or the last
  // one more than `limit_ns` ago (measured without overflow).
  bool stalled(std::int64_t now, std::int64_t limit_ns) const noexcept {
    const auto t = last_tick();
    return !t || quodra_types::time::sat_sub(now, *t) > limit_ns;
  }

 private:
  std::atomic<std::int64_t> last_tick_{0};
};

}  // namespace quodra_gate::stats
