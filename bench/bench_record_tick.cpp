// deps: quodra_runtime
// The caller's gate tick while the episode is being recorded: a loop ticking
// at 1 kHz for 30 s (QUODRA_BENCH_SECONDS overrides) with a 7-wide action and
// a 14-wide observation, under the pass-through plan, while the real
// "quodra-reducer" thread drains every record into the episode's MCAP file
// (zstd chunks on their own workers) in a temporary directory. Prints the
// tick's p50, p99, p99.9 and maximum, and records_dropped: a figure taken
// while records were dropped is void. Target: p99 <= 2 us with nothing
// dropped. Printed, never asserted.
//
// For comparison, two loops first run for a third of that time each: the
// floor, a trivial tick that copies the same 21 doubles into a prefaulted
// ring of record-sized slots with the same sleep pattern (what this machine
// allows a tick at all); and the gate with a plain consumer that pops and
// discards the records every millisecond. Every figure is also printed as a
// ratio to the floor's.

#include <time.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quodra_gate/gate.hpp"
#include "quodra_ingest/clock.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/reducer.hpp"
#include "quodra_types/space.hpp"

namespace {

using namespace quodra_runtime;
using E = quodra_fsm::event::SessionEvent;
using quodra_ingest::clock::SessionClock;

std::int64_t mono_ns() { return quodra_ingest::clock::host::monotonic_ns(); }

void sleep_until_ns(std::int64_t t) {
  timespec ts{static_cast<time_t>(t / 1'000'000'000), static_cast<long>(t % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Seven joints, like the example arm.
quodra_types::space::ActionSpace seven_joints() {
  quodra::v0::ActionSpace pb;
  for (int i = 0; i < 7; ++i) {
    auto* j = pb.mutable_joint_position()->add_joints();
    j->set_name("joint" + std::to_string(i + 1));
    j->set_min_position(-3);
    j->set_max_position(3);
  }
  pb.set_rate_hz(1000);
  auto space = quodra_types::space::ActionSpace::from_pb(pb);
  if (!space) {
    std::fprintf(stderr, "action space: %s\n", space.error().display().c_str());
    std::exit(1);
  }
  return *space;
}

double pct(std::vector<std::int64_t>& v, double p) {
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return static_cast<double>(v[i]);
}

// `ticks` ticks at 1 kHz; the latency of each.
std::vector<std::int64_t> tick_loop(quodra_gate::gate::Gate<SessionClock>& gate, int ticks) {
  std::vector<double> action(7, 0.1);
  std::vector<double> obs(14, 0.0);
  std::vector<std::int64_t> lat;
  lat.reserve(static_cast<std::size_t>(ticks));
  const std::int64_t start = mono_ns() + 1'000'000;
  for (int k = 0; k < ticks; ++k) {
    sleep_until_ns(start + static_cast<std::int64_t>(k) * 1'000'000);
    action[0] = 0.001 * (k % 1000);
    obs[0] = action[0];
    const std::int64_t t0 = mono_ns();
    auto d = gate.gate(action, std::nullopt, std::span<const double>(obs));
    const std::int64_t t1 = mono_ns();
    lat.push_back(t1 - t0);
    (void)d;
  }
  return lat;
}

struct Figures {
  double p50, p99, p999, max;
};

Figures figures(std::vector<std::int64_t> lat) {
  return {pct(lat, 0.50), pct(lat, 0.99), pct(lat, 0.999), pct(lat, 1.0)};
}

void print(const char* what, const Figures& f, std::uint64_t dropped, const Figures* floor) {
  std::printf("  %-18s tick p50 %5.0f ns  p99 %5.0f ns  p99.9 %6.0f ns  max %7.0f ns  records_dropped %llu%s\n", what,
              f.p50, f.p99, f.p999, f.max, static_cast<unsigned long long>(dropped),
              dropped ? "  (VOID: records were dropped)" : "");
  if (floor != nullptr) {
    std::printf("  %-18s x floor  p50 %5.2f     p99 %5.2f     p99.9 %6.2f\n", "", f.p50 / floor->p50,
                f.p99 / floor->p99, f.p999 / floor->p999);
  }
}

// The trivial tick: the 21 doubles copied into the next slot of a ring of
// record-sized slots whose pages were touched beforehand, same sleeps.
Figures floor_loop(int ticks) {
  using Slot = std::aligned_storage_t<sizeof(quodra_gate::record::GateRecord), alignof(quodra_gate::record::GateRecord)>;
  std::vector<Slot> ring(quodra_gate::record::RECORD_RING_CAPACITY);
  std::memset(static_cast<void*>(ring.data()), 0, ring.size() * sizeof(Slot));
  double values[21] = {};
  std::vector<std::int64_t> lat;
  lat.reserve(static_cast<std::size_t>(ticks));
  const std::int64_t start = mono_ns() + 1'000'000;
  for (int k = 0; k < ticks; ++k) {
    sleep_until_ns(start + static_cast<std::int64_t>(k) * 1'000'000);
    values[0] = 0.001 * (k % 1000);
    const std::int64_t t0 = mono_ns();
    std::memcpy(&ring[static_cast<std::size_t>(k) % ring.size()], values, sizeof values);
    asm volatile("" ::: "memory");
    const std::int64_t t1 = mono_ns();
    lat.push_back(t1 - t0);
  }
  const auto f = figures(std::move(lat));
  print("floor", f, 0, nullptr);
  return f;
}

// The same loop with a consumer that discards the records.
void baseline(const SessionClock& clock, int ticks, const Figures& floor) {
  auto [shared, intake] = quodra_gate::gate::GateShared::make(quodra_gate::plan::GatePlan::Passthrough{}, 1024,
                                                              20'000'000, quodra_types::space::ReplanPolicy::Immediate);
  auto [producer, consumer] = quodra_gate::record::make_record_ring();
  std::atomic<bool> stop{false};
  auto discard = [&, c = std::move(consumer)]() mutable {
    while (!stop.load()) {
      while (c.try_pop()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::thread drain = quodra_platform::thread::spawn("quodra-bench-drain", "spawn drain", std::move(discard));
  quodra_gate::gate::Gate<SessionClock> gate(clock, shared, std::move(producer));
  auto lat = tick_loop(gate, ticks);
  stop.store(true);
  drain.join();
  print("records discarded", figures(std::move(lat)), gate.records_dropped(), &floor);
}

}  // namespace

int main() {
  const char* env = std::getenv("QUODRA_BENCH_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 30;
  const int ticks = seconds * 1000;

  char tmpl[] = "/tmp/quodra-bench-record-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  auto session_clock = *SessionClock::capture();
  std::printf("gate tick at 1 kHz, 7-wide action, 14-wide observation, pass-through plan\n");
  const Figures floor = floor_loop(std::max(1000, ticks / 3));
  baseline(session_clock, std::max(1000, ticks / 3), floor);
  clock::RuntimeClock clock(session_clock);
  auto [gate_shared, intake] = quodra_gate::gate::GateShared::make(
      quodra_gate::plan::GatePlan::Passthrough{}, 1024, 20'000'000, quodra_types::space::ReplanPolicy::Immediate);
  auto mirror = mirror::Mirror::make();
  auto handoff = std::make_shared<session::GateRecordHandoff>();
  auto [producer, consumer] = quodra_gate::record::make_record_ring();
  handoff->put(session::OpeningHandoff{quodra_types::ids::EpisodeId("ep-bench"), {}, std::move(consumer), nullptr});

  reducer::ReducerParts parts;
  parts.recording_dir = dir;
  auto manifest = quodra_sidecar::writer::ManifestWriter::open(dir);
  if (manifest) parts.manifest.emplace(std::move(*manifest));
  parts.project = "bench";
  parts.digest = "fnv1a:0";
  parts.action_space = seven_joints();
  parts.gate_records = handoff;
  parts.task_context = std::make_shared<session::TaskContextSlot>();
  parts.latest_obs = std::make_shared<quodra_ingest::ring::LatestSlot<quodra_tripwire::ObsSnapshot>>();
  parts.latest_joints = std::make_shared<jog::LatestJoints>();
  auto cfg = quodra_fsm::config::SessionConfig::minimal("customer-loop", quodra_fsm::config::HandoffPolicy::HoldFirst{},
                                                        quodra_fsm::config::LeaseEnforcement::Enforced);
  auto [tx, rx] = quodra_platform::channel::unbounded<ack::Injected>();
  auto handle = reducer::spawn_reducer(reducer::Reducer(cfg, clock, gate_shared, nullptr, mirror, std::move(parts)),
                                       std::move(rx), tx);
  E::OpenEpisode open;
  open.episode_id = quodra_types::ids::EpisodeId("ep-bench");
  open.t = clock.now();
  (void)tx.send(ack::Injected{open, nullptr});
  (void)tx.send(ack::Injected{E::ResetResult{clock.now(), true, true}, nullptr});
  (void)tx.send(ack::Injected{E::Start{clock.now()}, nullptr});
  mirror->wait_until([](const mirror::Status& s) {
    return s.episode_state && s.episode_state->is(quodra_fsm::episode::PhaseKind::Running);
  });

  quodra_gate::gate::Gate<SessionClock> gate(session_clock, gate_shared, std::move(producer));
  auto lat = tick_loop(gate, ticks);
  const std::uint64_t dropped = gate.records_dropped();

  (void)tx.send(ack::Injected{E::Terminate{"done", clock.now(), quodra_fsm::episode::Outcome::Success}, nullptr});
  mirror->wait_until([](const mirror::Status& s) {
    return s.episode_state && s.episode_state->is(quodra_fsm::episode::PhaseKind::Terminal);
  });
  mirror->update([](mirror::Status& s) { s.shutdown = true; });
  handle.join();

  std::error_code ec;
  const auto mcap_bytes = std::filesystem::file_size(dir / "ep-bench.mcap", ec);
  print("recording live", figures(std::move(lat)), dropped, &floor);
  std::printf("  (target: p99 <= 2000 ns with nothing dropped; mcap file %llu bytes)\n",
              static_cast<unsigned long long>(ec ? 0 : mcap_bytes));
  std::filesystem::remove_all(dir, ec);
  return 0;
}
