// The runtime's clock: the session clock in a running session, a shared fake
// clock in tests. Both are monotonic (CLOCK_MONOTONIC, the base of
// std::chrono::steady_clock), so timed waits on condition variables and the
// mirror's deadlines measure on one base.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include "quodra_ingest/clock.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::clock {

using quodra_ingest::clock::FakeClock;
using quodra_ingest::clock::SessionClock;
using quodra_types::time::Stamp;

class RuntimeClock {
 public:
  RuntimeClock(SessionClock c) : c_(std::move(c)) {}  // NOLINT: implicit
  RuntimeClock(FakeClock c) : c_(std::move(c)) {}     // NOLINT: implicit

  Stamp stamp_now() const noexcept {
    return std::visit([](const auto& c) { return c.stamp_now(); }, c_);
  }
  // Session-monotonic nanoseconds now.
  std::int64_t now() const noexcept { return stamp_now().mono.get(); }
  // The clock anchor: session-monotonic time of the anchor (0) and its Unix
  // time. A fake clock's anchor is (0, its Unix offset).
  std::int64_t anchor_monotonic_ns() const noexcept;
  std::int64_t anchor_unix_ns() const noexcept;
  bool is_fake() const noexcept { return std::holds_alternative<FakeClock>(c_); }

 private:
  std::variant<SessionClock, FakeClock> c_;
};

inline std::int64_t RuntimeClock::anchor_monotonic_ns() const noexcept {
  if (const auto* s = std::get_if<SessionClock>(&c_)) return s->monotonic_ns();
  return 0;
}
inline std::int64_t RuntimeClock::anchor_unix_ns() const noexcept {
  if (const auto* s = std::get_if<SessionClock>(&c_)) return s->unix_ns();
  return std::get<FakeClock>(c_).unix_offset_ns();
}

}  // namespace quodra_runtime::clock
