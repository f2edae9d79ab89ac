// Interventions and local controls through a built session: a claim
// engaged through the test hooks substitutes its steps at the gate after the
// playout delay, a caller that stops ticking is bypassed through `send`, the
// local jog substitutes latest + step and its deadman releases it, hold and
// e-stop requests overtake queued verbs, and after shutdown every local
// control refuses and no thread is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "test_session_local_fixture.hpp"

namespace sltest {
namespace {

using quodra_runtime::jog::JogKind;
using quodra_runtime::jog::JogRefusal;
using quodra_runtime::jog::JogRequest;

// ------------------------------------------------------------------ remote claim at the gate

TEST(SessionInterventions, EngagedClaimSubstitutesAfterThePlayoutDelayAndIsRecorded) {
  LocalRig rig;
  std::optional<quodra_types::ids::EpisodeId> id;
  std::optional<quodra_types::provenance::ProvenanceTag> claim_tag;
  // Near the loop's own (zero) action: within the joints' declared speed
  // over the playout delay.
  const std::vector<double> a = {0.011, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const std::vector<double> b = {0.012, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  {
    Episode ep = rig.running_episode();
    id = ep.id();
    rig.engage("claim-1");
    claim_tag = rig.s.status().provenance;
    ASSERT_TRUE(claim_tag.has_value());
    EXPECT_TRUE(claim_tag->provenance.is<quodra_types::provenance::Provenance::Teleop>());
    ASSERT_NE(claim_tag->actor, nullptr);
    EXPECT_EQ(claim_tag->actor->kind, ActorKind::Teleoperator);

    // One chunk of two steps, 10 ms apart (a later chunk would replace
    // what is left of this one: the space replans immediately).
    rig.push_steps({{a, 0}, {b, 10 * MS}});
    // What each tick answers as the clock moves: nothing plays before the
    // playout delay, then each step at its own offset (up to half a 100 Hz
    // control period early), then nothing again.
    struct Tick {
      std::int64_t advance;
      const char* label;
      std::vector<double> values;
    };
    const std::vector<Tick> timeline = {
        {0, "hold", {}},        {DELAY, "substitute", a},       {4 * MS, "hold", {}},
        {1 * MS, "substitute", b}, {10 * MS, "hold", {}},
    };
    for (const auto& t : timeline) {
      rig.fake.advance(t.advance);
      const GateDecision d = rig.tick(ep);
      ASSERT_EQ(d.label(), t.label) << "after +" << t.advance;
      if (const auto* sub = d.get_if<GateDecision::Substitute>()) {
        EXPECT_EQ(values_of(sub->action), t.values);
        EXPECT_EQ(sub->provenance, *claim_tag);
      }
    }

    // Released: the caller's own actions pass again, and a late step of the
    // old claim never plays.
    rig.push_step(a, 0);
    release_claim(rig.s, "claim-1");
    ASSERT_TRUE(wait_status(rig.s, [](const mirror::Status& st) {
      return !st.claim_active && st.gate_mode == GateMode::Passthrough;
    }));
    rig.fake.advance(DELAY);
    EXPECT_TRUE(rig.tick(ep).is<GateDecision::Pass>());
    // No step went through `send`: the caller ticked all along.
    EXPECT_TRUE(rig.send->chunks().empty());
    rig.s.terminate_episode(*id, Outcome::Success, "done");
  }
  rig.s.shutdown();

  // The recording: the substituted ticks carry the claim's provenance, the
  // caller's own ticks the policy's.
  const auto ticks = recorded_chunks(rig.dir / (id->str() + ".mcap"), quodra_runtime::reducer::GATE_SOURCE_ID);
  std::vector<std::vector<double>> substituted;
  std::size_t own_ticks = 0;
  for (const auto& c : ticks) {
    const auto v = joint_values(c);
    if (v == a || v == b) {
      substituted.push_back(v);
      EXPECT_TRUE(same_pb(c.provenance(), claim_tag->to_pb())) << c.provenance().DebugString();
    } else if (v == rig.zeros()) {
      ++own_ticks;
      EXPECT_EQ(c.provenance().kind(), pb::PROVENANCE_KIND_POLICY);
    }
  }
  EXPECT_EQ(substituted, (std::vector<std::vector<double>>{a, b}));
  EXPECT_EQ(own_ticks, 2u) << "the first tick and the one after the release";
}

// ------------------------------------------------------------------ bypass

TEST(SessionInterventions, AStalledCallerIsBypassedThroughSendAndTakesOverWhenItTicksAgain) {
  LocalRig rig;
  EXPECT_TRUE(poll_until([] { return has_thread("quodra-bypass-pump"); }));
  std::optional<quodra_types::ids::EpisodeId> id;
  std::optional<quodra_types::provenance::ProvenanceTag> claim_tag;
  // Each within one 10 ms control period of the last command at 2.175 rad/s:
  // however long the stall, the robot follows a new step within one.
  const std::vector<double> c = {0.01, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  const std::vector<double> d = {0.02, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  {
    Episode ep = rig.running_episode();
    id = ep.id();
    rig.engage("claim-2");
    claim_tag = rig.s.status().provenance;

    // The caller falls silent for longer than the stall bound.
    rig.fake.advance(pumps::CALLER_STALL_NS + 100 * MS);
    ASSERT_TRUE(wait_status(rig.s, [](const mirror::Status& st) { return st.gate_mode == GateMode::Bypass; }));
    rig.push_step(c, 0);
    rig.fake.advance(DELAY);
    ASSERT_TRUE(poll_until([&] { return !rig.send->chunks().empty(); }));
    const auto sent = rig.send->chunks().front();
    EXPECT_EQ(sent.thread, "quodra-verbs");
    EXPECT_EQ(sent.chunk.source_id.view(), pumps::BYPASS_SOURCE);
    ASSERT_EQ(sent.chunk.steps.size(), 1u);
    EXPECT_EQ(std::vector<double>(sent.chunk.steps[0].values.begin(), sent.chunk.steps[0].values.end()), c);
    EXPECT_EQ(sent.chunk.provenance, *claim_tag);

    // The caller ticks again: the pump hands the claim's steps back to the
    // gate.
    rig.tick(ep);
    ASSERT_TRUE(wait_status(rig.s, [](const mirror::Status& st) { return st.gate_mode == GateMode::Intervention; }));
    rig.push_step(d, 0);
    rig.fake.advance(DELAY);
    const GateDecision back = rig.tick(ep);
    ASSERT_TRUE(back.is<GateDecision::Substitute>()) << back.label();
    EXPECT_EQ(values_of(back.get_if<GateDecision::Substitute>()->action), d);
    EXPECT_EQ(rig.send->chunks().size(), 1u);
    rig.s.terminate_episode(*id, Outcome::Success, "done");
  }
  rig.s.shutdown();

  // The step `send` executed is in the recording, with the claim's
  // provenance.
  const auto bypassed = recorded_chunks(rig.dir / (id->str() + ".mcap"), quodra_runtime::reducer::BYPASS_SOURCE_ID);
  ASSERT_EQ(bypassed.size(), 1u);
  EXPECT_EQ(joint_values(bypassed[0]), c);
  EXPECT_EQ(bypassed[0].seq(), 1u);
  EXPECT_TRUE(same_pb(bypassed[0].provenance(), claim_tag->to_pb()));
}

// ------------------------------------------------------------------ local jog

TEST(SessionJog, JogSubstitutesLatestPlusStepHeartbeatsKeepItSilenceReleasesIt) {
  LocalRig rig;
  EXPECT_TRUE(poll_until([] { return has_thread("quodra-local-jog-deadman"); }));
  const std::vector<double> latest = {0.1, 0.2, 0.3, -1.0, 0.5, 1.0, 0.0};
  Episode ep = rig.running_episode();
  // The loop last commanded where the robot is, a while before the jog: its
  // step stays within the joint's declared speed.
  ep.gate(latest);
  rig.fake.advance(100 * MS);
  // A step the robot follows within one 10 ms control period (2.175 rad/s).
  const JogRequest up{JogKind::Joint, 2, std::nullopt, 0.02, +1};

  // Before any joint report the jog has nothing to step from.
  auto none = rig.s.jog(up);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), "missing_proprio");

  ProprioReport report;
  report.joint_positions = latest;
  ASSERT_TRUE(rig.s.report_proprio(report).has_value());
  ASSERT_TRUE(rig.s.jog(up).has_value());
  const auto st = rig.s.status();
  EXPECT_EQ(st.active_claim_id, rig.s.inner()->jog_claim);
  ASSERT_TRUE(st.provenance.has_value());
  const auto jog_tag = *st.provenance;

  EXPECT_TRUE(rig.tick(ep).is<GateDecision::Hold>()) << "within the playout delay";
  rig.fake.advance(DELAY);
  const GateDecision d = rig.tick(ep);
  ASSERT_TRUE(d.is<GateDecision::Substitute>()) << d.label();
  std::vector<double> want = latest;
  want[2] += 0.02;
  EXPECT_EQ(values_of(d.get_if<GateDecision::Substitute>()->action), want);
  EXPECT_EQ(d.get_if<GateDecision::Substitute>()->provenance, jog_tag);
  const std::int64_t armed_at = rig.fake.now() - DELAY;

  // The clock moves in steps shorter than the caller's stall bound, with a
  // tick after each, so only the deadman can end the claim.
  auto advance_to = [&](std::int64_t t) {
    while (rig.fake.now() < t) {
      rig.fake.advance(std::min<std::int64_t>(t - rig.fake.now(), 400 * MS));
      rig.tick(ep);
    }
  };
  auto holds_jog = [&] { return rig.s.status().active_claim_id == rig.s.inner()->jog_claim; };
  // The deadman looks at least every 50 ms; give it several looks.
  auto let_the_deadman_look = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };

  advance_to(armed_at + 600 * MS);
  ASSERT_TRUE(rig.s.jog_heartbeat().has_value());
  const std::int64_t heartbeat = rig.fake.now();
  advance_to(heartbeat + S - 1);
  let_the_deadman_look();
  EXPECT_TRUE(holds_jog()) << "a heartbeat keeps the claim for another second";
  advance_to(heartbeat + S);
  ASSERT_TRUE(wait_status(rig.s, [](const mirror::Status& x) {
    return !x.claim_active && x.episode_state && x.episode_state->is(PhaseKind::Running);
  }));
  auto late = rig.s.jog_heartbeat();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code(), "deadman_inactive");
}

TEST(SessionJog, ARemoteClaimConflictsUntilHandedOffAndShutdownEndsAnArmedJog) {
  LocalRig rig;
  Episode ep = rig.running_episode();
  ProprioReport report;
  report.joint_positions = std::vector<double>(7, 0.0);
  ASSERT_TRUE(rig.s.report_proprio(report).has_value());
  const JogRequest step{JogKind::Joint, 0, std::nullopt, 0.01, -1};

  rig.engage("remote-1");
  auto conflict = rig.s.jog(step);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().code(), "conflicting_claim");
  EXPECT_EQ(rig.s.status().active_claim_id, quodra_types::ids::ClaimId("remote-1"));

