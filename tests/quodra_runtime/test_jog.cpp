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
using quodra_gate::gate::GateDecision;

// Exercises the local jog at two levels. Some tests run whole operations on a rig that holds the
// status mirror, gate, deadman and latest joint reports, then look at the returned refusal and at
// what was sent or queued. Others call the step builder directly and compare the action it returns
// with a hand-written target. The table-driven tests first set the status or publish positions,
// because a request is judged against that state, and then make a single call per row. The last
// tests cover the chunk that wraps a step and the deadman's own bookkeeping.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Both non-finite values are needed as steps. Infinity is greater than zero, so a test for a
// positive step alone would accept it, while NaN compares false with everything, so a test such as
// step <= 0 would let it through.
constexpr double Inf = std::numeric_limits<double>::infinity();

// Two parts of different kinds let one space serve several refusals: no part named, an undeclared
// part, a part whose space cannot be jogged ('base'), and a part with joints ('left') that has no
// report of its own. It declares no limits, so a step on it is never clamped.
const std::string COMPOSITE =
    "composite { parts { name: 'left' space { joint_position { joints { name: 'a' } joints { name: 'b' } } "
    "rate_hz: 100 } } parts { name: 'base' space { base_twist { frame_id: 'odom' } rate_hz: 100 } } } rate_hz: 100";
// Declares no maximum step, so linear and angular steps on it are judged only by axis, direction
// and size being valid. LIMITED_DELTA is the same space with maxima.
const std::string EE_DELTA =
    "ee_delta { frame_id: 'base' rotation_encoding: ROTATION_ENCODING_ROTVEC delta_frame: DELTA_FRAME_BASE } "
    "rate_hz: 100";

// 100 Hz: one control period is 10 ms. j0 may move 0.1 in it, j1 0.01.
const std::string LIMITED =
    "joint_position { joints { name: 'j0' min_position: -1 max_position: 3 max_velocity: 10 } "
    "joints { name: 'j1' max_velocity: 1 } } rate_hz: 100";
// The two maxima are separate and use different units. A linear step of 0.02 is refused against
// 0.01 m, while an angular step of 0.1 is exactly at its maximum and passes.
const std::string LIMITED_DELTA =
    "ee_delta { frame_id: 'base' rotation_encoding: ROTATION_ENCODING_ROTVEC delta_frame: DELTA_FRAME_BASE "
    "max_linear_step_m: 0.01 max_angular_step_rad: 0.1 } rate_hz: 100";

// Selects which entry point a row drives; the switch in the test loop must handle each value.
enum class Op { Jog, Heartbeat, Handoff };

// One row of the refusal table: the state to set up, the operation to run, and the exact refusal
// expected. The members are filled by position, so a new one belongs at the end with a default, as
// sent has, or the existing rows shift.
struct Case {
  const char* name;
  std::string space;
  std::function<void(Status&)> status;  // applied to a Running episode without a claim
  // Pairs of part name and joint positions to publish before the operation. The empty name stands
  // for a space without parts, and an empty list means no report has arrived.
  std::vector<std::pair<std::string, std::vector<double>>> latest;
  Op op;
  // Read only by rows that jog. Heartbeat and handoff rows still carry a request, because the
  // members after it are given by position.
  JogRequest request;
  std::string code;
  std::string text;
  // Zero for refusals decided before a claim is attempted. The row whose claim never engages sets
  // 2, since the grant and the engage have already gone out by the time the wait fails.
  std::size_t sent = 0;  // events the refused operation still sent
};

// For rows whose refusal comes from the request, the space or the reports: the episode stays
// running and unclaimed, so the status checks pass.
void keep(Status&) {}
// Sets the flag, id, generation and phase together, so that the status describes one coherent
// claim held by someone other than the local jog. The stage decides the outcome of a handoff: one
// from Engage is refused, and one from Settle is legal.
void remote_claim(Status& s, InterventionStage stage) {
  s.claim_active = true;
  s.active_claim_id = ClaimId("remote-9");
  s.claim_generation = 1;
  s.episode_state = Phase::Intervention{stage};
}

