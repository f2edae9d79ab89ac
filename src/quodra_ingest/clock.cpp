#include "quodra_ingest/clock.hpp"

namespace quodra_ingest::clock {

namespace host {
std::int64_t wall_unix_ns() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // tv_nsec is always in [0, 1e9), so a negative tv_sec means before 1970.
  return quodra_types::time::sat_add(
      quodra_types::time::sat_mul(static_cast<std::int64_t>(ts.tv_sec), quodra_types::time::NS_PER_SEC),
      static_cast<std::int64_t>(ts.tv_nsec));
}
}  // namespace host

std::expected<SessionClock, ClockError> SessionClock::capture() {
  return capture_with(host::monotonic_ns, host::wall_unix_ns);
}

}  // namespace quodra_ingest::clock
