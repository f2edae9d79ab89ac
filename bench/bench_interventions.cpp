// deps: quodra_runtime
// Intervention path figures, from a small percentile harness on the session
// clock:
// 1. chunk arrival to the first substituted tick: a caller ticking at 1 kHz
//    on its own thread, a one-step chunk pushed through the runtime's intake;
//    target: the 20 ms playout delay plus one tick;
// 2. the gate tick under an intervention plan while a producer streams
//    chunks (10 steps every millisecond, 100 us apart, queued behind one
//    another) and the caller ticks every 100 us, so nearly every tick
//    substitutes; target: p99 <= 2 us;
// 3. admit_and_enqueue of a shared 640x480 RGB8 frame (no pixel copy), the
//    uplink thread's part played by draining between admissions outside the
//    timed region; target: <= 1 us.
// Each op is timed by two clock reads; the cost of a bare pair of reads is
// printed too. Figures taken while records, ring pushes or chunk steps were
// dropped are marked void.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quodra_gate/gate.hpp"
#include "quodra_gate/record.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_runtime/media_uplink.hpp"
#include "quodra_runtime/mirror.hpp"
#include "percentiles.hpp"

namespace {

using quodra_runtime::clock::RuntimeClock;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t PLAYOUT_DELAY_NS = 20 * MS;

using bench::Percentiles;
using bench::percentiles;

void print(const char* name, const char* unit, double scale, const Percentiles& p, double target, const char* on,
           std::uint64_t drops) {
  std::printf("%-44s p50 %10.3f  p90 %10.3f  p99 %10.3f  max %10.3f %s   target %s %.3f %s  drops %" PRIu64 "%s\n",
              name, p.p50 / scale, p.p90 / scale, p.p99 / scale, p.max / scale, unit, on, target / scale, unit, drops,
              drops ? "  (void)" : "");
}

std::int64_t clock_pair_ns() {
  std::vector<std::int64_t> v;
  v.reserve(100'000);
  for (int i = 0; i < 100'000; ++i) {
    const auto a = Clock::now();
    const auto b = Clock::now();
    v.push_back((b - a).count());
  }
  return static_cast<std::int64_t>(percentiles(std::move(v)).p50);
}

void spin_until(Clock::time_point t) {
  while (Clock::now() < t) {
  }
}

// Chunks queue behind one another (chunk-boundary replanning), so a steady
// stream keeps one step due per tick; under immediate replanning a chunk
// arriving faster than the playout delay would discard its predecessor's
// steps before any of them fell due.
quodra_types::space::ActionSpace seven_joints() {
  quodra::v0::ActionSpace pb;
  auto* jp = pb.mutable_joint_position();
  for (int i = 0; i < 7; ++i) jp->add_joints()->set_name(std::string("j").append(std::to_string(i)));
  pb.set_rate_hz(1000);
  pb.mutable_chunking()->set_replan(quodra::v0::REPLAN_POLICY_CHUNK_BOUNDARY);
  return *quodra_types::space::ActionSpace::from_pb(pb);
}

quodra::v0::ActionChunk make_chunk(std::uint64_t seq, std::int64_t t_emitted, int steps, std::int64_t spacing_ns,
                                   double id) {
  quodra::v0::ActionChunk c;
  for (int s = 0; s < steps; ++s) {
    auto* a = c.add_actions();
    auto* v = a->mutable_joint_position();
    v->add_values(id);
    for (int j = 1; j < 7; ++j) v->add_values(0.01 * j);
    a->set_t_offset_ns(s * spacing_ns);
  }
  c.set_seq(seq);
  c.set_t_emitted_ns(t_emitted);
  return c;
}

// The session's intervention pieces with the real session clock.
struct Session {
  RuntimeClock clock{*quodra_ingest::clock::SessionClock::capture()};
  quodra_types::space::ActionSpace space = seven_joints();
  std::shared_ptr<quodra_gate::gate::GateShared> gate;
  std::shared_ptr<quodra_runtime::pumps::IntakeProducerLock> producer;
  quodra_runtime::pumps::InterventionStreamState stream;
  std::shared_ptr<quodra_runtime::mirror::Mirror> mirror = quodra_runtime::mirror::Mirror::make();
  std::pair<quodra_platform::channel::Sender<quodra_runtime::ack::Injected>,
            quodra_platform::channel::Receiver<quodra_runtime::ack::Injected>>
      reducer = quodra_platform::channel::unbounded<quodra_runtime::ack::Injected>();

  Session() {
    auto [g, p] = quodra_gate::gate::GateShared::make(quodra_gate::plan::GatePlan::Passthrough{}, 1024,
                                                      PLAYOUT_DELAY_NS, space.chunking.replan);
    gate = std::move(g);
    producer = std::make_shared<quodra_runtime::pumps::IntakeProducerLock>(std::move(p));
    mirror->update([](quodra_runtime::mirror::Status& s) {
      s.claim_active = true;
      s.active_claim_id = quodra_types::ids::ClaimId("bench");
      s.claim_generation = 1;
    });
    gate->store_plan(quodra_gate::plan::GatePlan::Intervention{});
  }
  quodra_runtime::pumps::IntakeSummary intake(const quodra::v0::ActionChunk& c) {
    auto locked = stream.lock();
    return quodra_runtime::pumps::intake_intervention_chunk(c, reducer.first, clock.now(), *producer, space, true,
                                                            false, 1, locked);
  }
};

// Pops records on its own thread, as the reducer does.
class Drainer {
 public:
  explicit Drainer(quodra_gate::record::RecordConsumer rx)
      : thread_(quodra_platform::thread::spawn("quodra-bench-drain", "spawn drainer",
                                               [this, rx = std::move(rx)]() mutable {
                                                 while (!stop_.load(std::memory_order_relaxed)) {
                                                   while (rx.try_pop()) {
                                                   }
                                                   std::this_thread::sleep_for(std::chrono::microseconds(200));
                                                 }
                                               })) {}
  ~Drainer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void arrival_to_first_substitute() {
  Session s;
  auto [rtx, rrx] = quodra_gate::record::make_record_ring();
  Drainer drainer(std::move(rrx));
  quodra_gate::gate::Gate<RuntimeClock> gate(s.clock, s.gate, std::move(rtx));

  constexpr int kRuns = 100;
  constexpr std::int64_t kTickNs = MS;
  std::atomic<double> want{-1};           // the id of the chunk in flight
  std::atomic<std::int64_t> seen_at{0};   // session time of its first substitution
  std::atomic<bool> stop{false};
  std::thread caller = quodra_platform::thread::spawn("quodra-bench-caller", "spawn caller", [&] {
    const std::vector<double> own(7, 0.0);
    auto next = Clock::now();
    while (!stop.load()) {
      // A caller's control loop sleeps between ticks.
      next += std::chrono::nanoseconds(kTickNs);
      std::this_thread::sleep_until(next);
      const auto d = gate.gate(own, std::nullopt, std::nullopt);
      if (const auto* sub = d.get_if<quodra_gate::gate::GateDecision::Substitute>()) {
        if (sub->action.values[0] == want.load() && seen_at.load() == 0) seen_at.store(s.clock.now());
      }
    }
  });
  std::vector<std::int64_t> latencies;
  std::uint64_t drops = 0;
  for (int i = 1; i <= kRuns; ++i) {
    seen_at.store(0);
    want.store(i);
    const std::int64_t t0 = s.clock.now();
    drops += s.intake(make_chunk(static_cast<std::uint64_t>(i), t0, 1, 0, i)).dropped_full;
    while (seen_at.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    latencies.push_back(seen_at.load() - t0);
  }
  stop.store(true);
  caller.join();
  drops += gate.records_dropped();
  print("chunk arrival -> first substituted tick", "ms", 1e6, percentiles(latencies),
        static_cast<double>(PLAYOUT_DELAY_NS + kTickNs), "<=", drops);
}

void tick_under_streaming_chunks() {
  Session s;
  auto [rtx, rrx] = quodra_gate::record::make_record_ring();
  Drainer drainer(std::move(rrx));
  quodra_gate::gate::Gate<RuntimeClock> gate(s.clock, s.gate, std::move(rtx));

  constexpr int kTicks = 50'000;
  constexpr std::int64_t kTickNs = 100'000;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ring_drops{0};
  std::atomic<std::uint64_t> pushed{0};  // chunks taken in so far
  std::thread producer = quodra_platform::thread::spawn("quodra-bench-producer", "spawn producer", [&] {
    std::uint64_t seq = 0;
    auto next = Clock::now();
    while (!stop.load()) {
      ++seq;
      const auto summary = s.intake(make_chunk(seq, s.clock.now(), 10, kTickNs, static_cast<double>(seq)));
      ring_drops.fetch_add(summary.dropped_full);
      pushed.fetch_add(1);
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
  });
  const std::vector<double> own(7, 0.0);
  std::vector<std::int64_t> ticks;
  std::vector<std::int64_t> ingesting;  // ticks that took a freshly pushed chunk out of the ring
  std::vector<std::int64_t> others;
  ticks.reserve(kTicks);
  ingesting.reserve(kTicks);
  others.reserve(kTicks);
  std::uint64_t substituted = 0;
  std::uint64_t seen = 0;
  auto next = Clock::now();
  for (int i = 0; i < kTicks; ++i) {
    next += std::chrono::nanoseconds(kTickNs);
    spin_until(next);
    const std::uint64_t now_pushed = pushed.load();
    const auto a = Clock::now();
    const auto d = gate.gate(own, std::nullopt, std::nullopt);
    const auto b = Clock::now();
    ticks.push_back((b - a).count());
    (now_pushed != seen ? ingesting : others).push_back((b - a).count());
    seen = now_pushed;
    substituted += d.is<quodra_gate::gate::GateDecision::Substitute>() ? 1 : 0;
  }
  stop.store(true);
  producer.join();
  const std::uint64_t lane_drops = s.gate->lock_intake()->jitter().chunk_overflow_dropped();
  const std::uint64_t drops = gate.records_dropped() + ring_drops.load() + lane_drops;
  print("gate tick, intervention plan, chunk stream", "us", 1e3, percentiles(std::move(ticks)), 2'000.0, "p99 <=",
        drops);
  print("  of which ticks taking in a new chunk", "us", 1e3, percentiles(std::move(ingesting)), 2'000.0, "p99 <=",
        drops);
  print("  of which the other ticks", "us", 1e3, percentiles(std::move(others)), 2'000.0, "p99 <=", drops);
  std::printf("    %" PRIu64 " of %d ticks substituted; records dropped %" PRIu64 ", ring drops %" PRIu64
              ", chunk lane drops %" PRIu64 "\n",
              substituted, kTicks, gate.records_dropped(), ring_drops.load(), lane_drops);
}

// The same tick with the chunks taken in on the ticking thread between
// ticks (untimed): the tick's own cost, ring transfer between cores and
// the producer's scheduling left out.
void tick_with_chunks_from_the_same_thread() {
  Session s;
  auto [rtx, rrx] = quodra_gate::record::make_record_ring();
  Drainer drainer(std::move(rrx));
  quodra_gate::gate::Gate<RuntimeClock> gate(s.clock, s.gate, std::move(rtx));
  constexpr int kTicks = 50'000;
  constexpr std::int64_t kTickNs = 100'000;
  const std::vector<double> own(7, 0.0);
  std::vector<std::int64_t> ticks;
  ticks.reserve(kTicks);
  std::uint64_t drops = 0;
  std::uint64_t seq = 0;
  auto next = Clock::now();
  for (int i = 0; i < kTicks; ++i) {
    if (i % 10 == 0) {
      ++seq;
      drops += s.intake(make_chunk(seq, s.clock.now(), 10, kTickNs, static_cast<double>(seq))).dropped_full;
    }
    next += std::chrono::nanoseconds(kTickNs);
    spin_until(next);
    const auto a = Clock::now();
    (void)gate.gate(own, std::nullopt, std::nullopt);
    const auto b = Clock::now();
    ticks.push_back((b - a).count());
  }
  drops += gate.records_dropped() + s.gate->lock_intake()->jitter().chunk_overflow_dropped();
  print("gate tick, chunks pushed on the same thread", "us", 1e3, percentiles(std::move(ticks)), 2'000.0, "p99 <=",
        drops);
}

void admit_without_copy() {
  using quodra_runtime::media_uplink::CameraUplink;
  CameraUplink uplink("wrist", 0, 1.0, quodra_media::encode::Encoding::Raw, 0, true);
  const quodra_runtime::media_uplink::CameraFrame frame{
      std::make_shared<const quodra_media::Bytes>(std::size_t{640} * 480 * 3, std::uint8_t{0x55}), 640, 480};
  constexpr int kFrames = 200'000;
  std::vector<std::int64_t> v;
  v.reserve(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    const auto a = Clock::now();
    quodra_runtime::media_uplink::admit_and_enqueue(uplink, i, frame);
    const auto b = Clock::now();
    v.push_back((b - a).count());
    (void)uplink.take_frame();  // the uplink thread's part, untimed
  }
  print("admit_and_enqueue, 640x480 RGB8, shared", "us", 1e3, percentiles(std::move(v)), 1'000.0, "<=",
        uplink.dropped());
}

}  // namespace

int main() {
  std::printf("clock read pair (included in every per-op figure): %" PRId64 " ns\n", clock_pair_ns());
  arrival_to_first_substitute();
  tick_under_streaming_chunks();
  tick_with_chunks_from_the_same_thread();
  admit_without_copy();
  return 0;
}
