// A whole session against the test plane over a Unix socket, with the real
// control-plane client and gRPC transport: intervention chunks behind a
// grant, directive acknowledgements, episode directives that name their
// episode, episode events kept while the plane is down, a plane that stalls,
// and transports that can never connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "plane_fixture.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_runtime/plane_pump.hpp"

namespace {

using namespace planefix;
using quodra_fsm::episode::Outcome;
using quodra_fsm::episode::PhaseKind;
using quodra_gate::gate::GateDecision;
using quodra_runtime::session::Episode;
using quodra_runtime::session::EpisodeOptions;
using quodra_types::outcome::GateMode;

// Starts an episode and ticks it once, so that it runs.
Episode running_episode(PlaneSession& ps) {
  auto ep = ps.session.start_episode_with("pick", EpisodeOptions{});
  if (!ep) throw std::runtime_error(ep.error().display());
  const std::vector<double> own{0, 0, 0};
  ep->gate(own);
  const auto id = ep->id();
  EXPECT_TRUE(poll_until([&] {
    const auto st = ps.session.status();
    return st.episode_id == id && st.episode_state && st.episode_state->is(PhaseKind::Running);
  }));
  return std::move(*ep);
}

// Ticks, on the session's own clock, until the gate substitutes a step
// (bounded); the substituted values.
std::optional<std::vector<double>> first_substitute(Episode& ep, const std::vector<double>& own = {0, 0, 0}) {
  return substitute_ticking(ep, own, [] {});
}

Json ack_for(TestPlane& plane, const std::string& directive_id) {
  Json found;
  poll_until([&] {
    for (const auto& a : received_arm(plane, "ack")) {
      if (a["directive_id"].str() == directive_id) {
        found = a;
        return true;
      }
    }
    return false;
  });
  return found;
}

// ------------------------------------------------------------------ grant then chunks

TEST(PlaneSession, ChunksSentRightBehindAGrantSubstituteAtTheGate) {
  PlaneSession ps({{"quodra.v0.plane.acks"}});
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  // GRANT and the first chunk leave the plane back to back.
  ps.plane->ok(R"({"op": "push", "stream": "gate", "messages": [)" +
               claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1", "d-grant") + ", " +
               chunk_msg({{0.25, 0.5, 0.75}, {0.3, 0.6, 0.9}}) + "]}");
  auto first = first_substitute(ep);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<double>{0.25, 0.5, 0.75}));
  const auto ack = ack_for(*ps.plane, "d-grant");
  EXPECT_TRUE(ack["accepted"].boolean());
  const auto st = ps.session.status();
  EXPECT_TRUE(st.claim_active);
  EXPECT_EQ(st.active_claim_id, "c1");
}

TEST(PlaneSession, ChunksBehindAGrantWaitForASlowReducer) {
  PlaneSession ps({{"quodra.v0.plane.acks"}});
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  {
    // The reducer takes its time with the grant: the chunks reach the pump
    // long before the claim is published. (The pauses only make that
    // certain; they decide nothing.)
    ReducerFreeze freeze(ps.session);
    std::this_thread::sleep_for(100ms);
    ps.plane->ok(R"({"op": "push", "stream": "gate", "messages": [)" +
                 claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1", "d-grant") + ", " +
                 chunk_msg({{0.25, 0.5, 0.75}}, 1) + "]}");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ps.session.status().claim_active);
  }
  auto first = first_substitute(ep);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (std::vector<double>{0.25, 0.5, 0.75}));
}

// ------------------------------------------------------------------ acknowledgements

