// deps: quodra_runtime
// Control-plane figures, from a small percentile harness:
// 1. GRANT on the test plane to the first substituted tick: a whole session
//    on the project's test control plane over a Unix socket (real client and
//    gRPC transport), a caller ticking every 100 us; the plane pushes GRANT
//    and a one-step chunk back to back; timed from the push command to the
//    first tick that substitutes the chunk's step. Target: the 20 ms playout
//    delay + 5 ms.
// 2. directives per second through the pump into the reducer: the pump's
//    dispatch (forward_server_msg) of a stream of claim, episode and agent
//    directives into a running session's reducer, timed until the reducer
//    has applied the last one. Target: >= 10,000 per second.
// Needs the repository's .venv (PyPI grpcio) for the test plane.

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quodra_controlplane/grpc.hpp"
#include "quodra_runtime/plane_pump.hpp"
#include "quodra_runtime/session.hpp"

#include "../tests/quodra_controlplane/support_grpc_plane.cpp"  // NOLINT: the test plane harness

namespace {

namespace pb = quodra::v0;
using namespace std::chrono_literals;
using quodra_runtime::session::Session;
using Clock = std::chrono::steady_clock;

// Holds figures in whatever unit the samples had, milliseconds in this benchmark; all four stay 0
// when there were no samples.
struct Percentiles {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};

// Takes the samples by value because it sorts them, so the caller's vector keeps its order.
Percentiles percentiles(std::vector<double> v) {
  Percentiles p;
  if (v.empty()) return p;
  std::sort(v.begin(), v.end());
  // Picks the nearest rank without interpolating: adding 0.5 before the cast rounds the index, and
  // min keeps it inside the vector. With 40 samples p50 reads v[20], p90 v[35] and p99 v[39], so
  // at that size p99 and max are the same sample.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  p.p50 = at(0.50);
  p.p90 = at(0.90);
  p.p99 = at(0.99);
  p.max = v.back();
  return p;
}

// Three joints here mean that every action passed to the gate, and every pushed chunk step,
// carries three values.
pb::RobotDescription robot() {
  pb::RobotDescription r;
  r.set_name("arm3");
  r.set_robot_id("arm3-01");
  auto* space = r.mutable_action_space();
  for (const char* j : {"j0", "j1", "j2"}) space->mutable_joint_position()->add_joints()->set_name(j);
  space->set_rate_hz(100);
  r.add_grants()->set_verb(pb::VERB_SEND);
  // Index 0 is the SEND grant added just above; adding another grant before it would attach the
  // interface to the wrong verb.
  r.mutable_grants(0)->add_send_interfaces(pb::SPACE_KIND_JOINT_POSITION);
  r.add_grants()->set_verb(pb::VERB_HOLD);
  return r;
}

// The verbs report success at once without doing any work, so no robot I/O enters the timings.
class NullSend final : public quodra_runtime::verbs::SendVerb {
 public:
  quodra_runtime::verbs::VerbResult send(const quodra_types::action::ActionChunk&) override {
    return quodra_runtime::verbs::VerbResult::success();
  }
};
class NullUnit final : public quodra_runtime::verbs::UnitVerb {
 public:
  quodra_runtime::verbs::VerbResult call() override { return quodra_runtime::verbs::VerbResult::success(); }
};

// Both benchmarks build their session here. A null transport leaves the session without a plane,
// for the benchmark that calls the pump's dispatch itself. A failed build ends the whole process
// with status 1.
Session build(std::shared_ptr<quodra_controlplane::transport::ControlTransport> transport) {
  quodra_runtime::session::SessionBuilder b("bench");
  b.robot(robot());
  quodra_runtime::verbs::ControlRegistry c;
  c.send = std::make_shared<NullSend>();
  c.hold = std::make_shared<NullUnit>();
  b.control(std::move(c));
  b.handoff = quodra_fsm::config::HandoffPolicy(quodra_fsm::config::HandoffPolicy::Immediate{0});
  if (transport) b.transport(std::move(transport));
  auto built = std::move(b).build();
  if (!built) {
    std::fprintf(stderr, "build: %s\n", built.error().display().c_str());
    std::exit(1);
  }
  return *built;
}

// Polls about every 100 us and returns false once the limit has passed. The predicate is tested
// before the deadline, so it runs at least once, and it may have side effects: some callers tick
// the gate inside it.
template <class P>
bool wait_for(P pred, std::chrono::milliseconds limit = 20s) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// ------------------------------------------------------------------ 1

void grant_to_substitute() {
  auto plane = grpcplane::TestPlane::start(grpcplane::TestPlane::Options{grpcplane::TestPlane::Listen::Unix, false});
  plane->scenario(R"("features": ["quodra.v0.plane.acks"])");
  Session s = build(quodra_controlplane::grpc::connect(quodra_controlplane::grpc::GrpcConfig(plane->endpoint())));
  // Registration completes in the background after build returns, so the episode is opened only
  // once the status shows it.
  if (!wait_for([&] { return s.status().plane_registered; })) {
    std::printf("grant to first substituted tick: the plane did not register; no figure\n");
    return;
  }
  auto ep = s.start_episode_with("bench", {});
  if (!ep) {
    std::printf("grant to first substituted tick: %s\n", ep.error().display().c_str());
    return;
  }
  const std::vector<double> own{0, 0, 0};
  ep->gate(own);
  wait_for([&] {
    auto st = s.status();
    return st.episode_state && st.episode_state->is(quodra_fsm::episode::PhaseKind::Running);
  });

  constexpr int kRounds = 40;
  std::vector<double> ms;
  int lost = 0;
  // Each round grants a fresh claim, times its one-step chunk, then releases the claim. The round
  // number is the first joint's value in the chunk, which ties a substituted action to its own
  // round: round 7 waits for 7, and a leftover step from round 6 cannot match.
  for (int i = 0; i < kRounds; ++i) {
    const std::string claim = "c" + std::to_string(i);
    const std::string grant = R"({"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "claim": {"claim_id": ")" + claim +
                              R"(", "source_name": "teleop", "actor": {"kind": "ACTOR_KIND_TELEOPERATOR"}}}})";
    // seq and t_emitted_ns both rise with the round, from 1 in round 0 to 40 in the last.
    const std::string chunk = R"({"intervention_chunk": {"actions": [{"joint_position": {"values": [)" +
                              std::to_string(i) + R"(, 0, 0]}}], "seq": )" + std::to_string(i + 1) +
                              R"(, "t_emitted_ns": )" + std::to_string(i + 1) + "}}";
    // The clock starts before the command to the test plane, so the time that command takes is
    // part of the figure.
    const auto t0 = Clock::now();
    // Both messages travel in one push, grant first, so no second command's round trip falls
    // between them.
    plane->ok(R"({"op": "push", "stream": "gate", "messages": [)" + grant + ", " + chunk + "]}");
    bool seen = false;
    while (Clock::now() - t0 < 2s) {
      auto d = ep->gate(own);
      // The decision's type has to be checked as well as the value: in round 0 the chunk's 0
      // equals the caller's own action. Comparing doubles exactly works because small integers are
      // represented exactly.
      if (const auto* sub = d.get_if<quodra_gate::gate::GateDecision::Substitute>();
          sub && sub->action.values[0] == static_cast<double>(i)) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        seen = true;
        break;
      }
      // This sleep is the caller's tick period, so a sample can be late by roughly one period. A
      // match breaks out before it.
      std::this_thread::sleep_for(100us);
    }
    // A round with no match within 2 s adds no sample, so ms.size() + lost is 40.
    lost += !seen;
    plane->push("gate", R"({"claim": {"kind": "CLAIM_DIRECTIVE_KIND_RELEASE", "claim": {"claim_id": ")" + claim +
                            R"("}}})");
    // The predicate keeps ticking while it waits, and the next grant goes out only after the
    // status shows no claim and a Running episode.
    wait_for([&] {
      ep->gate(own);
      auto st = s.status();
      return !st.claim_active && st.episode_state && st.episode_state->is(quodra_fsm::episode::PhaseKind::Running);
    });
  }
  const auto p = percentiles(ms);
  // Lost rounds are missing from the percentiles and would make them look better than they were,
  // hence the VOID mark.
  std::printf("%-46s p50 %7.2f  p90 %7.2f  p99 %7.2f  max %7.2f ms   target <= %.1f ms (playout delay + 5 ms)%s\n",
              "grant on the plane -> first substituted tick", p.p50, p.p90, p.p99, p.max,
              quodra_runtime::session::PLAYOUT_DELAY_NS / 1e6 + 5.0, lost ? "   VOID: chunks lost" : "");
  std::printf("    %zu rounds over a Unix socket, ticks every 100 us; %d round(s) without a substitution\n", ms.size(),
              lost);
  s.shutdown();
}

