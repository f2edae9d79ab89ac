// The local jog end to end on a joint-position robot: after a report of the
// joint positions a jog takes the robot over through the local claim and
// the gate substitutes latest + step; heartbeats keep the claim, silence
// lets the deadman release it; release and the remote-to-local handoff.
// The reducer is played by a responder thread; the deadman thread is real
// and reads the fake clock.
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jog_fixture.hpp"

namespace {

using namespace ivfix;
using quodra_gate::gate::GateDecision;

const std::vector<double> LATEST = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};

// The deadman polls at least every 50 ms; give it several polls to act on
// (or, as expected, ignore) the time it now sees.
void let_the_deadman_look() { std::this_thread::sleep_for(200ms); }

bool holds_jog_claim(const JogRig& rig) { return rig.mirror->read().active_claim_id == rig.jog_claim; }

TEST(JogFlow, JogSubstitutesLatestPlusStepAndSilenceReleasesIt) {
  JogRig rig(joint_space(7));
  EXPECT_TRUE(poll_until([] { return threads_named("quodra-local-jog-deadman") == 1; }));
  rig.latest.publish("", T0, LATEST);

  ASSERT_TRUE(quodra_runtime::jog::jog(rig.parts(), joint_jog(2, 0.05)).has_value());
  EXPECT_TRUE(holds_jog_claim(rig));
  EXPECT_EQ(rig.responder->count<SessionEvent::ClaimGranted>(), 1u);
  EXPECT_EQ(rig.responder->count<SessionEvent::Engage>(), 1u);
  const std::vector<SessionEvent> first_seen = rig.responder->seen();
  const auto* granted = first_seen.front().get_if<SessionEvent::ClaimGranted>();
  ASSERT_NE(granted, nullptr);
  EXPECT_EQ(granted->source_name, "local-ui-jog");
  EXPECT_TRUE(granted->self_initiated);
  EXPECT_EQ(granted->actor->kind, quodra_types::provenance::ActorKind::SiteOperator);

  EXPECT_TRUE(rig.tick().is<GateDecision::Hold>()) << "within the playout delay";
  rig.fake.advance(DELAY);
  const GateDecision d = rig.tick();
  ASSERT_TRUE(d.is<GateDecision::Substitute>()) << d.label();
  std::vector<double> expected = LATEST;
  expected[2] += 0.05;
  const auto& values = d.get_if<GateDecision::Substitute>()->action.values;
  EXPECT_EQ(std::vector<double>(values.begin(), values.end()), expected);
  EXPECT_EQ(d.get_if<GateDecision::Substitute>()->provenance, jog_tag());

  // A second jog keeps the claim (no new grant) and steps from the latest
  // report again.
  rig.fake.advance(500 * MS);
  ASSERT_TRUE(quodra_runtime::jog::jog(rig.parts(), joint_jog(2, 0.05, -1)).has_value());
  EXPECT_EQ(rig.responder->count<SessionEvent::ClaimGranted>(), 1u);
  EXPECT_EQ(rig.jog_chunks.load(), 2u);
  rig.fake.advance(DELAY);
  const GateDecision d2 = rig.tick();
  ASSERT_TRUE(d2.is<GateDecision::Substitute>());
  EXPECT_DOUBLE_EQ(d2.get_if<GateDecision::Substitute>()->action.values[2], 0.3 - 0.05);

  // Heartbeats keep it: 0.6 s, heartbeat, another 0.6 s.
  const std::int64_t last_jog = T0 + DELAY + 500 * MS;
  rig.fake.set(last_jog + 600 * MS);
  ASSERT_TRUE(quodra_runtime::jog::jog_heartbeat(*rig.mirror, rig.clock, *rig.deadman).has_value());
  rig.fake.set(last_jog + 1200 * MS);
  let_the_deadman_look();
  EXPECT_TRUE(holds_jog_claim(rig));
  // Silence: 1 ns before a second after the heartbeat it still holds; at
  // the second it is released.
  const std::int64_t heartbeat = last_jog + 600 * MS;
  rig.fake.set(heartbeat + S - 1);
  let_the_deadman_look();
  EXPECT_TRUE(holds_jog_claim(rig));
  rig.fake.set(heartbeat + S);
  ASSERT_TRUE(poll_until([&] { return !rig.mirror->read().claim_active; }));
  EXPECT_EQ(rig.responder->count<SessionEvent::Release>(), 1u) << "released from Settle";
  EXPECT_EQ(rig.deadman->armed(), std::nullopt);
  // The released claim's steps are gone; the gate passes again.
  EXPECT_TRUE(rig.tick().is<GateDecision::Pass>());
  // And the deadman is inactive.
  const auto hb = quodra_runtime::jog::jog_heartbeat(*rig.mirror, rig.clock, *rig.deadman);
  ASSERT_FALSE(hb.has_value());
  EXPECT_EQ(hb.error().code(), "deadman_inactive");
}

TEST(JogFlow, ReleaseJogDisarmsAndWaitsForTheRelease) {
  JogRig rig(joint_space(7));
  rig.latest.publish("", T0, LATEST);
  ASSERT_TRUE(quodra_runtime::jog::jog(rig.parts(), joint_jog(0, 0.1)).has_value());
  quodra_runtime::jog::release_jog(rig.parts());
  EXPECT_FALSE(rig.mirror->read().claim_active) << "release_jog returns once the claim is gone";
  EXPECT_EQ(rig.deadman->armed(), std::nullopt);
  EXPECT_EQ(rig.responder->count<SessionEvent::Release>(), 1u);
  // Nothing armed any more: a later expiry sends nothing.
  rig.fake.advance(10 * S);
  let_the_deadman_look();
  EXPECT_EQ(rig.responder->count<SessionEvent::Release>() + rig.responder->count<SessionEvent::ClaimRelease>(), 1u);
}

