// deps: quodra_gate quodra_ingest
// Gate tick latency: pass-through, hold, substitute (one step ingested and
// popped per tick) and a 7-value blend, with the session clock, each with
// the record ring drained two ways:
// - same_thread_drain:0, as a session runs: a consumer thread (the
//   reducer's place) pops in batches, sleeping briefly between them; should
//   it fall half a ring behind (a late wake-up on a loaded machine), the
//   timing loop pauses its clock and waits for it (counted in drain_waits);
// - same_thread_drain:1, the tick's own cost: the ticking thread drains the
//   ring itself while the clock is paused, so no record slot has to come
//   back from another core.
// A tick whose record was dropped skips the ring push and looks cheaper than
// a real one, so a figure taken while records were dropped is void: every
// benchmark reports `records_dropped` (and `void` = 1 when any were), and
// the closing table prints each median against its target.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <cxxabi.h>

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

// Tick targets, ns, by benchmark family.
const std::map<std::string, double> kTargetNs = {
    {"BM_GatePassthrough", 150},
    {"BM_GatePassthroughLimited", 150},
    {"BM_GateHold", 200},
    {"BM_GateSubstitute", 400},
    {"BM_GateBlend", 450},
};

// How far (in records) the drainer may fall behind before the timing loop
// waits for it, and how often the loop looks: together well inside the ring.
constexpr std::uint64_t kMaxLag = quodra_gate::record::RECORD_RING_CAPACITY / 2;
constexpr std::uint64_t kLagCheckEvery = 1024;
static_assert(kMaxLag + kLagCheckEvery < quodra_gate::record::RECORD_RING_CAPACITY);
// The drainer's sleep between batches: about a thousand ticks, with its
// wake-up delay still far from a full ring.
constexpr auto kBatchGap = std::chrono::microseconds(100);

// Benchmark arguments: the drain (0: a consumer thread, 1: the ticking
// thread), and the number of action values where it varies.
constexpr int kDrainArg = 0;
constexpr int kValuesArg = 1;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Pops every record waiting; returns how many.
std::uint64_t drain(quodra_gate::record::RecordConsumer& rx) {
  std::uint64_t n = 0;
  std::uint64_t sink = 0;
  while (rx.try_pop_with([&](quodra_gate::record::GateRecord&& r) { sink += r.tick; })) ++n;
  benchmark::DoNotOptimize(sink);
  return n;
}

// A gate wired as a session wires it, plus the reducer's drain.
struct Rig {
  std::shared_ptr<GateShared> shared;
  quodra_gate::gate::IntakeProducer intake;
  std::optional<Gate<SessionClock>> gate;
  std::atomic<bool> stop{false};
  // The drainer has ended (only ever early when it failed): nothing waits
  // for it any more, and the drops that follow void the figure.
  std::atomic<bool> drainer_done{false};
  // Records taken off the ring; published once per batch.
  std::atomic<std::uint64_t> popped{0};
  std::uint64_t pushed = 0;
  std::uint64_t drain_waits = 0;
  // Set when the ticking thread drains the ring itself.
  std::optional<quodra_gate::record::RecordConsumer> same_thread;
  std::thread drainer;

  explicit Rig(const benchmark::State& state) {
    auto clock = SessionClock::capture();
    auto [s, p] = GateShared::make(GatePlan::Passthrough{}, 1024, 20'000'000,
                                   quodra_types::space::ReplanPolicy::Immediate);
    shared = std::move(s);
    intake = std::move(p);
    auto [tx, rx] = quodra_gate::record::make_record_ring();
    gate.emplace(*clock, shared, std::move(tx));
    if (state.range(kDrainArg) != 0) {
      same_thread.emplace(std::move(rx));
      return;
    }
    drainer = std::thread([this, rx = std::move(rx)]() mutable {
      try {
        std::uint64_t total = 0;
        while (!stop.load(std::memory_order_acquire)) {
          // One batch: everything waiting, read in place.
          total += drain(rx);
          popped.store(total, std::memory_order_release);
          // Then a short sleep, as the reducer does between batches. A
          // busy-waiting consumer slows the ticking thread down (on a
          // virtual machine its core may share a physical one).
          std::this_thread::sleep_for(kBatchGap);
        }
      } catch (const abi::__forced_unwind&) {
        drainer_done.store(true, std::memory_order_release);
        throw;
      } catch (...) {
      }
      drainer_done.store(true, std::memory_order_release);
    });
  }
  ~Rig() {
    stop.store(true, std::memory_order_release);
    if (drainer.joinable()) drainer.join();
  }

