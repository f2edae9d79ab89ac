// Teleoperation pose packets, one at a time: how a packet flattens, how a
// remote gripper value maps onto the declared gripper, and which packets
// reach lane 0 of the gate's intake (and which are reported instead).
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interventions_fixture.hpp"
#include "quodra_platform/spsc_ring.hpp"
#include "quodra_runtime/media_intake.hpp"

namespace {

using namespace ivfix;
using quodra_runtime::pumps::flatten_packet;
using quodra_runtime::pumps::map_gripper;
using quodra_runtime::pumps::MediaIntakeLatches;
using quodra_types::space::GripperKind;

// The thirteen components of POSE and TWIST run from 1 to 13 without a repeat, in the order they
// should flatten. A swapped axis, a rotation with w last or a reordered target therefore shows up
// as a wrong number.
const std::string POSE = "pose { position { x: 1 y: 2 z: 3 } rotation { w: 4 x: 5 y: 6 z: 7 } }";
const std::string TWIST = "twist { linear { x: 8 y: 9 z: 10 } angular { x: 11 y: 12 z: 13 } }";

// Each string becomes the body of one targets entry in protobuf text format, in the order given. A
// case can leave out a submessage or append a gripper by editing the string, and an empty list
// gives a packet that has only its seq.
pb::TeleopStreamPacket packet(const std::vector<std::string>& targets, std::uint64_t seq = 1) {
  std::string t = "seq: " + std::to_string(seq);
  for (const auto& target : targets) t += " targets { " + target + " }";
  return pb_text<pb::TeleopStreamPacket>(t);
}

TEST(MediaIntake, PacketsFlatten) {
  struct Case {
    const char* name;
    std::vector<std::string> targets;
    std::optional<std::vector<double>> values;  // none: the packet yields nothing
    std::optional<double> gripper;
  };
  const std::vector<Case> cases = {
      {"a pose: position then rotation w x y z", {POSE}, std::vector<double>{1, 2, 3, 4, 5, 6, 7}, std::nullopt},
      {"a twist: linear then angular", {TWIST}, std::vector<double>{8, 9, 10, 11, 12, 13}, std::nullopt},
      {"a pose and a twist: 13 values in target order",
       {POSE, TWIST},
       std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
       std::nullopt},
      {"the gripper of the first target that has one",
       {POSE, TWIST + " gripper: 0.3", POSE + " gripper: 0.9"},
       std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 1, 2, 3, 4, 5, 6, 7},
       0.3},
      {"a gripper of 0 is a value", {TWIST + " gripper: 0"}, std::vector<double>{8, 9, 10, 11, 12, 13}, 0.0},
      {"a pose without rotation", {"pose { position { x: 1 } }"}, std::nullopt, std::nullopt},
      {"a twist without angular", {"twist { linear { x: 1 } }"}, std::nullopt, std::nullopt},
      {"one bad target spoils the packet", {POSE, "pose { rotation { w: 1 } }"}, std::nullopt, std::nullopt},
      {"a target without pose or twist", {"gripper: 0.5"}, std::nullopt, std::nullopt},
      {"no targets", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto step = flatten_packet(packet(c.targets));
    // A mismatch ends the whole test here, so later cases do not run. It also makes the
    // dereference of c.values below valid: once step holds a value, c.values does too.
    ASSERT_EQ(step.has_value(), c.values.has_value());
    if (!step) continue;
    EXPECT_EQ(std::vector<double>(step->values.begin(), step->values.end()), *c.values);
    // Comparing the optionals keeps an absent gripper apart from a gripper of 0, which a
    // comparison of plain numbers would merge.
    EXPECT_EQ(step->gripper, c.gripper);
    EXPECT_FALSE(step->velocity_feedforward.has_value());
    EXPECT_FALSE(step->part.has_value());
  }
}

TEST(MediaIntake, GripperValuesMapOntoTheDeclaredGripperWithinItsRange) {
  // The first argument is the position for an input of 1, the second the position for 0. Inputs
  // are limited to 0 through 1 and then interpolated: second + in * (first - second). For the
  // inverted gripper, 0.25 gives 1 + 0.25 * (0 - 1) = 0.75, and 3.0 counts as 1 and gives 0.
  const GripperKind parallel{GripperKind::Parallel{0.08, 0.0, -1}};
  const GripperKind inverted{GripperKind::Parallel{0.0, 1.0, 0}};
  const GripperKind suction{GripperKind::Suction{}};
  const GripperKind hand{GripperKind::Dexterous{}};
  struct Case {
    const char* name;
    std::optional<GripperKind> gripper;
    double in;
    double out;
  };
  const std::vector<Case> cases = {
      {"parallel: 0.5 is half open", parallel, 0.5, 0.04},
      {"parallel: 0 is closed", parallel, 0.0, 0.0},
      {"parallel: 1 is open", parallel, 1.0, 0.08},
      {"parallel: past 1 stays open", parallel, 1.7, 0.08},
      {"parallel: below 0 stays closed", parallel, -0.4, 0.0},
      {"parallel with open below closed", inverted, 0.25, 0.75},
      {"parallel with open below closed, past the range", inverted, 3.0, 0.0},
      {"suction: below a half is off", suction, 0.49, 0.0},
      {"suction: a half is on", suction, 0.5, 1.0},
      {"dexterous: unchanged", hand, 0.7, 0.7},
      {"no gripper declared: unchanged", std::nullopt, 1.7, 1.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Interpolation can round in the last bits, so this allows a few units in the last place
    // instead of asking for exact equality.
    EXPECT_DOUBLE_EQ(map_gripper(c.in, c.gripper), c.out);
  }
}

TEST(MediaIntake, PosePacketsBecomeLaneZeroStepsUnderAClaim) {
  struct In {
    // The number also forms the claim id below, so a new generation within a case changes both id
    // and generation.
    std::uint64_t generation;  // 0: no claim
    std::vector<std::string> targets;
    std::uint64_t seq;
  };
  struct Case {
    const char* name;
    std::optional<std::size_t> width;
    std::vector<In> packets;
    std::vector<std::uint64_t> pushed;  // packet seqs in the ring
    std::vector<std::string> rejected;  // "dim c/w" or "refused"
  };
  // The pose has position and rotation and flattens to seven values, so it passes the width of 7
  // and only the finite check can turn it away.
  const std::string NAN_POSE = "pose { position { x: nan } rotation { w: 1 } }";
  const std::vector<Case> cases = {
      {"no claim: nothing", 7, {{0, {POSE}, 1}}, {}, {}},
      {"under a claim: the step, seq the packet's", 7, {{1, {POSE}, 41}, {1, {POSE}, 42}}, {41, 42}, {}},
      {"a width of 6 for 7: reported once per claim, again after a new claim",
       7,
       {{1, {TWIST}, 1}, {1, {TWIST}, 2}, {2, {TWIST}, 3}, {2, {POSE}, 4}},
       {4},
       {"dim 6/7", "dim 6/7"}},
      {"no declared width: any width passes", std::nullopt, {{1, {TWIST}, 1}, {1, {POSE, TWIST}, 2}}, {1, 2}, {}},
      {"a NaN value: refused once per claim, never pushed",
       7,
       {{1, {NAN_POSE}, 1}, {1, {NAN_POSE}, 2}, {3, {POSE + " gripper: inf"}, 3}},
       {},
       {"refused", "refused"}},
      {"a malformed packet: dropped without a report", 7, {{1, {"pose { }"}, 1}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ring, event channel and latches are made anew for each case, so a report already given in
    // one case cannot silence the next. The capacity is far above the packets of any case, so a
    // full ring plays no part.
    auto [prod, ring] = quodra_platform::spsc_ring::make<quodra_gate::jitter::TimedAction>(1024);
    quodra_runtime::pumps::IntakeProducerLock producer(std::move(prod));
    auto [tx, rx] = quodra_platform::channel::unbounded<Injected>();
    Events events(std::move(rx));
    // The latches outlive the packet loop because they remember what was reported under the
    // current claim. In the width case seq 1 is reported, seq 2 is silent, seq 3 is reported again
    // under claim 2, and seq 4, seven wide, is still pushed.
    MediaIntakeLatches latches;
    // An infinite gripper input would be limited to 0.08 by this mapping and look finite
    // afterwards. The refusal expected for it therefore needs the check to see the packet's own
    // value, before mapping.
    const std::optional<GripperKind> gripper = GripperKind{GripperKind::Parallel{0.08, 0.0, -1}};
    for (const auto& p : c.packets) {
      Status status;
      status.claim_active = p.generation != 0;
      if (status.claim_active) status.active_claim_id = ClaimId("tele-" + std::to_string(p.generation));
      status.claim_generation = p.generation;
      quodra_runtime::pumps::intake_pose_packet(packet(p.targets, p.seq), T0, status, c.width, gripper, producer, tx,
                                                latches);
    }
    std::vector<std::uint64_t> pushed;
    // The ring is drained only after the last packet, and it is first in, first out, so pushed
    // also checks the order of the steps.
    while (auto t = ring.try_pop()) {
      EXPECT_EQ(t->lane, 0);
      EXPECT_EQ(t->time, T0) << "due at arrival";
      EXPECT_FALSE(t->epoch.has_value());
      pushed.push_back(t->seq);
    }
    EXPECT_EQ(pushed, c.pushed);
    std::vector<std::string> rejected;
    for (const auto& r : events.of<SessionEvent::InterventionRejected>()) {
      EXPECT_EQ(r.source, "media-intake");
      EXPECT_EQ(r.t, T0);
      if (const auto* d = r.reason.get_if<RejectionReason::DimMismatch>()) {
        rejected.push_back("dim " + std::to_string(d->carried) + "/" + std::to_string(d->wanted));
      } else if (const auto* f = r.reason.get_if<RejectionReason::Refused>()) {
        EXPECT_EQ(f->text, "teleoperation target and gripper values must be finite");
        rejected.push_back("refused");
      }
    }
    EXPECT_EQ(rejected, c.rejected);
    // With the count of all events equal to the rejections, a claimless, malformed or accepted
    // packet is shown to leave no event of another kind.
    EXPECT_EQ(events.all().size(), rejected.size());
  }
}

TEST(MediaIntake, ThePushedStepCarriesTheMappedGripperAndPlaysAfterTheDelay) {
  Rig rig(joint_space(7));
  // The claim has to come before the packet, since intake decides from the status read at the
  // moment of the call and a packet without a claim is dropped.
  rig.claim("tele-1", 1);
  rig.gate->store_plan(quodra_gate::plan::GatePlan::Intervention{});
  MediaIntakeLatches latches;
  const std::optional<GripperKind> gripper = GripperKind{GripperKind::Parallel{0.08, 0.0, -1}};
  ASSERT_TRUE(quodra_runtime::pumps::intake_pose_packet(packet({POSE + " gripper: 0.5"}, 9), rig.clock.now(),
                                                        rig.mirror->read(), 7, gripper, *rig.producer, rig.reducer,
                                                        latches));
  // The fake clock has not moved since the packet arrived, so the step is not yet due and the gate
  // holds.
  EXPECT_TRUE(rig.tick().is<quodra_gate::gate::GateDecision::Hold>());
  rig.fake.advance(DELAY);
  const auto d = rig.tick();
  // This must stop the test on another decision, because get_if below would then give a null
  // pointer to dereference.
  ASSERT_TRUE(d.is<quodra_gate::gate::GateDecision::Substitute>()) << d.label();
  const auto& a = d.get_if<quodra_gate::gate::GateDecision::Substitute>()->action;
  EXPECT_EQ(std::vector<double>(a.values.begin(), a.values.end()), (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(a.gripper.has_value());
  // The packet's 0.5 has become 0.5 * 0.08 = 0.04 by the time the gate plays it, so the mapping
  // happened on the way in.
  EXPECT_DOUBLE_EQ(*a.gripper, 0.04);
}

}  // namespace
