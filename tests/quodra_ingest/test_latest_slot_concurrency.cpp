// One writer publishing while readers load: a reader sees whole values only,
// never an older value after a newer one, and keeps what it took.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_ingest/ring.hpp"

namespace {

using quodra_ingest::ring::LatestSlot;

TEST(LatestSlotConcurrency, ReadersSeeWholeValuesInPublishOrder) {
  constexpr std::uint64_t PUBLISHES = 50'000;
  LatestSlot<std::vector<std::uint64_t>> slot;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::uint64_t newest = 0;
      std::shared_ptr<const std::vector<std::uint64_t>> held;
      while (!done.load(std::memory_order_acquire)) {
        auto v = slot.load();
        if (!v) continue;
        const std::uint64_t n = v->front();
        for (std::uint64_t x : *v) {
          if (x != n) bad.fetch_add(1);  // a partly written value
        }
        if (n < newest) bad.fetch_add(1);  // went back in time
        newest = n;
        if (n % 1000 == 0) held = v;  // keep one for a while: it must stay intact
        if (held && held->back() != held->front()) bad.fetch_add(1);
      }
    });
  }
  for (std::uint64_t i = 1; i <= PUBLISHES; ++i) slot.publish(std::vector<std::uint64_t>(8, i));
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(slot.load()->front(), PUBLISHES);
}

}  // namespace
