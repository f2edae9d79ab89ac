// Decode failures: one row per fault kind, with the exact text and trail.
//
// Boundaries the wire rules leave open, pinned here:
// - A length, or an eight- or four-byte value, that reaches past the nearest
//   enclosing limit (a nested message, a packed list or the input) is a
//   "buffer underflow".
// - A varint (key, value or length) that ends past a nested limit but inside
//   the input is "delimited length exceeded"; one that runs off the input is
//   an "invalid varint".
// - Key faults are checked in this order: varint, key range, wire type value,
//   field number 0.
// - A repeated number arriving with a wrong wire type names its scalar wire
//   type as the expected one.
// - Keys and lengths are 32-bit: one padded past five bytes is an "invalid
//   varint" even when its value is small (libprotobuf refuses those too).
// - A group left open at the end of the input fails reading the next key:
//   "invalid varint".
#include <gtest/gtest.h>

#include "quodra_types/pb.hpp"
#include "support_pb.hpp"

namespace {

using quodra_test::unhex;

struct ErrCase {
  const char* name;
  const char* type;
  const char* hex;
  const char* text;  // after the common prefix
};

const std::string kPrefix = "failed to decode Protobuf message: ";

std::vector<ErrCase> error_cases() {
  return {
      // Varints.
      {"key_varint_cut", "quodra.v0.RobotDescription", "FF", "invalid varint"},
      {"value_varint_cut", "quodra.v0.Grant", "08 FF FF", "Grant.verb: invalid varint"},
      {"varint_past_64_bits", "quodra.v0.Grant", "08 FF FF FF FF FF FF FF FF FF 02",
       "Grant.verb: invalid varint"},
      {"varint_eleven_bytes", "quodra.v0.Grant", "08 FF FF FF FF FF FF FF FF FF 81 00",
       "Grant.verb: invalid varint"},
      {"key_padded_past_five_bytes", "quodra.v0.RobotDescription", "8A 80 80 80 80 00 01 61",
       "invalid varint"},
      {"length_padded_past_five_bytes", "quodra.v0.RobotDescription", "0A 81 80 80 80 80 00 61",
       "RobotDescription.name: invalid varint"},
      // Keys.
      {"key_value_too_large", "quodra.v0.RobotDescription", "80 80 80 80 10",
       "invalid key value: 4294967296"},
      {"key_too_large_wins_over_wire_type", "quodra.v0.RobotDescription", "8F 80 80 80 10",
       "invalid key value: 4294967311"},
      {"wire_type_6", "quodra.v0.RobotDescription", "0E", "invalid wire type value: 6"},
      {"wire_type_7", "quodra.v0.RobotDescription", "0F", "invalid wire type value: 7"},
      {"wire_type_wins_over_tag_0", "quodra.v0.RobotDescription", "07", "invalid wire type value: 7"},
      {"tag_0", "quodra.v0.RobotDescription", "00", "invalid tag value: 0"},
      {"tag_0_length_delimited", "quodra.v0.RobotDescription", "02 00", "invalid tag value: 0"},
      {"key_fault_in_nested_message", "quodra.v0.RobotDescription", "12 01 00",
       "RobotDescription.action_space: invalid tag value: 0"},
      // Wire types of defined fields.
      {"frame_graph_trail", "quodra.v0.RobotDescription", "22 08 0A 06 1A 04 0A 02 0A 00",
       "Vec3.x: Pose.position: FrameTransform.transform: FrameGraph.transforms: "
       "RobotDescription.frames: invalid wire type: LengthDelimited (expected SixtyFourBit)"},
      {"register_response_wire_type", "quodra.v0.RegisterResponse", "12 00",
       "RegisterResponse.t_server_unix_ns: invalid wire type: LengthDelimited (expected Varint)"},
      {"teleop_target_trail", "quodra.v0.TeleopStreamPacket", "1A 06 12 04 0A 02 0A 00",
       "Vec3.x: Pose.position: PartTarget.target: TeleopStreamPacket.targets: "
       "invalid wire type: LengthDelimited (expected SixtyFourBit)"},
      {"repeated_number_expects_scalar_type", "quodra.v0.Grant", "11 00 00 00 00 00 00 00 00",
       "Grant.send_interfaces: invalid wire type: SixtyFourBit (expected Varint)"},
      {"string_as_group", "quodra.v0.RobotDescription", "0B",
       "RobotDescription.name: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"double_as_thirty_two_bit", "quodra.v0.Vec3", "0D 00 00 00 00",
       "Vec3.x: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"defined_field_end_group", "quodra.v0.Vec3", "0C",
       "Vec3.x: invalid wire type: EndGroup (expected SixtyFourBit)"},
      {"folded_capitals_in_trail", "quodra.v0.ActionSpace", "1A 02 08 00",
       "EePoseDelta.frame_id: ActionSpace.space: invalid wire type: Varint (expected LengthDelimited)"},
      // Lengths and fixed-width values.
      {"string_cut_short", "quodra.v0.RobotDescription", "0A 05 61",
       "RobotDescription.name: buffer underflow"},
      {"double_cut_short", "quodra.v0.Vec3", "09 00 00", "Vec3.x: buffer underflow"},
      {"unknown_fixed64_cut_short", "quodra.v0.Vec3", "21 00", "buffer underflow"},
      {"unknown_fixed32_cut_short", "quodra.v0.Vec3", "25 00", "buffer underflow"},
      {"unknown_length_cut_short", "quodra.v0.Vec3", "22 03 00", "buffer underflow"},
      {"double_crosses_nested_limit", "quodra.v0.Pose", "0A 02 09 00 00 00 00 00 00 00 00 00",
       "Vec3.x: Pose.position: buffer underflow"},
      {"length_crosses_nested_limit", "quodra.v0.RobotDescription", "12 02 0A 05 00 00 00 00 00",
       "ActionSpace.space: RobotDescription.action_space: buffer underflow"},
      {"packed_double_crosses_list", "quodra.v0.JointVector", "0A 03 00 00 00 00 00 00 00 00",
       "JointVector.values: buffer underflow"},
      // Records running past a declared length.
      {"key_crosses_nested_limit", "quodra.v0.RobotDescription", "2A 01 88 01",
       "RobotDescription.grants: delimited length exceeded"},
      {"value_crosses_nested_limit", "quodra.v0.RobotDescription", "2A 02 08 81 01",
       "Grant.verb: RobotDescription.grants: delimited length exceeded"},
      {"packed_varint_crosses_list", "quodra.v0.Grant", "12 01 81 01",
       "Grant.send_interfaces: delimited length exceeded"},
      // Groups.
      {"end_group_without_group", "quodra.v0.RobotDescription", "9C 06", "unexpected end group tag"},
      {"end_group_mismatch", "quodra.v0.RobotDescription", "9B 06 A4 06", "unexpected end group tag"},
      {"group_left_open", "quodra.v0.RobotDescription", "9B 06 08 01", "invalid varint"},
      {"end_group_in_nested", "quodra.v0.RobotDescription", "12 02 9C 06",
       "RobotDescription.action_space: unexpected end group tag"},
      // UTF-8.
      {"robot_name_not_utf8", "quodra.v0.RobotDescription", "0A 01 FF",
       "RobotDescription.name: invalid string value: data is not UTF-8 encoded"},
      {"clutch_part_not_utf8", "quodra.v0.ClutchTransition", "1A 02 C0 80",
       "ClutchTransition.part: invalid string value: data is not UTF-8 encoded"},
      {"reset_result_detail_not_utf8", "quodra.v0.ResetProgress", "22 03 12 01 80",
       "ResetResult.detail: ResetProgress.result: invalid string value: data is not UTF-8 encoded"},
      {"surrogate_not_utf8", "quodra.v0.RobotDescription", "0A 03 ED A0 80",
       "RobotDescription.name: invalid string value: data is not UTF-8 encoded"},
      {"beyond_max_code_point", "quodra.v0.RobotDescription", "0A 04 F4 90 80 80",
       "RobotDescription.name: invalid string value: data is not UTF-8 encoded"},
      {"map_key_not_utf8", "quodra.v0.RobotDescription", "7A 03 0A 01 FF",
       "RobotDescription.vendor: invalid string value: data is not UTF-8 encoded"},
      {"oneof_bytes_not_checked_but_string_is", "quodra.v0.Action", "3A 01 FF 5A 01 FF",
       "Action.part: invalid string value: data is not UTF-8 encoded"},
  };
}

class ErrorTable : public ::testing::TestWithParam<ErrCase> {};

TEST_P(ErrorTable, ExactText) {
  const ErrCase& c = GetParam();
  auto msg = quodra_test::new_message(c.type);
  ASSERT_NE(msg, nullptr);
  const std::string before = msg->SerializeAsString();
  auto r = quodra_types::pb::detail::merge_checked(*msg, unhex(c.hex));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), kPrefix + c.text);
  EXPECT_EQ(msg->SerializeAsString(), before) << "a failed decode must not touch the message";
}