TEST(JogFlow, HandoffReleasesAnEngagedRemoteClaimThenTheJogTakesOver) {
  JogRig rig(joint_space(7));
  rig.latest.publish("", T0, LATEST);
  // No claim: nothing to hand off.
  EXPECT_TRUE(quodra_runtime::jog::handoff_remote_to_local(rig.parts()).has_value());
  EXPECT_TRUE(rig.responder->seen().empty());
  // A remote claim in Settle.
  rig.mirror->update([](Status& s) {
    s.claim_active = true;
    s.active_claim_id = ClaimId("remote-1");
    s.claim_generation = 5;
    s.episode_state = Phase::Intervention{InterventionStage::Settle};
  });
  const auto conflict = quodra_runtime::jog::jog(rig.parts(), joint_jog(0, 0.1));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().code(), "conflicting_claim");
  EXPECT_TRUE(rig.responder->seen().empty()) << "a conflicting jog sends nothing";

  ASSERT_TRUE(quodra_runtime::jog::handoff_remote_to_local(rig.parts()).has_value());
  const auto seen = rig.responder->seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].is<SessionEvent::Release>());
  EXPECT_EQ(seen[0].get_if<SessionEvent::Release>()->claim_id, ClaimId("remote-1"));
  ASSERT_TRUE(quodra_runtime::jog::jog(rig.parts(), joint_jog(0, 0.1)).has_value());
  EXPECT_TRUE(holds_jog_claim(rig));
}

// A grant the reducer applies only after the jog gave up waiting must not
// leave the robot claimed with nobody driving it.
TEST(JogFlow, AGrantAppliedAfterTheJogGaveUpIsReleasedByTheDeadman) {
  JogRig rig(joint_space(7));
  rig.latest.publish("", T0, LATEST);
  rig.responder->pause();
  const auto r = quodra_runtime::jog::jog(rig.parts(), joint_jog(0, 0.1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "engage_refused");
  rig.responder->resume();
  ASSERT_TRUE(poll_until([&] { return holds_jog_claim(rig); })) << "the late grant and engage are applied";
  rig.fake.advance(S);
  ASSERT_TRUE(poll_until([&] { return !rig.mirror->read().claim_active; }));
  EXPECT_EQ(rig.jog_chunks.load(), 0u) << "the refused jog pushed nothing";
}

// A claim still engaging when the jog gave up (a slow hold) cannot be
// released then: the state machine refuses the claim release there. Once it
// settles, the deadman releases it, well within a second.
TEST(JogFlow, AClaimThatSettlesAfterTheJogGaveUpIsReleasedOnceItCan) {
  JogRig rig(joint_space(7));
  rig.latest.publish("", T0, LATEST);
  rig.responder->hold_in_engage();
  auto parts = rig.parts();
  parts.engage_wait_ns = 20 * MS;
  const auto r = quodra_runtime::jog::jog(parts, joint_jog(0, 0.1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "engage_refused");
  ASSERT_TRUE(poll_until([&] { return rig.responder->count<SessionEvent::ClaimRelease>() == 1; }));
  EXPECT_TRUE(holds_jog_claim(rig)) << "refused while engaging";
  // The deadman's second comes and goes while the claim still engages: it
  // keeps it, sending nothing the state machine would refuse.
  rig.fake.advance(S);
  let_the_deadman_look();
  rig.fake.advance(S);
  let_the_deadman_look();
  EXPECT_TRUE(holds_jog_claim(rig));
  EXPECT_EQ(rig.responder->count<SessionEvent::ClaimRelease>(), 1u);
  EXPECT_EQ(rig.responder->count<SessionEvent::Release>(), 0u);
  // Settled: released at the deadman's next poll.
  rig.responder->settle();
  rig.fake.advance(JogDeadman::POLL_NS);
  ASSERT_TRUE(poll_until([&] { return !rig.mirror->read().claim_active; }));
  EXPECT_EQ(rig.responder->count<SessionEvent::Release>(), 1u);
  EXPECT_FALSE(rig.deadman->armed().has_value());
  EXPECT_EQ(rig.jog_chunks.load(), 0u) << "the refused jog pushed nothing";
}

TEST(JogFlow, StopExpiresAnArmedClaimAndEndsTheThread) {
  auto rig = std::make_unique<JogRig>(joint_space(7));
  rig->latest.publish("", T0, LATEST);
  ASSERT_TRUE(quodra_runtime::jog::jog(rig->parts(), joint_jog(0, 0.1)).has_value());
  rig->deadman->stop();
  EXPECT_TRUE(poll_until([&] { return rig->deadman_thread.exited(); }));
  ASSERT_TRUE(poll_until([&] { return !rig->mirror->read().claim_active; })) << [&] {
    std::string s;
    for (const auto& e : rig->responder->seen()) s += std::string(e.name()) + " ";
    return s + " armed=" + std::to_string(rig->deadman->armed().has_value());
  }();
  rig.reset();
  EXPECT_EQ(threads_named("quodra-local-jog-deadman"), 0u);
}

}  // namespace
