// The local jog's refusals (every variant with its code and text, checked
// in the order the operations check them, and nothing sent or pushed for a
// refused request) and the targets a jog step commands.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jog_fixture.hpp"

namespace {

using namespace ivfix;
using quodra_runtime::jog::JogKind;
using quodra_runtime::jog::JogRefusal;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

const std::string COMPOSITE =
    "composite { parts { name: 'left' space { joint_position { joints { name: 'a' } joints { name: 'b' } } "
    "rate_hz: 100 } } parts { name: 'base' space { base_twist { frame_id: 'odom' } rate_hz: 100 } } } rate_hz: 100";
const std::string EE_DELTA =
    "ee_delta { frame_id: 'base' rotation_encoding: ROTATION_ENCODING_ROTVEC delta_frame: DELTA_FRAME_BASE } "
    "rate_hz: 100";

enum class Op { Jog, Heartbeat, Handoff };

struct Case {
  const char* name;
  std::string space;
  std::function<void(Status&)> status;  // applied to a Running episode without a claim
  std::vector<std::pair<std::string, std::vector<double>>> latest;
  Op op;
  JogRequest request;
  std::string code;
  std::string text;
  std::size_t sent = 0;  // events the refused operation still sent
};

void keep(Status&) {}
void remote_claim(Status& s, InterventionStage stage) {
  s.claim_active = true;
  s.active_claim_id = ClaimId("remote-9");
  s.claim_generation = 1;
  s.episode_state = Phase::Intervention{stage};
}

TEST(Jog, EveryRefusalWithItsCodeAndText) {
  const std::string J7 = joint_space_text(7);
  const std::vector<double> L7 = {0, 0, 0, 0, 0, 0, 0};
  const std::vector<std::pair<std::string, std::vector<double>>> ok7 = {{"", L7}};
  const JogRequest good = joint_jog(0, 0.1);
  const std::vector<Case> cases = {
      {"no running episode", J7, [](Status& s) { s.episode_state = Phase::Ready{}; }, ok7, Op::Jog, good,
       "no_running_episode", "no episode is running"},
      {"agent-invited episode", J7, [](Status& s) { s.agent_invited = true; }, ok7, Op::Jog, good,
       "agent_invited_episode", "agent-invited episodes admit the invited host only"},
      {"a remote claim is held", J7, [](Status& s) { remote_claim(s, InterventionStage::Settle); }, ok7, Op::Jog, good,
       "conflicting_claim", "another intervention claim is active"},
      {"handoff from a claim still engaging", J7, [](Status& s) { remote_claim(s, InterventionStage::Engage); }, ok7,
       Op::Handoff, good, "takeover_unavailable",
       "remote-to-local takeover is legal only from an engaged SETTLE claim"},
      {"the claim never engages (nothing answers for 2 s)", J7, keep, ok7, Op::Jog, good, "engage_refused",
       "the local jog claim was refused or did not engage", 2},
      {"composite without a part", COMPOSITE, keep, {}, Op::Jog, joint_jog(0, 0.1), "part_required",
       "a composite action space requires a declared part"},
      {"composite with an undeclared part", COMPOSITE, keep, {}, Op::Jog, joint_jog(0, 0.1, 1, "right"),
       "unknown_part", "unknown action-space part \"right\""},
      {"single space with a part, quoted with escapes", J7, keep, ok7, Op::Jog, joint_jog(0, 0.1, 1, "arm\"1"),
       "unknown_part", "unknown action-space part \"arm\\\"1\""},
      {"joint jog on joint velocities", joint_space_text(7, "joint_velocity"), keep, ok7, Op::Jog, good,
       "unsupported_space", "jog is unsupported for declared action space joint_velocity"},
      {"linear jog on joint positions", J7, keep, ok7, Op::Jog, JogRequest{JogKind::Linear, 0, {}, 0.1, 1},
       "unsupported_space", "jog is unsupported for declared action space joint_position for this jog axis"},
      {"joint jog on an end-effector delta space", EE_DELTA, keep, {}, Op::Jog, good, "unsupported_space",
       "jog is unsupported for declared action space ee_pose_delta for this jog axis"},
      {"angular jog on a composite part's base twist", COMPOSITE, keep, {}, Op::Jog,
       JogRequest{JogKind::Angular, 2, "base", 0.1, 1}, "unsupported_space",
       "jog is unsupported for declared action space base_twist"},
      {"no proprioceptive report yet: the empty part shows as two quotes", J7, keep, {}, Op::Jog, good,
       "missing_proprio", "no local joint-position observation is available for part \"\""},
      {"a report for another part does not count", COMPOSITE, keep, {{"", {0, 0}}}, Op::Jog,
       joint_jog(1, 0.1, -1, "left"), "missing_proprio",
       "no local joint-position observation is available for part \"left\""},
      {"latest positions of the wrong length", J7, keep, {{"", {0, 0, 0}}}, Op::Jog, good, "proprio_dimension",
       "latest joint-position observation has 3 values; declaration requires 7"},
      {"latest positions with a NaN", J7, keep, {{"", {0, 0, NaN, 0, 0, 0, 0}}}, Op::Jog, good, "invalid_proprio",
       "latest joint-position observation contains a non-finite value"},
      {"direction 0 is refused before the step is looked at", J7, keep, ok7, Op::Jog, joint_jog(0, NaN, 0),
       "invalid_request", "invalid jog request: direction must be -1 or +1"},
      {"step 0", J7, keep, ok7, Op::Jog, joint_jog(0, 0.0), "invalid_request",
       "invalid jog request: step must be finite and positive"},
      {"negative step", J7, keep, ok7, Op::Jog, joint_jog(0, -0.1), "invalid_request",
       "invalid jog request: step must be finite and positive"},
      {"NaN step", J7, keep, ok7, Op::Jog, joint_jog(0, NaN), "invalid_request",
       "invalid jog request: step must be finite and positive"},
      {"infinite step", J7, keep, ok7, Op::Jog, joint_jog(0, Inf), "invalid_request",
       "invalid jog request: step must be finite and positive"},
      {"joint index past the last joint", J7, keep, ok7, Op::Jog, joint_jog(7, 0.1), "invalid_request",
       "invalid jog request: joint index is out of range"},
      {"Cartesian axis 3", EE_DELTA, keep, {}, Op::Jog, JogRequest{JogKind::Linear, 3, {}, 0.1, 1}, "invalid_request",
       "invalid jog request: Cartesian axis is out of range"},
      {"heartbeat with nothing armed", J7, keep, ok7, Op::Heartbeat, good, "deadman_inactive",
       "the local jog deadman is not active"},
      {"jog after shutdown", J7, [](Status& s) { s.shutdown = true; }, ok7, Op::Jog, good, "shutting_down",
       "the session is shutting down"},
      {"heartbeat after shutdown", J7, [](Status& s) { s.shutdown = true; }, ok7, Op::Heartbeat, good,
       "shutting_down", "the session is shutting down"},
      {"handoff after shutdown", J7, [](Status& s) { s.shutdown = true; }, ok7, Op::Handoff, good, "shutting_down",
       "the session is shutting down"},
  };
  std::vector<std::string> codes_seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JogRig rig(space_from(c.space), /*with_responder=*/false, /*spawn_deadman=*/false);
    rig.mirror->update(c.status);
    for (const auto& [part, positions] : c.latest) rig.latest.publish(part, 1, positions);
    quodra_runtime::jog::JogResult r;
    switch (c.op) {
      case Op::Jog:
        r = quodra_runtime::jog::jog(rig.parts(), c.request);
        break;
      case Op::Heartbeat:
        r = quodra_runtime::jog::jog_heartbeat(*rig.mirror, rig.clock, *rig.deadman);
        break;
      case Op::Handoff:
        r = quodra_runtime::jog::handoff_remote_to_local(rig.parts());
        break;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(rig.events.all().size(), c.sent);
    EXPECT_EQ(rig.jog_chunks.load(), 0u);
    EXPECT_FALSE(rig.gate->lock_intake()->pop_due(quodra_types::time::I64_MAX).has_value()) << "nothing pushed";
    codes_seen.push_back(c.code);
  }
  // Every one of the 14 variants appears, and codes follow variant order.
  const std::vector<std::string> all = {
      "no_running_episode", "agent_invited_episode", "conflicting_claim", "takeover_unavailable",
      "engage_refused",     "part_required",         "unknown_part",      "unsupported_space",
      "missing_proprio",    "proprio_dimension",     "invalid_proprio",   "invalid_request",
      "deadman_inactive",   "shutting_down"};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_NE(std::find(codes_seen.begin(), codes_seen.end(), all[i]), codes_seen.end()) << all[i];
  }
  EXPECT_EQ(JogRefusal(JogRefusal::ProprioDimension{1, 2}).code(), all[9]);
  EXPECT_EQ(JogRefusal(JogRefusal::ShuttingDown{}).code(), all[13]);
}

