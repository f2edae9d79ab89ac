// Session time: the session-monotonic stamp type, the clock interface, and
// saturating arithmetic for every 64-bit time or duration that comes from
// outside (a peer's timeout or offset must never wrap a deadline around).
#pragma once

#include <compare>
#include <concepts>
#include <cstdint>
#include <limits>

namespace quodra_types::time {

inline constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t I64_MIN = std::numeric_limits<std::int64_t>::min();

inline constexpr std::int64_t NS_PER_US = 1'000;
inline constexpr std::int64_t NS_PER_MS = 1'000'000;
inline constexpr std::int64_t NS_PER_SEC = 1'000'000'000;

// a + b, clamped to the signed 64-bit range.
constexpr std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? I64_MAX : I64_MIN;
  return r;
}

// a - b, clamped to the signed 64-bit range.
constexpr std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? I64_MAX : I64_MIN;
  return r;
}

// a * b, clamped to the signed 64-bit range.
constexpr std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? I64_MIN : I64_MAX;
  return r;
}

// Unsigned 64-bit to signed, clamped at the signed maximum.
constexpr std::int64_t sat_from_u64(std::uint64_t v) noexcept {
  return v > static_cast<std::uint64_t>(I64_MAX) ? I64_MAX : static_cast<std::int64_t>(v);
}

// A 64-bit float truncated toward zero into the signed 64-bit range: NaN
// gives 0, values beyond the range give the range's end.
constexpr std::int64_t sat_from_f64(double v) noexcept {
  if (v != v) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return I64_MAX;
  if (v <= -9223372036854775808.0) return I64_MIN;
  return static_cast<std::int64_t>(v);
}

constexpr std::int64_t ns_from_us(std::int64_t us) noexcept { return sat_mul(us, NS_PER_US); }
constexpr std::int64_t ns_from_ms(std::int64_t ms) noexcept { return sat_mul(ms, NS_PER_MS); }
constexpr std::int64_t ns_from_secs(std::int64_t s) noexcept { return sat_mul(s, NS_PER_SEC); }
// Seconds as a float to nanoseconds, truncated and saturated as sat_from_f64.
constexpr std::int64_t ns_from_secs_f64(double s) noexcept { return sat_from_f64(s * 1e9); }

// Session-monotonic nanoseconds: time since the session clock's capture.
// Arithmetic with durations saturates instead of wrapping.
struct MonoNs {
  std::int64_t ns = 0;

  static constexpr MonoNs max() noexcept { return MonoNs{I64_MAX}; }
  static constexpr MonoNs min() noexcept { return MonoNs{I64_MIN}; }

  constexpr std::int64_t get() const noexcept { return ns; }
  constexpr MonoNs saturating_add(std::int64_t d) const noexcept { return MonoNs{sat_add(ns, d)}; }
  constexpr MonoNs saturating_sub(std::int64_t d) const noexcept { return MonoNs{sat_sub(ns, d)}; }
  // this - earlier, saturated.
  constexpr std::int64_t saturating_since(MonoNs earlier) const noexcept {
    return sat_sub(ns, earlier.ns);
  }

  friend constexpr MonoNs operator+(MonoNs t, std::int64_t d) noexcept { return t.saturating_add(d); }
  friend constexpr MonoNs operator-(MonoNs t, std::int64_t d) noexcept { return t.saturating_sub(d); }
  friend constexpr std::int64_t operator-(MonoNs a, MonoNs b) noexcept { return a.saturating_since(b); }

  friend constexpr auto operator<=>(MonoNs, MonoNs) noexcept = default;
  friend constexpr bool operator==(MonoNs, MonoNs) noexcept = default;
};

// One reading of the session clock: the session-monotonic time and its Unix
// twin (nanoseconds since 1970-01-01T00:00:00Z), from one monotonic read.
struct Stamp {
  MonoNs mono;
  std::int64_t unix_ns = 0;
  friend constexpr bool operator==(const Stamp&, const Stamp&) noexcept = default;
};

// The clock as generic code sees it. Implementations are cheap, lock-free
// and callable from any thread; generic components take the concrete clock
// as a type parameter (see ClockLike), so no virtual call is needed there.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Stamp stamp_now() const noexcept = 0;
};

template <class C>
concept ClockLike = requires(const C& c) {
  { c.stamp_now() } -> std::same_as<Stamp>;
};

}  // namespace quodra_types::time
