// Action-space validation and the robot description conversion: every refusal
// with its text, the order in which the checks run, and what a valid
// description converts to.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_types/space.hpp"
#include "types_fixtures.hpp"

namespace {

using quodra_test::outcome;
using quodra_test::pb_text;
using namespace quodra_types::space;

// The smallest joint space the tables build on: two distinct names and no limits, so it passes
// validation by itself. The trailing space matters, since fragments are joined by plain
// concatenation. It carries no rate, which lets the rate cases add their own or leave it out.
const std::string kArm =
    "joint_position { joints { name: 'j1' } joints { name: 'j2' } } ";
const std::string kRate = "rate_hz: 50 ";
// Built from the two strings above, which must stay defined before it: namespace-scope strings in
// one file are initialised in order of definition, and an earlier kSpace would read strings not
// yet constructed.
const std::string kSpace = "action_space { " + kArm + kRate + "} ";

// Wraps the parts in an action space that already has a valid top-level rate, so a refusal comes
// from the parts and not from the rate. The case composite_rate_checked writes its wrapper by hand
// because it needs that rate missing while its part has one.
std::string composite(const std::string& parts) {
  return "action_space { composite { " + parts + " } " + kRate + "} ";
}

// One description and the exact outcome expected for it. The texts are compared whole, so any
// change of wording in a refusal has to be made here as well.
struct RefusalCase {
  const char* name;
  std::string robot;  // quodra.v0.RobotDescription in text format
  std::string text;   // the error's display, or "ok"
};

// Only the first failing check is reported, so a row with two faults pins which check runs first.
// For example, rate_before_chunking leaves the rate at 0 and also sets replan to 9, and expects
// the rate message. Reordering the checks in the conversion breaks such rows even though every
// check is still there.
TEST(RobotDescriptionTest, RefusalsInCheckOrder) {
  // Taken together the rows fix this order: the space itself (frame id, then rotation encoding,
  // then delta frame, then limits), the top-level rate, chunking, the gripper, and last the
  // grants. In a composite the parts are checked in declared order, and for each part a duplicate
  // name is reported before a missing space. A nested composite is refused for its depth even when
  // it has no parts of its own. NaN fails the rate check although it is not below zero, so the
  // check must demand "greater than 0" and not reject "at most 0"; infinity passes.
  const std::vector<RefusalCase> cases = {
      {"no_action_space", "name: 'r' grants { verb: 0 }",
       "missing required field: RobotDescription.action_space"},
      {"no_space_member", "action_space { rate_hz: 50 }",
       "missing required field: ActionSpace.space"},
      {"no_space_member_before_rate", "action_space { rate_hz: 0 }",
       "missing required field: ActionSpace.space"},
      // End-effector and base spaces.
      {"ee_delta_untagged_before_encoding", "action_space { ee_delta { } rate_hz: 50 }",
       "frameId of the top-level eeDelta space must be non-empty (untagged geometry is rejected, never defaulted)"},
      {"ee_absolute_untagged", "action_space { ee_absolute { rotation_encoding: 1 } rate_hz: 50 }",
       "frameId of the top-level eeAbsolute space must be non-empty (untagged geometry is rejected, never defaulted)"},
      {"base_twist_untagged", "action_space { base_twist { } rate_hz: 50 }",
       "frameId of the top-level baseTwist space must be non-empty (untagged geometry is rejected, never defaulted)"},
      {"rotation_undeclared",
       "action_space { ee_delta { frame_id: 'tool' delta_frame: 1 } rate_hz: 50 }",
       "rotationEncoding of the top-level eeDelta space must be declared, never guessed (is UNSPECIFIED)"},
      {"rotation_7",
       "action_space { ee_delta { frame_id: 'tool' rotation_encoding: 7 delta_frame: 1 } "
       "rate_hz: 50 }",
       "invalid enum value 7 for rotationEncoding of the top-level eeDelta space"},
      {"rotation_negative",
       "action_space { ee_absolute { frame_id: 'tool' rotation_encoding: -1 } rate_hz: 50 }",
       "invalid enum value -1 for rotationEncoding of the top-level eeAbsolute space"},
      {"rotation_before_delta_frame",
       "action_space { ee_delta { frame_id: 'tool' rotation_encoding: 0 delta_frame: 9 } "
       "rate_hz: 50 }",
       "rotationEncoding of the top-level eeDelta space must be declared, never guessed (is UNSPECIFIED)"},
      {"delta_frame_undeclared",
       "action_space { ee_delta { frame_id: 'tool' rotation_encoding: 6 } rate_hz: 50 }",
       "deltaFrame of the top-level eeDelta space must be declared, never guessed (is UNSPECIFIED)"},
      {"delta_frame_3",
       "action_space { ee_delta { frame_id: 'tool' rotation_encoding: 6 delta_frame: 3 } "
       "rate_hz: 50 }",
       "invalid enum value 3 for deltaFrame of the top-level eeDelta space"},
      {"delta_frame_negative",
       "action_space { ee_delta { frame_id: 'tool' rotation_encoding: 6 delta_frame: -4 } "
       "rate_hz: 50 }",
       "invalid enum value -4 for deltaFrame of the top-level eeDelta space"},
      // Composites.
      {"composite_without_parts", composite(""), "missing required field: Composite.parts"},
      {"part_without_name", composite("parts { space { " + kArm + "} }"),
       "missing required field: Composite.Part.name"},
      {"duplicate_part_without_space",
       composite("parts { name: 'arm' space { " + kArm + "} } parts { name: 'arm' }"),
       R"(duplicate composite part name "arm")"},
      {"names_are_case_sensitive",
       composite("parts { name: 'arm' space { " + kArm + "} } parts { name: 'Arm' space { " +
                 kArm + "} }"),
       "ok"},
      {"part_without_space", composite("parts { name: 'arm' }"),
       "missing required field: Composite.Part.space"},
      {"nested_composite_named",
       composite("parts { name: 'arm' space { " + kArm +
                 "} } parts { name: 'inner\"' space { composite { } } }"),
       R"(Composite nesting depth is pinned to 1 in v0 (part "inner\"" is itself composite))"},
      {"first_part_error_before_nested",
       composite("parts { name: 'arm' space { ee_delta { } } } "
                 "parts { name: 'inner' space { composite { } } }"),
       R"(frameId of part "arm" must be non-empty (untagged geometry is rejected, never defaulted))"},
      {"part_space_without_member", composite("parts { name: 'arm' space { rate_hz: 50 } }"),
       "missing required field: ActionSpace.space"},
      {"part_rotation_undeclared",
       composite("parts { name: 'tcp' space { ee_delta { frame_id: 'tool' delta_frame: 2 } } }"),
       R"(rotationEncoding of part "tcp" must be declared, never guessed (is UNSPECIFIED))"},
      {"part_rotation_out_of_range",
       composite("parts { name: 'tcp' space { ee_absolute { frame_id: 'tool' rotation_encoding: 9 } } }"),
       R"(invalid enum value 9 for rotationEncoding of part "tcp")"},
      {"part_delta_frame_undeclared",
       composite("parts { name: 'arm' space { " + kArm + "} } parts { name: 'tcp' space { ee_delta { "
                 "frame_id: 'tool' rotation_encoding: 1 } } }"),
       R"(deltaFrame of part "tcp" must be declared, never guessed (is UNSPECIFIED))"},
      {"part_base_untagged", composite("parts { name: 'base' space { base_twist { } } }"),
       R"(frameId of part "base" must be non-empty (untagged geometry is rejected, never defaulted))"},
      {"part_gripper_without_kind",
       composite("parts { name: 'arm' space { " + kArm + "gripper { } } }"),
       "missing required field: GripperSpec.kind"},
      {"part_chunking_checked",
       composite("parts { name: 'arm' space { " + kArm + "chunking { replan: 4 } } }"),
       "invalid enum value 4 for replan"},
      {"part_rate_zero_is_valid", composite("parts { name: 'arm' space { " + kArm + "} }"), "ok"},
      // Top-level rate.
      {"rate_zero", "action_space { " + kArm + "}", "invalid rateHz: must be > 0 at the top level"},
      {"rate_negative", "action_space { " + kArm + "rate_hz: -1 }",
       "invalid rateHz: must be > 0 at the top level"},
      {"rate_nan", "action_space { " + kArm + "rate_hz: nan }",
       "invalid rateHz: must be > 0 at the top level"},
      {"rate_infinite_is_valid", "action_space { " + kArm + "rate_hz: inf }", "ok"},
      {"space_before_rate", "action_space { ee_delta { } }",
       "frameId of the top-level eeDelta space must be non-empty (untagged geometry is rejected, never defaulted)"},
      {"rate_before_chunking", "action_space { " + kArm + "chunking { replan: 9 } }",
       "invalid rateHz: must be > 0 at the top level"},
      {"composite_rate_checked",
       "action_space { composite { parts { name: 'a' space { " + kArm + "rate_hz: 50 } } } }",
       "invalid rateHz: must be > 0 at the top level"},
      // Chunking.
      {"replan_4", "action_space { " + kArm + kRate + "chunking { replan: 4 } }",
       "invalid enum value 4 for replan"},
      {"replan_negative", "action_space { " + kArm + kRate + "chunking { replan: -1 } }",
       "invalid enum value -1 for replan"},
      {"replan_before_interpolation",
       "action_space { " + kArm + kRate + "chunking { replan: 5 interpolation: 9 } }",
       "invalid enum value 5 for replan"},
      {"interpolation_9",
       "action_space { " + kArm + kRate + "chunking { replan: 3 interpolation: 9 } }",
       "invalid enum value 9 for interpolation"},
      {"interpolation_negative",
       "action_space { " + kArm + kRate + "chunking { interpolation: -7 } }",
       "invalid enum value -7 for interpolation"},
      {"chunking_before_gripper",
       "action_space { " + kArm + kRate + "chunking { replan: 4 } gripper { } }",
       "invalid enum value 4 for replan"},
      // Gripper.
      {"gripper_without_kind", "action_space { " + kArm + kRate + "gripper { } }",
       "missing required field: GripperSpec.kind"},
      // Declared limits: finite, ceilings not negative, min not above max;
      // leaving a limit out is how none is declared.
      {"joint_limit_nan",
       "action_space { joint_position { joints { name: 'j1' } joints { name: 'j2' max_position: nan } } "
       "rate_hz: 50 }",
       R"(invalid maxPosition of joint "j2": must be a finite number (leave it out when there is no limit))"},
      {"joint_limit_infinite_unnamed_by_index",
       "action_space { joint_velocity { joints { name: 'j1' } joints { min_position: -inf } } rate_hz: 50 }",
       "invalid minPosition of joint 1: must be a finite number (leave it out when there is no limit)"},
      {"min_above_max",
       "action_space { joint_position { joints { name: 'j1' min_position: 0.5 max_position: -0.5 max_velocity: "
       "nan } } rate_hz: 50 }",
       R"(invalid minPosition of joint "j1": must not be above maxPosition)"},
      {"negative_max_velocity",
       "action_space { joint_position { joints { name: 'j1' max_velocity: -1 } } rate_hz: 50 }",
       R"(invalid maxVelocity of joint "j1": must not be negative)"},
      {"max_effort_infinite",
       "action_space { joint_position { joints { name: 'j1' max_effort: inf } } rate_hz: 50 }",
       R"(invalid maxEffort of joint "j1": must be a finite number (leave it out when there is no limit))"},
      {"limits_at_their_edges",
       "action_space { joint_position { joints { name: 'j1' min_position: -3.07 max_position: -0.07 } "
       "joints { name: 'j2' min_position: 1 max_position: 1 max_velocity: 0 max_effort: 0 } } rate_hz: 50 }",
       "ok"},
      {"ee_delta_step_nan",
       "action_space { ee_delta { frame_id: 'tool' rotation_encoding: 2 delta_frame: 1 max_linear_step_m: nan } "
       "rate_hz: 50 }",
       "invalid maxLinearStepM of the action space: must be a finite number (leave it out when there is no "
       "limit)"},
      {"frame_before_limits", "action_space { ee_delta { max_linear_step_m: nan } rate_hz: 50 }",
       "frameId of the top-level eeDelta space must be non-empty (untagged geometry is rejected, never defaulted)"},
      {"base_twist_angular_negative",
       "action_space { base_twist { frame_id: 'odom' max_linear_mps: 0 max_angular_radps: -0.5 } rate_hz: 50 }",
       "invalid maxAngularRadps of the action space: must not be negative"},
      {"limit_before_rate", "action_space { base_twist { frame_id: 'odom' max_linear_mps: inf } }",
       "invalid maxLinearMps of the action space: must be a finite number (leave it out when there is no limit)"},
      {"part_ceiling_names_the_part",
       composite("parts { name: 'arm' space { " + kArm + "} } parts { name: 'left' space { ee_delta { "
                 "frame_id: 'tool' rotation_encoding: 2 delta_frame: 1 max_angular_step_rad: -0.1 } } }"),
       R"(invalid maxAngularStepRad of part "left": must not be negative)"},
      {"part_joint_names_its_part",
       composite("parts { name: 'arm' space { joint_position { joints { name: 'j1' min_position: 2 "
                 "max_position: 1 } } } }"),
       R"(invalid minPosition of joint "j1" of part "arm": must not be above maxPosition)"},
      {"gripper_joint",
       "action_space { " + kArm + kRate + "gripper { dexterous { joints { name: 'f1' max_effort: nan } } } }",
       R"(invalid maxEffort of gripper joint "f1": must be a finite number (leave it out when there is no limit))"},
      {"part_gripper_joint",
       composite("parts { name: 'hand' space { " + kArm +
                 "gripper { dexterous { joints { max_position: inf } } } } }"),
       "invalid maxPosition of gripper joint 0 of part \"hand\": must be a finite number (leave it out when "
       "there is no limit)"},
      // Joint names: one joint per name within a space; unnamed joints go by
      // their index; a name may recur in another part.
      {"duplicate_joint_name",
       "action_space { joint_position { joints { name: 'j1' } joints { name: 'j2' } joints { name: 'j1' } } "
       "rate_hz: 50 }",
       R"(invalid name of joint 2: "j1" is also the name of joint 0)"},
      {"duplicate_joint_name_in_velocity_space",
       "action_space { joint_velocity { joints { name: 'w' } joints { name: 'w' } } rate_hz: 50 }",
       R"(invalid name of joint 1: "w" is also the name of joint 0)"},
      {"duplicate_joint_name_in_a_part",
       composite("parts { name: 'arm' space { joint_position { joints { name: 'a' } joints { name: 'a' } } } }"),
       R"(invalid name of joint 1 of part "arm": "a" is also the name of joint 0)"},
      {"duplicate_gripper_joint_name",
       "action_space { " + kArm + kRate + "gripper { dexterous { joints { name: 'f' } joints { name: 'f' } } } }",
       R"(invalid name of gripper joint 1: "f" is also the name of gripper joint 0)"},
      {"limit_before_duplicate_name",
       "action_space { joint_position { joints { name: 'j' } joints { name: 'j' max_velocity: -1 } } rate_hz: 50 }",
       R"(invalid maxVelocity of joint "j": must not be negative)"},
      {"unnamed_joints_and_one_name_in_two_parts",
       composite("parts { name: 'left' space { joint_position { joints { } joints { } joints { name: 'j' } } } } "
                 "parts { name: 'right' space { joint_position { joints { name: 'j' } } } }"),
       "ok"},
      // Grants come last, in declared order.
      {"second_grant_verb_0",
       kSpace + "grants { verb: VERB_SEND send_interfaces: 1 } grants { verb: 0 }",
       "invalid enum value 0 for Verb"},
      {"space_before_grants", "action_space { " + kArm + "} grants { verb: 0 }",
       "invalid rateHz: must be > 0 at the top level"},
      {"first_bad_grant_wins", kSpace + "grants { verb: 6 } grants { verb: 0 }",
       "invalid enum value 6 for Verb"},
      {"grant_interface", kSpace + "grants { verb: VERB_SEND send_interfaces: [1, 0] }",
       "invalid enum value 0 for SpaceKind"},
      {"minimal_valid", kSpace, "ok"},
  };
  for (const auto& c : cases) {
    // The trace adds the row's name to a failure message; without it, a mismatch would show two
    // texts but not which of the many rows gave them.
    SCOPED_TRACE(c.name);
    // The text is parsed first and validated afterwards. Enum fields are written as numbers where
    // a row needs a value with no declared name, such as 7 or -1, and these have to survive
    // parsing for the conversion to refuse them.
    const auto pb = pb_text<quodra::v0::RobotDescription>(c.robot);
    // Success and failure are both reduced to one string, "ok" or the error's display, so valid
    // rows can share the table with refusals.
    EXPECT_EQ(outcome(RobotDescription::try_from(pb)), c.text);
  }
}