// A refused engage sent a grant: the claim must not stay behind.
TEST(Jog, ARefusedEngageLeavesNothingBehind) {
  JogRig rig(joint_space(2), /*with_responder=*/false, /*spawn_deadman=*/false);
  rig.latest.publish("", 1, {0, 0});
  const auto r = quodra_runtime::jog::jog(rig.parts(), joint_jog(0, 0.1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "engage_refused");
  // Grant and engage were sent; nothing answered. The deadman holds the
  // claim so that a grant applied later is still released.
  EXPECT_EQ(rig.events.count<SessionEvent::ClaimGranted>(), 1u);
  EXPECT_EQ(rig.events.count<SessionEvent::Engage>(), 1u);
  EXPECT_EQ(rig.deadman->armed(), rig.jog_claim);
}

TEST(Jog, StepTargets) {
  struct Case {
    const char* name;
    std::string space;
    std::vector<std::pair<std::string, std::vector<double>>> latest;
    JogRequest request;
    std::string expected;  // the action in text format
  };
  const std::vector<Case> cases = {
      {"joint: the latest positions with the signed step added", joint_space_text(3), {{"", {0.5, 1.0, -1.0}}},
       joint_jog(1, 0.25, -1), "joint_position { values: 0.5 values: 0.75 values: -1 }"},
      {"joint, empty part counts as absent", joint_space_text(2), {{"", {0, 0}}}, joint_jog(0, 0.5, 1, ""),
       "joint_position { values: 0.5 values: 0 }"},
      {"joint on a composite part, addressed to it", COMPOSITE, {{"left", {1, 2}}, {"", {9, 9}}},
       joint_jog(1, 0.5, 1, "left"),
       "joint_position { values: 1 values: 2.5 } part: 'left'"},
      {"linear y", EE_DELTA, {}, JogRequest{JogKind::Linear, 1, {}, 0.01, -1},
       "ee_delta { linear { x: 0 y: -0.01 z: 0 } angular { x: 0 y: 0 z: 0 } }"},
      {"angular z", EE_DELTA, {}, JogRequest{JogKind::Angular, 2, {}, 0.2, 1},
       "ee_delta { linear { x: 0 y: 0 z: 0 } angular { x: 0 y: 0 z: 0.2 } }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionSpace space = space_from(c.space);
    LatestJoints latest;
    for (const auto& [part, positions] : c.latest) latest.publish(part, 1, positions);
    auto action = quodra_runtime::jog::build_action(c.request, space, latest);
    ASSERT_TRUE(action.has_value()) << action.error().display();
    // Compare through the flattened form, which both sides share.
    const auto expected = pb_text<pb::Action>(c.expected);
    auto got_step = quodra_types::action::flatten_action_with_velocity_feedforward(*action, space, false, true);
    auto want_step = quodra_types::action::flatten_action_with_velocity_feedforward(expected, space, false, true);
    ASSERT_TRUE(got_step.has_value()) << got_step.error().display();
    ASSERT_TRUE(want_step.has_value()) << want_step.error().display();
    EXPECT_EQ(*got_step, *want_step);
    EXPECT_FALSE(action->has_gripper());
    EXPECT_FALSE(action->has_joint_velocity_feedforward());
  }
}

TEST(Jog, TheChunkOfOneStepCarriesTheLocalProvenance) {
  const auto c = quodra_runtime::jog::jog_chunk(pb_text<pb::Action>("joint_position { values: 1 }"), 77, 3);
  const auto expected = pb_text<pb::ActionChunk>(
      "actions { joint_position { values: 1 } } horizon_ns: 0 t_emitted_ns: 77 t_obs_ns: 77 seq: 3 "
      "source_id: 'local-ui-jog' provenance { kind: PROVENANCE_KIND_CUSTOM custom_name: 'local-ui-jog' "
      "actor { kind: ACTOR_KIND_SITE_OPERATOR } bypass_approval: true }");
  EXPECT_EQ(c.SerializeAsString(), expected.SerializeAsString());
}

TEST(JogDeadman, ArmHeartbeatAndDisarmWithoutTheThread) {
  FakeClock fake(T0);
  JogDeadman d{RuntimeClock(fake), [](const ClaimId&) { return false; }};
  EXPECT_FALSE(d.heartbeat(T0));
  d.arm(ClaimId("a"), T0);
  EXPECT_EQ(d.deadline(), T0 + S);
  d.arm(ClaimId("b"), T0 + 5);  // replaces
  EXPECT_EQ(d.armed(), ClaimId("b"));
  EXPECT_TRUE(d.heartbeat(T0 + 100));
  EXPECT_EQ(d.deadline(), T0 + 100 + S);
  d.arm(ClaimId("c"), quodra_types::time::I64_MAX - 1);
  EXPECT_EQ(d.deadline(), quodra_types::time::I64_MAX) << "saturates";
  EXPECT_EQ(d.disarm(), ClaimId("c"));
  EXPECT_EQ(d.disarm(), std::nullopt);
  EXPECT_FALSE(d.heartbeat(T0));
}

}  // namespace
