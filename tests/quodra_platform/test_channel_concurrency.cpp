// The channel across threads: many producers keep their own order, and a
// blocked receiver wakes on a value, on the last sender leaving, and on a
// close from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "quodra_platform/channel.hpp"

namespace {

using namespace quodra_platform::channel;
using namespace std::chrono_literals;

TEST(ChannelConcurrency, ProducersKeepTheirOrderAndNothingIsLost) {
  constexpr int kProducers = 8;
  constexpr int kEach = 20000;
  auto [tx, rx] = unbounded<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}));
    });
  }
  { auto gone = std::move(tx); }  // the producers hold the last senders

  std::vector<int> next(kProducers, 0);
  int received = 0;
  for (;;) {
    auto v = rx.recv_timeout(20s);
    if (!v) {
      EXPECT_EQ(v.error(), RecvTimeoutError::Disconnected);
      break;
    }
    auto [p, i] = *v;
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kEach);
}

TEST(ChannelConcurrency, BlockedReceiverWakes) {
  struct Case {
    const char* name;
    int how;  // 0 a value, 1 the last sender leaves, 2 closed from elsewhere
  };
  for (const Case c : {Case{"value", 0}, Case{"last sender leaves", 1}, Case{"closed", 2}}) {
    SCOPED_TRACE(c.name);
    auto [tx_, rx] = unbounded<int>();
    auto tx = std::make_unique<Sender<int>>(std::move(tx_));
    auto closer = rx.closer();
    std::atomic<int> outcome{-1};
    std::thread waiter([&] {
      auto r = rx.recv_timeout(std::chrono::hours(1000));
      outcome = r ? *r : (r.error() == RecvTimeoutError::Disconnected ? -2 : -3);
    });
    std::this_thread::sleep_for(5ms);  // likely blocked by now; correct either way
    if (c.how == 0) { ASSERT_TRUE(tx->send(42)); }
    if (c.how == 1) tx.reset();
    if (c.how == 2) closer.close();
    waiter.join();
    EXPECT_EQ(outcome.load(), c.how == 0 ? 42 : -2);
  }
}

// Taking back while a producer keeps sending: every value is either
// received or taken back, never both, never neither.
TEST(ChannelConcurrency, TakeBackRacesWithSendsAndReceives) {
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = unbounded<int>();
    std::atomic<int> sent{0};
    std::vector<int> received;
    std::thread producer([&, tx = tx] {
      for (int i = 0; i < 2000; ++i) {
        if (!tx.send(i)) break;
        sent = i + 1;
      }
    });
    std::thread consumer([&] {
      while (auto v = rx.recv()) received.push_back(*v);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto taken = tx.close_and_take();
    producer.join();
    consumer.join();
    std::vector<int> all = received;
    all.insert(all.end(), taken.begin(), taken.end());
    ASSERT_EQ(static_cast<int>(all.size()), sent.load());
    for (int i = 0; i < sent.load(); ++i) ASSERT_EQ(all[i], i);
  }
}

}  // namespace
