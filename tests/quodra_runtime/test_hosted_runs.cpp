// Hosted runs: admission answers as the plane receives them over the real
// client and gRPC transport, the run's deadline and connection loss, and the
// hosted-run pump's commands read directly (bad input, the admission cache,
// connection generations).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plane_fixture.hpp"
#include "quodra_runtime/hosted_runs.hpp"

namespace {

using namespace planefix;
using quodra_fsm::episode::Outcome;
using quodra_fsm::episode::PhaseKind;
using quodra_runtime::clock::FakeClock;
using quodra_runtime::clock::RuntimeClock;
using quodra_runtime::pumps::HostedRunCommand;
using quodra_runtime::pumps::HostedRunResult;
using quodra_runtime::session::Episode;
using quodra_runtime::session::EpisodeOptions;

std::string hosted_msg(const std::string& id, std::int64_t timeout_ns, const std::string& metadata = "{}") {
  return R"({"hosted_run_request": {"request_id": )" + q(id) + R"(, "timeout_ns": )" + std::to_string(timeout_ns) +
         R"(, "task_metadata": )" + metadata + "}}";
}

struct Answer {
  std::string request_id, kind, episode_id, code, message;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{" << a.request_id << ", " << a.kind << ", " << a.episode_id << ", " << a.code << ", " << a.message
            << "}";
}

std::vector<Answer> answers(TestPlane& plane) {
  std::vector<Answer> out;
  for (const auto& s : received_arm(plane, "hosted_run_status")) {
    out.push_back({s["request_id"].str(), s["kind"].str(), s["episode_id"].str(), s["detail"]["code"].str(),
                   s["detail"]["message"].str()});
  }
  return out;
}
Answer nth_answer(TestPlane& plane, std::size_t n) {
  EXPECT_TRUE(poll_until([&] { return answers(plane).size() > n; })) << "no answer #" << n;
  auto all = answers(plane);
  return all.size() > n ? all[n] : Answer{};
}

Answer from_status(const pb::HostedRunStatus& s) {
  return {s.request_id(), pb::HostedRunStatusKind_Name(s.kind()), s.episode_id(), s.detail().code(),
          s.detail().message()};
}

const std::string ACCEPTED = "HOSTED_RUN_STATUS_KIND_ACCEPTED";
const std::string REJECTED = "HOSTED_RUN_STATUS_KIND_REJECTED";
const std::string BUSY = "HOSTED_RUN_STATUS_KIND_BUSY";
const std::string OPENED = "the SDK opened the episode";
const std::string ACTIVE = "the SDK session already has an active episode";

// Every state transition into a terminal state the plane received, with its
// reason.
std::vector<std::pair<std::string, std::string>> terminal_reasons(TestPlane& plane) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : received_arm(plane, "event")) {
    if (e.has("state") && e["state"]["to"].str() == "EPISODE_STATE_TERMINAL") {
      out.emplace_back(e["episode_id"].str(), e["state"]["reason"].str());
    }
  }
  return out;
}

// ------------------------------------------------------------------ over the plane

TEST(HostedRunsOverThePlane, AdmissionAnswers) {
  PlaneSession ps({{"quodra.v0.hosted.runs", "quodra.v0.plane.acks"}});
  ASSERT_TRUE(ps.registered());

  ps.plane->push("gate", hosted_msg("h1", 60 * S, R"({"station": "b2", "task": "pick"})"));
  const Answer accepted = nth_answer(*ps.plane, 0);
  const auto st = ps.wait_status([](const Status& s) {
    return s.episode_state && s.episode_state->is(PhaseKind::Running);
  });
  ASSERT_TRUE(st.episode_id.has_value());
  const std::string run(st.episode_id->view());
  EXPECT_EQ(accepted, (Answer{"h1", ACCEPTED, run, "accepted", OPENED}));

  ps.plane->push("gate", hosted_msg("h1", 60 * S));  // the same id again: the first answer
  EXPECT_EQ(nth_answer(*ps.plane, 1), accepted);
  ps.plane->push("gate", hosted_msg("h2", 0));
  EXPECT_EQ(nth_answer(*ps.plane, 2), (Answer{"h2", REJECTED, "", "invalid_timeout", "timeout_ns must be positive"}));
  ps.plane->push("gate", hosted_msg("h3", 60 * S));
  EXPECT_EQ(nth_answer(*ps.plane, 3), (Answer{"h3", BUSY, run, "episode_active", ACTIVE}));
  ps.plane->push("gate", hosted_msg("h2", 60 * S));  // a retry gets the cached refusal
  EXPECT_EQ(nth_answer(*ps.plane, 4), (Answer{"h2", REJECTED, "", "invalid_timeout", "timeout_ns must be positive"}));
  EXPECT_EQ(ps.session.status().episode_id, st.episode_id);  // one episode for all of that

  // The plane ends the run; the next request may open again, within bounds.
  ps.plane->push("gate", episode_msg("TERMINAL_OUTCOME_SUCCESS", run));
  ps.wait_status([](const Status& s) { return s.terminal_outcome.has_value(); });
  std::string big = "{";
  for (int i = 0; i < 65; ++i) big += (i ? ", " : "") + q("k" + std::to_string(i)) + ": \"v\"";
  ps.plane->push("gate", hosted_msg("h4", 60 * S, big + "}"));
  EXPECT_EQ(nth_answer(*ps.plane, 5),
            (Answer{"h4", REJECTED, "", "invalid_task_metadata", "task_metadata exceeds the protocol bounds"}));

  // A local episode is live: busy, naming it.
  auto local = ps.session.start_episode_with("local", EpisodeOptions{});
  ASSERT_TRUE(local.has_value());
  ps.plane->push("gate", hosted_msg("h5", 60 * S));
  EXPECT_EQ(nth_answer(*ps.plane, 6), (Answer{"h5", BUSY, std::string(local->id().view()), "episode_active", ACTIVE}));
}