INSTANTIATE_TEST_SUITE_P(Faults, ErrorTable, ::testing::ValuesIn(error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A chain of composite action spaces: ActionSpace -> Composite -> Part -> ...
// `levels` counts the messages nested below the top-level ActionSpace.
std::string nested_space(int levels, const std::string& innermost = "") {
  // Level k (k = 0 is the top) is an ActionSpace when k % 3 == 0, a Composite
  // when k % 3 == 1 and a Part when k % 3 == 2.
  std::string body = innermost;
  for (int k = levels; k >= 1; --k) {
    const int parent_kind = (k - 1) % 3;
    const char key = parent_kind == 0 ? 0x32 /* ActionSpace.composite */
                     : parent_kind == 1 ? 0x0A /* Composite.parts */
                                        : 0x12 /* Part.space */;
    std::string wrapped;
    wrapped.push_back(key);
    std::size_t n = body.size();
    do {
      std::uint8_t b = n & 0x7f;
      n >>= 7;
      if (n) b |= 0x80;
      wrapped.push_back(static_cast<char>(b));
    } while (n);
    body = wrapped + body;
  }
  return body;
}

TEST(NestingBudget, HundredLevelsDecodeAndHundredOneFail) {
  auto ok = quodra_types::pb::decode<quodra::v0::ActionSpace>(nested_space(100));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();

  auto deep = quodra_types::pb::decode<quodra::v0::ActionSpace>(nested_space(101));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, quodra_types::pb::DecodeErrorKind::RecursionLimit);
  const std::string text = deep.error().display();
  EXPECT_TRUE(text.ends_with("recursion limit reached")) << text;
  EXPECT_TRUE(text.starts_with(kPrefix + "Composite.parts: ActionSpace.space: Part.space: ")) << text;
  EXPECT_EQ(deep.error().trail.size(), 101u);
  EXPECT_EQ(deep.error().trail.back(), (quodra_types::pb::TrailEntry{"ActionSpace", "space"}));
}

TEST(NestingBudget, SkippingUnknownFieldsNeedsBudgetToo) {
  // Level 99 is an ActionSpace whose fields have budget 1: an unknown varint
  // is skipped; an unknown group's content at budget 0 is not.
  const std::string varint = "\xf8\x06\x01";                  // field 111, varint
  const std::string group = "\xfb\x06\x08\x01\xfc\x06";       // field 111 group holding a varint
  EXPECT_TRUE(quodra_types::pb::decode<quodra::v0::ActionSpace>(nested_space(99, varint)).has_value());
  auto r = quodra_types::pb::decode<quodra::v0::ActionSpace>(nested_space(99, group));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().display().ends_with("recursion limit reached"));
  // At level 100 even an unknown varint cannot be skipped.
  const std::string at100 = nested_space(99, std::string("\x32\x03", 2) + varint);
  auto r100 = quodra_types::pb::decode<quodra::v0::ActionSpace>(at100);
  ASSERT_FALSE(r100.has_value());
  EXPECT_EQ(r100.error().kind, quodra_types::pb::DecodeErrorKind::RecursionLimit);
}

TEST(TrailName, FoldsCapitalRuns) {
  const std::pair<const char*, const char*> rows[] = {
      {"EEPoseDelta", "EePoseDelta"}, {"EEPoseAbs", "EePoseAbs"}, {"Vec3", "Vec3"},
      {"RobotDescription", "RobotDescription"}, {"Part", "Part"}, {"ABC", "Abc"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(quodra_types::pb::trail_name(in), out) << in;
}

}  // namespace
