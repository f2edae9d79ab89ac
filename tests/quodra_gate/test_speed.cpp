// The command track: which spaces it watches, and when a command would move
// a joint faster than declared since the robot's last command (from either
// writer), for whole rows and part-addressed steps.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "quodra/v0/descriptors.pb.h"
#include "quodra_gate/speed.hpp"

namespace speed_test {

using quodra_gate::speed::CommandTrack;
using quodra_types::space::ActionSpace;
using Writer = CommandTrack::Writer;

constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t S = 1'000 * MS;

ActionSpace space_from(const std::string& text) {
  quodra::v0::ActionSpace pb;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &pb)) << text;
  auto s = ActionSpace::from_pb(pb);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  return s ? *s : ActionSpace{};
}

// Joint "a" at most 1/s, an unnamed one at most 2/s, "free" unbounded.
const std::string ARM =
    R"(joint_position { joints { name: "a" max_velocity: 1 } joints { max_velocity: 2 } joints { name: "free" } }
       rate_hz: 100)";
// Whole row: l | v (a velocity part, never checked) | r r2.
const std::string BODY = R"(composite {
    parts { name: "left" space { joint_position { joints { name: "l" max_velocity: 1 } } } }
    parts { name: "wheel" space { joint_velocity { joints { name: "v" max_velocity: 5 } } } }
    parts { name: "right" space { joint_position { joints { name: "r" max_velocity: 2 } joints { name: "r2" } } } }
  } rate_hz: 100)";

TEST(CommandTrack, MadeOnlyWhereAJointPositionJointDeclaresAMaximumVelocity) {
  struct Case {
    const char* name;
    std::string space;
    bool made;
  };
  const std::vector<Case> cases = {
      {"joint position with a maximum velocity", ARM, true},
      {"joint position without one", R"(joint_position { joints { name: "a" max_position: 1 } } rate_hz: 100)",
       false},
      {"joint velocity with one", R"(joint_velocity { joints { name: "a" max_velocity: 1 } } rate_hz: 100)", false},
      {"end-effector deltas",
       R"(ee_delta { frame_id: "tool" rotation_encoding: ROTATION_ENCODING_ROTVEC delta_frame: DELTA_FRAME_BASE
                     max_linear_step_m: 0.01 } rate_hz: 100)",
       false},
      {"composite with a limited joint-position part", BODY, true},
      {"composite whose only limit is a velocity part", R"(composite {
          parts { name: "arm" space { joint_position { joints { name: "l" } } } }
          parts { name: "wheel" space { joint_velocity { joints { name: "v" max_velocity: 5 } } } }
        } rate_hz: 100)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandTrack::make(space_from(c.space)) != nullptr, c.made);
  }
}

