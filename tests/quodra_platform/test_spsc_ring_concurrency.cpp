// One producer and one consumer on separate threads, move-only elements, a
// capacity that is not a power of two, and every consumer operation in use.

#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "quodra_platform/spsc_ring.hpp"

namespace {

namespace ring = quodra_platform::spsc_ring;

TEST(SpscRingConcurrency, MoveOnlyElementsArriveOnceInOrder) {
  constexpr std::uint64_t COUNT = 300'000;
  auto [tx, rx] = ring::make<std::unique_ptr<std::uint64_t>>(7);
  std::thread producer([&tx = tx] {
    for (std::uint64_t i = 1; i <= COUNT;) {
      auto v = std::make_unique<std::uint64_t>(i);
      if (tx.try_push(std::move(v))) {
        ++i;
      } else {
        ASSERT_TRUE(v);  // a refused element stays with the producer
        std::this_thread::yield();
      }
    }
  });
  std::uint64_t expected = 1;
  bool use_with = false;
  while (expected <= COUNT) {
    bool got = false;
    if (use_with) {
      got = rx.try_pop_with([&](std::unique_ptr<std::uint64_t>&& p) { ASSERT_EQ(*p, expected); });
    } else if (auto p = rx.try_pop()) {
      ASSERT_EQ(**p, expected);
      got = true;
    }
    if (got) {
      ++expected;
      use_with = !use_with;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(rx.empty());
  EXPECT_EQ(rx.clear(), 0u);
}

}  // namespace