// Calls the depth-aware conversion directly, with depth 1 standing for the inside of a composite
// part. The refusal table reaches nested composites only through a parent that knows the part's
// name.
TEST(ActionSpaceTest, CompositeBelowTheTopLevel) {
  const auto pb = pb_text<quodra::v0::ActionSpace>(
      "composite { parts { name: 'arm' space { joint_position { } } } }");
  // No part name is passed in at this level, so the message falls back to the fixed text
  // "<nested>". The inner part is valid, which leaves the depth as the reason for the refusal.
  EXPECT_EQ(outcome(ActionSpace::from_pb_at_depth(pb, 1)),
            R"(Composite nesting depth is pinned to 1 in v0 (part "<nested>" is itself composite))");
  // At depth 1 the rate is not examined.
  const auto part = pb_text<quodra::v0::ActionSpace>("joint_position { }");
  // The same message is accepted at depth 1 and refused by from_pb on the next line, so the rate
  // rule depends on depth alone. A joint space without joints is valid in itself.
  EXPECT_EQ(outcome(ActionSpace::from_pb_at_depth(part, 1)), "ok");
  EXPECT_EQ(outcome(ActionSpace::from_pb(part)), "invalid rateHz: must be > 0 at the top level");
}

TEST(ActionSpaceTest, ChunkingAndGripper) {
  // The extra text is appended to a valid arm and rate, so chunking is the only thing that differs
  // between rows.
  struct Row {
    const char* name;
    std::string extra;
    Chunking chunking;
  };
  // The first three rows must give the same result: no chunking message, one with all fields at
  // zero, and one with every field set to 1. An unset horizon of 0 therefore becomes 1 step, and
  // enum value 0 is read as the default here, unlike rotation_encoding and delta_frame, where 0 is
  // refused. The last row uses 4294967295, the largest 32-bit unsigned value, to show that the
  // horizon is neither capped nor narrowed.
  const std::vector<Row> rows = {
      {"absent", "", {1, ReplanPolicy::Immediate, Interpolation::Hold}},
      {"zero_values", "chunking { }", {1, ReplanPolicy::Immediate, Interpolation::Hold}},
      {"ones", "chunking { horizon_steps: 1 replan: 1 interpolation: 1 }",
       {1, ReplanPolicy::Immediate, Interpolation::Hold}},
      {"boundary_linear", "chunking { horizon_steps: 16 replan: 2 interpolation: 2 }",
       {16, ReplanPolicy::ChunkBoundary, Interpolation::Linear}},
      {"blend_cubic", "chunking { horizon_steps: 4294967295 replan: 3 interpolation: 3 }",
       {4294967295u, ReplanPolicy::Blend, Interpolation::Cubic}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto s = ActionSpace::from_pb(pb_text<quodra::v0::ActionSpace>(kArm + kRate + r.extra));
    // A fatal assertion is needed because the lines below dereference the result; on failure it
    // prints the refusal and leaves the test.
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(s->chunking, r.chunking);
    EXPECT_FALSE(s->gripper.has_value());
  }

  const auto parallel = ActionSpace::from_pb(pb_text<quodra::v0::ActionSpace>(
      kArm + kRate + "gripper { parallel { open_value: 0.08 closed_value: 0 action_dim: -1 } }"));
  ASSERT_TRUE(parallel.has_value());
  // The values arrive exactly as declared, including an action_dim of -1, which is carried through
  // and not refused. A closed value of 0 is likewise kept as a real number.
  EXPECT_EQ(parallel->gripper->value,
            GripperKind::Variant(GripperKind::Parallel{0.08, 0.0, -1}));
  const auto suction = ActionSpace::from_pb(
      pb_text<quodra::v0::ActionSpace>(kArm + kRate + "gripper { suction { } }"));
  ASSERT_TRUE(suction.has_value());
  // get_if returns a null pointer when another kind is held, so a non-null result is the whole
  // proof of the kind; the suction message has no fields set to compare.
  EXPECT_NE(suction->gripper->get_if<GripperKind::Suction>(), nullptr);
  const auto hand = ActionSpace::from_pb(pb_text<quodra::v0::ActionSpace>(
      kArm + kRate +
      "gripper { dexterous { joints { name: 'f1' max_effort: 2 } joints { name: '' } } }"));
  ASSERT_TRUE(hand.has_value());
  // The reference points into hand, so it is usable only while hand lives. The size is asserted
  // next, before the joints are indexed.
  const auto& joints = hand->gripper->get_if<GripperKind::Dexterous>()->joints;
  ASSERT_EQ(joints.size(), 2u);
  EXPECT_EQ(joints[0].max_effort, 2.0);
  // A limit left out of the message must stay empty and not turn into 0, because a limit of 0 is a
  // valid declaration with a different meaning.
  EXPECT_FALSE(joints[0].min_position.has_value());
  EXPECT_EQ(joints[1].name, "");
}

// Uses one part for each kind of space that may appear inside a composite, so a single description
// exercises every part conversion, the shared top-level fields and the grants.
TEST(ActionSpaceTest, ConvertsAsDeclared) {
  const auto robot = RobotDescription::try_from(pb_text<quodra::v0::RobotDescription>(R"(
    name: 'mobile manipulator'
    robot_id: 'r-1'
    cell_id: 'cell-7'
    action_space {
      composite {
        parts { name: 'arm' space { joint_position {
          joints { name: 'j1' min_position: -3.1 max_position: 3.1 max_velocity: 2 }
          joints { name: 'j2' } } rate_hz: 0 } }
        parts { name: 'tcp' space { ee_delta { frame_id: 'tool0' rotation_encoding: 5
          delta_frame: 2 max_linear_step_m: 0.01 } } }
        parts { name: 'tool' space { ee_absolute { frame_id: 'world' rotation_encoding: 6 } } }
        parts { name: 'base' space { base_twist { frame_id: 'odom' max_angular_radps: 1.5 } } }
        parts { name: 'vel' space { joint_velocity { joints { name: 'w' } } } }
        parts { name: 'misc' space { opaque { format_hint: 'bytes' dim: 3 } } }
      }
      rate_hz: 125
      chunking { horizon_steps: 0 replan: 0 interpolation: 0 }
    }
    grants { verb: VERB_SEND send_interfaces: [6] }
    grants { verb: VERB_ESTOP hardware: true declared_latency_bound_ns: 1000 }
  )"));
  ASSERT_TRUE(robot.has_value()) << robot.error().display();
  EXPECT_EQ(robot->name, "mobile manipulator");
  EXPECT_EQ(robot->robot_id, std::string_view("r-1"));
  EXPECT_EQ(robot->cell_id, std::string_view("cell-7"));
  ASSERT_EQ(robot->grants.size(), 2u);
  EXPECT_EQ(robot->grants[1].verb, quodra_types::grants::Verb::Estop);

  const ActionSpace& space = robot->action_space;
  // The composite is held by the top-level space, and the parts are full action spaces of their
  // own, each with its own kind and rate.
  EXPECT_EQ(space.kind(), SpaceKind::Composite);
  EXPECT_EQ(space.rate_hz, 125);
  // The message writes zero for all three chunking fields, and the conversion replaces them with
  // the defaults: a horizon of 1, immediate replanning and hold.
  EXPECT_EQ(space.chunking, (Chunking{1, ReplanPolicy::Immediate, Interpolation::Hold}));
  const auto& parts = *space.parts();
  ASSERT_EQ(parts.size(), 6u);
  const std::vector<std::string> names = {"arm", "tcp", "tool", "base", "vel", "misc"};
  // Parts keep their declared order, which the index-based checks below rely on: index 1 is "tcp",
  // 3 is "base", and so on.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(parts[i].name.view(), names[i]);

  const auto& arm = *parts[0].space.joints();
  ASSERT_EQ(arm.size(), 2u);
  EXPECT_EQ(arm[0].min_position, -3.1);
  EXPECT_EQ(arm[0].max_velocity, 2.0);
  EXPECT_FALSE(arm[0].max_effort.has_value());
  // A part's rate of 0 is kept as 0 and not filled in from the top-level 125, so code that reads a
  // part's rate has to expect zero.
  EXPECT_EQ(parts[0].space.rate_hz, 0);

  // This pointer refers to storage inside robot and is used again further down to compare frame
  // ids with the copy, so robot must not be changed or moved in between.
  const auto* tcp = parts[1].space.get_if<SpaceSpec::EePoseDelta>();
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(tcp->frame_id, std::string_view("tool0"));
  // Value 5 converts to the xyzw quaternion order, and value 6, checked below on the absolute
  // pose, to wxyz. Swapping the two would still convert without an error and yield wrong
  // rotations, which is why both are pinned.
  EXPECT_EQ(tcp->rotation, RotationEncoding::QuatXyzw);
  EXPECT_EQ(tcp->delta_frame, DeltaFrame::Body);
  EXPECT_EQ(tcp->max_linear_step_m, 0.01);
  EXPECT_FALSE(tcp->max_angular_step_rad.has_value());
  EXPECT_EQ(parts[2].space.get_if<SpaceSpec::EePoseAbs>()->rotation, RotationEncoding::QuatWxyz);
  const auto* base = parts[3].space.get_if<SpaceSpec::BaseTwist>();
  // Only the angular ceiling was declared, so the linear one must be empty; the two limits are
  // independent of each other.
  EXPECT_FALSE(base->max_linear_mps.has_value());
  EXPECT_EQ(base->max_angular_radps, 1.5);
  EXPECT_EQ(parts[4].space.kind(), SpaceKind::JointVelocity);
  EXPECT_EQ(parts[5].space.get_if<SpaceSpec::Opaque>()->format_hint, "bytes");

  // The sum follows the parts in order: 2 arm joints, 6 for the pose delta, 7 for the absolute
  // pose, 6 for the base twist, 1 velocity joint and 3 declared by the opaque space, 25 in all.
  EXPECT_EQ(space.dims(), 2u + 6 + 7 + 6 + 1 + 3);
  // One delta part, "tcp", is enough to make the whole composite count as containing a delta.
  EXPECT_TRUE(space.contains_delta());

  // Copying shares the frame ids and compares equal.
  const ActionSpace copy = space;
  EXPECT_EQ(copy, space);
  // Equality alone would also hold for duplicated bytes, so this checks that both frame ids refer
  // to the same storage.
  EXPECT_TRUE(copy.parts()->at(1).space.get_if<SpaceSpec::EePoseDelta>()->frame_id.text().shares_with(
      tcp->frame_id.text()));

  // Name, robot id, cell id and grants are all optional: leaving them out gives empty values and
  // no refusal.
  const auto empty = RobotDescription::try_from(pb_text<quodra::v0::RobotDescription>(kSpace));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->name.empty() && empty->robot_id.empty() && empty->cell_id.empty());
  EXPECT_TRUE(empty->grants.empty());
}

TEST(ActionSpaceTest, DimsAndContainsDelta) {
  struct Row {
    const char* name;
    std::string space;  // quodra.v0.ActionSpace, rate added
    // Empty means the length is unknown, which is different from a known length of 0.
    std::optional<std::size_t> dims;
    bool delta;
  };
  // Seven joints without names are accepted because unnamed joints do not count as duplicates of
  // one another.
  const std::string arm7 =
      "joint_position { joints{} joints{} joints{} joints{} joints{} joints{} joints{} }";
  const std::string delta = "ee_delta { frame_id: 'f' rotation_encoding: 1 delta_frame: 1 }";
  // A composite's length is the sum of its parts, for example 7 + 6 = 13 for arm_and_delta. An
  // opaque space with dim 0 has length 0, while one without dim has none, and a single unknown
  // part makes the total unknown. The search for a delta must not stop there: delta_behind_opaque
  // has no length, yet still reports the delta in its second part.
  const std::vector<Row> rows = {
      {"no_joints", "joint_position { }", 0, false},
      {"velocity_3", "joint_velocity { joints{} joints{} joints{} }", 3, false},
      {"ee_delta", delta, 6, true},
      {"ee_absolute", "ee_absolute { frame_id: 'f' rotation_encoding: 1 }", 7, false},
      {"base_twist", "base_twist { frame_id: 'odom' }", 6, false},
      {"opaque_dim_12", "opaque { dim: 12 }", 12, false},
      {"opaque_dim_0", "opaque { dim: 0 }", 0, false},
      {"opaque_no_dim", "opaque { format_hint: 'x' }", std::nullopt, false},
      {"arm_and_delta",
       "composite { parts { name: 'arm' space { " + arm7 + " } } parts { name: 'tcp' space { " +
           delta + " } } }",
       13, true},
      {"delta_behind_opaque",
       "composite { parts { name: 'o' space { opaque { } } } parts { name: 'tcp' space { " +
           delta + " } } }",
       std::nullopt, true},
      {"base_and_joints",
       "composite { parts { name: 'base' space { base_twist { frame_id: 'odom' } } } "
       "parts { name: 'arm' space { " + arm7 + " } } }",
       13, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Only the top level receives a rate, since that is the one place where a positive rate is
    // required; the parts inside the composites go without.
    const auto s = ActionSpace::from_pb(pb_text<quodra::v0::ActionSpace>(r.space + " rate_hz: 1"));
    ASSERT_TRUE(s.has_value()) << s.error().display();
    EXPECT_EQ(s->dims(), r.dims);
    EXPECT_EQ(s->contains_delta(), r.delta);
  }
  // The gripper never counts towards the row length.
  const auto with_gripper = ActionSpace::from_pb(
      pb_text<quodra::v0::ActionSpace>(arm7 + " rate_hz: 1 gripper { suction { } }"));
  EXPECT_EQ(with_gripper->dims(), 7u);
}

}  // namespace