  // One tick; every kLagCheckEvery ticks, with the clock paused, the ring is
  // drained here, or the drainer waited for while it is more than kMaxLag
  // records behind.
  template <class... A>
  void tick(benchmark::State& state, A&&... args) {
    auto d = gate->gate(std::forward<A>(args)...);
    benchmark::DoNotOptimize(d);
    if (++pushed % kLagCheckEvery != 0) return;
    if (same_thread) {
      state.PauseTiming();
      drain(*same_thread);
      state.ResumeTiming();
    } else if (pushed - popped.load(std::memory_order_acquire) > kMaxLag) {
      state.PauseTiming();
      ++drain_waits;
      while (pushed - popped.load(std::memory_order_acquire) > kLagCheckEvery &&
             !drainer_done.load(std::memory_order_acquire)) {
        cpu_relax();
      }
      state.ResumeTiming();
    }
  }
  // A tick outside the timed loop.
  template <class... A>
  void untimed_tick(A&&... args) {
    auto d = gate->gate(std::forward<A>(args)...);
    benchmark::DoNotOptimize(d);
    ++pushed;
  }

  void report(benchmark::State& state) const {
    const auto dropped = static_cast<double>(gate->records_dropped());
    state.counters["records_dropped"] = dropped;
    state.counters["void"] = dropped > 0 ? 1 : 0;
    state.counters["drain_waits"] = static_cast<double>(drain_waits);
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

GatePlan intervention(std::optional<BlendSchedule> blend = std::nullopt) {
  GatePlan::Intervention plan;
  plan.provenance = claim();
  plan.blend = blend;
  return plan;
}

// Steps played one second before the session began: always due.
TimedAction step(std::uint64_t seq, const Row& row) {
  return TimedAction{OwnedAction{row, std::nullopt, 0.5, std::nullopt}, Epoch{1, 0}, seq, -1'000'000'000, 1};
}

void BM_GatePassthrough(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(kValuesArg));
  const auto action = values(n, 0.1);
  const auto obs = values(2 * n, 1.0);
  Rig rig(state);
  for (auto _ : state) rig.tick(state, action, 0.5, std::span<const double>(obs));
  rig.report(state);
}

// The same on a robot whose joints declare a maximum velocity: every tick
// also notes the loop's action as the robot's last command, for the speed
// check of a takeover's first step.
void BM_GatePassthroughLimited(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(kValuesArg));
  const auto action = values(n, 0.1);
  const auto obs = values(2 * n, 1.0);
  quodra::v0::ActionSpace pb;
  pb.set_rate_hz(100);
  for (std::size_t i = 0; i < n; ++i) {
    auto* j = pb.mutable_joint_position()->add_joints();
    // Appended rather than "j" + ...: g++ 12 at -O3 warns falsely on the latter.
    std::string name = "j";
    name += std::to_string(i);
    j->set_name(name);
    j->set_max_velocity(2.0);
  }
  auto space = quodra_types::space::ActionSpace::from_pb(pb);
  if (!space) {
    state.SkipWithError("the benchmark's action space does not validate");
    return;
  }
  Rig rig(state);
  rig.shared->set_command_track(quodra_gate::speed::CommandTrack::make(*space));
  for (auto _ : state) rig.tick(state, action, 0.5, std::span<const double>(obs));
  rig.report(state);
}

void BM_GateHold(benchmark::State& state) {
  const auto action = values(7, 0.1);
  const auto obs = values(14, 1.0);
  Rig rig(state);
  rig.shared->store_plan(intervention());
  for (auto _ : state) rig.tick(state, action, 0.5, std::span<const double>(obs));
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
    rig.tick(state, action, 0.5, std::span<const double>(obs));
  }
  rig.report(state);
}

void BM_GateSubstitute(benchmark::State& state) {
  Rig rig(state);
  rig.shared->store_plan(intervention());
  tick_with_step(state, rig, static_cast<std::size_t>(state.range(kValuesArg)));
}

