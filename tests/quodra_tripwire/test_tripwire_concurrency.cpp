// The tripwire thread: its name, its requests while snapshots are published
// from another thread, and its end once the shutdown token is set.

// g++ 12 flags abseil's copy of an inline vector's storage as uninitialized
// when snapshots move through std::optional; the bytes it copies are unused.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_ingest/clock.hpp"
#include "quodra_ingest/ring.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_tripwire/tripwire.hpp"

namespace {

using namespace quodra_tripwire;
using namespace std::chrono_literals;

// Polls `cond` until it holds or `limit` has passed.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// The runtime's source: the latest-value slot the reducer publishes into.
struct SlotSource : ObsSource {
  quodra_ingest::ring::LatestSlot<ObsSnapshot> slot;
  std::atomic<int> calls{0};
  std::optional<ObsSnapshot> latest() override {
    calls.fetch_add(1);
    auto p = slot.load();
    if (!p) return std::nullopt;
    return *p;
  }
};

struct LockedSink : TripwireSink {
  std::mutex m;
  std::vector<TripwireFire> got;
  std::string thread_name;
  void request(TripwireFire fire) override {
    std::lock_guard lk(m);
    thread_name = quodra_platform::thread::current_os_name();
    got.push_back(std::move(fire));
  }
  std::size_t size() {
    std::lock_guard lk(m);
    return got.size();
  }
};

TEST(TripwireThread, RequestsOnRisingEdgesAndStopsOnShutdown) {
  auto clock = quodra_ingest::clock::SessionClock::capture();
  ASSERT_TRUE(clock);
  auto source = std::make_shared<SlotSource>();
  auto sink = std::make_shared<LockedSink>();
  const ShutdownToken token;
  std::thread t = spawn_evaluator(Evaluator({Tripwire{Tripwire::ForceLimit{10}, "force", Verb::Estop}}), *clock,
                                  source, sink, 1ms, token);

  // Passes without a snapshot ask nothing.
  ASSERT_TRUE(eventually([&] { return source->calls.load() >= 3; }));
  EXPECT_EQ(sink->size(), 0u);

  auto publish = [&](double force) {
    ObsSnapshot s;
    s.force = force;
    s.t_ns = clock->now();
    source->slot.publish(std::move(s));
  };
  publish(20.0);
  ASSERT_TRUE(eventually([&] { return sink->size() == 1; }));
  // Still firing: no second request however many passes run.
  const int seen = source->calls.load();
  ASSERT_TRUE(eventually([&] { return source->calls.load() >= seen + 5; }));
  EXPECT_EQ(sink->size(), 1u);
  // Quiet, then firing again: a second request.
  publish(1.0);
  const int quiet = source->calls.load();
  ASSERT_TRUE(eventually([&] { return source->calls.load() >= quiet + 2; }));
  publish(30.0);
  ASSERT_TRUE(eventually([&] { return sink->size() == 2; }));
  {
    std::lock_guard lk(sink->m);
    EXPECT_EQ(sink->thread_name, "quodra-tripwire");
    EXPECT_EQ(sink->got[0].message, "force 20.0 N over 10.0 N");
    EXPECT_EQ(sink->got[1].message, "force 30.0 N over 10.0 N");
    EXPECT_EQ(sink->got[1].verb, Verb::Estop);
  }

  // After the token is set, at most one more pass runs.
  token.shutdown();
  const int at_shutdown = source->calls.load();
  t.join();
  EXPECT_LE(source->calls.load(), at_shutdown + 1);
}

TEST(TripwireThread, AFailingSinkCostsOnePassNotTheThread) {
  struct ThrowOnceSink : TripwireSink {
    std::atomic<int> calls{0};
    void request(TripwireFire) override {
      if (calls.fetch_add(1) == 0) throw std::runtime_error("verb queue closed");
    }
  };
  auto source = std::make_shared<SlotSource>();
  auto sink = std::make_shared<ThrowOnceSink>();
  ObsSnapshot s;
  s.force = 50;
  source->slot.publish(std::move(s));
  const ShutdownToken token;
  std::thread t = spawn_evaluator(Evaluator({Tripwire{Tripwire::ForceLimit{1}, "f", Verb::Hold}}),
                                  quodra_ingest::clock::FakeClock(0), source, sink, 1ms, token);
  EXPECT_TRUE(eventually([&] { return sink->calls.load() == 2; }));
  token.shutdown();
  t.join();
  EXPECT_EQ(sink->calls.load(), 2);
}

TEST(TripwireThread, ATokenSetBeforeStartRunsNoPass) {
  auto source = std::make_shared<SlotSource>();
  auto sink = std::make_shared<LockedSink>();
  const ShutdownToken token;
  token.shutdown();
  std::thread t = spawn_evaluator(Evaluator{}, quodra_ingest::clock::FakeClock(0), source, sink, 1ms, token);
  t.join();
  EXPECT_EQ(source->calls.load(), 0);
}

}  // namespace