  ASSERT_TRUE(rig.s.handoff_remote_to_local().has_value());
  EXPECT_FALSE(rig.s.status().claim_active);
  ASSERT_TRUE(rig.s.jog(step).has_value());
  EXPECT_EQ(rig.s.status().active_claim_id, rig.s.inner()->jog_claim);
  // A handoff while the local claim holds changes nothing.
  ASSERT_TRUE(rig.s.handoff_remote_to_local().has_value());
  EXPECT_EQ(rig.s.status().active_claim_id, rig.s.inner()->jog_claim);

  // Shutdown with the jog armed releases the local claim before it stops.
  rig.s.shutdown();
  const auto st = rig.s.status();
  EXPECT_TRUE(st.shutdown);
  EXPECT_FALSE(st.claim_active);
  EXPECT_FALSE(rig.s.inner()->jog_deadman->armed().has_value());
}

// ------------------------------------------------------------------ priority requests

TEST(SessionPriority, HoldAndEstopOvertakeQueuedVerbsAndQueuedSendsNeverRun) {
  LocalRig rig;
  auto& verbs = *rig.s.inner()->verbs;
  auto one_step = [&](double v) {
    auto chunk = std::make_shared<quodra_types::action::ActionChunk>();
    quodra_types::action::Step st;
    st.values.assign(7, v);
    chunk->steps.push_back(std::move(st));
    chunk->dims = 7;
    return quodra_types::verb::VerbRequest(quodra_types::verb::VerbRequest::Send{std::move(chunk)});
  };
  // The robot is busy with one send while more work queues up behind it.
  rig.send->block();
  verbs.request(one_step(1.0));
  ASSERT_TRUE(poll_until([&] { return rig.send->inside(); }));
  verbs.request(one_step(2.0));
  verbs.request(quodra_types::verb::VerbRequest(quodra_types::verb::VerbRequest::Home{}));
  verbs.request(one_step(3.0));
  ASSERT_TRUE(rig.s.request_hold("operator pressed pause").has_value());
  ASSERT_TRUE(rig.s.request_estop().has_value());
  // The e-stop does not wait for the send that runs.
  ASSERT_TRUE(rig.log->wait_count("estop", 1));
  EXPECT_TRUE(rig.send->inside());
  // Raising a flag already raised asks for nothing more.
  ASSERT_TRUE(rig.s.request_hold("again").has_value());
  rig.send->release();

  ASSERT_TRUE(rig.log->wait_count("home", 1));
  std::vector<std::string> order;
  for (const auto& c : rig.log->calls()) order.push_back(c.what);
  EXPECT_EQ(order, (std::vector<std::string>{"send", "estop", "hold", "home"}));
  EXPECT_EQ(rig.send->chunks().size(), 1u);

  // Reasons are checked before anything is raised.
  auto blank = rig.s.request_hold(" \t\n");
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(blank.error().is<RuntimeError::InvalidHoldRequest>());
}

// ------------------------------------------------------------------ after shutdown

TEST(SessionLocalShutdown, EveryLocalControlRefusesAndNoThreadIsLeft) {
  {
    LocalRig rig;
    ProprioReport report;
    report.joint_positions = std::vector<double>(7, 0.0);
    ASSERT_TRUE(rig.s.report_proprio(report).has_value());
    for (const char* name : {"quodra-local-jog-deadman", "quodra-bypass-pump", "quodra-media-intake",
                             "quodra-media-uplink"}) {
      EXPECT_TRUE(poll_until([&] { return has_thread(name); })) << name;
    }
    rig.s.shutdown();
    const Session& s = rig.s;
    const JogRequest step{JogKind::Joint, 0, std::nullopt, 0.01, 1};
    struct JogCase {
      const char* name;
      std::function<jog::JogResult()> call;
    };
    const std::vector<JogCase> jogs = {
        {"jog",
         [&]() -> jog::JogResult {
           auto r = s.jog(step);
           if (!r) return std::unexpected(r.error());
           return {};
         }},
        {"jog_heartbeat", [&] { return s.jog_heartbeat(); }},
        {"handoff_remote_to_local", [&] { return s.handoff_remote_to_local(); }},
    };
    for (const auto& c : jogs) {
      const auto r = c.call();
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), JogRefusal(JogRefusal::ShuttingDown{})) << c.name << ": " << r.error().display();
    }
    struct RequestCase {
      const char* name;
      std::function<std::expected<void, RuntimeError>()> call;
      bool shutting_down;
    };
    const std::vector<RequestCase> requests = {
        {"request_hold", [&] { return s.request_hold("stop"); }, true},
        {"request_estop", [&] { return s.request_estop(); }, true},
        // An invalid reason is reported first.
        {"request_hold, blank reason", [&] { return s.request_hold(""); }, false},
    };
    for (const auto& c : requests) {
      const auto r = c.call();
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().is<RuntimeError::ShuttingDown>(), c.shutting_down) << c.name;
    }
    // A release after shutdown returns at once.
    s.release_jog();
    EXPECT_TRUE(rig.log->calls().empty());
    rig.s = Session();
  }
  EXPECT_TRUE(no_quodra_threads_left()) << ::testing::PrintToString(quodra_threads());
}

}  // namespace
}  // namespace sltest
