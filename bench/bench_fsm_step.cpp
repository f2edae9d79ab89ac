// deps: quodra_fsm
// Latency of one state-machine step over a realistic episode cycle: open,
// lease, reset, start, claim, engage, settle, release, latency samples, a
// remote post-reset window and the terminal. Reports per-event percentiles.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quodra_fsm/session.hpp"

namespace {

using namespace quodra_fsm;
using E = event::SessionEvent;
using quodra_types::grants::Grant;
using quodra_types::grants::Verb;
using quodra_types::ids::ClaimId;
using quodra_types::ids::EpisodeId;
using quodra_types::ids::LeaseId;
using quodra_types::provenance::ActorKind;
using quodra_types::provenance::ActorRef;

constexpr std::int64_t MS = 1'000'000;

config::SessionConfig bench_config() {
  auto c = config::SessionConfig::minimal("customer-loop", config::HandoffPolicy::Immediate{0},
                                          config::LeaseEnforcement::Enforced);
  c.grants = {Grant{Verb::Send, {}, 10 * MS, false}, Grant{Verb::Hold, {}, 50 * MS, false},
              Grant{Verb::Estop, {}, 5 * MS, true}};
  return c;
}

// One episode's events in the order the reducer would step them; lease
// tokens are numbered so each cycle hands out fresh ones.
std::vector<E> episode_cycle(int n, int& token) {
  // Captures the caller's counter by reference, so numbering runs on across cycles: cycle 0 takes
  // lease-1 to lease-5, cycle 1 lease-6 to lease-9.
  auto tok = [&] { return E::LeaseResult{LeaseId("lease-" + std::to_string(++token)), 0}; };
  auto actor = std::make_shared<const ActorRef>(ActorRef{"p-1", "Pat", ActorKind::Teleoperator});
  const ClaimId c("claim-" + std::to_string(n));
  E::OpenEpisode open;
  open.episode_id = EpisodeId("ep-" + std::to_string(n));
  // The window is 60 s, while stepping advances time by 1 ms per event, so a cycle of about 21
  // events ends long before it could elapse.
  open.post_reset_window = episode::ResetWindowSpec{"put it back", 60'000 * MS, ActorKind::Teleoperator};
  open.verification_mode = episode::VerificationMode::OptimisticAsync;
  std::vector<E> out;
  out.emplace_back(open);
  // Cycle 0 alone has this lease result, making it 22 events long against 21 for the others. Later
  // cycles follow the lease result that came after the previous cycle's reset window.
  if (n == 0) out.emplace_back(tok());
  out.emplace_back(E::ResetResult{0, true, true});
  out.emplace_back(E::Start{0});
  for (int i = 0; i < 4; ++i) out.emplace_back(E::ProxySignals{0, 3 * MS, 4 * MS});
  out.emplace_back(E::ClaimGranted{"teleop", actor, c, 0, false, std::nullopt});
  out.emplace_back(E::Engage{c, 0});
  out.emplace_back(tok());
  out.emplace_back(E::CallerStalled{0});
  out.emplace_back(E::CallerResumed{0});
  out.emplace_back(E::Release{c, 0});
  out.emplace_back(tok());
  out.emplace_back(E::Mark{0, event::MarkKind::EndSuccess});
  // The reset window runs under a second claim with its own id, since the first one was released
  // before the terminal mark.
  const ClaimId r("reset-" + std::to_string(n));
  out.emplace_back(E::ClaimGranted{"teleop", actor, r, 0, false, std::nullopt});
  out.emplace_back(E::ResetWindowEngage{r, 0});
  out.emplace_back(tok());
  out.emplace_back(E::ResetWindowComplete{r, 0, std::nullopt, true, false, ""});
  out.emplace_back(tok());
  out.emplace_back(E::JudgmentEvent{"judge", 0, true});
  return out;
}

// One iteration replays one whole episode. The 64 cycles are built beforehand, which keeps string
// and event construction out of the loop.
void BM_SessionStep(benchmark::State& state) {
  const auto cfg = bench_config();
  int token = 0;
  std::vector<std::vector<E>> cycles;
  for (int n = 0; n < 64; ++n) cycles.push_back(episode_cycle(n, token));

  std::vector<double> samples;
  // Room for 4,194,304 samples, about 3,100 passes over the 64 cycles, before the vector has to
  // grow inside the loop.
  samples.reserve(1 << 22);
  std::size_t rejected = 0;
  session::SessionFsm fsm = session::SessionFsm::make(cfg);
  std::size_t cycle = 0;
  // Never set back, not even when the session restarts, so event times only increase; the first
  // event gets 1,001,000.
  std::int64_t t = 1000;
  for (auto _ : state) {
    for (const auto& ev : cycles[cycle % cycles.size()]) {
      t += MS;
      // Stamp the event's time as the runtime does.
      const E stamped = std::visit(
          [&](auto e) -> E {
            // The visitor takes its event by value, so the stored cycle stays unstamped and
            // reusable. Event kinds without a t member pass through as they are. This copying
            // happens before t0 and is not part of the sample.
            if constexpr (requires { e.t; }) e.t = t;
            return E(std::move(e));
          },
          ev.variant());
      const auto t0 = std::chrono::steady_clock::now();
      auto r = session::step(cfg, fsm, stamped);
      const auto t1 = std::chrono::steady_clock::now();
      // Replacing the state falls after t1 and is not timed. A rejected event assigns nothing to
      // fsm, yet its latency still enters the samples.
      if (r) {
        fsm = std::move(r->state);
      } else {
        ++rejected;
      }
      benchmark::DoNotOptimize(r);
      samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    ++cycle;
    if (cycle % cycles.size() == 0) {
      // Tokens of a replayed cycle no longer match: start the session over.
      fsm = session::SessionFsm::make(cfg);
    }
  }
  std::sort(samples.begin(), samples.end());
  // Needs sorted samples. The index is truncated: with 1,000 samples, p = 0.50 reads index 500;
  // the min keeps it within the vector.
  auto pct = [&](double p) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()))]; };
  state.counters["events"] = static_cast<double>(samples.size());
  state.counters["rejected"] = static_cast<double>(rejected);
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["p999_us"] = pct(0.999);
  state.counters["max_us"] = samples.back();
  state.SetItemsProcessed(static_cast<std::int64_t>(samples.size()));
}
// The library's own time per iteration covers a full cycle including stamping and bookkeeping;
// single-step latency is in the counters.
BENCHMARK(BM_SessionStep)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
