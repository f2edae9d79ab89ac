// Encoding and decoding of the documented wire examples, message by message.
#include <gtest/gtest.h>

#include "quodra_types/pb.hpp"
#include "support_pb.hpp"

namespace {

using quodra_test::from_text;
using quodra_test::hex;
using quodra_test::unhex;

enum class Mode {
  Roundtrip,  // text encodes to hex, and hex decodes to text
  Decode,     // hex decodes to text (alternative or merged wire forms)
  Deviation,  // hex decodes to text; libprotobuf writes `lib_hex` instead (accepted)
};

// The last three members have defaults, so a plain round-trip row needs only its first four
// strings. The pointers refer to string literals, so copies of a row stay valid for the whole run.
struct Case {
  const char* name;
  const char* type;
  const char* text;
  const char* hex;
  Mode mode = Mode::Roundtrip;
  const char* lib_hex = "";
  const char* decoded = nullptr;  // text of the decoded message, when it differs
};

const std::string kZero8 = "00 00 00 00 00 00 00 00";

// To read a row, split each key into field number * 8 + wire type: 0A is field 1 and 12 is field
// 2, both length-delimited. Keys are varints too, so 92 01 is 18 + 1 * 128 = 146, which is field
// 18 with wire type 2. Doubles are little-endian, which is why 1.0 ends in F0 3F.
std::vector<Case> cases() {
  // Some rows rest on varint arithmetic. In int32_keeps_low_bits, 81 80 80 80 10 is 2^32 + 1, and
  // the low 32 bits leave 1. In negative_enum_ten_bytes, -1 is sign-extended to 64 bits, and at
  // seven bits a byte that takes ten bytes. Presence decides whether a zero is written: a plain
  // zero gives no bytes, while an optional or oneof zero gives its key and value.
  return {
      // Defaults encode to nothing, nothing decodes to defaults.
      {"default_robot", "quodra.v0.RobotDescription", "", ""},
      {"default_sidecar", "quodra.v0.Sidecar", "", ""},
      {"default_event", "quodra.v0.EpisodeEvent", "", ""},
      {"default_gate_server", "quodra.v0.GateServerMessage", "", ""},
      {"vec3_zero", "quodra.v0.Vec3", "x: 0 y: 0 z: 0", ""},
      {"pose_with_zero_position", "quodra.v0.Pose", "position {}", "0A 00"},
      {"vec3_negative_zero", "quodra.v0.Vec3", "x: -0.0", "", Mode::Deviation,
       "09 00 00 00 00 00 00 00 80", "x: 0"},
      {"vec3_nan_written", "quodra.v0.Vec3", "x: nan", "09 00 00 00 00 00 00 F8 7F"},
      {"optional_zero_written", "quodra.v0.JointDescriptor", "min_position: 0",
       "11 00 00 00 00 00 00 00 00"},
      {"optional_unset_absent", "quodra.v0.JointDescriptor", "name: \"j\"", "0A 01 6A"},
      {"packed_enums", "quodra.v0.Grant",
       "send_interfaces: SPACE_KIND_JOINT_POSITION send_interfaces: SPACE_KIND_EE_POSE_DELTA",
       "12 02 01 03"},
      {"unpacked_enums", "quodra.v0.Grant",
       "send_interfaces: SPACE_KIND_JOINT_POSITION send_interfaces: SPACE_KIND_EE_POSE_DELTA",
       "10 01 10 03", Mode::Decode},
      {"packed_and_unpacked_mix", "quodra.v0.Grant",
       "send_interfaces: [1, 3, 2, 5]", "10 01 12 02 03 02 10 05", Mode::Decode},
      {"negative_enum_ten_bytes", "quodra.v0.Grant", "verb: -1",
       "08 FF FF FF FF FF FF FF FF FF 01"},
      {"unknown_enum_value_kept", "quodra.v0.Grant", "verb: 42", "08 2A"},
      {"int32_keeps_low_bits", "quodra.v0.Grant", "verb: 1", "08 81 80 80 80 10", Mode::Decode},
      {"padded_value_varint", "quodra.v0.Grant", "verb: 1", "08 81 80 80 80 80 80 80 80 80 00",
       Mode::Decode},
      {"bool_any_nonzero", "quodra.v0.Grant", "hardware: true", "20 02", Mode::Decode},
      {"unknown_field_skipped", "quodra.v0.RobotDescription", "name: \"r\"",
       "98 06 01 0A 01 72", Mode::Decode},
      {"unknown_group_skipped", "quodra.v0.RobotDescription", "name: \"r\"",
       "9B 06 08 01 A3 06 A4 06 9C 06 0A 01 72", Mode::Decode},
      {"unknown_fixed32_skipped", "quodra.v0.Vec3", "x: 0", "25 01 02 03 04", Mode::Decode},
      {"oneof_suction", "quodra.v0.GripperSpec", "suction {}", "12 00"},
      {"oneof_later_member_wins", "quodra.v0.GripperSpec", "suction {}", "0A 00 12 00",
       Mode::Decode},
      {"oneof_same_member_merges", "quodra.v0.GripperSpec",
       "parallel { open_value: 1 closed_value: 2 }",
       "0A 09 09 00 00 00 00 00 00 F0 3F 0A 09 11 00 00 00 00 00 00 00 40", Mode::Decode},
      {"message_occurrences_merge", "quodra.v0.RobotDescription",
       "action_space { joint_position {} rate_hz: 1 }",
       "12 02 0A 00 12 09 51 00 00 00 00 00 00 F0 3F", Mode::Decode},
      {"map_entry_empty_key_value", "quodra.v0.RobotDescription", "vendor { key: \"\" value: \"\" }",
       "7A 00", Mode::Deviation, "7A 04 0A 00 12 00"},
      {"map_repeated_key_last_wins", "quodra.v0.RobotDescription", "vendor { key: \"k\" value: \"b\" }",
       "7A 06 0A 01 6B 12 01 61 7A 06 0A 01 6B 12 01 62", Mode::Decode},
      {"map_entry_unknown_field_skipped", "quodra.v0.RobotDescription",
       "vendor { key: \"k\" value: \"v\" }", "7A 08 0A 01 6B 18 07 12 01 76", Mode::Decode},
      // Robot description schema.
      {"joint_position_empty_member", "quodra.v0.ActionSpace", "joint_position {}", "0A 00"},
      {"parallel_negative_dim", "quodra.v0.GripperSpec.Parallel", "action_dim: -1",
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"urdf_empty_present", "quodra.v0.RobotDescription", "kinematics_urdf: \"\"", "1A 00"},
      {"camera_frame_id_empty_present", "quodra.v0.CameraDescription", "frame_id: \"\"", "3A 00"},
      // Control schema.
      {"action_joint_position", "quodra.v0.Action", "joint_position { values: [0, 1] }",
       "0A 12 0A 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F"},
      {"action_defaults_add_nothing", "quodra.v0.Action",
       "joint_position { values: [0, 1] } t_offset_ns: 0 part: \"\"",
       "0A 12 0A 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F"},
      {"noop_reason_zero", "quodra.v0.Action", "noop {}", "42 00"},
      {"noop_bypass_active", "quodra.v0.Action", "noop { reason: NOOP_REASON_BYPASS_ACTIVE }",
       "42 02 08 01"},
      {"handoff_hold_first", "quodra.v0.HandoffPolicy", "hold_first {}", "1A 00"},
      {"handoff_chunk_boundary", "quodra.v0.HandoffPolicy", "chunk_boundary { max_wait_ns: 5 }",
       "12 02 08 05"},
      {"gripper_effort_zero_present", "quodra.v0.GripperCommand", "position: 0 effort: 0",
       "11 00 00 00 00 00 00 00 00"},
      // Episode schema.
      {"episode_state_event", "quodra.v0.EpisodeEvent",
       "t_ns: 5 episode_id: \"ep\" state { from: EPISODE_STATE_RUNNING to: EPISODE_STATE_TERMINAL "
       "outcome: TERMINAL_OUTCOME_SUCCESS }",
       "08 05 12 02 65 70 1A 06 08 03 10 05 20 01"},
      {"event_no_arm", "quodra.v0.EpisodeEvent", "t_ns: 5 episode_id: \"ep\"", "08 05 12 02 65 70"},
      {"event_arm_16", "quodra.v0.EpisodeEvent", "post_reset {}", "82 01 00"},
      {"event_arm_17", "quodra.v0.EpisodeEvent", "reset_window {}", "8A 01 00"},
      {"event_arm_18", "quodra.v0.EpisodeEvent", "agent_invite {}", "92 01 00"},
      {"judgment_attached_empty", "quodra.v0.EpisodeEvent", "judgment {}", "6A 00"},
      {"judgment_extra_key", "quodra.v0.Judgment", "extra { key: \"a\" value: \"b\" }",
       "7A 06 0A 01 61 12 01 62"},
      // Sidecar schema: fields 16 and up take two-byte keys.
      {"sidecar_two_byte_keys", "quodra.v0.Sidecar", "claims {} post_reset_bounds {}",
       "92 01 00 9A 02 00"},
      // Services schema.
      {"gate_client_empty_ack", "quodra.v0.GateClientMessage", "ack {}", "22 00"},
      {"calibration_depth_zero_present", "quodra.v0.CalibrationMeasurement", "depth_m: 0",
       "41 00 00 00 00 00 00 00 00"},
      {"calibration_point_zero_present", "quodra.v0.CalibrationMeasurement", "point {}", "3A 00"},
      {"hosted_run_detail_empty_present", "quodra.v0.HostedRunStatus", "detail {}", "22 00"},
      {"heartbeat_ping", "quodra.v0.HeartbeatPing", "session_id: \"s\" t_ns: 5", "0A 01 73 10 05"},
      // Media schema.
      {"teleop_empty", "quodra.v0.TeleopStreamPacket", "seq: 0 t_client_ns: 0", ""},
      {"part_target_both_last_wins", "quodra.v0.PartTarget", "twist {}", "12 00 1A 00",
       Mode::Decode},
      {"part_target_gripper_zero_present", "quodra.v0.PartTarget", "gripper: 0",
       "21 00 00 00 00 00 00 00 00"},
      {"teleop_inputs_present_empty", "quodra.v0.TeleopStreamPacket", "inputs {}", "2A 00"},
      {"clutch_empty_is_release", "quodra.v0.ClutchTransition", "engaged: false", ""},
  };
}

class CodecTable : public ::testing::TestWithParam<Case> {};

// Checks the encoder first, in the modes that pin its output, then decodes the row's hex and
// compares messages, and finally sends the decoded message through the encoder and decoder once
// more. Decode rows skip the first stage because their hex is a valid form that the encoder does
// not produce.
TEST_P(CodecTable, EncodesAndDecodes) {
  const Case& c = GetParam();
  // An unknown type or bad text throws here, so a mistyped row fails before any codec check.
  auto want = from_text(c.type, c.text);
  const std::string bytes = unhex(c.hex);

  if (c.mode == Mode::Roundtrip) {
    // Both sides go through hex() so that a failure prints readable bytes, and so that spacing and
    // letter case in the row do not matter.
    EXPECT_EQ(hex(want->SerializeAsString()), hex(bytes)) << "encoding of " << c.text;
    EXPECT_EQ(want->ByteSizeLong(), bytes.size());
  } else if (c.mode == Mode::Deviation) {
    // The row's own hex serves only as decoder input in this mode. For vec3_negative_zero the
    // library writes nine bytes, while the row's hex is empty.
    EXPECT_EQ(hex(want->SerializeAsString()), hex(unhex(c.lib_hex)));
  }

  // Has to follow the encoding checks, which need the message built from the original text. In
  // vec3_negative_zero, -0.0 is what gets encoded, but the empty input decodes to x: 0, so the
  // expectation changes here.
  if (c.decoded != nullptr) want = from_text(c.type, c.decoded);
  // Cannot be null, because from_text has already resolved the same name.
  auto got = quodra_test::new_message(c.type);
  // Merging into a fresh message amounts to a plain decode, and it works through the Message base
  // class, so the table can mix types that are known only by name.
  auto r = quodra_types::pb::detail::merge_checked(*got, bytes);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  std::string diff;
  // The report string names the differing fields when the comparison fails.
  EXPECT_TRUE(quodra_test::same_message(*got, *want, &diff)) << diff;
  // Unknown fields are gone: the decoded message re-encodes without them.
  auto again = quodra_test::new_message(c.type);
  ASSERT_TRUE(quodra_types::pb::detail::merge_checked(*again, got->SerializeAsString()));
  EXPECT_TRUE(quodra_test::same_message(*again, *want));
  // Bytes are a stricter test than same_message, which accepts one NaN for another whatever their
  // bits.
  if (c.mode != Mode::Deviation) { EXPECT_EQ(hex(got->SerializeAsString()), hex(want->SerializeAsString())); }
}

// The lambda makes the row name part of the test name, so names must be unique and use only
// letters, digits and underscores. ValuesIn copies the rows, so the temporary vector may go away.
INSTANTIATE_TEST_SUITE_P(Examples, CodecTable, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Codec, TypedDecodeAndMerge) {
  using quodra::v0::RobotDescription;
  // Field 1, length 1, then the letter r.
  auto rd = quodra_types::pb::decode<RobotDescription>(unhex("0A 01 72"));
  ASSERT_TRUE(rd.has_value());
  EXPECT_EQ(rd->name(), "r");

  // A failed merge leaves the target as it was.
  RobotDescription target = *rd;
  // Field 2 claims five bytes but only one follows, so the merge fails after it has already read a
  // valid key and length.
  auto bad = quodra_types::pb::merge(target, unhex("12 05 0A"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(target.name(), "r");
  // Catches a merge that creates the submessage before it finds the length to be bad.
  EXPECT_FALSE(target.has_action_space());

  // 3A is 7 * 8 + 2, so this input sets only field 7. The name read earlier must survive, since a
  // merge replaces only the singular scalars that the input carries.
  ASSERT_TRUE(quodra_types::pb::merge(target, unhex("3A 01 63")));
  EXPECT_EQ(target.name(), "r");
  EXPECT_EQ(target.cell_id(), "c");

  // Field 1 is written before field 7, so the result is the two inputs placed end to end.
  EXPECT_EQ(quodra_types::pb::encode_to_vec(target), unhex("0A 01 72 3A 01 63"));
  // Protobuf joins nested type names with dots, unlike the C++ spelling used in the template
  // argument.
  EXPECT_EQ(quodra_types::pb::full_name<quodra::v0::Composite::Part>(), "quodra.v0.Composite.Part");
}

// Protobuf promises no order for map entries on the wire, so this test compares contents rather
// than bytes. For the same reason the map rows in the table above hold a single distinct key each.
TEST(Codec, MapWithSeveralEntriesRoundTripsAsASet) {
  quodra::v0::RobotDescription rd;
  (*rd.mutable_vendor())["a"] = "1";
  (*rd.mutable_vendor())["b"] = "2";
  (*rd.mutable_vendor())["c"] = "3";
  auto back = quodra_types::pb::decode<quodra::v0::RobotDescription>(quodra_types::pb::encode_to_vec(rd));
  ASSERT_TRUE(back.has_value());
  // The size shows that no entry was lost or merged with another; the lookup below then checks
  // that a key kept its own value.
  EXPECT_EQ(back->vendor().size(), 3u);
  EXPECT_EQ(back->vendor().at("b"), "2");
}

}  // namespace
