#pragma once

// The session clock: the host's monotonic clock paired once with the wall
// clock. Stamps are computed from the monotonic clock alone, so setting the
// host's wall clock after capture never moves them.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <time.h>

#include "quodra_types/time.hpp"

namespace quodra_ingest::clock {

using quodra_types::time::MonoNs;
using quodra_types::time::Stamp;

// Why capture failed; the only cause is a wall clock before 1970.
struct ClockError {
  std::string_view message = "system clock before the unix epoch";
  std::string display() const { return std::string(message); }
};

// Host clock readings, in signed nanoseconds.
namespace host {
// CLOCK_MONOTONIC, nanoseconds since an arbitrary fixed point.
inline std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return quodra_types::time::sat_add(
      quodra_types::time::sat_mul(static_cast<std::int64_t>(ts.tv_sec), quodra_types::time::NS_PER_SEC),
      static_cast<std::int64_t>(ts.tv_nsec));
}
// CLOCK_REALTIME as Unix nanoseconds; negative before the epoch.
std::int64_t wall_unix_ns() noexcept;
}  // namespace host

class SessionClock final : public quodra_types::time::Clock {
 public:
  // Pairs the two clocks at one instant: five bracketed reads (monotonic,
  // wall, monotonic), keeping the read with the tightest bracket, the
  // earliest one on ties.
  static std::expected<SessionClock, ClockError> capture();

  // The same with the host reads supplied by the caller. `read_mono` returns
  // host monotonic nanoseconds, `read_wall` Unix nanoseconds (negative before
  // the epoch).
  template <typename ReadMono, typename ReadWall>
  static std::expected<SessionClock, ClockError> capture_with(ReadMono&& read_mono, ReadWall&& read_wall);

  // A clock with the given anchor and host monotonic origin.
  static SessionClock from_parts(std::int64_t monotonic_ns, std::int64_t unix_ns,
                                 std::int64_t origin_host_ns) noexcept {
    return SessionClock(monotonic_ns, unix_ns, origin_host_ns);
  }

  Stamp stamp_now() const noexcept override { return stamp_at_host(host::monotonic_ns()); }

  // Session-monotonic nanoseconds now, without the Unix twin.
  std::int64_t now() const noexcept {
    return quodra_types::time::sat_sub(host::monotonic_ns(), origin_host_ns_);
  }

  // The stamp for a given host monotonic reading.
  Stamp stamp_at_host(std::int64_t host_mono_ns) const noexcept {
    const std::int64_t mono = quodra_types::time::sat_sub(host_mono_ns, origin_host_ns_);
    const std::int64_t unix_ns =
        quodra_types::time::sat_add(unix_ns_, quodra_types::time::sat_sub(mono, monotonic_ns_));
    return Stamp{MonoNs{mono}, unix_ns};
  }

  // The clock anchor: session-monotonic time of the anchor (0 after capture)
  // and its wall-clock time. unix(t) = t + (unix_ns - monotonic_ns).
  std::int64_t monotonic_ns() const noexcept { return monotonic_ns_; }
  std::int64_t unix_ns() const noexcept { return unix_ns_; }
  // Host monotonic instant of the anchor.
  std::int64_t origin_host_ns() const noexcept { return origin_host_ns_; }

 private:
  SessionClock(std::int64_t monotonic_ns, std::int64_t unix_ns, std::int64_t origin_host_ns) noexcept
      : monotonic_ns_(monotonic_ns), unix_ns_(unix_ns), origin_host_ns_(origin_host_ns) {}

  std::int64_t monotonic_ns_ = 0;
  std::int64_t unix_ns_ = 0;
  std::int64_t origin_host_ns_ = 0;
};

template <typename ReadMono, typename ReadWall>
std::expected<SessionClock, ClockError> SessionClock::capture_with(ReadMono&& read_mono,
                                                                   ReadWall&& read_wall) {
  bool have = false;
  std::int64_t best_bracket = 0;
  std::int64_t best_origin = 0;
  std::int64_t best_wall = 0;
  // Always five reads: a zero bracket does not end the search early.
  for (int i = 0; i < 5; ++i) {
    const std::int64_t a = read_mono();
    const std::int64_t w = read_wall();
    const std::int64_t b = read_mono();
    if (w < 0) return std::unexpected(ClockError{});
    const std::int64_t bracket = quodra_types::time::sat_sub(b, a);
    if (!have || bracket < best_bracket) {
      have = true;
      best_bracket = bracket;
      best_origin = a;
      best_wall = w;
    }
  }
  return SessionClock(0, best_wall, best_origin);
}

// A clock for tests: copies share one settable time. Unix time is the
// monotonic time plus a fixed offset.
class FakeClock final : public quodra_types::time::Clock {
 public:
  explicit FakeClock(std::int64_t start_ns = 0, std::int64_t unix_offset_ns = 0)
      : now_(std::make_shared<std::atomic<std::int64_t>>(start_ns)), unix_offset_ns_(unix_offset_ns) {}

  Stamp stamp_now() const noexcept override {
    const std::int64_t t = now_->load(std::memory_order_acquire);
    return Stamp{MonoNs{t}, quodra_types::time::sat_add(t, unix_offset_ns_)};
  }
  std::int64_t now() const noexcept { return now_->load(std::memory_order_acquire); }

  void set(std::int64_t t) const noexcept { now_->store(t, std::memory_order_release); }
  void advance(std::int64_t d) const noexcept {
    std::int64_t cur = now_->load(std::memory_order_relaxed);
    while (!now_->compare_exchange_weak(cur, quodra_types::time::sat_add(cur, d),
                                        std::memory_order_acq_rel)) {
    }
  }
  std::int64_t unix_offset_ns() const noexcept { return unix_offset_ns_; }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> now_;
  std::int64_t unix_offset_ns_;
};

}  // namespace quodra_ingest::clock