TEST(Jog, EveryRefusalWithItsCodeAndText) {
  const std::string J7 = joint_space_text(7);
  const std::vector<double> L7 = {0, 0, 0, 0, 0, 0, 0};
  // Seven finite values under the empty part name match the seven joints of J7, so rows using them
  // cannot fail on the reports.
  const std::vector<std::pair<std::string, std::vector<double>>> ok7 = {{"", L7}};
  // Valid for J7, so a row that pairs it with J7 and ok7 can be refused only because of the status
  // or because the claim does not engage.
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
      {"a joint at its declared limit", LIMITED, keep, {{"", {3, 0}}}, Op::Jog, joint_jog(0, 0.01), "position_limit",
       "joint j0 is at 3, at or past its declared maxPosition 3: a jog up would take it further"},
      {"a step beyond one control period at the declared speed", LIMITED, keep, {{"", {0, 0}}}, Op::Jog,
       joint_jog(1, 0.02), "speed_limit",
       "joint j1 would move 0.02 in one control period (10 ms), faster than its declared maxVelocity 1: jog it in "
       "steps of at most 0.01"},
      {"an end-effector step beyond the declared step", LIMITED_DELTA, keep, {}, Op::Jog,
       JogRequest{JogKind::Linear, 0, {}, 0.02, 1}, "step_limit",
       "end-effector delta linear step 0.02 m beyond its declared maximum 0.01 m"},
  };
  // Collects the code of each row that ran, for the coverage check after the loop.
  std::vector<std::string> codes_seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row keeps claims and events from leaking into the next. Without a
    // responder nothing answers a grant, which is what makes a fully valid jog end in
    // engage_refused, and without the deadman thread nothing is released in the background while
    // events are counted.
    JogRig rig(space_from(c.space), /*with_responder=*/false, /*spawn_deadman=*/false);
    rig.mirror->update(c.status);
    for (const auto& [part, positions] : c.latest) rig.latest.publish(part, 1, positions);
    // Starts out as a success, so an operation that wrongly goes through is caught by the
    // assertion below the switch.
    quodra_runtime::jog::JogResult r;
    switch (c.op) {
      case Op::Jog:
        // A successful jog returns a step, which a JogResult does not hold, so only the error is
        // carried over.
        if (auto step = quodra_runtime::jog::jog(rig.parts(), c.request); !step) r = std::unexpected(step.error());
        break;
      case Op::Heartbeat:
        // A heartbeat takes just the mirror, clock and deadman: it neither builds a step nor sends
        // an event, so it needs no reports or gate.
        r = quodra_runtime::jog::jog_heartbeat(*rig.mirror, rig.clock, *rig.deadman);
        break;
      case Op::Handoff:
        r = quodra_runtime::jog::handoff_remote_to_local(rig.parts());
        break;
    }
    // Must be an assertion that stops the test, because reading error() from a result that holds a
    // value is undefined behaviour.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().display(), c.text);
    EXPECT_EQ(rig.events.all().size(), c.sent);
    EXPECT_EQ(rig.jog_chunks.load(), 0u);
    // Popping at the largest time makes anything queued due, so a chunk still inside its playout
    // delay would be found as well.
    EXPECT_FALSE(rig.gate->lock_intake()->pop_due(quodra_types::time::I64_MAX).has_value()) << "nothing pushed";
    codes_seen.push_back(c.code);
  }
  // Every one of the 17 variants appears, and codes follow variant order.
  const std::vector<std::string> all = {
      "no_running_episode", "agent_invited_episode", "conflicting_claim", "takeover_unavailable",
      "engage_refused",     "part_required",         "unknown_part",      "unsupported_space",
      "missing_proprio",    "proprio_dimension",     "invalid_proprio",   "invalid_request",
      "deadman_inactive",   "shutting_down",         "position_limit",    "speed_limit",
      "step_limit"};
  // Checks one direction only: a listed code without a row fails here, but a new variant goes
  // unnoticed until its code is added to the list.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_NE(std::find(codes_seen.begin(), codes_seen.end(), all[i]), codes_seen.end()) << all[i];
  }
  // Spot checks tie the list to the variants themselves. Indexes count from zero, so
  // proprio_dimension is 9, shutting_down 13 and step_limit 16; inserting a code earlier in the
  // list moves them.
  EXPECT_EQ(JogRefusal(JogRefusal::ProprioDimension{1, 2}).code(), all[9]);
  EXPECT_EQ(JogRefusal(JogRefusal::ShuttingDown{}).code(), all[13]);
  EXPECT_EQ(JogRefusal(JogRefusal::StepLimit{}).code(), all[16]);
}

