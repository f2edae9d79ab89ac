// The reducer on its own thread while others inject events, report
// proprioception and dispatched steps, tick a gate into the episode's record
// ring and wait on the mirror; then shutdown ends it. Run under TSan.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "reducer_harness.hpp"

namespace rtest {
namespace {

using quodra_gate::gate::Gate;
using quodra_ingest::clock::FakeClock;

constexpr int TICKS = 3000;
constexpr int EVENTS = 500;

TEST(ReducerConcurrency, InjectorsGateAndWaitersAroundTheReducerThread) {
  Harness h({.recording = true});
  Gate<FakeClock> gate(h.fake, h.gate, h.new_ring("ep-1"));
  auto tx = *h.tx;
  auto handle = reducer::spawn_reducer(std::move(*h.reducer), std::move(*h.rx), tx);
  h.reducer.reset();
  h.rx.reset();
  EXPECT_EQ(quodra_platform::thread::os_name("quodra-reducer"), "quodra-reducer");

  auto inject = [&](const E& e) { (void)tx.send(ack::Injected{at_time(e, h.fake.now()), nullptr}); };
  inject(open_ep("ep-1"));
  inject(E::ResetResult{0, true, true});
  inject(E::Start{});
  ASSERT_TRUE(cpfake::poll_until([&] {
    const auto s = h.mirror->read();
    return s.episode_state && s.episode_state->is(PhaseKind::Running);
  }));

  // Waiters: some for a condition that never holds (only shutdown ends
  // them), one for the episode's end.
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      const auto s = h.mirror->wait_until([](const mirror::Status& st) { return st.claim_generation > 1000; });
      EXPECT_TRUE(s.shutdown);
      woken.fetch_add(1);
    });
  }
  waiters.emplace_back([&] {
    const auto s = h.mirror->wait_until(
        [](const mirror::Status& st) { return st.episode_state && st.episode_state->is(PhaseKind::Terminal); });
    EXPECT_TRUE(s.episode_state && s.episode_state->is(PhaseKind::Terminal));
    woken.fetch_add(1);
  });

  std::vector<std::thread> workers;
  // The caller's loop: one tick per step of the fake clock.
  workers.emplace_back([&] {
    const std::vector<double> action(7, 0.1);
    std::vector<double> obs(14, 0.0);
    for (int k = 0; k < TICKS; ++k) {
      obs[0] = k;
      h.fake.advance(MS);
      (void)gate.gate(action, std::nullopt, std::span<const double>(obs));
      if (k % 64 == 0) std::this_thread::yield();
    }
  });
  workers.emplace_back([&] {
    for (int i = 0; i < EVENTS; ++i) inject(E::FirstGatedAction{});
  });
  workers.emplace_back([&] {
    for (int i = 0; i < EVENTS; ++i) inject(i % 2 ? E(E::ControlPlaneReconnected{}) : E(E::ControlPlaneLost{}));
  });
  workers.emplace_back([&] {
    for (int i = 0; i < EVENTS; ++i) {
      (void)h.proprio_tx->send(
          session::StampedProprioReport{{.part = i % 2 ? "left" : "", .gripper = 0.01 * i}, h.fake.now(), 0});
      pumps::DispatchedAction d;
      d.action.values.assign(7, 0.2);
      d.seq = static_cast<std::uint64_t>(i);
      d.t_ns = h.fake.now();
      // GCC 12 reports the disengaged optionals inside `d` as read uninitialized
      // when the move is inlined here; they are not read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
      (void)h.dispatched_tx->send(std::move(d));
#pragma GCC diagnostic pop
    }
  });
  for (auto& w : workers) w.join();

  inject(E::ControlPlaneReconnected{});
  inject(terminate(Outcome::Success));
  ASSERT_TRUE(cpfake::poll_until([&] { return woken.load() == 1; }));

  h.mirror->update([](mirror::Status& s) { s.shutdown = true; });
  ASSERT_TRUE(cpfake::poll_until([&] { return handle.exited(); }));
  handle.join();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 4);

  // Every tick the gate did not drop reached the file before it closed.
  const auto topics = read_topics(h.dir->path() / "ep-1.mcap");
  ASSERT_TRUE(topics.ok) << topics.error;
  const auto kept = static_cast<std::size_t>(TICKS - gate.records_dropped());
  const auto chunks = topics.messages<pb::ActionChunk>("/quodra/actions");
  std::size_t from_gate = 0, from_pump = 0;
  for (const auto& c : chunks) (c.source_id() == "quodra_sdk.gate" ? from_gate : from_pump) += 1;
  EXPECT_EQ(from_gate, kept);
  EXPECT_EQ(from_pump, static_cast<std::size_t>(EVENTS));
  const auto recording = read_recording(h.dir->path());
  ASSERT_TRUE(recording.ok) << recording.error;
  ASSERT_EQ(recording.entries.size(), 1u);
  EXPECT_EQ(recording.entries[0].sidecar.outcome(), pb::TERMINAL_OUTCOME_SUCCESS);
}

// However the reducer thread ends other than by shutdown, nobody is left
// waiting on it: mirror waits and an opening's wait return, and the status
// says the reducer stopped.
TEST(ReducerConcurrency, AReducerThatEndsOtherThanByShutdownReleasesEveryWaiter) {
  struct Row {
    const char* name;
    bool forced_unwind;  // else a stop request
  };
  for (const Row& row : {Row{"a forced unwind in a step", true}, Row{"a stop request", false}}) {
    SCOPED_TRACE(row.name);
    Options o;
    if (row.forced_unwind) {
      // What glibc does to a thread ended by pthread_exit.
      o.before_step = [](const ack::Injected& in) {
        if (in.event.is<E::Start>()) pthread_exit(nullptr);
      };
    }
    Harness h(o);
    auto tx = *h.tx;
    auto handle = reducer::spawn_reducer(std::move(*h.reducer), std::move(*h.rx), tx);
    h.reducer.reset();
    h.rx.reset();
    (void)tx.send(ack::Injected{open_ep("ep-1"), nullptr});
    (void)tx.send(ack::Injected{E::ResetResult{0, true, true}, nullptr});
    ASSERT_TRUE(cpfake::poll_until([&] {
      const auto s = h.mirror->read();
      return s.episode_state && s.episode_state->is(PhaseKind::Ready);
    }));

    h.opening_watch->arm(EpisodeId("ep-2"));
    auto mirror_wait = std::async(std::launch::async, [&] {
      return h.mirror->wait_until([](const mirror::Status& st) { return st.claim_generation > 1000; });
    });
    auto opening_wait = std::async(std::launch::async, [&] {
      return h.opening_watch->wait(h.clock, std::nullopt,
                                   [](const session::OpeningWatch::View& v) { return v.applied || v.refused; });
    });
    if (row.forced_unwind) {
      (void)tx.send(ack::Injected{E::Start{}, nullptr});
    } else {
      handle.request_stop();
    }
    ASSERT_EQ(mirror_wait.wait_for(kPatience), std::future_status::ready);
    const auto st = mirror_wait.get();
    EXPECT_TRUE(st.reducer_stopped);
    EXPECT_FALSE(st.shutdown);
    ASSERT_EQ(opening_wait.wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(opening_wait.get().closed);
    handle.join();
    // A later wait returns at once.
    EXPECT_TRUE(h.mirror->wait_until([](const mirror::Status&) { return false; }).reducer_stopped);
  }
}

}  // namespace
}  // namespace rtest
