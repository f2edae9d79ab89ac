/*
 * Checks how a session clock is anchored to the host's monotonic and wall clocks, and how host
 * readings become stamps. Capture tests drive capture_with from scripted readings, so which
 * bracket wins and how many reads it takes are exact. Stamp tests build a clock from known parts
 * and compare the monotonic and unix halves of each stamp, including at the 64-bit limits. One
 * test reads the real clocks and can only check order and offsets. The last covers the fake clock,
 * whose copies share one time.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_ingest/clock.hpp"

namespace {

using quodra_ingest::clock::FakeClock;
using quodra_ingest::clock::SessionClock;
using quodra_types::time::I64_MAX;
using quodra_types::time::I64_MIN;

// Feeds scripted host readings to capture_with and counts the reads.
struct ScriptedHost {
  std::vector<std::int64_t> mono;  // a0, b0, a1, b1, ...
  std::vector<std::int64_t> wall;
  std::size_t mono_reads = 0;
  std::size_t wall_reads = 0;

  std::expected<SessionClock, quodra_ingest::clock::ClockError> capture() {
    // at() throws when a read runs past the script, so a capture that reads too often fails the
    // test.
    return SessionClock::capture_with([this] { return mono.at(mono_reads++); },
                                      [this] { return wall.at(wall_reads++); });
  }
};

TEST(SessionClockCapture, KeepsTightestBracketEarliestOnTies) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> mono;
    std::vector<std::int64_t> wall;
    std::int64_t origin;
    std::int64_t unix_ns;
  };
  // In the second case the brackets b - a are 50, 10, 40, 5 and 30, so the fourth wins and gives
  // origin 400 and unix 4000.
  const std::vector<Case> cases = {
      {"five equal brackets keep the first read",
       {100, 110, 200, 210, 300, 310, 400, 410, 500, 510},
       {1000, 2000, 3000, 4000, 5000},
       100,
       1000},
      {"strictly smaller bracket wins",
       {100, 150, 200, 210, 300, 340, 400, 405, 500, 530},
       {1000, 2000, 3000, 4000, 5000},
       400,
       4000},
      {"a later equal bracket does not replace",
       {100, 150, 200, 203, 300, 340, 400, 403, 500, 503},
       {1000, 2000, 3000, 4000, 5000},
       200,
       2000},
      {"zero bracket on the first read still takes all five",
       {100, 100, 200, 200, 300, 300, 400, 400, 500, 500},
       {1000, 2000, 3000, 4000, 5000},
       100,
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host{c.mono, c.wall};
    auto clock = host.capture();
    ASSERT_TRUE(clock.has_value());
    EXPECT_EQ(clock->monotonic_ns(), 0);
    EXPECT_EQ(clock->origin_host_ns(), c.origin);
    EXPECT_EQ(clock->unix_ns(), c.unix_ns);
    // Five rounds of two monotonic reads and one wall read, even when the first bracket is already
    // zero wide.
    EXPECT_EQ(host.mono_reads, 10u);
    EXPECT_EQ(host.wall_reads, 5u);
  }
}

TEST(SessionClockCapture, WallClockBeforeEpochFails) {
  // The brackets are all 1 wide, so the first would win the tie, yet the -1 read in the third
  // still fails the whole capture.
  ScriptedHost host{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 20, -1, 40, 50}};
  auto clock = host.capture();
  ASSERT_FALSE(clock.has_value());
  EXPECT_EQ(clock.error().display(), "system clock before the unix epoch");
}

TEST(SessionClockStamp, UnixTwinFollowsAnchorOnly) {
  const auto clock = SessionClock::from_parts(0, 1'700'000'000'000'000'000, 5'000);
  const SessionClock copy = clock;
  for (std::int64_t host : {5'000LL, 5'001LL, 1'000'005'000LL, 90'000'000'005'000LL}) {
    const auto s = clock.stamp_at_host(host);
    EXPECT_EQ(s.mono.get(), host - 5'000);
    EXPECT_EQ(s.unix_ns - s.mono.get(), clock.unix_ns());
    EXPECT_EQ(copy.stamp_at_host(host), s);
  }
}

TEST(SessionClockStamp, SaturatesInsteadOfWrapping) {
  struct Case {
    std::int64_t monotonic_ns, unix_ns, origin, host;
    std::int64_t mono, unix_twin;
  };
  // The last row has mono 10 - 0 = 10, but the unix twin needs 10 - I64_MIN, which overflows and
  // is held at I64_MAX.
  const std::vector<Case> cases = {
      {0, I64_MAX - 10, 0, 100, 100, I64_MAX},
      {0, 0, I64_MIN + 5, I64_MAX, I64_MAX, I64_MAX},
      {0, 0, I64_MAX, I64_MIN, I64_MIN, I64_MIN},
      {I64_MIN, 0, 0, 10, 10, I64_MAX},
  };
  for (const auto& c : cases) {
    const auto s = SessionClock::from_parts(c.monotonic_ns, c.unix_ns, c.origin).stamp_at_host(c.host);
    EXPECT_EQ(s.mono.get(), c.mono);
    EXPECT_EQ(s.unix_ns, c.unix_twin);
  }
}

TEST(SessionClockStamp, RealCaptureStartsSmallAndKeepsOffset) {
  auto clock = SessionClock::capture();
  ASSERT_TRUE(clock.has_value());
  const auto first = clock->stamp_now();
  EXPECT_GE(first.mono.get(), 0);
  EXPECT_LT(first.mono.get(), 5'000'000'000);  // well under any plausible delay
  const std::int64_t n = clock->now();
  const auto later = clock->stamp_now();
  EXPECT_LE(first.mono.get(), n);
  EXPECT_LE(n, later.mono.get());
  EXPECT_EQ(first.unix_ns - first.mono.get(), clock->unix_ns());
  EXPECT_EQ(later.unix_ns - later.mono.get(), clock->unix_ns());
}

TEST(FakeClock, CopiesShareOneSettableTime) {
  FakeClock a(10, 1'000);
  const FakeClock b = a;
  a.set(500);
  EXPECT_EQ(b.now(), 500);
  EXPECT_EQ(b.stamp_now().mono.get(), 500);
  // The 1'000 is the unix time at monotonic zero, not at the starting 10: 1'000 + 500 = 1'500.
  EXPECT_EQ(b.stamp_now().unix_ns, 1'500);
  // b is const but can still move the time it shares with a: 500 + 25 = 525.
  b.advance(25);
  EXPECT_EQ(a.now(), 525);
  a.set(I64_MAX - 1);
  a.advance(10);
  EXPECT_EQ(b.now(), I64_MAX);
}

}  // namespace