TEST(PlaneSession, DirectivesAreAcknowledgedAfterTheirEventsApply) {
  PlaneSession ps({{"quodra.v0.plane.acks"}});
  ASSERT_TRUE(ps.registered());
  // No episode: both events of the grant are refused; the first refusal
  // is the answer.
  ps.plane->push("gate", claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c0", "d-early"));
  auto ack = ack_for(*ps.plane, "d-early");
  EXPECT_FALSE(ack["accepted"].boolean());
  EXPECT_EQ(ack["reason"].str(), "claim_granted without an active episode");

  auto ep = running_episode(ps);
  ps.plane->push("gate", claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1", "d-grant"));
  ack = ack_for(*ps.plane, "d-grant");
  EXPECT_TRUE(ack["accepted"].boolean());
  EXPECT_EQ(ack["reason"].str(), "");

  ps.plane->push("gate", claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c2", "d-second"));
  ack = ack_for(*ps.plane, "d-second");
  EXPECT_FALSE(ack["accepted"].boolean());
  EXPECT_EQ(ack["reason"].str(), "conflicting active claim (one claim in v0)");

  // Without an id: applied, never acknowledged.
  ps.plane->push("gate", claim_msg("CLAIM_DIRECTIVE_KIND_RELEASE", "c1"));
  ps.wait_status([](const Status& s) { return !s.claim_active; });
  ps.plane->push("gate", claim_msg("CLAIM_DIRECTIVE_KIND_RELEASE", "c1", "d-after"));
  ack = ack_for(*ps.plane, "d-after");
  EXPECT_FALSE(ack["accepted"].boolean());
  EXPECT_EQ(received_arm(*ps.plane, "ack").size(), 4u);
}

TEST(PlaneSession, NoAcknowledgementsUnlessNegotiated) {
  PlaneSession ps;
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  ps.plane->push("gate", claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1", "d-grant"));
  ps.wait_status([](const Status& s) { return s.claim_active; });
  ps.plane->push("gate", episode_msg("TERMINAL_OUTCOME_SUCCESS", "", "d-end"));
  ps.wait_status([](const Status& s) { return s.terminal_outcome.has_value(); });
  // The episode events went out, the acknowledgements did not.
  EXPECT_TRUE(wait_arm(*ps.plane, "event", 1));
  EXPECT_TRUE(received_arm(*ps.plane, "ack").empty());
}

// ------------------------------------------------------------------ episode directives

// It is still answered: refused, with the reason.
TEST(PlaneSession, AnEpisodeDirectiveForAnotherEpisodeDoesNothing) {
  PlaneSession ps({{"quodra.v0.plane.acks"}});
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  const std::string live(ep.id().view());

  ps.plane->push("gate", episode_msg("TERMINAL_OUTCOME_FAILURE", "ep-stale", "d-stale"));
  // Then one for the live episode; it is applied after the stale one.
  ps.plane->push("gate", episode_msg("TERMINAL_OUTCOME_SUCCESS", live, "d-live", "done"));
  const auto ack = ack_for(*ps.plane, "d-live");
  EXPECT_TRUE(ack["accepted"].boolean());
  const auto st = ps.session.status();
  EXPECT_EQ(st.terminal_outcome, Outcome::Success);
  const auto stale = ack_for(*ps.plane, "d-stale");
  EXPECT_FALSE(stale["accepted"].boolean());
  EXPECT_EQ(stale["reason"].str(), "the named episode is not live");

  // A replay of the live episode's directive after a successor opened does
  // not touch the successor.
  auto next = running_episode(ps);
  ps.plane->push("gate", episode_msg("TERMINAL_OUTCOME_FAILURE", live, "d-replay"));
  // Without an id the directive keeps its plain meaning: the live episode
  // ends, an unspecified outcome as ABORT.
  ps.plane->push("gate", episode_msg("TERMINAL_OUTCOME_UNSPECIFIED", "", "d-plain"));
  EXPECT_TRUE(ack_for(*ps.plane, "d-plain")["accepted"].boolean());
  EXPECT_EQ(ps.session.status().episode_id, next.id());
  EXPECT_EQ(ps.session.status().terminal_outcome, Outcome::Abort);
  const auto replay = ack_for(*ps.plane, "d-replay");
  EXPECT_FALSE(replay["accepted"].boolean());
  EXPECT_EQ(replay["reason"].str(), "the named episode is not live");
}

// ------------------------------------------------------------------ offline

// (episode, from, to, reason) of every state transition the plane received.
std::vector<std::tuple<std::string, std::string, std::string, std::string>> transitions(TestPlane& plane) {
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
  for (const auto& e : received_arm(plane, "event")) {
    if (!e.has("state")) continue;
    out.emplace_back(e["episode_id"].str(), e["state"]["from"].str(), e["state"]["to"].str(),
                     e["state"]["reason"].str());
  }
  return out;
}

TEST(PlaneSession, EpisodeEventsQueuedWhileThePlaneIsDownArriveOnceAndInOrder) {
  PlaneSession ps;
  ASSERT_TRUE(ps.registered());
  auto first = running_episode(ps);
  ASSERT_TRUE(poll_until([&] { return transitions(*ps.plane).size() >= 2; }));

  ps.plane->scenario(R"("gate_refuse": "UNAVAILABLE")");
  ps.plane->close("gate", "OK");
  ps.wait_status([](const Status& s) { return !s.plane_connected && !s.plane_registered; });
  const auto before = transitions(*ps.plane);

  // While the plane is down: the episode ends and a second one runs.
  ps.session.terminate_episode(first.id(), Outcome::Failure, "ended offline");
  auto second = running_episode(ps);

  ps.plane->scenario(R"("gate_refuse": null)");
  ps.wait_status([](const Status& s) { return s.plane_registered && s.plane_connected; });
  const std::string second_id(second.id().view());
  ASSERT_TRUE(poll_until([&] {
    for (const auto& t : transitions(*ps.plane)) {
      if (std::get<0>(t) == second_id && std::get<2>(t) == "EPISODE_STATE_RUNNING") return true;
    }
    return false;
  }));
  const auto after = transitions(*ps.plane);
  // Nothing received twice, and the episode's end came before the next one.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> unique(after.begin(), after.end());
  EXPECT_EQ(unique.size(), after.size());
  ASSERT_GT(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  const auto& ended = after[before.size()];
  EXPECT_EQ(std::get<0>(ended), std::string(first.id().view()));
  EXPECT_EQ(std::get<2>(ended), "EPISODE_STATE_TERMINAL");
  EXPECT_EQ(std::get<3>(ended), "ended offline");
  for (std::size_t i = before.size() + 1; i < after.size(); ++i) EXPECT_EQ(std::get<0>(after[i]), second_id);
}

TEST(PlaneSession, APlaneThatStallsIsLostAndTheRobotHeldAsForAClosedConnection) {
  PlaneSession ps({}, TestPlane::start(TestPlane::Options{TestPlane::Listen::Unix, false, "plane.sock", true}));
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  const auto holds = ps.log->count("hold");

  // Sockets open, nothing moves: the missing heartbeat acks end the
  // connection, and the partition holds the robot.
  ps.plane->stall();
  ps.wait_status([](const Status& s) { return !s.plane_registered; });
  EXPECT_FALSE(ps.session.status().plane_registered);
  EXPECT_TRUE(ps.log->wait_count("hold", holds + 1));

  ps.plane->unstall();
  ps.wait_status([](const Status& s) { return s.plane_registered; });
  EXPECT_TRUE(ps.session.status().plane_registered);
  EXPECT_GE(ps.plane->calls("Register").size(), 2u);
}

// ------------------------------------------------------------------ a plane that is gone

// The loop is held while the SDK's `hold` runs, and once it returned with
// the reducer kept still, so the answer owes nothing to what the reducer
// does later; `frozen` runs last, the reducer still kept still.
void expect_held_across_hold(PlaneSession& ps, Episode& ep, const FakeClock& fake, WatchedHold& hold,
                             const std::function<void()>& frozen = {}) {
  ASSERT_TRUE(hold.wait_entered());
  EXPECT_EQ(answers_advancing(ep, fake), kHeld) << "while hold runs";
  ReducerFreeze freeze(ps.session);
  std::this_thread::sleep_for(100ms);  // past its pass: stuck by now
  hold.let_go();
  ASSERT_TRUE(poll_until([&] { return hold.returned() == 1; }));
  EXPECT_EQ(answers_advancing(ep, fake), kHeld) << "once hold returned";
  if (frozen) frozen();
}

// The plane goes and stays away past the heartbeat deadline while the loop
// ticks, 250 ms apart, up to it.
void lose_plane_past_its_deadline(PlaneSession& ps, Episode& ep, const FakeClock& fake) {
  ps.plane->scenario(R"("gate_refuse": "UNAVAILABLE")");
  ps.plane->close("gate", "OK");
  ps.wait_status([](const Status& s) { return !s.plane_connected; });
  const std::vector<double> own{0, 0, 0};
  for (int i = 0; i < 9; ++i) {
    fake.advance(250 * MS);
    (void)ep.gate(own);
  }
}

TEST(PlaneSession, NoStepOfAPlaneThatIsGoneReachesTheRobotAfterThePartitionHold) {
  FakeClock fake(S);
  SessionOptions o;
  o.clock = quodra_runtime::clock::RuntimeClock(fake);
  PlaneSession ps(std::move(o));
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  // The first step of a long chunk plays, the rest is buffered.
  EXPECT_EQ(play_long_chunk(*ps.plane, ep, fake, 1, "c1"), kLongChunkFirst);

  // The plane goes and stays away past the heartbeat deadline: hold. The loop
  // keeps ticking up to it: a loop stalled at that very moment would let the
  // bypass pump play due steps, rightly, until the hold lands.
  lose_plane_past_its_deadline(ps, ep, fake);
  const std::vector<double> own{0, 0, 0};
  EXPECT_TRUE(ps.wait_status([](const Status& s) { return s.plane_steps_held; }).plane_steps_held);
  EXPECT_TRUE(poll_until([&] { return ps.log->count("hold") >= 1; }));

  // Every buffered step is due by now, yet the gate holds.
  fake.advance(2 * S);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ep.gate(own).is<GateDecision::Hold>()) << "tick " << i;

  // The loop stops ticking: bypass mode, and the bypass pump sends nothing.
  fake.advance(S);
  EXPECT_EQ(ps.wait_status([](const Status& s) { return s.gate_mode == GateMode::Bypass; }).gate_mode,
            GateMode::Bypass);
  std::this_thread::sleep_for(100ms);  // fifty passes of the pump
  EXPECT_EQ(ps.log->count("send"), 0u);

  // The same plane comes back: its claim stands and its new steps play.
  ps.plane->scenario(R"("gate_refuse": null)");
  const auto back = ps.wait_status([](const Status& s) { return s.plane_registered && !s.plane_steps_held; });
  ASSERT_TRUE(back.plane_registered && back.claim_active);
  EXPECT_EQ(back.active_claim_id, "c1");
  ps.plane->push("gate", chunk_msg({{0.7, 0.8, 0.9}}, 2));
  EXPECT_EQ(substitute_advancing(ep, fake), (std::vector<double>{0.7, 0.8, 0.9}));
  EXPECT_EQ(ps.log->count("send"), 0u);
}

// What the loop sees of the partition hold: the gate holds while the SDK's
// `hold` runs and from its return on, with the reducer kept still after the
// return, so the answer owes nothing to what the reducer does later.
TEST(PlaneSession, ThePartitionHoldHoldsTheGateFromItsHoldCallOn) {
  FakeClock fake(S);
  auto hold = std::make_shared<WatchedHold>(true);
  SessionOptions o;
  o.clock = quodra_runtime::clock::RuntimeClock(fake);
  o.hold = hold;
  PlaneSession ps(std::move(o));
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  EXPECT_EQ(play_long_chunk(*ps.plane, ep, fake, 1, "c1"), kLongChunkFirst);

  // The plane goes and stays away past the heartbeat deadline.
  lose_plane_past_its_deadline(ps, ep, fake);
  // Every buffered step is due by the time hold returned.
  expect_held_across_hold(ps, ep, fake, *hold);
  EXPECT_TRUE(ps.wait_status([](const Status& s) { return s.plane_steps_held; }).plane_steps_held);
  EXPECT_EQ(ps.session.inner()->gate->gate_hold(), "partition hold");
  EXPECT_EQ(answers_advancing(ep, fake), kHeld);
  EXPECT_EQ(hold->calls(), 1u);
  EXPECT_EQ(ps.log->count("send"), 0u);
}

// A plane that comes back after an outage is back only once it answers a
// heartbeat of the new connection: registering again is no proof it is
// alive. One session and one claim go through the cases in turn.
TEST(PlaneSession, APlaneThatReturnsWithoutAnsweringHeartbeatsIsHeld) {
  struct Row {
    std::string name;
    std::string returns_with;  // scenario fields the plane comes back with
    bool held;
  };
  const std::vector<Row> rows = {
      {"acks nothing", R"("heartbeat_ack": false)", true},
      {"acks echo a ping of an earlier connection", R"("heartbeat_echo": "first")", true},
      {"acks at once", R"("heartbeat_ack": true)", false},
  };
  FakeClock fake(S);
  SessionOptions o;
  o.clock = quodra_runtime::clock::RuntimeClock(fake);
  PlaneSession ps(std::move(o));
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  ps.plane->push("gate", claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1"));
  ASSERT_TRUE(ps.wait_status([](const Status& s) { return s.claim_active; }).claim_active);
  const std::vector<double> own{0, 0, 0};
  std::uint64_t seq = 0;
  // Ticks the loop through `d` of fake time, 250 ms a tick.
  auto tick_through = [&](std::int64_t d) {
    for (std::int64_t t = 0; t < d; t += 250 * MS) {
      fake.advance(250 * MS);
      (void)ep.gate(own);
    }
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A long chunk: its first step plays, the rest waits in the buffer.
    ASSERT_EQ(play_long_chunk(*ps.plane, ep, fake, ++seq, std::nullopt), kLongChunkFirst);
    const auto holds = ps.log->count("hold");

    // The connection ends; a second later the plane registers again, but
    // answers heartbeats only as the row says.
    ps.plane->scenario(row.returns_with);
    ps.plane->close("gate", "OK");
    ps.wait_status([](const Status& s) { return !s.plane_registered && !s.plane_connected; });
    const auto pings = ps.plane->received("heartbeat").size();
    ASSERT_TRUE(ps.wait_status([](const Status& s) { return s.plane_registered; }).plane_registered);
    ASSERT_GT(ps.plane->wait_received("heartbeat", pings + 1).size(), pings);  // and was answered, or not
    if (!row.held) {
      ASSERT_TRUE(ps.wait_status([](const Status& s) { return s.plane_connected; }).plane_connected);
    }

    // Past the partition deadline, counted from the end of the connection.
    tick_through(2250 * MS);
    if (row.held) {
      EXPECT_TRUE(ps.wait_status([](const Status& s) { return s.plane_steps_held; }).plane_steps_held);
      EXPECT_TRUE(ps.log->wait_count("hold", holds + 1));
      EXPECT_FALSE(ps.session.status().plane_connected);
      // Every buffered step is due by now, yet none plays.
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(ep.gate(own).is<GateDecision::Hold>()) << "tick " << i;
      // Real answers come back: so does the plane.
      ps.plane->scenario(R"("heartbeat_ack": true, "heartbeat_echo": "ping")");
      const auto back = ps.wait_status([&](const Status& s) {
        if (s.plane_connected && !s.plane_steps_held) return true;
        tick_through(250 * MS);  // the next ping
        return false;
      });
      ASSERT_TRUE(back.plane_connected && !back.plane_steps_held);
      // The claim stands, and the plane's new steps play.
      ps.plane->push("gate", chunk_msg({{0.7, 0.8, 0.9}}, ++seq));
      EXPECT_EQ(substitute_advancing(ep, fake), (std::vector<double>{0.7, 0.8, 0.9}));
    } else {
      std::this_thread::sleep_for(100ms);  // five reducer passes
      EXPECT_FALSE(ps.session.status().plane_steps_held);
      EXPECT_EQ(ps.log->count("hold"), holds);
      // The buffered steps play on.
      const auto step = substitute_advancing(ep, fake);
      ASSERT_TRUE(step.has_value());
      EXPECT_EQ((*step)[1], 0.5);
    }
    EXPECT_EQ(ps.session.status().active_claim_id, "c1");
  }
  EXPECT_EQ(ps.log->count("send"), 0u);
}

// The claim events the plane received: (kind, claim id, detail).
std::vector<std::tuple<std::string, std::string, std::string>> claim_events(TestPlane& plane) {
  std::vector<std::tuple<std::string, std::string, std::string>> out;
  for (const auto& e : received_arm(plane, "event")) {
    if (!e.has("claim")) continue;
    const auto& c = e["claim"];
    out.emplace_back(c["kind"].str(), c["claim"]["claim_id"].str(), c.has("detail") ? c["detail"].str() : "");
  }
  return out;
}

TEST(PlaneSession, AClaimEndsWithThePlaneSessionThatGrantedIt) {
  PlaneSession ps;
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  ps.plane->ok(R"({"op": "push", "stream": "gate", "messages": [)" + claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1") +
               ", " + chunk_msg({{0.25, 0.5, 0.75}}, 1) + "]}");
  EXPECT_EQ(first_substitute(ep), (std::vector<double>{0.25, 0.5, 0.75}));

  // Another plane answers at the same address, under another session id.
  ps.plane->scenario(R"("session_id": "sess-2")");
  ps.plane->close("gate", "OK");
  const auto st = ps.wait_status([](const Status& s) { return s.plane_registered && !s.claim_active; });
  ASSERT_FALSE(st.claim_active);
  EXPECT_EQ(st.gate_mode, GateMode::Passthrough);
  ASSERT_TRUE(st.episode_state.has_value());
  EXPECT_TRUE(st.episode_state->is(PhaseKind::Running));
  EXPECT_TRUE(poll_until([&] {
    const auto events = claim_events(*ps.plane);
    return std::find(events.begin(), events.end(),
                     std::make_tuple(std::string("CLAIM_EVENT_KIND_RELEASED"), std::string("c1"),
                                     std::string("release"))) != events.end();
  }));
  // The loop's own actions pass again.
  EXPECT_TRUE(ep.gate(std::vector<double>{0, 0, 0}).is<GateDecision::Pass>());

  // The new plane grants its own claim, and its steps play.
  ps.plane->ok(R"({"op": "push", "stream": "gate", "messages": [)" + claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c2") +
               ", " + chunk_msg({{0.1, 0.2, 0.3}}, 2) + "]}");
  EXPECT_EQ(first_substitute(ep), (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(ps.session.status().active_claim_id, "c2");
}

// ------------------------------------------------------------------ a hold-first takeover

// The gate holds from the engage on: while `hold` runs, after it returned
// (the reducer kept still, so the handoff cannot complete), and until the
// handoff completes; then the plane's steps play. The loop's own actions
// never pass on the way.
TEST(PlaneSession, AHoldFirstTakeoverHoldsTheGateUntilItsHandoffCompletes) {
  using quodra_fsm::episode::InterventionStage;
  FakeClock fake(S);
  auto hold = std::make_shared<WatchedHold>(true);
  SessionOptions o;
  o.clock = quodra_runtime::clock::RuntimeClock(fake);
  o.hold = hold;
  o.handoff = quodra_fsm::config::HandoffPolicy(quodra_fsm::config::HandoffPolicy::HoldFirst{});
  PlaneSession ps(std::move(o));
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  auto engaging = [](const Status& s) {
    return s.episode_state && s.episode_state->is_intervention(InterventionStage::Engage);
  };

  send_long_chunk(*ps.plane, 1, "c1");
  expect_held_across_hold(ps, ep, fake, *hold, [&] { EXPECT_TRUE(engaging(ps.session.status())); });

  // The handoff completes and the takeover's buffered steps play.
  std::vector<std::string> seen;
  std::optional<std::vector<double>> played;
  const std::vector<double> own{0, 0, 0};
  poll_until([&] {
    fake.advance(5 * MS);
    auto d = ep.gate(own);
    seen.emplace_back(d.label());
    if (const auto* sub = d.get_if<GateDecision::Substitute>()) {
      played = std::vector<double>(sub->action.values.begin(), sub->action.values.end());
    }
    return played.has_value();
  });
  ASSERT_TRUE(played.has_value());
  EXPECT_EQ((*played)[1], 0.5);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "pass"), 0);
  const auto st = ps.session.status();
  EXPECT_FALSE(engaging(st));
  EXPECT_EQ(st.active_claim_id, "c1");
  EXPECT_EQ(hold->calls(), 1u);
}

// ------------------------------------------------------------------ what the robot declares bounds a plane's chunks

constexpr const char* kArmSpace = R"(name: "arm3" robot_id: "arm3-01" cell_id: "cell-a"
    action_space { joint_position { joints { name: "j0" min_position: -2.9 max_position: 2.9 max_velocity: 1 }
                                    joints { name: "j1" } joints { name: "j2" } } rate_hz: 100 } )";
constexpr const char* kOtherVerbs = R"(grants { verb: VERB_HOLD } grants { verb: VERB_RESUME } grants { verb: VERB_HOME }
    grants { verb: VERB_ESTOP hardware: true declared_latency_bound_ns: 50000000 } )";
constexpr const char* kSendJoints = "grants { verb: VERB_SEND send_interfaces: SPACE_KIND_JOINT_POSITION } ";
// A second send grant that covers the same space.
constexpr const char* kSendJointsToo =
    "grants { verb: VERB_SEND send_interfaces: SPACE_KIND_JOINT_VELOCITY send_interfaces: "
    "SPACE_KIND_JOINT_POSITION } ";

struct BoundRow {
  std::string name;
  std::string grants;
  bool revoke;  // the plane revokes send in a heartbeat acknowledgement first
  std::vector<double> step;
  std::optional<std::string> refusal;  // the fault's detail; none: the step plays
  std::vector<double> then = {};       // a second step, 10 ms after the first
};

// The fault details the plane received from the intake.
std::vector<std::string> chunk_faults(TestPlane& plane) {
  std::vector<std::string> out;
  for (const auto& e : received_arm(plane, "event")) {
    if (e.has("fault") && e["fault"]["source"].str() == "agent-chunk") out.push_back(e["fault"]["detail"].str());
  }
  return out;
}

TEST(PlaneSession, APlaneChunkBeyondWhatTheRobotDeclaresIsRefused) {
  const std::string no_send = "chunk refused: no send granted for the JointPosition command space";
  const std::vector<BoundRow> rows = {
      {"no send grant", kOtherVerbs, false, {0.1, 0.2, 0.3}, no_send},
      {"send only in another space",
       std::string("grants { verb: VERB_SEND send_interfaces: SPACE_KIND_JOINT_VELOCITY } ") + kOtherVerbs, false,
       {0.1, 0.2, 0.3}, no_send},
      {"no grants at all", "", false, {0.1, 0.2, 0.3}, no_send},
      {"send revoked by the plane", std::string(kSendJoints) + kOtherVerbs, true, {0.1, 0.2, 0.3},
       "chunk refused: send revoked by the control plane"},
      {"send revoked, every send grant of it", std::string(kSendJoints) + kSendJointsToo + kOtherVerbs, true,
       {0.1, 0.2, 0.3}, "chunk refused: send revoked by the control plane"},
      {"a joint beyond its limit", std::string(kSendJoints) + kOtherVerbs, false, {1e6, 0.2, 0.3},
       "chunk refused: joint j0 position 1000000 outside its declared limits [-2.9, 2.9]"},
      {"at the limits", std::string(kSendJoints) + kOtherVerbs, false, {-2.9, 1e6, 0.3}, std::nullopt},
      {"two steps faster than a joint's maximum velocity", std::string(kSendJoints) + kOtherVerbs, false,
       {0.99, 0, 0},
       "chunk refused: joint j0 speed 198 between consecutive steps 10 ms apart beyond its declared maximum velocity 1",
       {-0.99, 0, 0}},
  };
  auto plane = TestPlane::start(TestPlane::Options{TestPlane::Listen::Unix, false});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto logged = std::make_shared<quodra_platform::log::CaptureSink>(quodra_platform::log::Level::Warn);
    quodra_platform::log::ScopedSink scoped(logged);
    plane->ok(R"({"op": "reset"})");
    SessionOptions o;
    o.robot = pb_text<pb::RobotDescription>(std::string(kArmSpace) + row.grants);
    PlaneSession ps(std::move(o), std::move(plane));
    ASSERT_TRUE(ps.registered());
    auto ep = running_episode(ps);
    if (row.revoke) {
      ps.plane->push("heartbeat",
                     R"({"grant_changes": [{"verb": "VERB_SEND", "to": "GRANT_STATUS_REVOKED", "reason": "ops"}]})");
      ASSERT_TRUE(poll_until([&] {
        for (const auto& e : received_arm(*ps.plane, "event")) {
          if (e.has("grant") && e["grant"]["to"].str() == "GRANT_STATUS_REVOKED") return true;
        }
        return false;
      }));
    }
    std::vector<std::vector<double>> steps = {row.step};
    if (!row.then.empty()) steps.push_back(row.then);
    // The loop commands where the step goes before the step can be due: on
    // a slow machine the chunk may be due by the first tick after the push.
    (void)ep.gate(row.step);
    ps.plane->ok(R"({"op": "push", "stream": "gate", "messages": [)" +
                 claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1") + ", " + chunk_msg(steps, 1) + "]}");
    // The robot side's warnings about the plane's chunks.
    auto intake_warnings = [&] {
      std::vector<std::string> out;
      for (const auto& r : logged->records()) {
        if (r.target == quodra_runtime::pumps::INTAKE_LOG_TARGET) out.push_back(r.message);
      }
      return out;
    };
    if (!row.refusal) {
      // The loop goes on commanding where the step goes: a step that plays
      // is within every joint's declared speed from there.
      EXPECT_EQ(first_substitute(ep, row.step), row.step);
      EXPECT_TRUE(chunk_faults(*ps.plane).empty());
      EXPECT_TRUE(intake_warnings().empty());
    } else {
      ASSERT_TRUE(poll_until([&] { return !chunk_faults(*ps.plane).empty(); }));
      EXPECT_EQ(chunk_faults(*ps.plane), std::vector<std::string>{*row.refusal});
      // Nothing of it plays; the claim holds the robot still.
      for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(ep.gate(std::vector<double>{0, 0, 0}).is<GateDecision::Substitute>());
      }
      // Reported once for the claim.
      ps.plane->push("gate", chunk_msg(steps, 2));
      ps.plane->push("gate", episode_msg("TERMINAL_OUTCOME_SUCCESS", std::string(ep.id().view()), std::nullopt));
      // The plane hears the episode's end after anything about the chunk.
      ASSERT_TRUE(poll_until([&] {
        for (const auto& t : transitions(*ps.plane)) {
          if (std::get<2>(t) == "EPISODE_STATE_TERMINAL") return true;
        }
        return false;
      }));
      EXPECT_EQ(chunk_faults(*ps.plane).size(), 1u);
      // Said once on the robot side too, naming the refusal.
      const auto warned = intake_warnings();
      ASSERT_EQ(warned.size(), 1u);
      const std::string why = row.refusal->substr(std::string_view("chunk refused: ").size());
      EXPECT_TRUE(warned[0].starts_with("intervention chunk refused: " + why)) << warned[0];
    }
    plane = std::move(ps.plane);
  }
}

