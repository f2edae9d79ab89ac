// deps: quodra_runtime
// Reducer throughput: accepted events that change nothing (FirstGatedAction
// while the episode runs) while four threads wait on the status mirror for a
// condition that never holds, so every publication wakes all four. Two ways:
// - BM_ReducerNoopStep: step_and_apply called directly (the step, the
//   status publication and the wake-ups, nothing else);
// - BM_ReducerNoopThroughQueue: the real "quodra-reducer" thread, fed through
//   its queue in bursts, one event per pass of its loop (drains, shutdown
//   check and timers included); a burst ends with a marker event whose
//   publication the benchmark waits for.
// Target: at least 100,000 events per second. Printed, never asserted.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "quodra_gate/gate.hpp"
#include "quodra_ingest/clock.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/reducer.hpp"

namespace {

using namespace quodra_runtime;
using E = quodra_fsm::event::SessionEvent;

constexpr int WAITERS = 4;
constexpr int BURST = 1000;

struct Rig {
  clock::RuntimeClock clock{*quodra_ingest::clock::SessionClock::capture()};
  std::shared_ptr<mirror::Mirror> mirror = mirror::Mirror::make();
  std::shared_ptr<quodra_gate::gate::GateShared> gate;
  std::optional<quodra_platform::channel::Sender<ack::Injected>> tx;
  std::optional<quodra_platform::channel::Receiver<ack::Injected>> rx;
  std::optional<reducer::Reducer> reducer;
  std::vector<std::thread> waiters;

  Rig() {
    auto [g, intake] = quodra_gate::gate::GateShared::make(quodra_gate::plan::GatePlan::Passthrough{}, 1024, 0,
                                                           quodra_types::space::ReplanPolicy::Immediate);
    gate = std::move(g);
    auto [t, r] = quodra_platform::channel::unbounded<ack::Injected>();
    tx.emplace(std::move(t));
    rx.emplace(std::move(r));
    auto cfg = quodra_fsm::config::SessionConfig::minimal("customer-loop",
                                                          quodra_fsm::config::HandoffPolicy::HoldFirst{},
                                                          quodra_fsm::config::LeaseEnforcement::Enforced);
    reducer::ReducerParts parts;
    parts.gate_records = std::make_shared<session::GateRecordHandoff>();
    parts.task_context = std::make_shared<session::TaskContextSlot>();
    reducer.emplace(cfg, clock, gate, nullptr, mirror, std::move(parts));
    // A running episode: every FirstGatedAction from here on is accepted and
    // changes nothing.
    E::OpenEpisode open;
    open.episode_id = quodra_types::ids::EpisodeId("ep-bench");
    for (E ev : {E(open), E(E::ResetResult{0, true, true}), E(E::Start{})}) inject(std::move(ev));
    for (int i = 0; i < 10; ++i) reducer->pass(*rx, *tx, false);
    for (int i = 0; i < WAITERS; ++i) {
      waiters.push_back(quodra_platform::thread::spawn("quodra-bench-wait", "spawn waiter", [m = mirror] {
        m->wait_until([](const mirror::Status& s) { return s.claim_generation == UINT64_MAX; });
      }));
    }
  }
  ~Rig() {
    mirror->update([](mirror::Status& s) { s.shutdown = true; });
    for (auto& w : waiters) w.join();
  }
  void inject(E ev) { (void)tx->send(ack::Injected{std::move(ev), nullptr}); }
  E noop() const { return E::FirstGatedAction{clock.now()}; }
};

void BM_ReducerNoopStep(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) rig.reducer->step_and_apply(ack::Injected{rig.noop(), nullptr}, *rig.tx);
  state.SetItemsProcessed(state.iterations());
  state.counters["waiters"] = WAITERS;
}
BENCHMARK(BM_ReducerNoopStep)->UseRealTime();

void BM_ReducerNoopThroughQueue(benchmark::State& state) {
  Rig rig;
  auto self = *rig.tx;
  auto handle = reducer::spawn_reducer(std::move(*rig.reducer), std::move(*rig.rx), self);
  rig.reducer.reset();
  bool connected = true;
  for (auto _ : state) {
    for (int i = 0; i < BURST; ++i) rig.inject(rig.noop());
    // The marker flips the published connection flag.
    connected = !connected;
    rig.inject(connected ? E(E::ControlPlaneReconnected{rig.clock.now()}) : E(E::ControlPlaneLost{rig.clock.now()}));
    rig.mirror->wait_until([&](const mirror::Status& s) { return s.plane_connected == connected; });
  }
  state.SetItemsProcessed(state.iterations() * (BURST + 1));
  state.counters["waiters"] = WAITERS;
  rig.mirror->update([](mirror::Status& s) { s.shutdown = true; });
  handle.join();
}
BENCHMARK(BM_ReducerNoopThroughQueue)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
