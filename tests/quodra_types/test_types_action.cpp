// The flat action layout: flattening protocol actions and chunks into steps,
// and rebuilding protocol actions from rows.
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_types/action.hpp"
#include "types_fixtures.hpp"

namespace {

using quodra_test::outcome;
using quodra_test::pb_text;
using namespace quodra_types::action;
using quodra_types::space::ActionSpace;

// Runs tables of text-format protocol messages through the flattening, rebuilding and chunk
// conversions, and compares the results with expected rows, messages or exact error texts. A table
// entry names a declared space, which space() builds once and hands out by reference, and action()
// or chunk() parses its message text. describe() reduces a flattened step to one string, so a
// single comparison covers its values, feedforward, gripper, part and time offset. Several entries
// hold two problems at once and thereby fix the order in which the conversions check their input.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Error texts are compared whole, so rewording a message in the library breaks the table entries
// that expect it.
const std::string kMismatch =
    "invalid Action.target: target arm does not match the declared action space";
const std::string kOpaque =
    "opaque action spaces are monitor-only and cannot be flattened for execution";
const std::string kNoop = "NOOP markers are gate outputs, not executable actions";
const std::string kFfTarget =
    "invalid Action.joint_velocity_feedforward: feedforward requires a joint-position target";
const std::string kFfFinite =
    "invalid Action.joint_velocity_feedforward: feedforward values must be finite";

// The declared spaces the tables refer to by name.
const ActionSpace& space(const std::string& name) {
  // Built on the first call and kept until the program ends without being changed, so references
  // and addresses taken from it stay valid. Tests rely on that when they compare a part's address
  // or check that a name is shared.
  static const std::map<std::string, ActionSpace> spaces = [] {
    // Used alone as a space of width 7 and again as the arm of arm_base, where the six base twist
    // values bring the row to 13.
    const std::string arm7 =
        "joint_position { joints{} joints{} joints{} joints{} joints{} joints{} joints{} }";
    // Row widths follow from the kinds: jp and jv take 2 values, ed and bt 6, ea 7, and co 2 + 6 =
    // 8. op4 states its dimension and opn does not, which matters: opn refuses whatever it is
    // given, while op4 still accepts a gripper-only action. arm_cam contains an opaque part
    // without a dimension and, taken as a whole space, is refused in the same way, although its
    // arm can be addressed by name.
    const std::map<std::string, std::string> texts = {
        {"jp", "joint_position { joints { name: 'a' } joints { name: 'b' } }"},
        {"jv", "joint_velocity { joints { name: 'a' } joints { name: 'b' } }"},
        {"ed", "ee_delta { frame_id: 'tool' rotation_encoding: 2 delta_frame: 1 }"},
        {"ea", "ee_absolute { frame_id: 'world' rotation_encoding: 6 }"},
        {"bt", "base_twist { frame_id: 'odom' }"},
        {"co",
         "composite { parts { name: 'arm' space { joint_position { joints{} joints{} } } } "
         "parts { name: 'base' space { base_twist { frame_id: 'odom' } } } }"},
        {"op4", "opaque { dim: 4 }"},
        {"opn", "opaque { }"},
        {"arm7", arm7},
        {"joints0", "joint_position { }"},
        {"arm_base",
         "composite { parts { name: 'arm' space { " + arm7 + " } } "
         "parts { name: 'base' space { base_twist { frame_id: 'odom' } } } }"},
        {"arm_wrist",
         "composite { parts { name: 'arm' space { joint_position { joints{} joints{} } } } "
         "parts { name: 'wrist' space { joint_position { joints{} } } } }"},
        {"arm_cam",
         "composite { parts { name: 'arm' space { joint_position { joints{} joints{} } } } "
         "parts { name: 'cam' space { opaque { } } } }"},
    };
    std::map<std::string, ActionSpace> out;
    for (const auto& [name, text] : texts) {
      // The rate is appended here so that the texts above need not repeat it; text format accepts
      // fields in any order.
      auto s = ActionSpace::from_pb(pb_text<quodra::v0::ActionSpace>(text + " rate_hz: 50"));
      // An EXPECT is needed because the ASSERT macros return without a value, which does not
      // compile in a lambda that returns one.
      EXPECT_TRUE(s.has_value()) << name << ": " << s.error().display();
      out.emplace(name, std::move(*s));
    }
    return out;
  }();
  // at() throws for a name that is not in the table, so a misspelled space name fails the test
  // instead of running against a default space.
  return spaces.at(name);
}

quodra::v0::Action action(const std::string& text) { return pb_text<quodra::v0::Action>(text); }

// std::to_string prints six decimals and each value is followed by a space, so a row of 1 and 2
// with nothing else set reads "values[1.000000 2.000000 ] t 0". Optional members are printed only
// when set, so an expected string also proves that the others are absent, and a feedforward that
// is present but empty would still show as " ff[]".
std::string describe(const Step& s) {
  std::string out = "values[";
  for (double v : s.values) out += std::to_string(v) + " ";
  out += "]";
  if (s.velocity_feedforward) {
    out += " ff[";
    for (double v : *s.velocity_feedforward) out += std::to_string(v) + " ";
    out += "]";
  }
  if (s.gripper) out += " gripper " + std::to_string(*s.gripper);
  if (s.part) out += " part " + s.part->str();
  out += " t " + std::to_string(s.t_offset_ns);
  return out;
}

// Every pairing of space kind and target member.
TEST(FlattenTest, SpaceKindAgainstTargetMember) {
  // Target members in the order of the protocol's oneof.
  const std::vector<std::string> targets = {
      "joint_position { values: [1, 2] }",
      "joint_velocity { values: [3, 4] }",
      "ee_delta { linear { x: 1 y: 2 z: 3 } angular { x: 4 y: 5 z: 6 } }",
      "ee_absolute { frame_id: 'world' position { x: 1 y: 2 z: 3 } "
      "rotation { w: 0.5 x: 0.1 y: 0.2 z: 0.3 } }",
      "base_twist { linear { x: -1 } angular { z: 0.5 } }",
      "composite { parts { name: 'arm' action { joint_position { values: [7, 8] } } } "
      "parts { name: 'base' action { base_twist { linear { x: 9 } angular { } } } } }",
      "opaque: 'blob'",
      "noop { }",
  };
  // Entry t is the row for target t. Linear values come before angular ones, a pose is position
  // and then rotation as w, x, y, z, and unset coordinates become 0: a twist with linear x -1 and
  // angular z 0.5 gives -1, 0, 0, 0, 0, 0.5. The last two rows are empty because no space flattens
  // an opaque or NOOP target alone.
  const std::vector<std::vector<double>> rows = {
      {1, 2}, {3, 4}, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 0.5, 0.1, 0.2, 0.3}, {-1, 0, 0, 0, 0, 0.5},
      {7, 8, 9, 0, 0, 0, 0, 0}, {}, {}};
  // O: flattens to the row above; M: mismatch; X: opaque; N: NOOP marker.
  const std::vector<std::pair<std::string, std::string>> grid = {
      {"jp", "OMMMMMXN"}, {"jv", "MOMMMMXN"}, {"ed", "MMOMMMXN"}, {"ea", "MMMOMMXN"},
      {"bt", "MMMMOMXN"}, {"co", "MMMMMOXN"}, {"op4", "MMMMMMXN"}, {"opn", "XXXXXXXX"},
  };
  for (const auto& [name, codes] : grid) {
    // t indexes targets, rows and the code string together, so a new target member needs an entry
    // in each of them.
    for (std::size_t t = 0; t < targets.size(); ++t) {
      SCOPED_TRACE(name + " <- " + targets[t]);
      const auto a = action(targets[t]);
      const auto step = flatten_action_with_velocity_feedforward(a, space(name), false, false);
      // The codes also fix which refusal wins. An opaque target is reported as opaque and a bare
      // NOOP as a NOOP even where the space kind would not match, and opn refuses before the
      // target matters at all.
      switch (codes[t]) {
        case 'M': EXPECT_EQ(outcome(step), kMismatch); break;
        case 'X': EXPECT_EQ(outcome(step), kOpaque); break;
        case 'N': EXPECT_EQ(outcome(step), kNoop); break;
        case 'O': {
          ASSERT_EQ(outcome(step), "ok");
          // Exact comparison of doubles is right here, because the expected numbers are the
          // literals written in the targets.
          EXPECT_EQ(std::vector<double>(step->values.begin(), step->values.end()), rows[t]);
          EXPECT_FALSE(step->part || step->gripper || step->velocity_feedforward);
          // The row rebuilds the same protocol action.
          const auto back = unflatten_action(step->values, std::nullopt, "", space(name));
          ASSERT_EQ(outcome(back), "ok");
          EXPECT_EQ(back->ShortDebugString(), a.ShortDebugString());
          break;
        }
      }
    }
  }
}