// The grants' health as the session publishes it shows every send grant revoked.
bool sends_revoked(const Status& s) {
  return s.grants_revoked && s.grants_revoked->size() >= 2 && (*s.grants_revoked)[0] && (*s.grants_revoked)[1];
}

TEST(PlaneSession, ARevocationDiscardsThePlanesBufferedStepsAndEndsWithItsPlaneSession) {
  FakeClock fake(S);
  SessionOptions o;
  o.clock = quodra_runtime::clock::RuntimeClock(fake);
  o.robot = pb_text<pb::RobotDescription>(std::string(kArmSpace) + kSendJoints + kSendJointsToo + kOtherVerbs);
  PlaneSession ps(std::move(o));
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  // The first step of a long chunk plays, the rest is buffered.
  EXPECT_EQ(play_long_chunk(*ps.plane, ep, fake, 1, "c1"), kLongChunkFirst);

  // The plane revokes send: both grants of it, and what it had buffered goes.
  ps.plane->push("heartbeat",
                 R"({"grant_changes": [{"verb": "VERB_SEND", "to": "GRANT_STATUS_REVOKED", "reason": "ops"}]})");
  ASSERT_TRUE(sends_revoked(ps.wait_status(sends_revoked)));
  fake.advance(5 * S);  // every buffered step is due by now
  const std::vector<double> own{0, 0, 0};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ep.gate(own).is<GateDecision::Hold>()) << "tick " << i;
  // Nor does the bypass pump send any once the loop stops ticking.
  fake.advance(S);
  EXPECT_EQ(ps.wait_status([](const Status& s) { return s.gate_mode == GateMode::Bypass; }).gate_mode,
            GateMode::Bypass);
  std::this_thread::sleep_for(100ms);  // fifty passes of the pump
  EXPECT_EQ(ps.log->count("send"), 0u);
  // New chunks are refused.
  ps.plane->push("gate", chunk_msg({{0.4, 0.5, 0.6}}, 2));
  ASSERT_TRUE(poll_until([&] { return !chunk_faults(*ps.plane).empty(); }));
  EXPECT_EQ(chunk_faults(*ps.plane), std::vector<std::string>{"chunk refused: send revoked by the control plane"});

  // Another plane answers under another session id: the revocation ended
  // with the plane that made it, and the new plane's steps play.
  ps.plane->scenario(R"("session_id": "sess-2")");
  ps.plane->close("gate", "OK");
  const auto back =
      ps.wait_status([](const Status& s) { return s.plane_registered && !s.claim_active && !sends_revoked(s); });
  ASSERT_FALSE(sends_revoked(back));
  ASSERT_TRUE(back.grants_revoked);
  EXPECT_EQ(*back.grants_revoked, std::vector<bool>(back.grants_revoked->size(), false));
  ps.plane->ok(R"({"op": "push", "stream": "gate", "messages": [)" + claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c2") +
               ", " + chunk_msg({{0.1, 0.2, 0.3}}, 3) + "]}");
  EXPECT_EQ(substitute_advancing(ep, fake, {0.1, 0.2, 0.3}), (std::vector<double>{0.1, 0.2, 0.3}));
}