// A refused engage sent a grant: the claim must not stay behind.
TEST(Jog, ARefusedEngageLeavesNothingBehind) {
  // With the deadman thread left out, an armed claim stays armed until the last check reads it.
  JogRig rig(joint_space(2), /*with_responder=*/false, /*spawn_deadman=*/false);
  // Two positions for two joints let the jog pass the checks on reports and get as far as the
  // grant.
  rig.latest.publish("", 1, {0, 0});
  const auto r = quodra_runtime::jog::jog(rig.parts(), joint_jog(0, 0.1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "engage_refused");
  // Grant and engage were sent; nothing answered. The deadman holds the
  // claim so that a grant applied later is still released.
  EXPECT_EQ(rig.events.count<SessionEvent::ClaimGranted>(), 1u);
  EXPECT_EQ(rig.events.count<SessionEvent::Engage>(), 1u);
  // Arming has to survive the refusal. If the jog disarmed when it gave up, a grant applied
  // afterwards would have nothing to time it out.
  EXPECT_EQ(rig.deadman->armed(), rig.jog_claim);
}

// Calls the builder without a rig, so neither a claim nor the gate is involved and the result
// depends only on the request, the space and the latest reports.
TEST(Jog, StepTargets) {
  struct Case {
    const char* name;
    std::string space;
    // Empty for the end-effector rows: a delta step is built from the request alone and needs no
    // joint report.
    std::vector<std::pair<std::string, std::vector<double>>> latest;
    JogRequest request;
    std::string expected;  // the action in text format
  };
  // The joint rows show that the whole vector is commanded, not just the moved joint: from 0.5,
  // 1.0, -1.0 a step of 0.25 down on joint 1 gives 0.5, 0.75, -1. In the composite row the 9, 9
  // published under the empty name is a decoy; the target must start from the 1, 2 of 'left' and
  // become 1, 2.5.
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
    // Both sides are flattened with the same space and flags, so a difference can come only from
    // the actions.
    auto got_step = quodra_types::action::flatten_action_with_velocity_feedforward(*action, space, false, true);
    auto want_step = quodra_types::action::flatten_action_with_velocity_feedforward(expected, space, false, true);
    ASSERT_TRUE(got_step.has_value()) << got_step.error().display();
    ASSERT_TRUE(want_step.has_value()) << want_step.error().display();
    EXPECT_EQ(*got_step, *want_step);
    // Looks at the message itself: a jog moves one axis and must not carry a gripper command or a
    // velocity feedforward along with it.
    EXPECT_FALSE(action->has_gripper());
    EXPECT_FALSE(action->has_joint_velocity_feedforward());
  }
}

