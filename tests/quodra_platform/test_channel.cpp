// The unbounded multi-producer channel on one thread: order, sender
// counting, the two sides of disconnection, taking back unreceived values.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quodra_platform/channel.hpp"

namespace {

using namespace quodra_platform::channel;
using namespace std::chrono_literals;

TEST(Channel, FifoAcrossSenders) {
  auto [tx, rx] = unbounded<int>();
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx2.send(2));
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(rx.size(), 3u);
  EXPECT_EQ(*rx.try_recv(), 1);
  EXPECT_EQ(*rx.recv_timeout(0ms), 2);
  EXPECT_EQ(*rx.recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  EXPECT_EQ(rx.recv_timeout(1ms).error(), RecvTimeoutError::Timeout);
}

// The receiver reads the channel as disconnected only once the last sender
// is gone and everything sent was received.
TEST(Channel, DisconnectedWhenEverySenderIsGoneAndDrained) {
  auto [tx, rx] = unbounded<std::string>();
  auto copy = std::make_unique<Sender<std::string>>(tx);
  auto moved = std::make_unique<Sender<std::string>>(std::move(tx));
  ASSERT_TRUE(copy->send("a"));
  copy.reset();
  EXPECT_EQ(*rx.try_recv(), "a");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty) << "the moved-to sender still counts";
  ASSERT_TRUE(moved->send("b"));
  moved.reset();
  EXPECT_EQ(*rx.try_recv(), "b") << "values outlive their senders";
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
  EXPECT_EQ(rx.recv_timeout(1h).error(), RecvTimeoutError::Disconnected) << "no wait once disconnected";
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, AssignmentKeepsTheCountRight) {
  auto [tx, rx] = unbounded<int>();
  auto [other_tx, other_rx] = unbounded<int>();
  {
    Sender<int> a = other_tx;
    a = tx;  // lets go of the other channel, joins this one
    Sender<int> b = other_tx;
    b = std::move(a);
    b = b;  // NOLINT: self-assignment is harmless
    ASSERT_TRUE(b.send(7));
  }
  EXPECT_EQ(*rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  EXPECT_EQ(other_rx.try_recv().error(), TryRecvError::Empty);
  { auto gone = std::move(other_tx); }
  EXPECT_EQ(other_rx.try_recv().error(), TryRecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx_] = unbounded<std::unique_ptr<int>>();
  auto rx = std::make_unique<Receiver<std::unique_ptr<int>>>(std::move(rx_));
  EXPECT_FALSE(tx.is_disconnected());
  rx.reset();
  EXPECT_TRUE(tx.is_disconnected());
  auto r = tx.send(std::make_unique<int>(5));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error());
  EXPECT_EQ(*r.error(), 5) << "the failed send hands the value back";
}

// Closing the receiving side from elsewhere: sends fail, the receiver reads
// disconnected at once, and what it had not received can be taken back.
TEST(Channel, CloserAndTakeBack) {
  struct Case {
    std::string name;
    bool close_with_closer;
  };
  for (const Case& c : {Case{"closer", true}, Case{"close_and_take alone", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = unbounded<int>();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(i));
    EXPECT_EQ(*rx.try_recv(), 0);
    if (c.close_with_closer) {
      auto closer = rx.closer();
      closer.close();
      closer.close();
      EXPECT_TRUE(tx.is_disconnected());
    }
    EXPECT_EQ(tx.close_and_take(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
    EXPECT_EQ(rx.recv_timeout(1h).error(), RecvTimeoutError::Disconnected);
    EXPECT_EQ(rx.size(), 0u);
    EXPECT_EQ(tx.send(9).error(), 9);
    EXPECT_TRUE(tx.close_and_take().empty()) << "a value is taken back once";
  }
}

TEST(Channel, HugeAndNegativeTimeouts) {
  auto [tx, rx] = unbounded<int>();
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(*rx.recv_timeout(std::chrono::nanoseconds::max()), 1);
  EXPECT_EQ(rx.recv_timeout(-5s).error(), RecvTimeoutError::Timeout);
  ASSERT_TRUE(tx.send(2));
  EXPECT_EQ(*rx.recv_timeout(std::chrono::duration<double>(1e300)), 2);
}

}  // namespace
