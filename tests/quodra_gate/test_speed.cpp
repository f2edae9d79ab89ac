// The command track: which spaces it watches, and when a command would move
// a joint faster than declared from the robot's last command (from either
// writer) over the time the robot has to follow it, for whole rows and
// part-addressed steps; how far a blend may go.

#include <cmath>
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
using quodra_gate::speed::Planned;
using quodra_types::space::ActionSpace;
using Writer = CommandTrack::Writer;

// Spaces are built from protobuf text, earlier commands are noted in a CommandTrack, and the track
// is then asked about the next command. refusal answers with a reason or nothing, while bound
// shortens the move in place. Both measure from the newest command noted for the part concerned,
// whichever writer sent it. The time allowed is the planned spacing between two steps of one
// chunk, and one control period otherwise. Neither call is given the current time, so a long
// silence never earns a larger move.
constexpr std::int64_t MS = 1'000'000;
constexpr std::int64_t S = 1'000 * MS;

// Parsing problems are reported with EXPECT because gtest's ASSERT macros return without a value
// and so cannot be used in a function that returns one.
ActionSpace space_from(const std::string& text) {
  quodra::v0::ActionSpace pb;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &pb)) << text;
  auto s = ActionSpace::from_pb(pb);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
  // An empty space lets the test carry on after a failed conversion; the failure is already
  // recorded by the check above.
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

// Both conditions must hold for the same joint: a joint-position space, alone or as a composite
// part, and a max_velocity on it. A velocity part with a limit does not count, even beside a
// joint-position part that has none.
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
    // A null result is the normal answer for a space with nothing to watch, so callers must test
    // the pointer before noting or judging a command.
    EXPECT_EQ(CommandTrack::make(space_from(c.space)) != nullptr, c.made);
  }
}

// A step of chunk `chunk` planned at `t`.
Planned at(std::uint64_t chunk, std::int64_t t) { return Planned{1, true, chunk, 0, t}; }

// Whole row: l | blob (an opaque part without a width) | r.
const std::string BLOB_BODY = R"(composite {
    parts { name: "left" space { joint_position { joints { name: "l" max_velocity: 1 } } } }
    parts { name: "blob" space { opaque { } } }
    parts { name: "right" space { joint_position { joints { name: "r" max_velocity: 2 } } } }
  } rate_hz: 100)";

