// The offline buffer: bounds, order, drop counting, and episode events never
// pushed out by observation samples.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quodra_controlplane/buffer.hpp"
#include "support_fake.hpp"

namespace {

using cpfake::event_msg;
using cpfake::proprio_msg;
using cpfake::tag_of;
using quodra_controlplane::buffer::OfflineBuffer;
using quodra_controlplane::transport::ClientMsg;

std::vector<std::int64_t> tags(std::vector<ClientMsg> ms) {
  std::vector<std::int64_t> out;
  for (auto& m : ms) out.push_back(tag_of(m));
  return out;
}

// Messages given as a string: 'e' an episode event, 'p' a proprioceptive
// sample; each tagged by its position.
void push_all(OfflineBuffer& b, const std::string& kinds) {
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i);
    b.push(kinds[i] == 'e' ? event_msg(n) : proprio_msg(n));
  }
}

TEST(OfflineBuffer, BoundsOrderAndDrops) {
  struct Case {
    std::string name;
    std::size_t capacity;
    std::string pushed;
    std::vector<std::int64_t> kept;
    std::uint64_t dropped;
  };
  const std::vector<Case> cases = {
      {"under capacity keeps everything in order", 4, "epep", {0, 1, 2, 3}, 0},
      {"events overflow: oldest event goes", 3, "eeeee", {2, 3, 4}, 2},
      {"samples overflow: oldest sample goes", 3, "ppppp", {2, 3, 4}, 2},
      {"an event pushes out the oldest sample, not an older event", 3, "epee", {0, 2, 3}, 1},
      {"a sample pushes out the oldest sample", 3, "eppp", {0, 2, 3}, 1},
      {"a sample never pushes out an event; it gives way", 3, "eeep", {0, 1, 2}, 1},
      {"samples at the front go first", 4, "ppeeee", {2, 3, 4, 5}, 2},
      {"capacity 0 behaves as 1", 0, "eee", {2}, 2},
      {"capacity 0 keeps an event over a later sample", 0, "ep", {0}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineBuffer b(c.capacity);
    EXPECT_EQ(b.capacity(), std::max<std::size_t>(c.capacity, 1));
    push_all(b, c.pushed);
    EXPECT_EQ(b.dropped(), c.dropped);
    EXPECT_EQ(b.size(), c.kept.size());
    EXPECT_EQ(tags(b.take_all()), c.kept);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.dropped(), c.dropped) << "the count only grows";
  }
}

// A long offline stretch of samples with a few events among them: every
// event survives, and the newest samples fill the rest.
TEST(OfflineBuffer, SamplesNeverDisplaceEvents) {
  OfflineBuffer b(8);
  std::vector<std::int64_t> events;
  for (std::int64_t i = 0; i < 1000; ++i) {
    if (i % 100 == 7) {
      b.push(event_msg(i));
      events.push_back(i);
    } else {
      b.push(proprio_msg(i));
    }
  }
  auto kept = b.take_all();
  ASSERT_EQ(kept.size(), 8u);
  std::vector<std::int64_t> kept_events;
  std::int64_t last = -1;
  for (auto& m : kept) {
    EXPECT_GT(tag_of(m), last) << "oldest first";
    last = tag_of(m);
    if (m.is<ClientMsg::Gate>()) kept_events.push_back(tag_of(m));
  }
  // Only 8 places: the 8 newest events would win, here there are 10.
  EXPECT_EQ(kept_events, (std::vector<std::int64_t>(events.end() - 8, events.end())));
  EXPECT_EQ(b.dropped(), 1000u - 8u);
}

TEST(OfflineBuffer, UnreportedDropsAreReportedOnce) {
  OfflineBuffer b(2);
  push_all(b, "eeee");
  EXPECT_EQ(b.take_unreported_drops(), 2u);
  EXPECT_EQ(b.take_unreported_drops(), 0u);
  push_all(b, "e");
  EXPECT_EQ(b.take_unreported_drops(), 1u);
  EXPECT_EQ(b.dropped(), 3u);
}

TEST(OfflineBuffer, OneOverTheDefaultCapacityDropsTheOldest) {
  OfflineBuffer b(4096);
  for (std::int64_t i = 0; i < 4097; ++i) b.push(event_msg(i));
  EXPECT_EQ(b.dropped(), 1u);
  auto kept = b.take_all();
  ASSERT_EQ(kept.size(), 4096u);
  EXPECT_EQ(tag_of(kept.front()), 1);
  EXPECT_EQ(tag_of(kept.back()), 4096);
}

}  // namespace