TEST(PlaneSession, StepsAFullIntakeDropsAreSaidToTheRobotAndThePlane) {
  auto logged = std::make_shared<quodra_platform::log::CaptureSink>(quodra_platform::log::Level::Warn);
  quodra_platform::log::ScopedSink scoped(logged);
  PlaneSession ps;
  ASSERT_TRUE(ps.registered());
  auto ep = running_episode(ps);
  // 2000 steps at once into an intake of 1024, then more while it is full.
  std::vector<std::vector<double>> rows(2000, std::vector<double>{0.1, 0.2, 0.3});
  ps.plane->ok(R"({"op": "push", "stream": "gate", "messages": [)" + claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1") +
               ", " + chunk_msg(rows, 1) + ", " + chunk_msg({{0.4, 0.5, 0.6}}, 2) + "]}");
  ps.plane->push("gate", episode_msg("TERMINAL_OUTCOME_SUCCESS", std::string(ep.id().view()), std::nullopt));
  ASSERT_TRUE(poll_until([&] {
    for (const auto& t : transitions(*ps.plane)) {
      if (std::get<2>(t) == "EPISODE_STATE_TERMINAL") return true;
    }
    return false;
  }));
  // The plane hears of it once for the claim; the robot side with the count,
  // and of the second chunk's drop only once a second has passed.
  EXPECT_EQ(chunk_faults(*ps.plane),
            std::vector<std::string>{"dropped 976 of 2000 steps: the intake was full (1024 steps)"});
  std::vector<std::string> warned;
  for (const auto& r : logged->records()) {
    if (r.target == quodra_runtime::pumps::INTAKE_LOG_TARGET) warned.push_back(r.message);
  }
  ASSERT_FALSE(warned.empty());
  EXPECT_EQ(warned[0], "976 intervention steps dropped: the gate's intake was full (1024 steps)");
  for (std::size_t i = 1; i < warned.size(); ++i) {
    EXPECT_EQ(warned[i], "1 intervention step dropped: the gate's intake was full (1024 steps)");
  }
}