// Entries are positional, so the order of the members is part of the table format. space is a key
// for space(), action is text format, and the two flags go to the flattening call in this order.
struct FlattenCase {
  const char* name;
  const char* space;
  std::string action;
  bool skip_part_lookup = false;
  bool ignore_feedforward = false;
  std::string result = "ok";
  std::string step = {};  // describe() of the step when ok
};

// Many entries exist for precedence. A wrong pose frame is reported before a missing position, an
// unknown composite part before a missing one, and a wrong row length before a non-finite
// feedforward. Moving a check in the library can therefore fail an entry although each check still
// works alone.
TEST(FlattenTest, Rules) {
  // The trailing space lets entries append further fields directly to this text and to the next
  // one.
  const std::string arm7 = "joint_position { values: [1, 2, 3, 4, 5, 6, 7] } ";
  // Flattens to 1, 0, 0, 0, 0, 2, since the coordinates left out count as zero.
  const std::string twist = "base_twist { linear { x: 1 } angular { z: 2 } } ";
  // Holds only the values part of describe(), so each entry appends the suffix it expects, such as
  // " part arm t 3".
  const std::string arm7_row = "values[1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 "
                               "7.000000 ]";
  // Composite rows follow the declared part order, not the order in the message. In
  // composite_first_of_repeated_part the message lists base, arm, arm; the row is the seven arm
  // values and then the six base values. The second arm is ignored altogether, since its single
  // value would otherwise fail the count of 7. Inside a part, the gripper, offset, part name and
  // feedforward are ignored, even a NaN. A NOOP with a gripper becomes a step with an empty row,
  // but a feedforward beside it is refused unless feedforward is being ignored.
  const std::vector<FlattenCase> cases = {
      {"no_target", "arm7", "", false, false, "missing required field: Action.target"},
      {"gripper_alone_is_no_target", "arm7", "gripper { position: 1 }", false, false,
       "missing required field: Action.target"},
      {"joint_count", "arm7", "joint_position { values: [1, 2, 3, 4, 5, 6] }", false, false,
       "dimension mismatch: expected 7, got 6"},
      {"no_joints", "joints0", "joint_position { }", false, false, "ok", "values[] t 0"},
      {"twist_without_linear", "ed", "ee_delta { angular { } }", false, false,
       "missing required field: Twist.linear"},
      {"twist_without_angular", "bt", "base_twist { linear { } }", false, false,
       "missing required field: Twist.angular"},
      {"pose_frame_before_position", "ea", "ee_absolute { frame_id: 'tool' }", false, false,
       "invalid Pose.frame_id: does not match the declared EE frame"},
      {"pose_frame_empty", "ea", "ee_absolute { position { } rotation { } }", false, false,
       "invalid Pose.frame_id: does not match the declared EE frame"},
      {"pose_without_position", "ea", "ee_absolute { frame_id: 'world' rotation { } }", false,
       false, "missing required field: Pose.position"},
      {"pose_without_rotation", "ea", "ee_absolute { frame_id: 'world' position { } }", false,
       false, "missing required field: Pose.rotation"},
      {"gripper_offset_carried", "jp",
       "joint_position { values: [1, 2] } gripper { position: 0.25 effort: 4 } t_offset_ns: -5",
       false, false, "ok", "values[1.000000 2.000000 ] gripper 0.250000 t -5"},
      {"non_finite_target", "jp", "joint_position { values: [inf, 1] }", false, false,
       "invalid Action.target: target values must be finite"},
      {"nan_in_composite_part", "arm_base",
       "composite { parts { name: 'arm' action { "
       "joint_position { values: [1, 2, 3, 4, 5, 6, nan] } } } "
           "parts { name: 'base' action { " + twist + "} } }",
       false, false, "invalid Action.target: target values must be finite"},
      {"non_finite_gripper", "jp", "joint_position { values: [1, 2] } gripper { position: nan }",
       false, false, "invalid Action.gripper: gripper position must be finite"},
      {"non_finite_gripper_only", "jp", "noop { } gripper { position: inf }", false, false,
       "invalid Action.gripper: gripper position must be finite"},
      // Composites.
      {"composite_first_of_repeated_part", "arm_base",
       "composite { parts { name: 'base' action { " + twist + "} } "
       "parts { name: 'arm' action { " + arm7 + "} } "
       "parts { name: 'arm' action { joint_position { values: [0] } } } }",
       false, false, "ok",
       "values[1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 7.000000 1.000000 0.000000 "
       "0.000000 0.000000 0.000000 2.000000 ] t 0"},
      {"composite_unknown_before_missing", "arm_base",
       "composite { parts { name: 'arm' action { " + arm7 + "} } parts { name: 'torso' } }",
       false, false, R"(action references unknown part "torso")"},
      {"composite_part_missing", "arm_base",
       "composite { parts { name: 'arm' action { " + arm7 + "} } }", false, false,
       R"(part "base" missing from composite action)"},
      {"composite_empty", "arm_base", "composite { }", false, false,
       R"(part "arm" missing from composite action)"},
      {"composite_part_action_unset", "arm_base",
       "composite { parts { name: 'arm' } parts { name: 'base' action { " + twist + "} } }",
       false, false, "missing required field: PartAction.action"},
      {"composite_part_wrong_member", "arm_base",
       "composite { parts { name: 'arm' action { " + twist + "} } "
       "parts { name: 'base' action { " + twist + "} } }",
       false, false, kMismatch},
      {"composite_part_joint_count", "arm_base",
       "composite { parts { name: 'arm' action { joint_position { values: [1] } } } "
       "parts { name: 'base' action { " + twist + "} } }",
       false, false, "dimension mismatch: expected 7, got 1"},
      {"composite_part_fields_ignored", "arm_wrist",
       "composite { parts { name: 'arm' action { joint_position { values: [1, 2] } "
       "gripper { position: 9 } t_offset_ns: 9 part: 'zzz' "
       "joint_velocity_feedforward { values: [nan] } } } "
       "parts { name: 'wrist' action { joint_position { values: [3] } } } }",
       false, false, "ok", "values[1.000000 2.000000 3.000000 ] t 0"},
      {"composite_noop_part", "arm_base",
       "composite { parts { name: 'arm' action { noop { } } } "
       "parts { name: 'base' action { " + twist + "} } }",
       false, false, kNoop},
      // Parts.
      {"part_scoped", "arm_base", arm7 + "part: 'arm' t_offset_ns: 3", false, false, "ok",
       arm7_row + " part arm t 3"},
      {"part_scoped_skip_lookup", "arm_base", arm7 + "part: 'arm'", true, false, kMismatch},
      {"part_scoped_composite", "arm_base",
       "part: 'arm' composite { parts { name: 'arm' action { " + arm7 + "} } }", false, false,
       "invalid Action.target: a part-scoped action may not carry a CompositeAction (nesting is "
       "depth 1)"},
      {"part_unknown", "arm_base", twist + "part: 'Base'", false, false,
       R"(action references unknown part "Base")"},
      {"part_on_non_composite", "arm7", arm7 + "part: 'arm'", false, false,
       R"(action references unknown part "arm")"},
      {"part_on_non_composite_skipped", "arm7", arm7 + "part: 'arm'", true, false, "ok",
       arm7_row + " t 0"},
      {"part_beside_opaque_part", "arm_cam", "joint_position { values: [1, 2] } part: 'arm'",
       false, false, "ok", "values[1.000000 2.000000 ] part arm t 0"},
      {"opaque_part_by_name", "arm_cam", "opaque: 'x' part: 'cam'", false, false, kOpaque},
      {"whole_space_with_opaque_part", "arm_cam", "joint_position { values: [1, 2] }", false,
       false, kOpaque},
      // Velocity feed-forward.
      {"feedforward_carried", "arm7",
       arm7 + "joint_velocity_feedforward { values: [7, 6, 5, 4, 3, 2, 1] }", false, false, "ok",
       arm7_row +
           " ff[7.000000 6.000000 5.000000 4.000000 3.000000 2.000000 1.000000 ] t 0"},
      {"feedforward_length", "arm7", arm7 + "joint_velocity_feedforward { values: [1, 2] }",
       false, false, "dimension mismatch: expected 7, got 2"},
      {"feedforward_present_but_empty", "arm7", arm7 + "joint_velocity_feedforward { }", false,
       false, "dimension mismatch: expected 7, got 0"},
      {"feedforward_infinite", "jp",
       "joint_position { values: [1, 2] } joint_velocity_feedforward { values: [0, inf] }",
       false, false, kFfFinite},
      {"feedforward_nan", "jp",
       "joint_position { values: [1, 2] } joint_velocity_feedforward { values: [nan, 0] }",
       false, false, kFfFinite},
      {"feedforward_ignored", "jp",
       "joint_position { values: [1, 2] } joint_velocity_feedforward { values: [nan] }", false,
       true, "ok", "values[1.000000 2.000000 ] t 0"},
      {"feedforward_on_velocity_space", "jv",
       "joint_velocity { values: [1, 2] } joint_velocity_feedforward { values: [1, 2] }", false,
       false, kFfTarget},
      {"feedforward_on_twist_part", "arm_base",
       twist + "part: 'base' joint_velocity_feedforward { values: [1, 2, 3, 4, 5, 6] }", false,
       false, kFfTarget},
      {"feedforward_composite_of_joints", "arm_wrist",
       "composite { parts { name: 'arm' action { joint_position { values: [1, 2] } } } "
       "parts { name: 'wrist' action { joint_position { values: [3] } } } } "
       "joint_velocity_feedforward { values: [4, 5, 6] }",
       false, false, "ok", "values[1.000000 2.000000 3.000000 ] ff[4.000000 5.000000 6.000000 ] t 0"},
      {"feedforward_composite_with_twist", "arm_base",
       "composite { parts { name: 'arm' action { " + arm7 + "} } "
       "parts { name: 'base' action { " + twist + "} } } "
       "joint_velocity_feedforward { values: [1,2,3,4,5,6,7,8,9,10,11,12,13] }",
       false, false, kFfTarget},
      {"feedforward_checked_after_row", "jp",
       "joint_position { values: [1] } joint_velocity_feedforward { values: [nan] }", false,
       false, "dimension mismatch: expected 2, got 1"},
      // NOOP markers and gripper-only steps.
      {"bare_noop", "jp", "noop { reason: 1 }", false, false, kNoop},
      {"noop_with_gripper", "jp", "noop { } gripper { position: 0.5 effort: 3 } t_offset_ns: 8",
       false, false, "ok", "values[] gripper 0.500000 t 8"},
      {"noop_with_gripper_on_part", "arm_base", "noop { } gripper { position: 0.5 } part: 'arm'",
       false, false, "ok", "values[] gripper 0.500000 part arm t 0"},
      {"noop_gripper_feedforward", "jp",
       "noop { } gripper { position: 0.5 } joint_velocity_feedforward { values: [1, 2] }", false,
       false,
       "invalid Action.joint_velocity_feedforward: a noop/gripper-only action has no "
       "joint-position trajectory"},
      {"noop_gripper_feedforward_ignored", "jp",
       "noop { } gripper { position: 0.5 } joint_velocity_feedforward { values: [1, 2] }", false,
       true, "ok", "values[] gripper 0.500000 t 0"},
      {"bare_noop_feedforward", "jp", "noop { } joint_velocity_feedforward { }", false, false,
       "invalid Action.joint_velocity_feedforward: a noop/gripper-only action has no "
       "joint-position trajectory"},
      {"noop_gripper_on_opaque", "op4", "noop { } gripper { position: 1 }", false, false, "ok",
       "values[] gripper 1.000000 t 0"},
      {"noop_gripper_on_opaque_without_dim", "opn", "noop { } gripper { position: 1 }", false,
       false, kOpaque},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipping the part lookup flattens against the whole space and leaves the step without a
    // part. Joint values for part 'arm' then mismatch the composite arm_base, but pass on arm7,
    // where the lookup would have refused the name.
    const auto step = flatten_action_with_velocity_feedforward(
        action(c.action), space(c.space), c.skip_part_lookup, c.ignore_feedforward);
    // A mismatch ends the whole test here, so later entries do not run; the trace names the entry
    // that stopped it.
    ASSERT_EQ(outcome(step), c.result);
    if (step) {
      // step is compared only for entries that succeed, so refused ones leave it empty.
      EXPECT_EQ(describe(*step), c.step);
    }
  }
}