// A jog step never takes a joint past a declared position limit, nor moves
// it faster than declared over one control period.
TEST(Jog, AStepKeepsTheDeclaredLimits) {
  // One row of the limits table. An empty target marks a refusal, and said then holds the code, a
  // colon and the text; otherwise said is the clamp's note, empty when the step was not shortened.
  struct Case {
    const char* name;
    std::string space;
    std::vector<double> latest;
    JogRequest request;
    std::vector<double> target;  // empty: refused
    std::string said;            // the clamp's note, or the refusal's code and text
  };
  // Declares only a maximum position, for a single joint inside a part, so the refusal text has to
  // name both the joint and its part.
  const std::string ARM =
      "composite { parts { name: 'arm' space { joint_position { joints { name: 'e' max_position: 1 } } } } } "
      "rate_hz: 100";
  // Position is clamped before speed is judged. From 2.95 a step of 0.5 would reach 3.45 and is
  // cut to 3, which moves 0.05, within the 0.1 that j0 may cover in a period, so it passes
  // although 0.5 would not. Limits are inclusive for speed: 0.01 on j1 is exactly 1 times 10 ms
  // and is accepted. From 3.2 a step back goes to 3.15 and is not pulled to 3.
  const std::vector<Case> cases = {
      {"within the limits", LIMITED, {2.9, 0}, joint_jog(0, 0.05), {2.95, 0}, ""},
      {"a step across maxPosition stops at it", LIMITED, {2.98, 0}, joint_jog(0, 0.05), {3, 0},
       "joint j0 stopped at its declared maxPosition 3 (the whole step would have reached 3.03)"},
      {"a step across minPosition stops at it", LIMITED, {-0.97, 0}, joint_jog(0, 0.05, -1), {-1, 0},
       "joint j0 stopped at its declared minPosition -1 (the whole step would have reached -1.02)"},
      {"at maxPosition, up is refused", LIMITED, {3, 0}, joint_jog(0, 0.01), {},
       "position_limit: joint j0 is at 3, at or past its declared maxPosition 3: a jog up would take it further"},
      {"at maxPosition, down moves", LIMITED, {3, 0}, joint_jog(0, 0.05, -1), {2.95, 0}, ""},
      {"past maxPosition, further out is refused", LIMITED, {3.2, 0}, joint_jog(0, 0.01), {},
       "position_limit: joint j0 is at 3.2, at or past its declared maxPosition 3: a jog up would take it further"},
      {"past maxPosition, back in moves as asked", LIMITED, {3.2, 0}, joint_jog(0, 0.05, -1), {3.15, 0}, ""},
      {"the speed is that of what the clamped step moves", LIMITED, {2.95, 0}, joint_jog(0, 0.5), {3, 0},
       "joint j0 stopped at its declared maxPosition 3 (the whole step would have reached 3.45)"},
      {"a step beyond one control period at maxVelocity", LIMITED, {0, 0}, joint_jog(0, 0.2, -1), {},
       "speed_limit: joint j0 would move 0.2 in one control period (10 ms), faster than its declared maxVelocity "
       "10: jog it in steps of at most 0.1"},
      {"exactly one control period's worth", LIMITED, {0, 0}, joint_jog(1, 0.01), {0, 0.01}, ""},
      {"no limit declared", joint_space_text(2), {0, 0}, joint_jog(1, 5), {0, 5}, ""},
      {"a part's joint is named with its part", ARM, {1}, joint_jog(0, 0.01, 1, "arm"), {},
       "position_limit: joint e of part \"arm\" is at 1, at or past its declared maxPosition 1: a jog up would "
       "take it further"},
      {"an end-effector step within the declared steps", LIMITED_DELTA, {}, JogRequest{JogKind::Angular, 2, {}, 0.1, 1},
       {0, 0, 0, 0, 0, 0.1}, ""},
      {"an angular end-effector step beyond the declared step", LIMITED_DELTA, {},
       JogRequest{JogKind::Angular, 2, {}, 0.2, -1}, {},
       "step_limit: end-effector delta angular step 0.2 rad beyond its declared maximum 0.1 rad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionSpace space = space_from(c.space);
    LatestJoints latest;
    // The only space with parts in this table is the one with 'arm', so that name is enough; the
    // others report under the empty name. The end-effector rows publish an empty vector, which
    // does not affect their result.
    latest.publish(space.parts() ? "arm" : "", 1, c.latest);
    // Declared inside the loop so that a note from one row cannot be taken for the next row's. The
    // builder fills it only when it shortens a step.
    std::string clamped;
    auto action = quodra_runtime::jog::build_action(c.request, space, latest, &clamped);
    if (c.target.empty()) {
      ASSERT_FALSE(action.has_value());
      EXPECT_EQ(std::string(action.error().code()) + ": " + action.error().display(), c.said);
      // A refused row has no action to flatten, and its said has already been compared as a
      // refusal.
      continue;
    }
    ASSERT_TRUE(action.has_value()) << action.error().display();
    // For an end-effector delta the flattened values are the three linear ones followed by the
    // three angular ones, which is why the angular z step is expected in the sixth place.
    auto step = quodra_types::action::flatten_action_with_velocity_feedforward(*action, space, false, true);
    ASSERT_TRUE(step.has_value()) << step.error().display();
    // Stops on a length mismatch before the loop indexes both vectors.
    ASSERT_EQ(step->values.size(), c.target.size());
    // Sums such as 2.9 + 0.05 are not exact in binary, so the targets are compared with a small
    // tolerance.
    for (std::size_t i = 0; i < c.target.size(); ++i) EXPECT_NEAR(step->values[i], c.target[i], 1e-12) << i;
    EXPECT_EQ(clamped, c.said);
  }
}

// The robot's last command bounds the step too: one the declared speeds
// cannot reach within one control period is refused; a nearer one is due
// when they allow it, so the gate plays it and does not refuse it.
TEST(Jog, TheRobotsLastCommandBoundsTheStep) {
  // Unlike the refusal tests, this rig keeps its default threads, because the second jog has to
  // engage its claim and play.
  JogRig rig(space_from(LIMITED));
  const auto track = quodra_gate::speed::CommandTrack::make(rig.space);
  ASSERT_NE(track, nullptr);
  // The gate and the jog must share one track. The jog checks the step against it before taking a
  // claim, and the gate works from the same last command when the step falls due.
  rig.gate->set_command_track(track);
  auto parts = rig.parts();
  // A borrowed pointer: the local track has to outlive each use of parts.
  parts.track = track.get();
  rig.latest.publish("", T0, {0, 0});

  // The loop last commanded j1 at 0.05, this instant: a jog from the
  // observed 0 to 0.01 is 0.04 from it, 40 ms at j1's 1 rad/s, more than
  // one 10 ms period.
  const std::vector<double> far = {0, 0.05};
  // Noted at the current fake time, so no time has passed since the command and the step gets a
  // single period. The 0.04 to cover in 10 ms gives the speed of 4 in the refusal text.
  track->note(quodra_gate::speed::CommandTrack::Writer::Gate, far, std::nullopt, rig.fake.now());
  auto r = quodra_runtime::jog::jog(parts, joint_jog(1, 0.01));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "speed_limit");
  EXPECT_EQ(r.error().display(),
            "the step cannot be played within one control period at the declared speeds: joint j1 would move 0.04 "
            "in 10 ms after the robot's last command: speed 4 beyond its declared maximum velocity 1");
  EXPECT_EQ(rig.jog_chunks.load(), 0u);
  EXPECT_FALSE(rig.mirror->read().claim_active) << "a refused step takes no claim";

  // Commanded 0.005 from the target just now: the robot follows it within
  // one period, so it plays as soon as it is due (after the playout delay).
  const std::vector<double> near = {0, 0.015};
  track->note(quodra_gate::speed::CommandTrack::Writer::Gate, near, std::nullopt, rig.fake.now());
  // Read before the jog, so that the due time can be worked out from the moment of the request.
  const std::int64_t asked = rig.fake.now();
  // The target is again 0.01, because a jog starts from the observed 0 and not from the last
  // command. It is now 0.005 away from that command, which takes 5 ms at 1 rad/s and fits in the
  // period.
  r = quodra_runtime::jog::jog(parts, joint_jog(1, 0.01));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // Equal to a default step, meaning there is nothing to report about it, such as a clamp.
  EXPECT_EQ(*r, quodra_runtime::jog::JogStep{});
  rig.fake.set(asked + DELAY);
  const GateDecision d = rig.tick();
  ASSERT_TRUE(d.is<GateDecision::Substitute>()) << d.label();
  // A substitute alone is not enough: the gate must also have no refusal of the played step
  // waiting to be reported.
  EXPECT_FALSE(rig.gate->played_refusal_pending());
}