TEST(HostedRunsOverThePlane, TheDeadlineHoldsThenAborts) {
  FakeClock fake(10 * S, 1'700'000'000 * S);
  PlaneSession ps({{"quodra.v0.hosted.runs"}, std::nullopt, std::nullopt, RuntimeClock(fake)});
  ASSERT_TRUE(ps.registered());
  ps.plane->push("gate", hosted_msg("h1", 5 * S));
  const Answer a = nth_answer(*ps.plane, 0);
  ASSERT_EQ(a.kind, ACCEPTED);
  ps.wait_status([](const Status& s) { return s.episode_state && s.episode_state->is(PhaseKind::Running); });
  fake.advance(5 * S - 1);
  EXPECT_EQ(ps.log->count("hold"), 0u);

  fake.advance(1);
  ASSERT_TRUE(ps.log->wait_count("hold", 1));
  const auto st = ps.wait_status([](const Status& s) { return s.terminal_outcome.has_value(); });
  EXPECT_EQ(st.terminal_outcome, Outcome::Abort);
  ASSERT_TRUE(poll_until([&] { return !terminal_reasons(*ps.plane).empty(); }));
  EXPECT_EQ(terminal_reasons(*ps.plane)[0], std::make_pair(a.episode_id, std::string("hosted run timeout")));
  // The plane hears nothing more about the run's admission.
  EXPECT_EQ(answers(*ps.plane).size(), 1u);
  EXPECT_EQ(ps.log->count("hold"), 1u);
}

TEST(HostedRunsOverThePlane, LosingTheConnectionStopsItsRun) {
  PlaneSession ps({{"quodra.v0.hosted.runs"}});
  ASSERT_TRUE(ps.registered());
  ps.plane->push("gate", hosted_msg("h1", 600 * S));
  const Answer a = nth_answer(*ps.plane, 0);
  ASSERT_EQ(a.kind, ACCEPTED);

  ps.plane->close("gate", "OK");
  ASSERT_TRUE(ps.log->wait_count("hold", 1));
  const auto st = ps.wait_status([](const Status& s) { return s.terminal_outcome.has_value(); });
  EXPECT_EQ(st.terminal_outcome, Outcome::Abort);
  // The episode's end reaches the plane once it is back.
  ASSERT_TRUE(poll_until([&] { return !terminal_reasons(*ps.plane).empty(); }));
  EXPECT_EQ(terminal_reasons(*ps.plane)[0], std::make_pair(a.episode_id, std::string("hosted run connection lost")));

  // A retry on the new connection gets the first answer again.
  ASSERT_TRUE(ps.registered());
  ASSERT_TRUE(poll_until([&] { return ps.plane->live("gate") == 1; }));
  ps.plane->push("gate", hosted_msg("h1", 600 * S));
  EXPECT_EQ(nth_answer(*ps.plane, 1), a);
}

// A run stopped while the plane's claim drives the robot, as the loop that
// ticks the run's gate sees it: from the stop's `hold` on, the gate holds
// until the run's end is applied (the reducer kept still meanwhile, as a
// busy one would be), and none of the plane's buffered steps plays after.
TEST(HostedRunsOverThePlane, AStoppedRunHoldsTheGateFromItsHoldOn) {
  FakeClock fake(10 * S, 1'700'000'000 * S);
  auto hold = std::make_shared<WatchedHold>(false);
  SessionOptions o{{"quodra.v0.hosted.runs"}};
  o.clock = RuntimeClock(fake);
  o.hold = hold;
  PlaneSession ps(std::move(o));
  ASSERT_TRUE(ps.registered());
  const std::int64_t deadline = fake.now() + 2 * S;
  ps.plane->push("gate", hosted_msg("h1", 2 * S));
  const Answer a = nth_answer(*ps.plane, 0);
  ASSERT_EQ(a.kind, ACCEPTED);
  ps.wait_status([](const Status& s) { return s.episode_state && s.episode_state->is(PhaseKind::Running); });
  // The loop ticks the run's episode.
  auto ring = quodra_gate::record::make_record_ring(64);
  Episode ep(RuntimeClock(fake), ps.session.inner()->gate, std::move(ring.first),
             quodra_types::ids::EpisodeId(a.episode_id), ps.session);
  EXPECT_EQ(play_long_chunk(*ps.plane, ep, fake, 1, "c1"), kLongChunkFirst);

  {
    ReducerFreeze freeze(ps.session);
    std::this_thread::sleep_for(100ms);  // past its pass: stuck by now
    // Up to the deadline; the chunk's later steps stay buffered.
    while (fake.now() < deadline) (void)answers_advancing(ep, fake, 1);
    ASSERT_TRUE(poll_until([&] { return hold->returned() == 1; }));
    EXPECT_EQ(answers_advancing(ep, fake), kHeld) << "once hold returned";
    EXPECT_EQ(ps.session.inner()->gate->gate_hold(), "hosted run stopping");
    EXPECT_FALSE(ps.session.status().terminal_outcome.has_value());
  }
  const auto st = ps.wait_status([](const Status& s) { return s.terminal_outcome.has_value(); });
  EXPECT_EQ(st.terminal_outcome, Outcome::Abort);
  for (const auto& answer : answers_advancing(ep, fake, 5)) EXPECT_NE(answer, "substitute");
  ASSERT_TRUE(poll_until([&] { return !terminal_reasons(*ps.plane).empty(); }));
  EXPECT_EQ(terminal_reasons(*ps.plane)[0], std::make_pair(a.episode_id, std::string("hosted run timeout")));
  EXPECT_EQ(hold->calls(), 1u);
}

TEST(HostedRunsOverThePlane, ShutdownDuringTheTerminateWaitReturns) {
  FakeClock fake(10 * S, 1'700'000'000 * S);
  auto ps = std::make_unique<PlaneSession>(
      SessionOptions{{"quodra.v0.hosted.runs"}, std::nullopt, std::nullopt, RuntimeClock(fake)});
  ASSERT_TRUE(ps->registered());
  ps->plane->push("gate", hosted_msg("h1", 5 * S));
  ASSERT_EQ(nth_answer(*ps->plane, 0).kind, ACCEPTED);
  ps->wait_status([](const Status& s) { return s.episode_state && s.episode_state->is(PhaseKind::Running); });

  // The reducer is stuck, so the run's terminate can never complete.
  auto freeze = std::make_unique<ReducerFreeze>(ps->session);
  fake.advance(5 * S);
  ASSERT_TRUE(ps->log->wait_count("hold", 1));  // the run is being stopped
  EXPECT_EQ(threads_named("quodra-hosted-runs"), 1u);

  Session s = ps->session;
  std::thread stopper([s] { s.shutdown(); });
  // The hosted-run thread leaves its wait and ends while the reducer is
  // still stuck (shutdown is joining the reducer meanwhile).
  EXPECT_TRUE(poll_until([] { return threads_named("quodra-hosted-runs") == 0; }));
  EXPECT_EQ(threads_named("quodra-reducer"), 1u);
  freeze.reset();
  stopper.join();
  EXPECT_TRUE(poll_until([] {
    return threads_named("quodra-reducer") == 0 && threads_named("quodra-plane-pump") == 0;
  }));
  s = Session();
  ps.reset();
}

// ------------------------------------------------------------------ the pump's commands, directly

// A session without a plane and a hosted-run pump the test talks to.
struct HostedRig {
  explicit HostedRig(bool verbs = true) {
    auto built = robot_builder(log, verbs).build();
    if (!built) throw std::runtime_error(built.error().display());
    session = *built;
    auto [ctx, crx] = quodra_platform::channel::unbounded<HostedRunCommand>();
    auto [rtx, rrx] = quodra_platform::channel::unbounded<HostedRunResult>();
    commands.emplace(std::move(ctx));
    results.emplace(std::move(rrx));
    pump = quodra_runtime::pumps::spawn_hosted_run_pump(session, std::move(crx), std::move(rtx));
  }
  ~HostedRig() {
    session.shutdown();
    pump.join();
  }

  void request(const std::string& id, std::int64_t timeout_ns, std::uint64_t generation = 1,
               std::map<std::string, std::string> metadata = {}) {
    pb::HostedRunRequest r;
    r.set_request_id(id);
    r.set_timeout_ns(timeout_ns);
    for (auto& [k, v] : metadata) (*r.mutable_task_metadata())[k] = v;
    (void)commands->send(HostedRunCommand::Request{std::move(r), generation});
  }
  // The next answer (bounded); an empty one when none comes.
  std::pair<Answer, std::uint64_t> next() {
    auto r = results->recv_timeout(kPatience);
    if (!r) return {};
    return {from_status(r->status), r->generation};
  }

  std::shared_ptr<VerbLog> log = std::make_shared<VerbLog>();
  Session session;
  std::optional<quodra_platform::channel::Sender<HostedRunCommand>> commands;
  std::optional<quodra_platform::channel::Receiver<HostedRunResult>> results;
  quodra_platform::thread::JoinHandle pump;
};

TEST(HostedRunPump, RequestIdsOutsideTheirBoundsGetNoAnswer) {
  HostedRig rig;
  rig.request("", 0);
  rig.request(std::string(129, 'x'), 0);
  const std::string longest(128, 'y');
  rig.request(longest, 0);  // the longest id is answered
  const auto [a, generation] = rig.next();
  EXPECT_EQ(a, (Answer{longest, REJECTED, "", "invalid_timeout", "timeout_ns must be positive"}));
  EXPECT_EQ(generation, 1u);
  EXPECT_FALSE(rig.results->try_recv().has_value());
}

TEST(HostedRunPump, TheAdmissionCacheHoldsAThousandAndTwentyFourIds) {
  HostedRig rig;
  for (int i = 0; i < 1024; ++i) rig.request("r" + std::to_string(i), -5);
  for (int i = 0; i < 1024; ++i) ASSERT_EQ(rig.next().first.code, "invalid_timeout") << i;
  const Answer full{"r-new", REJECTED, "", "capacity_exceeded", "the hosted-run admission cache is full"};
  rig.request("r-new", 5 * S);
  EXPECT_EQ(rig.next().first, full);
  rig.request("r-new", 5 * S);  // not cached: refused again, and no episode opened
  EXPECT_EQ(rig.next().first, full);
  rig.request("r7", 5 * S, 3);  // a cached id still gets its first answer
  const auto [a, generation] = rig.next();
  EXPECT_EQ(a, (Answer{"r7", REJECTED, "", "invalid_timeout", "timeout_ns must be positive"}));
  EXPECT_EQ(generation, 3u);
  EXPECT_FALSE(rig.session.status().episode_id);
}

TEST(HostedRunPump, OnlyTheLossOfItsOwnConnectionStopsARun) {
  HostedRig rig;
  rig.request("a", 600 * S, 1);
  const Answer first = rig.next().first;
  ASSERT_EQ(first.kind, ACCEPTED);
  (void)rig.commands->send(HostedRunCommand::ConnectionLost{2});
  rig.request("b", 600 * S, 2);  // handled after the loss: the run is still active
  EXPECT_EQ(rig.next().first, (Answer{"b", BUSY, first.episode_id, "episode_active", ACTIVE}));
  EXPECT_EQ(rig.log->count("hold"), 0u);

  (void)rig.commands->send(HostedRunCommand::ConnectionLost{1});
  ASSERT_TRUE(rig.log->wait_count("hold", 1));
  const auto st = poll_until([&] { return rig.session.status().terminal_outcome.has_value(); });
  EXPECT_TRUE(st);
  EXPECT_EQ(rig.session.status().terminal_outcome, Outcome::Abort);
  rig.request("c", 600 * S, 2);
  const Answer again = rig.next().first;
  EXPECT_EQ(again.kind, ACCEPTED);
  EXPECT_NE(again.episode_id, first.episode_id);
}

TEST(HostedRunPump, OpeningFailuresAreAnswers) {
  {
    HostedRig rig(false);  // nothing wired: no remote actuation path
    rig.request("a", 5 * S);
    EXPECT_EQ(rig.next().first, (Answer{"a", REJECTED, "", "control_unavailable",
                                        "the SDK session has no complete remote actuation path"}));
  }
  {
    HostedRig rig;
    rig.session.shutdown();
    quodra_runtime::pumps::AdmissionCache cache;
    std::optional<quodra_runtime::pumps::ActiveHostedRun> active;
    auto [tx, rx] = quodra_platform::channel::unbounded<HostedRunResult>();
    pb::HostedRunRequest r;
    r.set_request_id("late");
    r.set_timeout_ns(5 * S);
    quodra_runtime::pumps::handle_hosted_run_request(rig.session, 4, r, cache, active, tx);
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(from_status(got->status),
              (Answer{"late", REJECTED, "", "shutting_down", "the SDK session is shutting down"}));
    EXPECT_EQ(got->generation, 4u);
    EXPECT_TRUE(cache.contains("late"));
  }
}

}  // namespace