// ------------------------------------------------------------------ transports that can never connect

struct RefusedRow {
  std::string name;
  std::string url;
  std::optional<std::string> token;
  std::string detail_start;
};

TEST(PlaneSession, ATransportThatCanNeverConnectIsReportedNotRetried) {
  const std::vector<RefusedRow> rows = {
      {"unsupported scheme", "ftp://plane.example:21", std::nullopt, "invalid endpoint \"ftp://plane.example:21\""},
      {"token in clear", "http://10.1.2.3:50051", "secret",
       "bearer token refused for \"http://10.1.2.3:50051\": a token travels only over https://"},
      {"bad token", "unix:/tmp/none.sock", "line\nfeed", "invalid bearer token"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // (Threads of earlier tests' connections may still be on their way out.)
    const auto workers = threads_named("quodra-controlplane");
    const auto pumps = threads_named("quodra-plane-pump");
    const auto hosted = threads_named("quodra-hosted-runs");
    quodra_runtime::session::SessionBuilder b("proj-1");
    b.robot(robot());
    quodra_controlplane::grpc::GrpcConfig config(row.url);
    if (row.token) config = config.with_token(*row.token);
    b.transport(quodra_controlplane::grpc::connect(config));
    auto built = std::move(b).build();
    ASSERT_TRUE(built.has_value());
    Session s = *built;
    // What create_session would surface.
    pb::RegisterRequest reg;
    reg.set_project("proj-1");
    const auto why = quodra_runtime::pumps::transport_refusal(*quodra_controlplane::grpc::connect(config), reg);
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->rfind(row.detail_start, 0), 0u) << *why;

    const auto st = s.status();
    EXPECT_EQ(st.connector_registration_error_code, "invalid_transport_config");
    EXPECT_EQ(st.connector_registration_detail, *why);
    EXPECT_TRUE(poll_until([&] { return !s.status().plane_connected && s.status().gate_mode.has_value(); }));
    // No client, no pump, no hosted-run thread: nothing retries.
    EXPECT_LE(threads_named("quodra-controlplane"), workers);
    EXPECT_LE(threads_named("quodra-plane-pump"), pumps);
    EXPECT_LE(threads_named("quodra-hosted-runs"), hosted);
    s.shutdown();
  }
  // A usable endpoint is not judged: an unreachable one still makes a
  // session that keeps trying.
  pb::RegisterRequest reg;
  EXPECT_FALSE(quodra_runtime::pumps::transport_refusal(
      *quodra_controlplane::grpc::connect(quodra_controlplane::grpc::GrpcConfig("http://127.0.0.1:1")), reg));
}

}  // namespace
