#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_ingest/ring.hpp"

namespace {

using quodra_ingest::ring::LatestSlot;

TEST(LatestSlot, FreshSlotIsEmpty) {
  LatestSlot<std::string> slot;
  EXPECT_EQ(slot.load(), nullptr);
}

TEST(LatestSlot, ReaderKeepsTheValueItTook) {
  LatestSlot<std::vector<double>> slot;
  slot.publish({1.0, 2.0});
  auto first = slot.load();
  slot.publish({3.0});
  auto second = slot.load();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*first, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(*second, (std::vector<double>{3.0}));
  // The slot no longer holds the first value: the reader is its last holder.
  EXPECT_EQ(first.use_count(), 1);
}

}  // namespace
