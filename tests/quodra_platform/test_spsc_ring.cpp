/*
 * Checks the single-producer, single-consumer ring through its two ends, tx for pushing and rx for
 * popping, which share one storage. The first three tests run on one thread and cover exact
 * capacity, order across wrap-around and the lifetime of leftover elements. The last puts each end
 * on its own thread.
 */
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_platform/spsc_ring.hpp"

namespace {

namespace ring = quodra_platform::spsc_ring;

TEST(SpscRing, HoldsExactlyItsCapacity) {
  // Capacity 0 is a valid ring that refuses every push, and 3 is there because it is not a power
  // of two.
  for (std::size_t cap : {0u, 1u, 3u, 8u}) {
    SCOPED_TRACE(cap);
    auto [tx, rx] = ring::make<int>(cap);
    EXPECT_EQ(tx.capacity(), cap);
    for (std::size_t i = 0; i < cap; ++i) EXPECT_TRUE(tx.try_push(static_cast<int>(i)));
    int extra = 99;
    EXPECT_FALSE(tx.try_push(std::move(extra)));
    EXPECT_EQ(extra, 99);  // a refused value is left untouched
    EXPECT_EQ(rx.size(), cap);
    if (cap > 0) {
      EXPECT_EQ(rx.try_pop(), 0);
      EXPECT_TRUE(tx.try_push(7));  // one freed slot takes one more
      EXPECT_FALSE(tx.try_push(8));
    }
  }
}

TEST(SpscRing, FifoAcrossWrapAroundWithMoveOnlyElements) {
  auto [tx, rx] = ring::make<std::unique_ptr<int>>(3);
  int next_in = 0;
  int next_out = 0;
  // The first round pushes 0, 1 and 2 and pops two; each later round has room for two more. One
  // element stays behind every time, so 21 go in, 20 come out and clear finds 1.
  for (int round = 0; round < 10; ++round) {
    while (tx.try_push(std::make_unique<int>(next_in))) ++next_in;
    for (int k = 0; k < 2; ++k) {
      auto v = rx.try_pop();
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(**v, next_out++);
    }
  }
  EXPECT_EQ(rx.clear(), 1u);
  EXPECT_FALSE(rx.try_pop().has_value());
}

TEST(SpscRing, LeftoversAreDestroyedWithTheLastEnd) {
  auto counter = std::make_shared<int>(0);
  {
    auto [tx, rx] = ring::make<std::shared_ptr<int>>(4);
    tx.try_push(counter);
    tx.try_push(counter);
    // The local pointer plus the two copies in the ring.
    EXPECT_EQ(counter.use_count(), 3);
    auto tx2 = std::move(tx);  // the storage outlives either end alone
    { auto drop_rx = std::move(rx); }
    EXPECT_EQ(counter.use_count(), 3);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

TEST(SpscRing, TwoThreadsSeeEveryValueInOrder) {
  constexpr int kCount = 200'000;
  // With 64 slots for 200,000 values the storage is reused more than 3,000 times.
  auto [tx, rx] = ring::make<int>(64);
  std::thread producer([&tx = tx] {
    for (int i = 0; i < kCount;) {
      if (tx.try_push(i)) {
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  int expected = 0;
  while (expected < kCount) {
    if (auto v = rx.try_pop()) {
      ASSERT_EQ(*v, expected);
      ++expected;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(rx.empty());
}

}  // namespace