// ------------------------------------------------------------------ 2

void directives_per_second() {
  Session s = build(nullptr);
  auto ep = s.start_episode_with("bench", {});
  if (!ep) return;
  const std::vector<double> own{0, 0, 0};
  ep->gate(own);
  // The sinks are taken from the session's own internals, so the directives reach the same reducer
  // that updates s.status().
  const auto& in = *s.inner();
  auto [hosted_tx, hosted_rx] = quodra_platform::channel::unbounded<quodra_runtime::pumps::HostedRunCommand>();
  const quodra_runtime::pumps::PlaneSinks sinks{*in.injected,    in.mirror, in.gate_intake, in.action_space,
                                                in.stream_state, in.chat,   in.plane_events, hosted_tx,
                                                nullptr};
  quodra_runtime::pumps::PlanePumpState state;
  // Set by hand, as this session has no transport; the one state object then serves all five runs.
  state.acks_accepted = true;

  // A mix the reducer really steps: a release of a claim nobody holds
  // (refused), a terminate naming another episode (guarded, dropped), an
  // agent update (status only).
  std::vector<pb::GateServerMessage> mix(3);
  mix[0].mutable_claim()->set_kind(pb::CLAIM_DIRECTIVE_KIND_RELEASE);
  mix[0].mutable_claim()->mutable_claim()->set_claim_id("nobody");
  mix[0].mutable_claim()->set_directive_id("d");
  mix[1].mutable_episode()->set_episode_id("ep-other");
  mix[1].mutable_episode()->set_kind(pb::EPISODE_DIRECTIVE_KIND_TERMINATE);
  mix[2].mutable_agent_update()->set_episode_id("ep-other");
  mix[2].mutable_agent_update()->set_kind(pb::AGENT_TASK_UPDATE_KIND_QUEUED);

  constexpr int kDirectives = 60'000;
  std::vector<double> rates;
  for (int run = 0; run < 5; ++run) {
    std::vector<quodra_controlplane::transport::ServerMsg> msgs;
    msgs.reserve(kDirectives + 1);
    for (int i = 0; i < kDirectives; ++i) {
      // Each message is a copy of a template, 20,000 of each kind per run, and all are built
      // before the clock starts so that construction is not timed.
      msgs.emplace_back(quodra_controlplane::transport::ServerMsg::Gate{mix[i % mix.size()]});
    }
    // The last one shows in the status once the reducer got that far.
    pb::GateServerMessage last;
    last.mutable_claim()->set_kind(pb::CLAIM_DIRECTIVE_KIND_GRANT);
    // The id differs per run, so a mark left from an earlier run cannot end this run's wait.
    last.mutable_claim()->mutable_claim()->set_claim_id("mark-" + std::to_string(run));
    msgs.emplace_back(quodra_controlplane::transport::ServerMsg::Gate{last});

    const auto t0 = Clock::now();
    for (auto& m : msgs) quodra_runtime::pumps::forward_server_msg(std::move(m), sinks, in.clock.now(), state);
    const std::string mark = "mark-" + std::to_string(run);
    wait_for([&] { return s.status().active_claim_id == quodra_types::ids::ClaimId(mark); }, 60s);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The marking grant counts too: 60,001 directives in 6 s would give about 10,000 per second.
    // Against such a time the 100 us polling step is negligible.
    rates.push_back((kDirectives + 1) / secs);
    // Back to Running without a claim for the next run.
    pb::GateServerMessage rel;
    rel.mutable_claim()->set_kind(pb::CLAIM_DIRECTIVE_KIND_RELEASE);
    rel.mutable_claim()->mutable_claim()->set_claim_id(mark);
    // The release takes the same dispatch path, but after the rate was stored, so it does not
    // count.
    quodra_runtime::pumps::forward_server_msg(quodra_controlplane::transport::ServerMsg::Gate{rel}, sinks,
                                              in.clock.now(), state);
    wait_for([&] {
      ep->gate(own);
      auto st = s.status();
      return !st.claim_active && st.episode_state && st.episode_state->is(quodra_fsm::episode::PhaseKind::Running);
    });
  }
  // Sorting puts the minimum first and the maximum last; with five runs rates[2] is the median.
  std::sort(rates.begin(), rates.end());
  std::printf("%-46s min %9.0f  median %9.0f  max %9.0f /s   target >= 10000 /s\n",
              "directives through the pump into the reducer", rates.front(), rates[rates.size() / 2], rates.back());
  std::printf("    %d directives per run (release refused, terminate of another episode, agent update), 5 runs\n",
              kDirectives + 1);
  s.shutdown();
}

}  // namespace

// The benchmarks run one after the other, each with its own session, and the second still runs
// when the first returns early without a figure. Results are only printed: missing a target does
// not change the exit status.
int main() {
  grant_to_substitute();
  directives_per_second();
  return 0;
}
