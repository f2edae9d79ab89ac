// The status mirror on one thread: reads, updates, waits that end at once,
// and cutting texts to a byte budget.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_runtime/mirror.hpp"

namespace {

using quodra_runtime::clock::FakeClock;
using quodra_runtime::clock::RuntimeClock;
using quodra_runtime::mirror::cut_utf8;
using quodra_runtime::mirror::Mirror;
using quodra_runtime::mirror::Status;

// The update callback edits the status through a reference, and a field it leaves alone, here
// shutdown, keeps its initial value. The first check compares with a default Status instead of
// listing values, so it holds whatever the defaults are.
TEST(Mirror, StartsWithTheInitialStatusAndCopiesUpdates) {
  auto m = Mirror::make();
  EXPECT_EQ(m->read(), Status{});
  m->update([](Status& s) {
    s.plane_registered = true;
    s.connector_registration_detail = "welcome";
  });
  const Status s = m->read();
  EXPECT_TRUE(s.plane_registered);
  EXPECT_EQ(s.connector_registration_detail, "welcome");
  EXPECT_FALSE(s.shutdown);
}

TEST(Mirror, WaitsEndAtOnceWhenThePredicateHoldsOrAfterShutdown) {
  const RuntimeClock clock{FakeClock(1'000)};
  // Added to the clock's 1'000, this timeout goes past the int64 range, so the timed wait is also
  // tried with a deadline that plain addition could not hold.
  const std::int64_t forever = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    bool shutdown;
    bool pred;
  };
  // The fourth combination, neither shutdown nor predicate, is left out because wait_until would
  // then block for good: no other thread updates this mirror.
  const std::vector<Case> cases = {
      {"predicate holds", false, true},
      {"shutdown, predicate false", true, false},
      {"shutdown and predicate", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Mirror::make();
    m->update([&](Status& s) {
      s.shutdown = c.shutdown;
      s.chat_negotiated = c.pred;
    });
    const auto pred = [](const Status& s) { return s.chat_negotiated; };
    // This wait takes no timeout, so only the predicate or shutdown can end it. In the second row
    // it returns with the predicate still false, so a caller must look at the returned status to
    // learn why the wait ended.
    EXPECT_EQ(m->wait_until(pred).shutdown, c.shutdown);
    const Status got = m->wait_until_for(clock, forever, pred);
    EXPECT_EQ(got.shutdown, c.shutdown);
    EXPECT_EQ(got.chat_negotiated, c.pred);
  }
}

// The predicate is always false and shutdown is never set, so only the spent timeout can end these
// waits. Generation 7 shows that the current status comes back and not a default one.
TEST(Mirror, ATimedWaitWithNoTimeLeftReturnsTheStatusAsItIs) {
  // A fake clock never moves by itself, so these return without blocking.
  const RuntimeClock clock{FakeClock(std::numeric_limits<std::int64_t>::max() - 5)};
  auto m = Mirror::make();
  m->update([](Status& s) { s.claim_generation = 7; });
  // Zero puts the deadline at the present and -1 just before it. The minimum added to the clock's
  // maximum minus 5 gives -6, a deadline far in the past that still fits.
  for (const std::int64_t timeout : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(timeout);
    const Status s = m->wait_until_for(clock, timeout, [](const Status&) { return false; });
    EXPECT_EQ(s.claim_generation, 7u);
  }
}

// A character that would cross the budget is dropped whole, so for well-formed text the result can
// be up to three bytes shorter than the budget.
TEST(CutUtf8, KeepsTheLongestPrefixEndingOnACharacterBoundary) {
  const std::string e_acute = "\xC3\xA9";         // 2 bytes
  const std::string euro = "\xE2\x82\xAC";        // 3 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const std::string a2047(2047, 'a');
  const std::string a2046(2046, 'a');
  // The lengths sit right at the edge: 2046 + 2 bytes is exactly 2048 and stays, while 2046 + 3 is
  // 2049 and falls back to 2046. The stray continuation bytes have no character start to go back
  // to, and are expected to be cut at 4, not emptied.
  const std::vector<Case> cases = {
      {"short text unchanged", "hello", 2048, "hello"},
      {"exactly the budget", std::string(2048, 'x'), 2048, std::string(2048, 'x')},
      {"3000 ascii bytes", std::string(3000, 'x'), 2048, std::string(2048, 'x')},
      {"2-byte char straddling", a2047 + e_acute + "tail", 2048, a2047},
      {"2-byte char ending at the budget", a2046 + e_acute + "tail", 2048, a2046 + e_acute},
      {"3-byte char straddling by one", a2046 + euro, 2048, a2046},
      {"4-byte char straddling by three", a2047 + emoji, 2048, a2047},
      {"4-byte char straddling by one", std::string(2045, 'a') + emoji, 2048, std::string(2045, 'a')},
      {"4-byte char fitting", std::string(2044, 'a') + emoji + "z", 2048, std::string(2044, 'a') + emoji},
      {"budget zero", "abc", 0, ""},
      {"stray continuation bytes are cut where they fall", std::string(10, '\x80'), 4, std::string(4, '\x80')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_utf8(c.text, c.max), c.expected);
  }
}

}  // namespace
