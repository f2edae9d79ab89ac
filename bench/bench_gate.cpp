// deps: quodra_gate quodra_ingest
// Gate tick latency: pass-through, hold, substitute (one step ingested and
// popped per tick) and a 7-value blend, with the session clock and a
// consumer thread draining the record ring in batches as the reducer does.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "quodra_gate/gate.hpp"
#include "quodra_ingest/clock.hpp"

namespace {

using quodra_gate::gate::Gate;
using quodra_gate::gate::GateShared;
using quodra_gate::gate::OwnedAction;
using quodra_gate::jitter::Epoch;
using quodra_gate::jitter::TimedAction;
using quodra_gate::plan::BlendSchedule;
using quodra_gate::plan::GatePlan;
using quodra_ingest::clock::SessionClock;
using quodra_types::action::Row;

// A gate wired as a session wires it, plus the reducer's drain.
struct Rig {
  std::shared_ptr<GateShared> shared;
  quodra_gate::gate::IntakeProducer intake;
  std::optional<Gate<SessionClock>> gate;
  std::atomic<bool> stop{false};
  std::thread drainer;

  Rig() {
    auto clock = SessionClock::capture();
    auto [s, p] = GateShared::make(GatePlan::Passthrough{}, 1024, 20'000'000,
                                   quodra_types::space::ReplanPolicy::Immediate);
    shared = std::move(s);
    intake = std::move(p);
    auto [tx, rx] = quodra_gate::record::make_record_ring();
    gate.emplace(*clock, shared, std::move(tx));
    drainer = std::thread([this, rx = std::move(rx)]() mutable {
      std::uint64_t sink = 0;
      while (!stop.load(std::memory_order_acquire)) {
        // One batch: everything waiting, read in place.
        while (rx.try_pop_with([&](quodra_gate::record::GateRecord&& r) { sink += r.tick; })) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      benchmark::DoNotOptimize(sink);
    });
  }
  ~Rig() {
    stop.store(true, std::memory_order_release);
    drainer.join();
  }

  void report(benchmark::State& state) const {
    state.counters["records_dropped"] = static_cast<double>(gate->records_dropped());
  }
};

std::vector<double> values(std::size_t n, double base) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + 0.01 * static_cast<double>(i);
  return v;
}

quodra_types::provenance::ProvenanceTag claim() {
  using namespace quodra_types::provenance;
  return ProvenanceTag{Provenance::teleop(),
                       std::make_shared<const ActorRef>(ActorRef{"op-1", "Operator", ActorKind::Teleoperator}), false};
}

// Steps played one second before the session began: always due.
TimedAction step(std::uint64_t seq, const Row& row) {
  return TimedAction{OwnedAction{row, std::nullopt, 0.5, std::nullopt}, Epoch{1, 0}, seq, -1'000'000'000, 1};
}

void BM_GatePassthrough(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto action = values(n, 0.1);
  const auto obs = values(2 * n, 1.0);
  Rig rig;
  for (auto _ : state) {
    auto d = rig.gate->gate(action, 0.5, std::span<const double>(obs));
    benchmark::DoNotOptimize(d);
  }
  rig.report(state);
}

void BM_GateHold(benchmark::State& state) {
  const auto action = values(7, 0.1);
  const auto obs = values(14, 1.0);
  Rig rig;
  rig.shared->store_plan(GatePlan::Intervention{claim(), std::nullopt});
  for (auto _ : state) {
    auto d = rig.gate->gate(action, 0.5, std::span<const double>(obs));
    benchmark::DoNotOptimize(d);
  }
  rig.report(state);
}

void tick_with_step(benchmark::State& state, Rig& rig, std::size_t n) {
  const auto action = values(n, 0.1);
  const auto obs = values(2 * n, 1.0);
  const auto v = values(n, 0.2);
  const Row row(v.begin(), v.end());
  std::uint64_t seq = 0;
  for (auto _ : state) {
    rig.intake.try_push(step(++seq, row));
    auto d = rig.gate->gate(action, 0.5, std::span<const double>(obs));
    benchmark::DoNotOptimize(d);
  }
  rig.report(state);
}

void BM_GateSubstitute(benchmark::State& state) {
  Rig rig;
  rig.shared->store_plan(GatePlan::Intervention{claim(), std::nullopt});
  tick_with_step(state, rig, static_cast<std::size_t>(state.range(0)));
}

void BM_GateBlend(benchmark::State& state) {
  Rig rig;
  const auto anchor = values(7, 0.0);
  rig.gate->gate(anchor, 0.0, std::nullopt);
  // A window long enough never to end during the run.
  rig.shared->store_plan(
      GatePlan::Intervention{claim(), BlendSchedule{0, quodra_types::time::I64_MAX / 2, 2}});
  tick_with_step(state, rig, 7);
}

void configure(benchmark::internal::Benchmark* b) {
  b->Repetitions(9)->ReportAggregatesOnly(true)->DisplayAggregatesOnly(true)->MinTime(0.2);
}

BENCHMARK(BM_GatePassthrough)->Arg(7)->Arg(16)->Apply(configure);
BENCHMARK(BM_GateHold)->Apply(configure);
BENCHMARK(BM_GateSubstitute)->Arg(7)->Arg(16)->Apply(configure);
BENCHMARK(BM_GateBlend)->Apply(configure);

}  // namespace

BENCHMARK_MAIN();