// Equal text is not enough here: the step's part name has to share with the name held by the
// space. arm_cam also shows that a scoped action passes although the same space is refused as a
// whole.
TEST(FlattenTest, PartSharesTheDeclaredName) {
  const auto step = flatten_action_with_velocity_feedforward(
      action("joint_position { values: [1, 2] } part: 'arm'"), space("arm_cam"), false, false);
  ASSERT_TRUE(step.has_value());
  EXPECT_TRUE(step->part->shares_with(space("arm_cam").parts()->at(0).name));
}

// Twenty joints give a row and a feedforward longer than the 13 values that the shared spaces
// reach, and both have to survive flattening and rebuilding.
TEST(FlattenTest, LongRowLeavesInlineStorage) {
  quodra::v0::ActionSpace pb;
  pb.set_rate_hz(10);
  auto* joints = pb.mutable_joint_position();
  quodra::v0::Action a;
  std::vector<double> row;
  for (int i = 0; i < 20; ++i) {
    joints->add_joints()->set_name("j" + std::to_string(i));
    // Multiples of 0.5 are exact in binary, from 0 up to 9.5 for the last joint, so the rows can
    // be compared with ==.
    row.push_back(i * 0.5);
    a.mutable_joint_position()->add_values(i * 0.5);
    a.mutable_joint_velocity_feedforward()->add_values(-i);
  }
  const auto s = ActionSpace::from_pb(pb);
  ASSERT_TRUE(s.has_value());
  const auto step = flatten_action_with_velocity_feedforward(a, *s, false, false);
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(std::vector<double>(step->values.begin(), step->values.end()), row);
  EXPECT_EQ(step->velocity_feedforward->size(), 20u);
  // The span only views the feedforward owned by step, which has to outlive the call.
  const auto back = unflatten_action_with_velocity_feedforward(
      step->values, std::nullopt, std::span<const double>(*step->velocity_feedforward), "", *s);
  ASSERT_TRUE(back.has_value());
  // Whole messages can be compared because this action sets no time offset; the rebuilding call
  // takes none, so an offset would be lost.
  EXPECT_EQ(back->ShortDebugString(), a.ShortDebugString());
}

