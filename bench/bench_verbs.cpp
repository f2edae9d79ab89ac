// deps: quodra_runtime
// E-stop latency through the verb dispatcher, from a small percentile
// harness on the steady clock (the session clock's base):
// 1. behind a running send with 1000 more sends queued: from raise_estop()
//    to the e-stop callable starting (the send goes on 1 ms after the
//    raise), and the part of it that lies beyond the end of the running
//    send; target: the running send plus 1 ms;
// 2. with the verb thread idle in its wait for a request: from raise_estop()
//    to the e-stop callable starting; target: 1 ms.
// The queued sends must never run after the e-stop: any that did is counted
// and voids the figure.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quodra_platform/channel.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/verbs.hpp"
#include "percentiles.hpp"

namespace {

using quodra_runtime::clock::RuntimeClock;
using quodra_runtime::verbs::VerbDispatch;
using quodra_runtime::verbs::VerbOutcome;
using quodra_runtime::verbs::VerbResult;
using Req = quodra_types::verb::VerbRequestCases;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t MS = 1'000'000;
constexpr int ROUNDS = 300;
constexpr int QUEUED_SENDS = 1000;
// How long the running send goes on once the 1000 sends are queued and the
// e-stop is raised.
constexpr std::int64_t RUNNING_SEND_NS = 1 * MS;

using bench::Percentiles;
using bench::percentiles;

void print(const char* name, const Percentiles& p, double target_ns, std::uint64_t stale) {
  std::printf("%-52s p50 %8.3f  p90 %8.3f  p99 %8.3f  max %8.3f ms   target p99 <= %.3f ms  stale sends run %" PRIu64
              "%s\n",
              name, p.p50 / MS, p.p90 / MS, p.p99 / MS, p.max / MS, target_ns / MS, stale, stale ? "  (void)" : "");
}

std::int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

struct Probe {
  std::atomic<std::int64_t> send_started{0};
  std::atomic<std::int64_t> send_ended{0};
  std::atomic<std::int64_t> estop_started{0};
  std::atomic<bool> queued{false};  // the 1000 are queued and the e-stop raised
  std::atomic<std::uint64_t> queued_runs{0};
};

// Seq 0 is the running send: it goes on until the main thread has queued
// the 1000 and raised the e-stop, then RUNNING_SEND_NS more. Any other seq
// is one of the 1000, which the e-stop must have dropped.
class Send final : public quodra_runtime::verbs::SendVerb {
 public:
  explicit Send(Probe& p) : p_(p) {}
  VerbResult send(const quodra_types::action::ActionChunk& chunk) override {
    if (chunk.seq != 0) {
      ++p_.queued_runs;
      return VerbResult::success();
    }
    p_.send_started = now_ns();
    while (!p_.queued.load()) {
    }
    const std::int64_t from = now_ns();
    while (now_ns() - from < RUNNING_SEND_NS) {
    }
    p_.send_ended = now_ns();
    return VerbResult::success();
  }

 private:
  Probe& p_;
};

class Estop final : public quodra_runtime::verbs::UnitVerb {
 public:
  explicit Estop(Probe& p) : p_(p) {}
  VerbResult call() override {
    p_.estop_started = now_ns();
    return VerbResult::success();
  }

 private:
  Probe& p_;
};

void wait_for(const std::atomic<std::int64_t>& v) {
  while (v.load() == 0) std::this_thread::yield();
}

}  // namespace

int main() {
  Probe probe;
  quodra_runtime::verbs::ControlRegistry registry;
  registry.send = std::make_shared<Send>(probe);
  registry.estop = quodra_runtime::verbs::EstopEntry{std::make_shared<Estop>(probe), false, std::nullopt};
  auto [tx, rx] = quodra_platform::channel::unbounded<VerbOutcome>();
  auto clock = quodra_ingest::clock::SessionClock::capture();
  if (!clock) {
    std::printf("no session clock: %s\n", clock.error().display().c_str());
    return 1;
  }
  auto d = VerbDispatch::spawn(std::move(registry), RuntimeClock(*clock), std::move(tx));

  std::vector<std::int64_t> behind_total, behind_beyond, idle;
  std::vector<std::shared_ptr<const quodra_types::action::ActionChunk>> chunks;
  for (int i = 0; i <= QUEUED_SENDS; ++i) {
    auto c = std::make_shared<quodra_types::action::ActionChunk>();
    c->seq = static_cast<std::uint64_t>(i);
    chunks.push_back(std::move(c));
  }
  // Sends queued before an e-stop's outcome are dropped, so each phase waits
  // for the e-stop's outcome before the next one queues anything.
  const auto await_estop_outcome = [&] {
    while (auto o = rx.recv_timeout(std::chrono::seconds(10))) {
      if (o->verb == quodra_runtime::verbs::Verb::Estop) return;
    }
    std::printf("no e-stop outcome\n");
    std::exit(1);
  };

  for (int r = 0; r < ROUNDS; ++r) {
    // 1. Behind a running send with 1000 more queued.
    probe.send_started = 0;
    probe.send_ended = 0;
    probe.estop_started = 0;
    probe.queued = false;
    d->request(Req::Send{chunks[0]});
    wait_for(probe.send_started);
    for (int i = 1; i <= QUEUED_SENDS; ++i) d->request(Req::Send{chunks[static_cast<std::size_t>(i)]});
    const std::int64_t raised = now_ns();
    d->raise_estop();
    probe.queued = true;
    wait_for(probe.estop_started);
    behind_total.push_back(probe.estop_started - raised);
    behind_beyond.push_back(probe.estop_started - std::max(raised, probe.send_ended.load()));
    await_estop_outcome();

    // 2. Idle: the verb thread sits in its wait for a request; a varying
    // pause puts the raise at different points of that wait.
    std::this_thread::sleep_for(std::chrono::microseconds(200 + (r * 37) % 6000));
    probe.estop_started = 0;
    const std::int64_t idle_raised = now_ns();
    d->raise_estop();
    wait_for(probe.estop_started);
    idle.push_back(probe.estop_started - idle_raised);
    await_estop_outcome();
  }
  d.reset();

  std::printf("verb dispatch, %d rounds; the running send goes on %.1f ms after the e-stop is raised, %d sends "
              "queued behind it\n",
              ROUNDS, static_cast<double>(RUNNING_SEND_NS) / MS, QUEUED_SENDS);
  const std::uint64_t stale = probe.queued_runs.load();
  print("e-stop behind a running send: raise -> e-stop call", percentiles(behind_total),
        static_cast<double>(RUNNING_SEND_NS + MS), stale);
  print("  of which after the running send returned", percentiles(behind_beyond), static_cast<double>(MS), stale);
  print("e-stop, verb thread idle: raise -> e-stop call", percentiles(idle), static_cast<double>(MS), stale);
  return 0;
}
