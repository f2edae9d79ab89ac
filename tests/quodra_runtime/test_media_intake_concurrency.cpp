// The media intake thread "quodra-media-intake" over the loopback media
// plane: it opens both teleoperation topics before it starts (and starts
// nothing when it cannot), moves pose packets into the gate while a claim is
// active, turns clutch transitions into ClutchEngage events, drops what
// does not decode, and ends at shutdown.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "quodra_runtime/media_intake.hpp"

namespace {

using namespace ivfix;
using quodra_media::DataTopic;
using quodra_types::space::GripperKind;

const std::string POSE = "pose { position { x: 1 y: 2 z: 3 } rotation { w: 4 x: 5 y: 6 z: 7 } }";

pb::TeleopStreamPacket pose_packet(std::uint64_t seq, const std::string& extra = "") {
  return pb_text<pb::TeleopStreamPacket>("seq: " + std::to_string(seq) + " targets { " + POSE + " " + extra + " }");
}

std::string clutch(bool engaged) {
  pb::ClutchTransition t;
  t.set_engaged(engaged);
  t.set_part("left");
  return t.SerializeAsString();
}

TEST(MediaIntakeThread, OpeningFailsCleanlyWhenTheTopicsCannotOpen) {
  auto [loopback, far] = quodra_media::LoopbackMedia::make();
  auto media = std::make_shared<FlakyMedia>(std::make_shared<quodra_media::LoopbackMedia>(loopback));
  media->fail_open = true;
  Rig rig(joint_space(7));
  auto r = quodra_runtime::pumps::spawn_media_intake(media, rig.mirror, rig.reducer, rig.clock, rig.producer, 7,
                                                     std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "media plane: data topic \"quodra/v0/teleop/pose\" is not open");
  EXPECT_EQ(threads_named("quodra-media-intake"), 0u);
}

TEST(MediaIntakeThread, PosesUnderAClaimClutchAlwaysAndShutdown) {
  auto [loopback, far] = quodra_media::LoopbackMedia::make();
  auto media = std::make_shared<quodra_media::LoopbackMedia>(loopback);
  Rig rig(joint_space(7));
  auto r = quodra_runtime::pumps::spawn_media_intake(media, rig.mirror, rig.reducer, rig.clock, rig.producer, 7,
                                                     GripperKind{GripperKind::Parallel{0.08, 0.0, -1}});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  quodra_platform::thread::JoinHandle thread = std::move(*r);
  EXPECT_TRUE(far.is_open(DataTopic::TeleopPose));
  EXPECT_TRUE(far.is_open(DataTopic::TeleopClutch));
  EXPECT_TRUE(poll_until([] { return threads_named("quodra-media-intake") == 1; }));

  // A clutch transition reaches the reducer even without a claim; bytes
  // that do not decode are dropped.
  ASSERT_TRUE(far.push_bytes(DataTopic::TeleopClutch, "\xff\xff\xff"));
  ASSERT_TRUE(far.push_bytes(DataTopic::TeleopClutch, clutch(true)));
  ASSERT_TRUE(rig.events.wait_for<SessionEvent::ClutchEngage>(1));
  const auto engaged = rig.events.of<SessionEvent::ClutchEngage>();
  EXPECT_TRUE(engaged[0].engaged);
  EXPECT_EQ(engaged[0].t, T0);

  // A pose without a claim changes nothing. Under a claim it plays at the
  // gate after the playout delay, gripper mapped.
  ASSERT_TRUE(far.push(DataTopic::TeleopPose, pose_packet(1, "gripper: 0.5")));
  ASSERT_TRUE(far.push_bytes(DataTopic::TeleopClutch, clutch(false)));  // a marker behind the pose
  ASSERT_TRUE(rig.events.wait_for<SessionEvent::ClutchEngage>(2));
  rig.claim("tele-1", 1);
  rig.gate->store_plan(quodra_gate::plan::GatePlan::Intervention{});
  EXPECT_TRUE(rig.tick().is<quodra_gate::gate::GateDecision::Hold>()) << "the claimless pose was dropped";

  ASSERT_TRUE(far.push_bytes(DataTopic::TeleopPose, "\x0a\xff"));  // does not decode
  ASSERT_TRUE(far.push(DataTopic::TeleopPose, pose_packet(2, "gripper: 0.5")));
  // The pose is stamped when the thread takes it; keep time moving until it
  // has played.
  std::optional<quodra_gate::gate::GateDecision> d;
  ASSERT_TRUE(poll_until([&] {
    rig.fake.advance(DELAY);
    d = rig.tick();
    return d->is<quodra_gate::gate::GateDecision::Substitute>();
  }));
  const auto& a = d->get_if<quodra_gate::gate::GateDecision::Substitute>()->action;
  EXPECT_EQ(a.values[0], 1);
  EXPECT_DOUBLE_EQ(a.gripper.value_or(-1), 0.04);
  EXPECT_EQ(rig.events.count<SessionEvent::InterventionRejected>(), 0u);

  // A 13-wide packet for this 7-wide space is reported.
  const auto wide = pb_text<pb::TeleopStreamPacket>("seq: 3 targets { " + POSE +
                                                   " } targets { twist { linear { x: 1 } angular { z: 1 } } }");
  ASSERT_TRUE(far.push(DataTopic::TeleopPose, wide));
  ASSERT_TRUE(rig.events.wait_for<SessionEvent::InterventionRejected>(1));
  EXPECT_EQ(rig.events.of<SessionEvent::InterventionRejected>()[0].source, "media-intake");

  rig.mirror->update([](Status& s) { s.shutdown = true; });
  EXPECT_TRUE(poll_until([&] { return thread.exited(); }));
  thread.join();
  EXPECT_EQ(threads_named("quodra-media-intake"), 0u);
}

}  // namespace
