// Blend window progress, blend weights and blending two steps.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "gate_fixture.hpp"
#include "quodra_gate/blend.hpp"
#include "quodra_gate/plan.hpp"

namespace {

using namespace gate_fixture;
using quodra_gate::blend::blend_step;
using quodra_gate::blend::weight;
using quodra_gate::plan::BlendSchedule;
using quodra_types::time::I64_MAX;
using quodra_types::time::I64_MIN;

// Progress is the elapsed share of the duration, held between 0 and 1: start 1000, duration 100
// and now 1050 give 50 / 100 = 0.5. A duration of zero or less counts as finished, even before the
// start. In the far-future case a wrapped difference would be +1 and give 0.01 instead of 0.
TEST(BlendSchedule, Progress) {
  struct Case {
    const char* name;
    BlendSchedule b;
    std::int64_t now;
    float want;
  };
  const std::vector<Case> cases = {
      {"zero duration", {1000, 0, 1}, 0, 1.0f},
      {"negative duration", {1000, -5, 1}, 5000, 1.0f},
      {"before the start", {1000, 100, 1}, 900, 0.0f},
      {"at the start", {1000, 100, 1}, 1000, 0.0f},
      {"half way", {1000, 100, 1}, 1050, 0.5f},
      {"a quarter", {0, 100'000'000, 1}, 25'000'000, 0.25f},
      {"at the end", {1000, 100, 1}, 1100, 1.0f},
      {"past the end", {1000, 100, 1}, 99'999, 1.0f},
      // The difference saturates instead of wrapping to the other side.
      {"start far in the future", {I64_MAX, 100, 1}, I64_MIN, 0.0f},
      {"start far in the past", {I64_MIN, I64_MAX, 1}, I64_MAX, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison works because 0, 0.25, 0.5 and 1 are all exact in binary floating point.
    EXPECT_EQ(c.b.progress(c.now), c.want);
  }
}

// Curve 0 holds at 0 until progress reaches 1, and curve 1 is linear. Curve 2 eases in and out as
// p * p * (3 - 2p), so 0.25 gives 0.0625 * 2.5 = 0.15625, and the unknown curve 7 gives the same.
// Progress outside 0 to 1 is clamped, and NaN yields 0.
TEST(Blend, Weight) {
  struct Case {
    float p;
    std::uint8_t curve;
    float want;
  };
  const std::vector<Case> cases = {
      {0.25f, 0, 0.0f},    {0.999f, 0, 0.0f},  {1.0f, 0, 1.0f},     {0.25f, 1, 0.25f},
      {0.5f, 2, 0.5f},     {0.25f, 2, 0.15625f}, {0.25f, 7, 0.15625f}, {-1.0f, 1, 0.0f},
      {2.0f, 1, 1.0f},     {2.0f, 0, 1.0f},    {-1.0f, 2, 0.0f},    {std::nanf(""), 1, 0.0f},
  };
  for (const auto& c : cases) {
    // The cast makes the curve print as a number; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(testing::Message() << "p=" << c.p << " curve=" << int(c.curve));
    EXPECT_EQ(weight(c.p, c.curve), c.want);
  }
}

// Values move from prev towards next by the weight: 10 and 30 at 0.25 give 10 + 20 * 0.25 = 15. An
// empty want means the blend is refused, as for differing parts or value counts.
TEST(Blend, BlendStep) {
  struct Case {
    const char* name;
    std::optional<OwnedAction> prev;
    OwnedAction next;
    std::uint8_t curve;
    float p;
    std::optional<OwnedAction> want;
  };
  // Where only one side has a gripper, that one is used unmixed. The part name follows next, and
  // feed-forward survives only when there is no prev to blend from.
  const std::vector<Case> cases = {
      {"linear a quarter of the way", action({0, 10}), action({4, 30}), 1, 0.25f, action({1, 15})},
      {"hold curve before the end keeps prev exactly", action({0.1, 0.2}, 0.3), action({4, 30}, 0.9), 0, 0.9f,
       action({0.1, 0.2}, 0.3)},
      {"hold curve, gripper only on next", action({0.1, 0.2}), action({4, 30}, 0.9), 0, 0.5f,
       action({0.1, 0.2}, 0.9)},
      {"hold curve at the end takes next", action({0, 0}), action({4, 30}), 0, 1.0f, action({4, 30})},
      {"progress past 1 counts as 1", action({0, 0}), action({4, 30}), 1, 2.0f, action({4, 30})},
      {"progress below 0 counts as 0", action({0, 0}), action({4, 30}), 1, -1.0f, action({0, 0})},
      {"grippers mix", action({0}, 0.0), action({4}, 1.0), 1, 0.25f, action({1}, 0.25)},
      {"prev's gripper kept when next has none", action({0}, 0.7), action({4}), 1, 0.5f, action({2}, 0.7)},
      {"different parts refused", action({0}, std::nullopt, "left"), action({4}, std::nullopt, "right"), 1, 0.5f,
       std::nullopt},
      {"same part blends", action({0}, std::nullopt, "left"), action({4}, std::nullopt, "left"), 1, 0.5f,
       action({2}, std::nullopt, "left")},
      {"prev whole robot, next a part: result names the part", action({0}), action({4}, std::nullopt, "left"), 1,
       0.5f, action({2}, std::nullopt, "left")},
      {"prev a part, next whole robot: result names none", action({0}, std::nullopt, "left"), action({4}), 1, 0.5f,
       action({2})},
      {"7 values against 6 refused", action({1, 2, 3, 4, 5, 6, 7}), action({1, 2, 3, 4, 5, 6}), 1, 0.5f,
       std::nullopt},
      {"gripper-only next blends the gripper and has no values", action({1, 2, 3}, 0.0), action({}, 1.0), 1, 0.5f,
       action({}, 0.5)},
      {"gripper-only next against another part refused", action({1}, 0.0, "left"), action({}, 1.0, "right"), 1,
       0.5f, std::nullopt},
      {"a blended step carries no feed-forward", action({0}), action({4}, std::nullopt, std::nullopt, Row{9}), 1,
       0.5f, action({2})},
      {"no prev: next copied with its feed-forward", std::nullopt,
       action({4}, 0.5, std::nullopt, Row{9}), 1, 0.25f, action({4}, 0.5, std::nullopt, Row{9})},
      {"no prev: a part with values refused", std::nullopt, action({4}, std::nullopt, "left"), 1, 0.25f,
       std::nullopt},
      {"no prev: a gripper-only part step copied", std::nullopt, action({}, 0.5, "left"), 1, 0.25f,
       action({}, 0.5, "left")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = blend_step(c.prev, c.next, c.curve, c.p);
    // Asserted before the values are read, so that want is known to hold an action whenever got
    // does. A mismatch ends the whole test, not just this case.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// Checks identity and not just equal text: the blended step must refer to the same stored name as
// next instead of building a new one.
TEST(Blend, ResultSharesThePartNameOfNext) {
  const OwnedAction next = action({4}, std::nullopt, "left");
  const auto blended = blend_step(action({0}), next, 1, 0.5f);
  // Both optionals are tested before the next line dereferences them.
  ASSERT_TRUE(blended && blended->part);
  EXPECT_TRUE(blended->part->shares_with(*next.part));
}

TEST(OwnedAction, CopiesShareThePartName) {
  const OwnedAction a = action({1, 2}, 0.5, "left-arm", Row{3, 4});
  const OwnedAction b = a;  // NOLINT: the copy is the point
  EXPECT_EQ(a, b);
  EXPECT_TRUE(b.part->shares_with(*a.part));
  // Exactly a and b hold the name, so building and copying the action left no extra reference
  // behind.
  EXPECT_EQ(a.part->use_count(), 2u);
}

}  // namespace
