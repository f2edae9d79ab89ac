// The media side of a built session on the loopback plane: camera frames
// leave at the camera's declared uplink rate on a track named by the camera
// (depth previews on "<camera>/depth"), refused frames never leave, and a
// teleoperator's pose packet from the far end substitutes at the gate under
// an engaged claim.
#include <gtest/gtest.h>

#include <limits>

#include "test_session_local_fixture.hpp"

namespace sltest {
namespace {

// A 640 x 480 RGB8 frame whose every byte is `fill`.
media_uplink::CameraFrame frame_of(std::uint8_t fill, std::uint32_t w = 640, std::uint32_t h = 480) {
  return media_uplink::CameraFrame{std::make_shared<const quodra_media::Bytes>(std::size_t{w} * h * 3, fill), w, h};
}

TEST(SessionFrames, FramesLeaveAtTheDeclaredRateOnTheCamerasTracks) {
  LocalRig rig;  // "wrist": 640 x 480, uplink at 10 fps
  const auto& uplink = *rig.s.inner()->camera_uplinks.at("wrist");

  // Seven frames 50 ms apart: the 10 fps gate lets every other one through.
  for (std::uint8_t k = 0; k < 7; ++k) {
    if (k > 0) rig.fake.advance(50 * MS);
    ASSERT_TRUE(rig.s.publish_frame("wrist", frame_of(k)).has_value());
  }
  // Refused frames go nowhere.
  struct Refused {
    const char* name;
    std::string camera;
    media_uplink::CameraFrame frame;
    std::string display;
  };
  const std::vector<Refused> refused = {
      {"undeclared camera", "side", frame_of(90), "unknown camera \"side\" (not declared in the robot's cameras)"},
      {"transposed size", "wrist", frame_of(91, 480, 640),
       "camera \"wrist\": frame is 921600 bytes (480x640 RGB8); expected 921600 bytes: 640x480 RGB8 at "
       "its declared resolution"},
  };
  for (const auto& c : refused) {
    rig.fake.advance(100 * MS);
    auto r = rig.s.publish_frame(c.camera, c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }

  ASSERT_TRUE(poll_until([&] { return test_frames(*rig.far, "wrist").size() >= 4 && uplink.queued() == 0; }));
  const auto frames = test_frames(*rig.far, "wrist");
  std::vector<std::uint8_t> fills;
  for (const auto& f : frames) {
    ASSERT_EQ(f.size(), 640u * 480u * 3u);
    EXPECT_TRUE(std::all_of(f.begin(), f.end(), [&](std::uint8_t b) { return b == f.front(); }));
    fills.push_back(f.front());
  }
  EXPECT_EQ(fills, (std::vector<std::uint8_t>{0, 2, 4, 6}));
  EXPECT_EQ(uplink.dropped(), 0u);
  EXPECT_EQ(rig.far->published_tracks(), (std::vector<std::string>{"wrist"}));

  // A depth preview goes out on its own track, published with its first
  // frame.
  ASSERT_TRUE(rig.s.publish_depth_preview("wrist", frame_of(200)).has_value());
  ASSERT_TRUE(poll_until([&] { return test_frames(*rig.far, "wrist/depth").size() == 1; }));
  EXPECT_EQ(test_frames(*rig.far, "wrist/depth").front().front(), 200);
  EXPECT_EQ(rig.far->published_tracks(), (std::vector<std::string>{"wrist", "wrist/depth"}));
  EXPECT_EQ(test_frames(*rig.far, "wrist").size(), 4u);
}

// arm7 moved by end-effector deltas (x y z, rotation vector): a
// teleoperator's twist is exactly one step of this space.
pb::RobotDescription ee_delta_robot() {
  auto r = arm7();
  auto* space = r.mutable_action_space();
  auto* ee = space->mutable_ee_delta();
  ee->set_frame_id("base");
  ee->set_rotation_encoding(pb::ROTATION_ENCODING_ROTVEC);
  ee->set_delta_frame(pb::DELTA_FRAME_BASE);
  for (auto& g : *r.mutable_grants()) {
    if (g.verb() == pb::VERB_SEND) {
      g.clear_send_interfaces();
      g.add_send_interfaces(pb::SPACE_KIND_EE_POSE_DELTA);
    }
  }
  return r;
}

// Teleoperation steps waiting in the gate's jitter buffer (moving what the
// intake ring holds into it; nothing is due at the start of time).
std::size_t teleop_pending(quodra_gate::gate::GateShared& gate) {
  auto intake = gate.lock_intake();
  (void)intake->pop_due(std::numeric_limits<std::int64_t>::min());
  return intake->jitter().pending(quodra_gate::jitter::TELEOP_LANE);
}

TEST(SessionTeleop, APosePacketFromTheFarEndSubstitutesAtTheGate) {
  LocalRig rig(ee_delta_robot());
  ASSERT_EQ(rig.width(), 6u);
  Episode ep = rig.running_episode();
  const std::vector<double> twist = {0.01, 0.02, 0.03, 0.1, 0.2, 0.3};

  rig.engage("tele-1");
  const auto tag = rig.s.status().provenance;
  ASSERT_TRUE(tag.has_value());
  // Half open on the console is half of the declared 0 .. 0.08 m.
  auto packet = test_teleop_packet(twist, 0.5, 2);
  ASSERT_TRUE(packet.has_value());
  ASSERT_TRUE(push_test_teleop(*rig.far, *packet).has_value());
  ASSERT_TRUE(poll_until([&] { return teleop_pending(*rig.s.inner()->gate) == 1; }));

  EXPECT_TRUE(rig.tick(ep).is<GateDecision::Hold>()) << "within the playout delay";
  rig.fake.advance(DELAY);
  const GateDecision d = rig.tick(ep);
  ASSERT_TRUE(d.is<GateDecision::Substitute>()) << d.label();
  const auto& sub = *d.get_if<GateDecision::Substitute>();
  EXPECT_EQ(values_of(sub.action), twist);
  ASSERT_TRUE(sub.action.gripper.has_value());
  EXPECT_DOUBLE_EQ(*sub.action.gripper, 0.04);
  EXPECT_EQ(sub.provenance, *tag);

  // Packet shapes the hook refuses or fills.
  EXPECT_FALSE(test_teleop_packet(std::vector<double>(7, 0.0), std::nullopt, 3).has_value());
  const auto short_one = test_teleop_packet(std::vector<double>{1.0, 2.0, 3.0}, std::nullopt, 4);
  ASSERT_TRUE(short_one.has_value());
  EXPECT_EQ(short_one->targets(0).twist().angular().z(), 0.0);
  EXPECT_FALSE(short_one->targets(0).has_gripper());
}

}  // namespace
}  // namespace sltest
