// Shows the protocol layer: a robot description encoded, decoded through the
// wire checker, and what a corrupted copy of the same bytes is refused with.
#include <cstdio>
#include <string>

#include "quodra_types/pb.hpp"

int main() {
  quodra::v0::RobotDescription robot;
  robot.set_name("demo-arm");
  robot.set_robot_id("robot-1");
  auto* joints = robot.mutable_action_space()->mutable_joint_position();
  for (const char* name : {"shoulder", "elbow", "wrist"}) joints->add_joints()->set_name(name);
  robot.mutable_action_space()->set_rate_hz(100.0);

  const std::string bytes = quodra_types::pb::encode_to_vec(robot);
  std::printf("descriptor set: %zu bytes embedded\n", quodra_types::pb::FILE_DESCRIPTOR_SET.size());
  std::printf("robot description: %zu bytes on the wire\n", bytes.size());

  auto back = quodra_types::pb::decode<quodra::v0::RobotDescription>(bytes);
  if (!back) {
    std::printf("unexpected: %s\n", back.error().display().c_str());
    return 1;
  }
  std::printf("decoded %s with %d joints\n", back->name().c_str(),
              back->action_space().joint_position().joints_size());

  std::string corrupt = bytes;
  corrupt[2] = '\xff';  // inside the name: no longer UTF-8
  auto bad = quodra_types::pb::decode<quodra::v0::RobotDescription>(corrupt);
  std::printf("corrupted copy: %s\n", bad ? "accepted (unexpected)" : bad.error().display().c_str());
  std::string cut = bytes.substr(0, bytes.size() - 3);
  auto short_read = quodra_types::pb::decode<quodra::v0::RobotDescription>(cut);
  std::printf("truncated copy: %s\n", short_read ? "accepted (unexpected)" : short_read.error().display().c_str());
  return back && !bad && !short_read ? 0 : 1;
}
