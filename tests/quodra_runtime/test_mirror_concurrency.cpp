// The status mirror across threads: waiters wake on updates and on
// shutdown, timed waits end on the session clock, copies are never torn.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_runtime/mirror.hpp"

namespace {

using quodra_runtime::clock::RuntimeClock;
using quodra_runtime::clock::SessionClock;
using quodra_runtime::mirror::Mirror;
using quodra_runtime::mirror::Status;

// Timed waits in these tests have to run out while no one advances the clock, so they need one
// that moves by itself and not the fake one.
RuntimeClock session_clock() { return RuntimeClock(SessionClock::capture().value()); }

// The generation goes 1, 2, 3, and the predicate first holds at the last update. The test passes
// whether the waiter blocks before, between or after the updates, because the final status stays
// in place.
TEST(MirrorConcurrency, AnUpdateThatSatisfiesThePredicateWakesTheWaiter) {
  auto m = Mirror::make();
  const RuntimeClock clock = session_clock();
  std::atomic<std::uint64_t> seen{0};
  std::thread waiter([&] {
    // With no real time limit, a lost wake-up shows as a hang at the join, not as a wrong value.
    const Status s = m->wait_until_for(clock, std::numeric_limits<std::int64_t>::max(),
                                       [](const Status& s) { return s.claim_generation >= 3; });
    seen = s.claim_generation;
  });
  for (int i = 0; i < 3; ++i) m->update([](Status& s) { ++s.claim_generation; });
  waiter.join();
  EXPECT_EQ(seen.load(), 3u);
}

TEST(MirrorConcurrency, ATimedWaitWhosePredicateNeverHoldsEndsAtItsDeadline) {
  auto m = Mirror::make();
  const RuntimeClock clock = session_clock();
  constexpr std::int64_t timeout = 50'000'000;
  // Read before the wait begins, so the wait's own deadline cannot be earlier than start +
  // timeout, however long the thread is held up between the two calls.
  const std::int64_t start = clock.now();
  const Status s = m->wait_until_for(clock, timeout, [](const Status&) { return false; });
  // It returned, with the status as it then was, and not before its deadline.
  EXPECT_EQ(s, Status{});
  // Only the lower bound is checked, since a busy machine may wake the thread much later.
  EXPECT_GE(clock.now(), start + timeout);
}

TEST(MirrorConcurrency, ShutdownEndsEveryWait) {
  auto m = Mirror::make();
  const RuntimeClock clock = session_clock();
  constexpr int N = 6;
  std::atomic<int> waiting{0};
  std::atomic<int> ended_by_shutdown{0};
  std::vector<std::thread> waiters;
  const auto never = [](const Status&) { return false; };
  for (int i = 0; i < N; ++i) {
    // The index is captured by value because the loop changes it while the threads run. Even ones
    // take the untimed wait and odd ones the timed wait, three of each.
    waiters.emplace_back([&, i] {
      // Counted before the wait, since a blocked thread could no longer report itself.
      ++waiting;
      const Status s = i % 2 == 0 ? m->wait_until(never)
                                  : m->wait_until_for(clock, std::numeric_limits<std::int64_t>::max(), never);
      if (s.shutdown) ++ended_by_shutdown;
    });
  }
  while (waiting.load() < N) std::this_thread::yield();
  // Give them a moment to block; a waiter that has not yet blocked sees the
  // shutdown at once, which is as good.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  m->update([](Status& s) { s.shutdown = true; });
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ended_by_shutdown.load(), N);
}

// Each publish writes the same number into several fields, so a copy taken halfway through an
// update would show fields that disagree.
TEST(MirrorConcurrency, ACopyShowsOneWholePublishNeverAMix) {
  auto m = Mirror::make();
  constexpr std::uint64_t PUBLISHES = 20'000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint64_t n = 1; n <= PUBLISHES; ++n) {
      // For n = 7 the callback sets generation 7, both texts to "7" and claim_active to true, as 7
      // is odd. All of it happens in one update call, which is what makes it one publish.
      m->update([n](Status& s) {
        s.claim_generation = n;
        s.connector_registration_detail = std::to_string(n);
        s.claim_active = n % 2 == 1;
        s.reset_progress = quodra_runtime::mirror::ResetProgressStatus{"s", std::to_string(n), 1};
      });
    }
    done = true;
  });
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!done.load()) {
        const Status s = m->read();
        const std::uint64_t n = s.claim_generation;
        // The initial status did not come from the writer, so the matching rule does not apply to
        // it.
        if (n == 0) continue;
        const bool whole = s.connector_registration_detail == std::to_string(n) && s.claim_active == (n % 2 == 1) &&
                           s.reset_progress && s.reset_progress->detail == std::to_string(n);
        // A smaller number than the last one means the reader went back in time. An equal number
        // is fine, as a reader may copy the same publish twice.
        if (!whole || n < last) ++torn;
        last = n;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  // Readers only count mismatches, and the total is checked once after they are joined.
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(m->read().claim_generation, PUBLISHES);
}

}  // namespace