// At 100 Hz a command normally has 10 ms, so joint a may move 1 * 0.01 = 0.01 and the unnamed
// joint 0.02. Between steps of chunk 1 planned at 100 and 600 ms the time is 500 ms: 0.5 on joint
// a is exactly 1/s and passes, 1.5 on the unnamed joint is 3/s and is refused. The same spacing
// across chunks 1 and 2 does not count, so 0.5 is judged over 10 ms, as 50/s.
TEST(CommandTrack, JudgesEachCommandOverItsPlannedSpacingOrOneControlPeriod) {
  // One command already sent. Several can be noted before judging, which is how the cases mix
  // writers and parts.
  struct Note {
    Writer w;
    std::vector<double> values;
    // Empty for a whole row. With a name, the values cover that part's joints alone and only its
    // anchor moves: after "left" is noted at 5, "right" is still measured from the earlier row.
    std::optional<std::string> part;
    // Decides which writer's command is newer; the order of the note calls does not. A gate
    // command at 500 ms stays the anchor even when a send command at 0 is noted after it. It plays
    // no part in the time allowed for the move.
    std::int64_t t;
    std::optional<Planned> planned = std::nullopt;
  };
  struct Case {
    const char* name;
    std::string space;
    std::vector<Note> noted;
    // Laid out like a noted command: a full row, or one part's joints when part is set.
    std::vector<double> values;  // the command judged
    std::optional<std::string> part;
    // Without a plan the move is judged over one control period. With one, the planned spacing
    // counts only if the last command came from the same chunk, and a spacing of zero allows a
    // limited joint no move at all.
    std::optional<Planned> planned;
    // Empty means the command is accepted.
    std::optional<std::string> refusal;
  };
  // Every ordered comparison with NaN is false, so a plain test for a speed above the maximum
  // would let it pass. A limited joint with such an anchor is therefore refused outright, even if
  // the new command is finite, while an unbounded joint is not affected.
  const double nan = std::nan("");
  // ARM and BODY run at 100 Hz: one control period is 10 ms.
  const std::vector<Case> cases = {
      {"first command ever", ARM, {}, {5, -5, 9}, std::nullopt, std::nullopt, std::nullopt},
      {"within one control period; an unbounded joint moves freely", ARM, {{Writer::Gate, {0, 0, 0}, {}, 0}},
       {0.01, 0.02, 100}, std::nullopt, std::nullopt, std::nullopt},
      {"at the limit but for rounding", ARM, {{Writer::Gate, {0.7, 0, 0}, {}, 0}}, {0.71, 0, 0}, std::nullopt,
       std::nullopt, std::nullopt},
      {"beyond one control period, however long ago the last command", ARM, {{Writer::Gate, {0, 0, 0}, {}, 0}},
       {3, 0, 0}, std::nullopt, at(1, 10 * S),
       "joint a would move 3 in 10 ms after the robot's last command: speed 300 beyond its declared maximum velocity "
       "1"},
      {"the next step of the chunk, over its planned spacing", ARM,
       {{Writer::Send, {0, 0, 0}, {}, 0, at(1, 100 * MS)}}, {0.5, 1, 0}, std::nullopt, at(1, 600 * MS),
       std::nullopt},
      {"the next step of the chunk, too fast for its spacing", ARM,
       {{Writer::Send, {0, 0, 0}, {}, 0, at(1, 100 * MS)}}, {0, 1.5, 0}, std::nullopt, at(1, 600 * MS),
       "joint 1 would move 1.5 in 500 ms after the robot's last command: speed 3 beyond its declared maximum "
       "velocity 2"},
      {"the first step of another chunk, over one control period", ARM,
       {{Writer::Gate, {0, 0, 0}, {}, 0, at(1, 100 * MS)}}, {0.5, 0, 0}, std::nullopt, at(2, 600 * MS),
       "joint a would move 0.5 in 10 ms after the robot's last command: speed 50 beyond its declared maximum "
       "velocity 1"},
      {"a step planned at the same time as the last", ARM, {{Writer::Gate, {0, 0, 0}, {}, 0, at(1, 100 * MS)}},
       {0.25, 0, 0}, std::nullopt, at(1, 100 * MS),
       "joint a would move 0.25 with no time since the robot's last command, beyond its declared maximum velocity "
       "1"},
      {"unchanged with no time between; the unbounded joint moves", ARM,
       {{Writer::Gate, {1, 2, 3}, {}, 0, at(1, 100 * MS)}}, {1, 2, 30}, std::nullopt, at(1, 100 * MS),
       std::nullopt},
      {"a last command that is not finite", ARM, {{Writer::Gate, {nan, 0, 0}, {}, 0}}, {0, 0, 0}, std::nullopt,
       std::nullopt, "joint a has no finite last command: the robot's position is unknown"},
      {"an unbounded joint's last command need not be finite", ARM, {{Writer::Gate, {0, 0, nan}, {}, 0}},
       {0, 0, 1}, std::nullopt, std::nullopt, std::nullopt},
      {"the newer writer is the anchor: send", ARM,
       {{Writer::Gate, {0, 0, 0}, {}, 0}, {Writer::Send, {1, 0, 0}, {}, 500 * MS}}, {1.01, 0, 0}, std::nullopt,
       std::nullopt, std::nullopt},
      {"the newer writer is the anchor: gate, noted first", ARM,
       {{Writer::Send, {0, 0, 0}, {}, 0}, {Writer::Gate, {1, 0, 0}, {}, 500 * MS}}, {0.25, 0, 0}, std::nullopt,
       std::nullopt,
       "joint a would move 0.75 in 10 ms after the robot's last command: speed 75 beyond its declared maximum "
       "velocity 1"},
      {"the newer writer is the anchor: gate, noted last", ARM,
       {{Writer::Gate, {1, 0, 0}, {}, 500 * MS}, {Writer::Send, {0, 0, 0}, {}, 0}}, {1.01, 0, 0}, std::nullopt,
       std::nullopt, std::nullopt},
      // Composites: l | v | r r2.
      {"part step within its part's speed", BODY, {{Writer::Gate, {0, 0, 0, 0}, {}, 0}}, {0.02, 50}, "right",
       std::nullopt, std::nullopt},
      {"part step beyond its part's speed", BODY, {{Writer::Gate, {0, 0, 0, 0}, {}, 0}}, {0.03, 0}, "right",
       std::nullopt,
       "joint r of part \"right\" would move 0.03 in 10 ms after the robot's last command: speed 3 beyond its "
       "declared maximum velocity 2"},
      {"another part's step is checked against that part only", BODY, {{Writer::Gate, {0, 0, 0, 0}, {}, 0}},
       {0.05}, "left", std::nullopt,
       "joint l of part \"left\" would move 0.05 in 10 ms after the robot's last command: speed 5 beyond its "
       "declared maximum velocity 1"},
      {"a velocity part's step is not checked", BODY, {{Writer::Gate, {0, 0, 0, 0}, {}, 0}}, {100}, "wheel",
       std::nullopt, std::nullopt},
      {"whole row: each joint-position part at its offset", BODY, {{Writer::Gate, {0, 0, 0, 0}, {}, 0}},
       {0.005, 100, 0.03, 0}, std::nullopt, std::nullopt,
       "joint r of part \"right\" would move 0.03 in 10 ms after the robot's last command: speed 3 beyond its "
       "declared maximum velocity 2"},
      {"whole row within every part's speed", BODY, {{Writer::Gate, {0, 0, 0, 0}, {}, 0}}, {0.01, 100, 0.02, 50},
       std::nullopt, std::nullopt, std::nullopt},
      {"a part step noted is that part's anchor in a whole row", BODY,
       {{Writer::Gate, {0, 0, 0, 0}, {}, 0}, {Writer::Send, {5}, "left", 500 * MS}}, {5.01, 0, 0, 0}, std::nullopt,
       std::nullopt, std::nullopt},
      {"a part step noted leaves the other parts' anchors", BODY,
       {{Writer::Gate, {0, 0, 0, 0}, {}, 0}, {Writer::Send, {5}, "left", 500 * MS}}, {5, 0, 0.025, 0},
       std::nullopt, std::nullopt,
       "joint r of part \"right\" would move 0.025 in 10 ms after the robot's last command: speed 2.5 beyond its "
       "declared maximum velocity 2"},
      {"only the part noted has an anchor", BODY, {{Writer::Send, {0}, "left", 0}}, {0.005, 0, 40, 0},
       std::nullopt, std::nullopt, std::nullopt},
      // l | blob | r: a whole row's offsets after the blob are unknown.
      {"after a part without a width, whole rows leave the later parts alone", BLOB_BODY,
       {{Writer::Gate, {0, 9, 9, 0}, {}, 0}}, {0, 7, 7, 5}, std::nullopt, std::nullopt, std::nullopt},
      {"before it, whole rows are checked", BLOB_BODY, {{Writer::Gate, {0, 9, 9, 0}, {}, 0}}, {0.5, 7, 7, 5},
       std::nullopt, std::nullopt,
       "joint l of part \"left\" would move 0.5 in 10 ms after the robot's last command: speed 50 beyond its "
       "declared maximum velocity 1"},
      {"after it, steps addressed to the part are checked", BLOB_BODY, {{Writer::Send, {0}, "right", 0}}, {5},
       "right", std::nullopt,
       "joint r of part \"right\" would move 5 in 10 ms after the robot's last command: speed 500 beyond its "
       "declared maximum velocity 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto track = CommandTrack::make(space_from(c.space));
    // Every space in the table has a limited joint, so a null track is a setup error, and the
    // calls below would dereference it.
    ASSERT_TRUE(track);
    // A plan is passed by pointer, with null for a command that has none; the pointer refers to
    // the table entry, which outlives the call.
    for (const auto& n : c.noted) track->note(n.w, n.values, n.part, n.t, n.planned ? &*n.planned : nullptr);
    // The whole text is compared, so the joint's name or index, the part, the distance, the time
    // and the speed are all fixed by these cases. Changing the wording or number format of a
    // refusal means changing the table.
    EXPECT_EQ(track->refusal(c.values, c.part, c.planned ? &*c.planned : nullptr), c.refusal);
  }
}

// Joint offsets in a whole row are sums of the widths before them, so one part without a width
// leaves every later part unlocatable. Steps addressed to a later part by name can still be
// checked.
TEST(CommandTrack, SaysWhichPartLeavesTheOffsetsAfterItUnknown) {
  EXPECT_EQ(quodra_gate::speed::unknown_offsets_from(space_from(BLOB_BODY)), "blob");
  // The velocity part is never checked but its width is known, so it does not interrupt the
  // offsets.
  EXPECT_EQ(quodra_gate::speed::unknown_offsets_from(space_from(BODY)), std::nullopt);
}

TEST(CommandTrack, BoundsABlendToWhatTheRobotCanFollow) {
  struct Case {
    const char* name;
    // Left empty to mean that nothing was commanded yet; with no anchor to measure from, the
    // values pass unchanged.
    std::vector<double> last;
    std::optional<Planned> last_planned;
    std::vector<double> values;
    std::optional<Planned> planned;
    // False when a limited joint's last command is not finite, as there is then no position to
    // bound the move from.
    bool ok;
    std::vector<double> bounded;
  };
  const std::vector<Case> cases = {
      {"nothing commanded yet", {}, std::nullopt, {5, 5, 5}, std::nullopt, true, {5, 5, 5}},
      {"one control period; the unbounded joint is left", {0, 0, 0}, std::nullopt, {0.5, -0.5, 9}, std::nullopt,
       true, {0.01, -0.02, 9}},
      {"within reach: unchanged", {0, 0, 0}, std::nullopt, {0.005, 0.01, 9}, std::nullopt, true, {0.005, 0.01, 9}},
      {"over the planned spacing within a chunk", {0, 0, 0}, at(1, 0), {0.5, 0.5, 9}, at(1, 100 * MS), true,
       {0.1, 0.2, 9}},
      {"a last command that is not finite", {std::nan(""), 0, 0}, std::nullopt, {0.5, 0.5, 9}, std::nullopt, false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto track = CommandTrack::make(space_from(ARM));
    if (!c.last.empty()) track->note(Writer::Gate, c.last, std::nullopt, 0, c.last_planned ? &*c.last_planned : nullptr);
    // The call overwrites its argument and the table is const, so it works on a copy.
    std::vector<double> v = c.values;
    EXPECT_EQ(track->bound(v, std::nullopt, c.planned ? &*c.planned : nullptr), c.ok);
    // After a false result nothing is promised here about the contents of v, so a caller must not
    // send them.
    if (c.ok) {
      ASSERT_EQ(v.size(), c.bounded.size());
      // The reach is a product of floating-point numbers, so an exact comparison could fail on
      // rounding alone.
      for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.bounded[i], 1e-12) << i;
    }
  }
}

}  // namespace speed_test
