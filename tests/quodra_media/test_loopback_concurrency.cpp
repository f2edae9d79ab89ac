// The loopback plane across threads: pushes racing reopens are each either
// delivered exactly once or refused, never lost while reported as sent; the
// frame log takes frames from several threads while it is being copied.
#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_media/media.hpp"

namespace {

using quodra_media::DataRx;
using quodra_media::DataTopic;
using quodra_media::EncodedFrame;
using quodra_media::LoopbackMedia;
using quodra_media::MediaError;

template <class F>
std::thread guarded(std::atomic<int>& failures, F body) {
  return std::thread([&failures, body = std::move(body)]() mutable {
    try {
      body();
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      failures.fetch_add(1);
    }
  });
}

std::string payload(int producer, int i) { return std::to_string(producer) + ":" + std::to_string(i); }

TEST(LoopbackConcurrency, InboundPushesSurviveReopensInOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 3000;
  auto [media, far] = LoopbackMedia::make();
  auto first = media.open_data_rx(DataTopic::TeleopClutch);
  ASSERT_TRUE(first.has_value());

  std::atomic<int> failures{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back(guarded(failures, [p, &far, &refused] {
      for (int i = 0; i < kEach; ++i) {
        if (!far.push_bytes(DataTopic::TeleopClutch, payload(p, i))) refused.fetch_add(1);
      }
    }));
  }

  // The consumer reopens every 500 payloads; it reads the old receiver dry
  // before moving on, so each producer's order must hold across reopens.
  std::vector<int> next(kProducers, 0);
  int received = 0;
  std::optional<DataRx> rx(std::move(*first));
  auto take = [&](const DataRx& from) {
    while (auto v = from.try_recv()) {
      const auto colon = v->find(':');
      const int p = std::stoi(v->substr(0, colon));
      const int i = std::stoi(v->substr(colon + 1));
      ASSERT_EQ(i, next[p]) << "producer " << p;
      ++next[p];
      if (++received % 500 == 0) return;
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received < kProducers * kEach && std::chrono::steady_clock::now() < deadline) {
    take(*rx);
    if (received % 500 == 0 && received > 0) {
      auto reopened = media.open_data_rx(DataTopic::TeleopClutch);
      ASSERT_TRUE(reopened.has_value());
      // After the reopen nothing more reaches the old receiver: read it dry.
      const DataRx old = std::move(*rx);
      rx.emplace(std::move(*reopened));
      while (true) {
        const int before = received;
        take(old);
        if (received == before) break;
      }
    }
    if (failures.load() != 0) break;
  }
  for (auto& t : producers) t.join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_EQ(refused.load(), 0);  // a receiver was open the whole time
  EXPECT_EQ(received, kProducers * kEach);
}

TEST(LoopbackConcurrency, OutboundSendsAreDeliveredOnceOrRefused) {
  constexpr int kSends = 6000;
  auto [media, far] = LoopbackMedia::make();
  auto tx = media.open_data_tx(DataTopic::Telemetry);
  ASSERT_TRUE(tx.has_value());

  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::set<std::string> accepted;
  std::set<std::string> refused;
  // The session's side: sends on whatever sender it holds, reopening now and
  // then while the far end drains.
  auto session = guarded(failures, [&] {
    quodra_media::DataTx current = *tx;
    std::vector<quodra_media::DataTx> old;
    for (int i = 0; i < kSends; ++i) {
      const auto& use = (i % 3 == 0 && !old.empty()) ? old.back() : current;
      const std::string p = std::to_string(i);
      if (use.send(p)) {
        accepted.insert(p);
      } else {
        refused.insert(p);
      }
      if (i % 250 == 0) {
        auto reopened = media.open_data_tx(DataTopic::Telemetry);
        if (!reopened) throw std::runtime_error("reopen failed");
        old.push_back(current);
        current = *reopened;
      }
    }
    done.store(true);
  });
  std::multiset<std::string> drained;
  while (!done.load()) {
    for (auto& p : far.drain_sent(DataTopic::Telemetry)) drained.insert(std::move(p));
  }
  session.join();
  for (auto& p : far.drain_sent(DataTopic::Telemetry)) drained.insert(std::move(p));
  ASSERT_EQ(failures.load(), 0);

  EXPECT_FALSE(refused.empty());  // stale senders were used
  EXPECT_EQ(accepted.size() + refused.size(), static_cast<std::size_t>(kSends));
  EXPECT_EQ(drained.size(), accepted.size());
  EXPECT_EQ(std::set<std::string>(drained.begin(), drained.end()), accepted);
}

TEST(LoopbackConcurrency, FramesFromSeveralThreadsAreAllLogged) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  auto [media, far] = LoopbackMedia::make();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(guarded(failures, [t, media = media] () mutable {
      const std::string track = "cam" + std::to_string(t);
      if (!media.publish_track(track)) throw std::runtime_error("publish failed");
      for (int i = 0; i < kEach; ++i) {
        if (!media.push_frame(track, EncodedFrame::from_bytes({static_cast<std::uint8_t>(i)}, i, true))) {
          throw std::runtime_error("push failed");
        }
      }
    }));
  }
  std::size_t seen = 0;
  while (seen < static_cast<std::size_t>(kThreads * kEach) && failures.load() == 0) {
    const auto frames = far.frames();
    ASSERT_GE(frames.size(), seen);  // the log only grows
    seen = frames.size();
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  const auto frames = far.frames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<std::string, std::int64_t> next;
  for (const auto& [id, f] : frames) {
    ASSERT_EQ(f.t_ns, next[id]) << id;  // each track in its own push order
    ++next[id];
  }
  EXPECT_EQ(far.published_tracks().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