void BM_GateBlend(benchmark::State& state) {
  Rig rig(state);
  const auto anchor = values(7, 0.0);
  rig.untimed_tick(anchor, 0.0, std::nullopt);
  // A window long enough never to end during the run.
  rig.shared->store_plan(intervention(BlendSchedule{0, quodra_types::time::I64_MAX / 2, 2}));
  tick_with_step(state, rig, 7);
}

void configure(benchmark::internal::Benchmark* b) {
  b->Repetitions(9)->ReportAggregatesOnly(true)->DisplayAggregatesOnly(true)->MinTime(0.2);
  // Any repetition with a drop voids the figure: show the worst one.
  b->ComputeStatistics("max", [](const std::vector<double>& v) {
    double m = 0;
    for (double x : v) m = std::max(m, x);
    return m;
  });
}

BENCHMARK(BM_GatePassthrough)
    ->ArgNames({"same_thread_drain", "values"})
    ->ArgsProduct({{0, 1}, {7, 16}})
    ->Apply(configure);
BENCHMARK(BM_GatePassthroughLimited)
    ->ArgNames({"same_thread_drain", "values"})
    ->ArgsProduct({{0, 1}, {7, 16}})
    ->Apply(configure);
BENCHMARK(BM_GateHold)->ArgName("same_thread_drain")->DenseRange(0, 1)->Apply(configure);
BENCHMARK(BM_GateSubstitute)
    ->ArgNames({"same_thread_drain", "values"})
    ->ArgsProduct({{0, 1}, {7, 16}})
    ->Apply(configure);
BENCHMARK(BM_GateBlend)->ArgName("same_thread_drain")->DenseRange(0, 1)->Apply(configure);

// The console output as usual, then one line per benchmark: its median
// against the target, and whether the figure stands.
class TargetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      std::string name = r.run_name.function_name;
      if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
      Figure& f = figure(name);
      f.family = r.run_name.function_name;
      const auto dropped = r.counters.find("records_dropped");
      const double time_ns = r.GetAdjustedRealTime() * to_ns(r.time_unit);
      if (r.run_type == Run::RT_Iteration) {
        // Single runs (no aggregates) stand for themselves.
        f.median_ns = time_ns;
        if (dropped != r.counters.end()) f.max_dropped = std::max(f.max_dropped, dropped->second.value);
      } else if (r.aggregate_name == "median") {
        f.median_ns = time_ns;
      } else if (r.aggregate_name == "max" && dropped != r.counters.end()) {
        f.max_dropped = std::max(f.max_dropped, dropped->second.value);
      }
    }
  }

  void summary() const {
    std::printf("\n%-50s %10s %10s %16s  %s\n", "gate tick (median of runs)", "ns", "target ns",
                "records dropped", "verdict");
    for (const auto& [name, f] : figures_) {
      const auto t = kTargetNs.find(f.family);
      const double target = t == kTargetNs.end() ? 0 : t->second;
      const char* verdict = f.max_dropped > 0       ? "VOID: records were dropped"
                            : target == 0         ? "no target"
                            : f.median_ns <= target ? "meets target"
                                                    : "misses target";
      std::printf("%-50s %10.1f %10.0f %16.0f  %s\n", name.c_str(), f.median_ns, target, f.max_dropped, verdict);
    }
    std::fflush(stdout);
  }

 private:
  struct Figure {
    std::string family;
    double median_ns = 0;
    double max_dropped = 0;  // the worst repetition
  };

  static double to_ns(benchmark::TimeUnit u) {
    switch (u) {
      case benchmark::kNanosecond: return 1;
      case benchmark::kMicrosecond: return 1e3;
      case benchmark::kMillisecond: return 1e6;
      case benchmark::kSecond: return 1e9;
    }
    return 1;
  }

  Figure& figure(const std::string& name) {
    for (auto& [n, f] : figures_) {
      if (n == name) return f;
    }
    return figures_.emplace_back(name, Figure{}).second;
  }

  std::vector<std::pair<std::string, Figure>> figures_;  // in run order
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.summary();
  benchmark::Shutdown();
  return 0;
}