TEST(Jog, TheChunkOfOneStepCarriesTheLocalProvenance) {
  // The single time passed in, 77, becomes both the emission and the observation time, and 3
  // becomes the sequence number. The horizon is 0 because the chunk holds one step.
  const auto c = quodra_runtime::jog::jog_chunk(pb_text<pb::Action>("joint_position { values: 1 }"), 77, 3);
  const auto expected = pb_text<pb::ActionChunk>(
      "actions { joint_position { values: 1 } } horizon_ns: 0 t_emitted_ns: 77 t_obs_ns: 77 seq: 3 "
      "source_id: 'local-ui-jog' provenance { kind: PROVENANCE_KIND_CUSTOM custom_name: 'local-ui-jog' "
      "actor { kind: ACTOR_KIND_SITE_OPERATOR } bypass_approval: true }");
  // Comparing the serialized bytes also catches a field that was set but is not expected, which
  // checking fields one by one would miss.
  EXPECT_EQ(c.SerializeAsString(), expected.SerializeAsString());
}

// Drives the deadman's state directly with explicit times. No thread is started, so a deadline
// that passes releases nothing and the checks do not depend on scheduling.
TEST(JogDeadman, ArmHeartbeatAndDisarmWithoutTheThread) {
  FakeClock fake(T0);
  JogDeadman d{RuntimeClock(fake), [](const ClaimId&) { return false; }};
  // With nothing armed a heartbeat reports false and must not arm anything.
  EXPECT_FALSE(d.heartbeat(T0));
  d.arm(ClaimId("a"), T0);
  EXPECT_EQ(d.deadline(), T0 + S);
  d.arm(ClaimId("b"), T0 + 5);  // replaces
  EXPECT_EQ(d.armed(), ClaimId("b"));
  EXPECT_TRUE(d.heartbeat(T0 + 100));
  // The deadline is counted from the heartbeat's own time, not added to the previous one: it moves
  // from T0 + 5 + S to T0 + 100 + S.
  EXPECT_EQ(d.deadline(), T0 + 100 + S);
  // One second past this time does not fit in 64 bits. A wrapped sum would be negative and look
  // long expired, so the deadline stops at the largest value.
  d.arm(ClaimId("c"), quodra_types::time::I64_MAX - 1);
  EXPECT_EQ(d.deadline(), quodra_types::time::I64_MAX) << "saturates";
  EXPECT_EQ(d.disarm(), ClaimId("c"));
  // The first disarm hands back the claim and clears it, so a second one finds nothing, and the
  // heartbeat after it is turned down as it was at the start.
  EXPECT_EQ(d.disarm(), std::nullopt);
  EXPECT_FALSE(d.heartbeat(T0));
}

}  // namespace
