// Concurrency of the intake: a producer pushing numbered steps on both lanes,
// a bypass pump popping due steps, the caller's thread ticking the gate, and
// a reducer that switches plans, clears the intake when it returns to
// pass-through and drains the gate's records. Each step comes out at most
// once, and never after a clear that began after it was pushed.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gate_fixture.hpp"

namespace {

using namespace gate_fixture;
using quodra_gate::gate::GateDecision;
using quodra_gate::plan::GatePlan;

constexpr std::uint64_t STEPS = 60'000;
constexpr int PLAN_ROUNDS = 2'000;

struct Violation {
  std::uint64_t id;
  std::uint64_t cleared_upto;
};

TEST(GateStress, StepsComeOutAtMostOnceAndNeverAfterTheirClear) {
  GateRig rig(0, quodra_types::space::ReplanPolicy::ChunkBoundary);
  const auto shared = rig.shared;
  const auto claim = claim_tag();

  std::atomic<std::uint64_t> pushed{0};        // highest id pushed so far
  std::atomic<std::uint64_t> cleared_upto{0};  // every id up to here was pushed before a finished clear
  std::atomic<bool> producer_done{false};
  std::atomic<bool> stop{false};

  // Ids popped by the pump and by the gate, and checks failed by each.
  std::vector<std::uint64_t> pump_ids, gate_ids;
  std::vector<Violation> pump_bad, gate_bad;

  std::thread producer([&, intake = std::move(rig.intake)]() mutable {
    for (std::uint64_t id = 1; id <= STEPS; ++id) {
      // Alternate lanes; seq grows on each lane.
      const std::uint8_t lane = static_cast<std::uint8_t>(id % 2);
      while (!intake.try_push(timed(id, 0, action({static_cast<double>(id)}), lane))) {
        std::this_thread::yield();
      }
      pushed.store(id, std::memory_order_release);
    }
    producer_done.store(true, std::memory_order_release);
  });

  std::thread pump([&] {
    while (!stop.load(std::memory_order_acquire)) {
      const std::uint64_t c = cleared_upto.load(std::memory_order_acquire);
      if (auto a = shared->pop_due(rig.clock.now())) {
        const auto id = static_cast<std::uint64_t>(id_of(*a));
        pump_ids.push_back(id);
        if (id <= c) pump_bad.push_back({id, c});
      } else {
        std::this_thread::yield();
      }
    }
  });

  std::atomic<std::uint64_t> ticks{0};
  std::thread ticker([&] {
    while (!stop.load(std::memory_order_acquire)) {
      const std::uint64_t c = cleared_upto.load(std::memory_order_acquire);
      const GateDecision d = rig.gate->gate(std::vector<double>{0.0}, std::nullopt, std::nullopt);
      ticks.fetch_add(1, std::memory_order_relaxed);
      if (const auto* s = d.get_if<GateDecision::Substitute>()) {
        const auto id = static_cast<std::uint64_t>(id_of(s->action));
        gate_ids.push_back(id);
        if (id <= c) gate_bad.push_back({id, c});
      }
    }
  });

  // The reducer: plan changes, clears, and the record drain.
  std::uint64_t drained = 0;
  std::uint64_t substitutes_recorded = 0;
  auto drain = [&] {
    while (auto r = rig.records.try_pop()) {
      ++drained;
      if (r->disposition == quodra_gate::record::GateDisposition::Substitute) ++substitutes_recorded;
    }
  };
  for (int round = 0; round < PLAN_ROUNDS || !producer_done.load(std::memory_order_acquire); ++round) {
    shared->store_plan(GatePlan::Intervention{claim, std::nullopt});
    for (int k = 0; k < 50; ++k) {
      drain();
      std::this_thread::yield();
    }
    shared->store_plan(GatePlan::Passthrough{});
    const std::uint64_t before = pushed.load(std::memory_order_acquire);
    shared->lock_intake()->clear();
    cleared_upto.store(std::max(cleared_upto.load(std::memory_order_relaxed), before), std::memory_order_release);
    drain();
  }
  producer.join();
  stop.store(true, std::memory_order_release);
  pump.join();
  ticker.join();
  drain();

  EXPECT_TRUE(pump_bad.empty()) << "pump popped " << pump_bad.front().id << " after clearing up to "
                                << pump_bad.front().cleared_upto;
  EXPECT_TRUE(gate_bad.empty()) << "gate popped " << gate_bad.front().id << " after clearing up to "
                                << gate_bad.front().cleared_upto;

  std::vector<std::uint64_t> all = pump_ids;
  all.insert(all.end(), gate_ids.begin(), gate_ids.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a step came out twice";
  if (!all.empty()) {
    EXPECT_GE(all.front(), 1u);
    EXPECT_LE(all.back(), STEPS);
  }
  EXPECT_GT(all.size(), 0u);

  // Every tick's record either reached the reducer or was counted as dropped.
  EXPECT_EQ(drained + rig.gate->records_dropped(), ticks.load());
  EXPECT_LE(substitutes_recorded, gate_ids.size());
}

}  // namespace
