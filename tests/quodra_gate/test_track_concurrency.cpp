// The tick reads the robot's last command without waiting on the verb
// thread: that writer, stopped by a signal wherever it is (in the middle of
// noting a command, most likely), does not hold a tick up. Each round stops
// the writer, ticks a takeover step through the gate on another thread and
// expects its answer within a deadline, then lets the writer go on.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gate_fixture.hpp"

namespace {

using namespace gate_fixture;
using quodra_gate::plan::GatePlan;
using quodra_gate::speed::CommandTrack;
using quodra_types::space::ActionSpace;
using quodra_types::space::JointDescriptor;
using quodra_types::space::SpaceSpec;

std::atomic<bool> g_stopped{false};
std::atomic<bool> g_release{false};

// The writer's stop: it stays here, wherever the signal found it, until
// released. Only lock-free atomics and nanosleep: async-signal-safe.
void hold_writer(int) {
  g_stopped.store(true);
  while (!g_release.load()) {
    timespec ts{0, 100'000};
    nanosleep(&ts, nullptr);
  }
  g_stopped.store(false);
}

bool poll(const std::atomic<bool>& flag, bool want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (flag.load() != want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(CommandTrackConcurrency, AStoppedVerbThreadWriterDoesNotHoldTheTickUp) {
  constexpr std::size_t JOINTS = 64;  // a long write, so the stop lands in one
  constexpr int ROUNDS = 100;
  ActionSpace arm;
  std::vector<JointDescriptor> joints;
  for (std::size_t i = 0; i < JOINTS; ++i) {
    joints.push_back(JointDescriptor{"j" + std::to_string(i), std::nullopt, std::nullopt, 1.0, std::nullopt});
  }
  arm.spec.value = SpaceSpec::JointPosition{joints};
  arm.rate_hz = 100;

  GateRig rig;
  rig.shared->set_command_track(CommandTrack::make(arm));
  CommandTrack* track = rig.shared->command_track();
  ASSERT_NE(track, nullptr);
  rig.shared->store_plan(GatePlan::Intervention{claim_tag(), std::nullopt});

  struct sigaction sa {};
  sa.sa_handler = hold_writer;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  // The verb thread's writer: `send` got all zeros, over and over, each the
  // robot's newest command.
  std::atomic<bool> quit{false};
  std::atomic<bool> started{false};
  pthread_t writer_id{};
  std::thread writer([&] {
    writer_id = pthread_self();
    started.store(true);
    const std::vector<double> zeros(JOINTS, 0.0);
    std::int64_t t = std::int64_t{1} << 60;
    for (std::uint64_t n = 0; !quit.load(std::memory_order_relaxed); ++n) {
      track->note(CommandTrack::Writer::Send, zeros, std::nullopt, ++t);
      if (n % 64 == 0) sched_yield();  // where a sanitizer delivers signals
    }
  });
  ASSERT_TRUE(poll(started, true));

  std::vector<double> step(JOINTS, 0.001);  // 0.1 rad/s over a control period
  int answered = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    g_release.store(false);
    ASSERT_EQ(pthread_kill(writer_id, SIGUSR1), 0);
    ASSERT_TRUE(poll(g_stopped, true));
    rig.push(timed(static_cast<std::uint64_t>(round) + 1, rig.clock.now(), action(Row(step.begin(), step.end()))));
    auto tick = std::async(std::launch::async, [&] { return rig.tick().label(); });
    const bool in_time = tick.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    g_release.store(true);
    ASSERT_TRUE(in_time) << "the tick waited on the stopped writer";
    EXPECT_EQ(tick.get(), "substitute");
    ++answered;
    ASSERT_TRUE(poll(g_stopped, false));
    rig.clock.advance(10'000'000);
  }
  quit.store(true);
  writer.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(answered, ROUNDS);
}

}  // namespace