TEST(CommandTrack, RefusesACommandFasterThanDeclaredSinceTheRobotsLastOne) {
  struct Note {
    Writer w;
    std::vector<double> values;
    std::optional<std::string> part;
    std::int64_t t;
  };
  struct Case {
    const char* name;
    std::string space;
    std::vector<Note> noted;
    std::vector<double> values;  // the command checked
    std::optional<std::string> part;
    std::int64_t t;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {"first command ever", ARM, {}, {5, -5, 9}, std::nullopt, 0, std::nullopt},
      {"within speed; an unbounded joint moves freely", ARM, {{Writer::Gate, {0, 0, 0}, std::nullopt, 0}},
       {0.5, 1, 100}, std::nullopt, 1 * S, std::nullopt},
      {"beyond speed", ARM, {{Writer::Gate, {0, 0, 0}, std::nullopt, 0}}, {0.5, 1.5, 0}, std::nullopt, 500 * MS,
       "joint 1 would move 1.5 in 500 ms after the robot's last command: speed 3 beyond its declared maximum "
       "velocity 2"},
      {"exactly at the limit", ARM, {{Writer::Gate, {0, 0, 0}, std::nullopt, 0}}, {1, 2, 0}, std::nullopt, 1 * S,
       std::nullopt},
      {"at the limit but for rounding", ARM, {{Writer::Gate, {0.7, 0, 0}, std::nullopt, 0}}, {0.8, 0, 0},
       std::nullopt, 100 * MS, std::nullopt},
      {"a change with no time between", ARM, {{Writer::Send, {0, 0, 0}, std::nullopt, 1 * S}}, {0.25, 0, 0},
       std::nullopt, 1 * S,
       "joint a would move 0.25 with no time since the robot's last command, beyond its declared maximum velocity "
       "1"},
      {"a step in the past", ARM, {{Writer::Gate, {0, 0, 0}, std::nullopt, 1 * S}}, {0.25, 0, 0}, std::nullopt,
       900 * MS,
       "joint a would move 0.25 with no time since the robot's last command, beyond its declared maximum velocity "
       "1"},
      {"unchanged with no time between; the unbounded joint moves", ARM,
       {{Writer::Gate, {1, 2, 3}, std::nullopt, 1 * S}}, {1, 2, 30}, std::nullopt, 1 * S, std::nullopt},
      {"the newer writer is the anchor: send", ARM,
       {{Writer::Gate, {0, 0, 0}, std::nullopt, 0}, {Writer::Send, {1, 0, 0}, std::nullopt, 500 * MS}},
       {1.25, 0, 0}, std::nullopt, 1 * S, std::nullopt},
      {"the newer writer is the anchor: gate, noted first", ARM,
       {{Writer::Send, {0, 0, 0}, std::nullopt, 0}, {Writer::Gate, {1, 0, 0}, std::nullopt, 500 * MS}},
       {0.25, 0, 0}, std::nullopt, 1 * S,
       "joint a would move 0.75 in 500 ms after the robot's last command: speed 1.5 beyond its declared maximum "
       "velocity 1"},
      {"the newer writer is the anchor: gate, noted last", ARM,
       {{Writer::Gate, {1, 0, 0}, std::nullopt, 500 * MS}, {Writer::Send, {0, 0, 0}, std::nullopt, 0}},
       {1.25, 0, 0}, std::nullopt, 1 * S, std::nullopt},
      // Composites: l | v | r r2.
      {"part step within its part's speed", BODY, {{Writer::Gate, {0, 0, 0, 0}, std::nullopt, 0}}, {2, 50},
       "right", 1 * S, std::nullopt},
      {"part step beyond its part's speed", BODY, {{Writer::Gate, {0, 0, 0, 0}, std::nullopt, 0}}, {3, 0},
       "right", 1 * S,
       "joint r of part \"right\" would move 3 in 1000 ms after the robot's last command: speed 3 beyond its "
       "declared maximum velocity 2"},
      {"another part's step is checked against that part only", BODY,
       {{Writer::Gate, {0, 0, 0, 0}, std::nullopt, 0}}, {5}, "left", 1 * S,
       "joint l of part \"left\" would move 5 in 1000 ms after the robot's last command: speed 5 beyond its "
       "declared maximum velocity 1"},
      {"a velocity part's step is not checked", BODY, {{Writer::Gate, {0, 0, 0, 0}, std::nullopt, 0}}, {100},
       "wheel", 1 * S, std::nullopt},
      {"whole row: each joint-position part at its offset", BODY, {{Writer::Gate, {0, 0, 0, 0}, std::nullopt, 0}},
       {0.5, 100, 3, 0}, std::nullopt, 1 * S,
       "joint r of part \"right\" would move 3 in 1000 ms after the robot's last command: speed 3 beyond its "
       "declared maximum velocity 2"},
      {"whole row within every part's speed", BODY, {{Writer::Gate, {0, 0, 0, 0}, std::nullopt, 0}},
       {1, 100, 2, 50}, std::nullopt, 1 * S, std::nullopt},
      {"a part step noted is that part's anchor in a whole row", BODY,
       {{Writer::Gate, {0, 0, 0, 0}, std::nullopt, 0}, {Writer::Send, {5}, "left", 500 * MS}}, {5.25, 0, 0, 0},
       std::nullopt, 1 * S, std::nullopt},
      {"a part step noted leaves the other parts' anchors", BODY,
       {{Writer::Gate, {0, 0, 0, 0}, std::nullopt, 0}, {Writer::Send, {5}, "left", 500 * MS}}, {5, 0, 2.5, 0},
       std::nullopt, 1 * S,
       "joint r of part \"right\" would move 2.5 in 1000 ms after the robot's last command: speed 2.5 beyond its "
       "declared maximum velocity 2"},
      {"only the part noted has an anchor", BODY, {{Writer::Send, {0}, "left", 0}}, {0.5, 0, 40, 0}, std::nullopt,
       1 * S, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto track = CommandTrack::make(space_from(c.space));
    ASSERT_TRUE(track);
    for (const auto& n : c.noted) track->note(n.w, n.values, n.part, n.t);
    EXPECT_EQ(track->refusal(c.values, c.part, c.t), c.refusal);
  }
}

}  // namespace speed_test