// The optional members separate absent from empty or zero. A gripper of 0 still produces a gripper
// command, and an empty feedforward counts as present and is refused on a gripper-only row. An
// empty part means the whole space.
struct UnflattenCase {
  const char* name;
  const char* space;
  std::vector<double> row;
  std::optional<double> gripper;
  std::optional<std::vector<double>> feedforward;
  std::string part;
  std::string result;  // the action's text form, or the error's display
};

// An empty row has three meanings. With a gripper value it becomes a NOOP carrying that gripper,
// even on arm7 with its seven joints. Without one it is a valid target for joints0, which has no
// joints, and a dimension mismatch of 6 against 0 for ed.
TEST(UnflattenTest, Rules) {
  // Rows are cut in declared part order: for co, values 1 and 2 go to the arm and 3 to 8 to the
  // base twist. With a part name, the row has to fit that part alone, so base takes 6 values. An
  // all-zero twist still gets its linear and angular messages, because flattening refuses a twist
  // that lacks either one.
  const std::vector<UnflattenCase> cases = {
      {"joint_position", "jp", {1, 2}, std::nullopt, std::nullopt, "",
       "joint_position { values: 1 values: 2 }"},
      {"joint_velocity_gripper", "jv", {1, 2}, 0.25, std::nullopt, "",
       "joint_velocity { values: 1 values: 2 } gripper { position: 0.25 }"},
      {"ee_delta", "ed", {1, 2, 3, 4, 5, 6}, std::nullopt, std::nullopt, "",
       "ee_delta { linear { x: 1 y: 2 z: 3 } angular { x: 4 y: 5 z: 6 } }"},
      {"ee_absolute_frame", "ea", {1, 2, 3, 4, 5, 6, 7}, std::nullopt, std::nullopt, "",
       "ee_absolute { position { x: 1 y: 2 z: 3 } rotation { w: 4 x: 5 y: 6 z: 7 } "
       "frame_id: \"world\" }"},
      {"base_twist_zeros_set", "bt", {0, 0, 0, 0, 0, 0}, std::nullopt, std::nullopt, "",
       "base_twist { linear { } angular { } }"},
      {"composite_in_declared_order", "co", {1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt,
       std::nullopt, "",
       "composite { parts { name: \"arm\" action { joint_position { values: 1 values: 2 } } } "
       "parts { name: \"base\" action { base_twist { linear { x: 3 y: 4 z: 5 } "
       "angular { x: 6 y: 7 z: 8 } } } } }"},
      {"part_by_name", "co", {1, 2, 3, 4, 5, 6}, 0.5, std::nullopt, "base",
       "base_twist { linear { x: 1 y: 2 z: 3 } angular { x: 4 y: 5 z: 6 } } "
       "gripper { position: 0.5 } part: \"base\""},
      {"no_joints_empty_row", "joints0", {}, std::nullopt, std::nullopt, "", "joint_position { }"},
      {"gripper_only", "arm7", {}, 0.3, std::nullopt, "", "noop { } gripper { position: 0.3 }"},
      {"gripper_only_part", "co", {}, 0, std::nullopt, "arm",
       "noop { } gripper { position: 0 } part: \"arm\""},
      {"gripper_only_feedforward", "arm7", {}, 0.3, std::vector<double>{}, "",
       "invalid Action.joint_velocity_feedforward: a gripper-only action has no joint-position "
       "trajectory"},
      {"empty_row_no_gripper", "ed", {}, std::nullopt, std::nullopt, "",
       "dimension mismatch: expected 6, got 0"},
      {"row_too_long", "jp", {1, 2, 3}, std::nullopt, std::nullopt, "",
       "dimension mismatch: expected 2, got 3"},
      {"opaque_with_dim", "op4", {1, 2, 3, 4}, std::nullopt, std::nullopt, "", kOpaque},
      {"opaque_gripper_only", "op4", {}, 1, std::nullopt, "", "noop { } gripper { position: 1 }"},
      {"opaque_without_dim", "opn", {}, 1, std::nullopt, "", kOpaque},
      {"whole_space_with_opaque_part", "arm_cam", {1, 2}, std::nullopt, std::nullopt, "",
       kOpaque},
      {"part_beside_opaque_part", "arm_cam", {1, 2}, std::nullopt, std::nullopt, "arm",
       "joint_position { values: 1 values: 2 } part: \"arm\""},
      {"unknown_part", "co", {1, 2}, std::nullopt, std::nullopt, "torso",
       R"(action references unknown part "torso")"},
      {"feedforward", "jp", {1, 2}, std::nullopt, std::vector<double>{3, 4}, "",
       "joint_position { values: 1 values: 2 } joint_velocity_feedforward { values: 3 values: 4 }"},
      {"feedforward_length", "arm7", {1, 2, 3, 4, 5, 6, 7}, std::nullopt,
       std::vector<double>{1, 2, 3}, "", "dimension mismatch: expected 7, got 3"},
      {"feedforward_twist", "bt", {1, 2, 3, 4, 5, 6}, std::nullopt,
       std::vector<double>{1, 2, 3, 4, 5, 6}, "", kFfTarget},
      {"feedforward_nan", "jp", {1, 2}, std::nullopt, std::vector<double>{kNaN, 0}, "",
       kFfFinite},
      {"feedforward_infinite", "arm_wrist", {1, 2, 3}, std::nullopt,
       std::vector<double>{0, 0, -kInf}, "", kFfFinite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built only when the entry has a vector, so an empty vector reaches the call as a present,
    // empty span and not as an absent one. The span views the table entry, which outlives the
    // call.
    std::optional<std::span<const double>> ff;
    if (c.feedforward) ff = std::span<const double>(*c.feedforward);
    const auto a =
        unflatten_action_with_velocity_feedforward(c.row, c.gripper, ff, c.part, space(c.space));
    if (!a) {
      // An entry that should succeed fails here too, since the error text cannot equal its
      // expected action.
      EXPECT_EQ(a.error().display(), c.result);
      continue;
    }
    // The expected text is parsed and printed again, so quoting and list style in the table do not
    // affect the comparison.
    EXPECT_EQ(a->ShortDebugString(), action(c.result).ShortDebugString());
  }
}

// unflatten_target takes the cursor by reference and moves it past what it used. Values left over
// are not an error here, unlike in the row_too_long entry above, where the complete row has to
// match the space.
TEST(UnflattenTest, TargetConsumesFromTheCursor) {
  const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::span<const double> cursor(values);
  const auto a = unflatten_target(cursor, space("co"));
  ASSERT_TRUE(a.has_value());
  // co uses 2 + 6 of the ten values, so 9 and 10 remain; the pose read next needs 7 and finds
  // those 2.
  ASSERT_EQ(cursor.size(), 2u);
  EXPECT_EQ(cursor[0], 9);
  const auto b = unflatten_target(cursor, space("ea"));
  EXPECT_EQ(outcome(b), "dimension mismatch: expected 7, got 2");
  // With three values the arm takes two and the base finds one, so the error gives the count of
  // the part that ran short, 6 against 1, and not the composite's 8.
  std::span<const double> short_cursor(values.data(), 3);
  EXPECT_EQ(outcome(unflatten_target(short_cursor, space("co"))),
            "dimension mismatch: expected 6, got 1");
}

// The result points at the space stored inside the composite and is not a copy, hence the
// comparison of addresses. An empty name is an unknown part here, although the flattening and
// rebuilding calls read it as the whole space.
TEST(DeclaredPartTest, FindsByExactName) {
  EXPECT_EQ(*declared_part(space("co"), "base"), &space("co").parts()->at(1).space);
  EXPECT_EQ(outcome(declared_part(space("co"), "")), R"(action references unknown part "")");
  EXPECT_EQ(outcome(declared_part(space("jp"), "arm")), R"(action references unknown part "arm")");
  EXPECT_TRUE(supports_velocity_feedforward(space("jp")));
  // A composite qualifies when its parts are all joint-position spaces. arm_wrist does; co does
  // not, because of its twist base.
  EXPECT_TRUE(supports_velocity_feedforward(space("arm_wrist")));
  EXPECT_FALSE(supports_velocity_feedforward(space("co")));
  EXPECT_FALSE(supports_velocity_feedforward(space("jv")));
  EXPECT_FALSE(supports_velocity_feedforward(space("op4")));
}

quodra::v0::ActionChunk chunk(const std::string& text) {
  return pb_text<quodra::v0::ActionChunk>(text);
}

// A bare NOOP is dropped from the steps and recorded by its index among the original actions,
// while a NOOP with a gripper stays as a step.
TEST(ChunkTest, Conversion) {
  const auto c = ActionChunk::from_pb_with_velocity_feedforward(
      chunk("actions { joint_position { values: [1, 2] } t_offset_ns: 0 } "
            "actions { noop { reason: 2 } } "
            "actions { joint_position { values: [3, 4] } t_offset_ns: 20 } "
            "actions { noop { } gripper { position: 1 } } "
            "horizon_ns: 100 t_emitted_ns: -5 t_obs_ns: 7 seq: 18446744073709551615 "
            "source_id: 'policy-a'"),
      space("jp"), false, false);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  // Four actions give three steps, so positions shift after the skipped one: action 2 becomes step
  // 1 and action 3 becomes step 2. Anyone mapping steps back to actions needs this list.
  EXPECT_EQ(c->skipped, std::vector<std::size_t>{1});
  const ActionChunk& ch = c->chunk;
  ASSERT_EQ(ch.steps.size(), 3u);
  EXPECT_EQ(describe(ch.steps[1]), "values[3.000000 4.000000 ] t 20");
  EXPECT_TRUE(ch.steps[2].gripper_only());
  EXPECT_EQ(ch.source_id, std::string_view("policy-a"));
  // The width belongs to the space, not to a step: the gripper-only step has no values and dims is
  // still 2.
  EXPECT_EQ(ch.dims, 2u);
  EXPECT_EQ(ch.horizon_ns, 100);
  EXPECT_EQ(ch.t_emitted_ns, -5);
  EXPECT_EQ(ch.t_obs_ns, 7);
  // The largest 64-bit unsigned value, which would not survive a detour through double.
  EXPECT_EQ(ch.seq, 18446744073709551615u);
  // No provenance: the policy, without actor or bypass.
  EXPECT_EQ(ch.provenance, quodra_types::provenance::ProvenanceTag{});

  // A chunk made up of NOOP markers converts successfully to no steps. The skipped indices tell it
  // apart from the chunk without actions below, which leaves both lists empty.
  const auto noops = ActionChunk::from_pb_with_velocity_feedforward(
      chunk("actions { noop { } } actions { noop { } } actions { noop { } }"), space("jp"), false,
      false);
  ASSERT_TRUE(noops.has_value());
  EXPECT_TRUE(noops->chunk.steps.empty());
  EXPECT_EQ(noops->skipped, (std::vector<std::size_t>{0, 1, 2}));

  const auto empty = ActionChunk::from_pb_with_velocity_feedforward(chunk(""), space("jp"),
                                                                    false, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->chunk.steps.empty() && empty->skipped.empty());
}

// One bad action refuses the whole chunk, even when good actions or skippable markers come before
// it, so a caller gets no partial result.
TEST(ChunkTest, Refusals) {
  struct Row {
    const char* name;
    const char* space;
    std::string chunk;
    bool skip_part_lookup;
    std::string result;
  };
  // The opaque check comes before provenance and actions: the first entry has an unusual
  // provenance kind and an arm action that flattens on its own, yet it reports the opaque space.
  // opn is refused even with no actions, while op4 accepts a gripper-only one. A provenance
  // message that is present but empty is refused for kind 0, whereas leaving it out falls back to
  // the default tag.
  const std::vector<Row> rows = {
      {"opaque_part_fails_before_provenance", "arm_cam",
       "provenance { kind: 9 } actions { joint_position { values: [1, 2] } part: 'arm' }", false,
       kOpaque},
      {"opaque_space", "op4", "actions { noop { } gripper { position: 1 } }", false, "ok"},
      {"opaque_space_without_dim", "opn", "", false, kOpaque},
      {"bad_provenance", "jp", "provenance { }", false,
       "invalid enum value 0 for ProvenanceKind"},
      {"bad_actor", "jp", "provenance { kind: 2 actor { kind: 0 } }", false,
       "invalid enum value 0 for ActorKind"},
      {"second_action_fails", "jp",
       "actions { joint_position { values: [1, 2] } } actions { joint_position { values: [1] } }",
       false, "dimension mismatch: expected 2, got 1"},
      {"noop_before_failure", "jp",
       "actions { noop { } } actions { ee_delta { } }", false, kMismatch},
      {"skip_part_lookup", "co",
       "actions { joint_position { values: [1, 2] } part: 'arm' }", true, kMismatch},
      {"part_lookup", "co", "actions { joint_position { values: [1, 2] } part: 'arm' }", false,
       "ok"},
      // A NOOP inside a composite is a malformed action, not a skippable marker.
      {"noop_inside_composite", "co",
       "actions { composite { parts { name: 'arm' action { noop { } } } "
       "parts { name: 'base' action { base_twist { linear { } angular { } } } } } }",
       false, kNoop},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Entries that expect "ok" check only that the conversion succeeds; the converted contents are
    // covered by the other chunk tests.
    EXPECT_EQ(outcome(ActionChunk::from_pb_with_velocity_feedforward(
                  chunk(r.chunk), space(r.space), r.skip_part_lookup, false)),
              r.result);
  }
}

TEST(ChunkTest, ProvenanceAndFlags) {
  // The last argument turns feedforward off, which is why the NaN in this action does not refuse
  // the chunk and the step shows no feedforward.
  const auto c = ActionChunk::from_pb_with_velocity_feedforward(
      chunk("provenance { kind: PROVENANCE_KIND_TELEOP bypass_approval: true "
            "actor { kind: ACTOR_KIND_TELEOPERATOR id: 'p1' } } "
            "actions { joint_position { values: [1, 2] } part: 'arm' "
            "joint_velocity_feedforward { values: [nan] } }"),
      space("co"), false, true);
  ASSERT_TRUE(c.has_value()) << c.error().display();
  EXPECT_EQ(c->chunk.provenance.provenance.display(), "teleop");
  EXPECT_EQ(c->chunk.provenance.actor->id, "p1");
  EXPECT_TRUE(c->chunk.provenance.bypass_approval);
  EXPECT_EQ(describe(c->chunk.steps[0]), "values[1.000000 2.000000 ] part arm t 0");
  // The step holds the arm's 2 values, but dims is the width of the whole composite, 2 + 6, so a
  // scoped step can be narrower than its chunk's dims.
  EXPECT_EQ(c->chunk.dims, 8u);
}

}  // namespace
