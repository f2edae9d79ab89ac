// The small shared records the session's threads hand to one another.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/jog.hpp"

namespace {

using quodra_runtime::ack::AckGroup;
using quodra_runtime::jog::LatestJoints;
using V = std::vector<double>;

// The second publish also has a different length, one joint against two, so a replacement must
// swap the whole vector: the result is {9.0}, not {9.0, 2.0}. Stamps compare as signed numbers, so
// -5 loses to 100 rather than counting as a huge unsigned value.
TEST(LatestJoints, ANewerOrEqualStampReplacesAnOlderOneKeeps) {
  struct Case {
    const char* name;
    std::int64_t second_stamp;
    V expected;
  };
  const std::vector<Case> cases = {
      {"older keeps", 99, {1.0, 2.0}},
      {"equal replaces", 100, {9.0}},
      {"newer replaces", 101, {9.0}},
      {"negative (before the anchor) keeps", -5, {1.0, 2.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LatestJoints j;
    j.publish("arm", 100, {1.0, 2.0});
    j.publish("arm", c.second_stamp, {9.0});
    EXPECT_EQ(j.read("arm"), std::optional<V>(c.expected));
  }
}

TEST(LatestJoints, PartsAreIndependentAndUnknownPartsReadNothing) {
  LatestJoints j;
  EXPECT_EQ(j.read(""), std::nullopt);
  j.publish("", 5, {0.5});
  j.publish("left", 10, {1.0});
  j.publish("right", 1, {2.0});  // older than "left", but another part
  EXPECT_EQ(j.read(""), std::optional<V>(V{0.5}));
  EXPECT_EQ(j.read("left"), std::optional<V>(V{1.0}));
  EXPECT_EQ(j.read("right"), std::optional<V>(V{2.0}));
  EXPECT_EQ(j.read("head"), std::nullopt);
}

// An answer comes only from the settle that completes the count. With three settles the first two
// return nothing, and the third returns the verdict even when the second already rejected, so a
// rejection does not answer early.
TEST(AckGroup, AnswersOnceAfterItsLastEventWithTheFirstRejection) {
  using R = std::optional<std::string>;
  struct Case {
    const char* name;
    // nullopt accepts the event; a string, even an empty one, rejects it and carries the reason.
    std::vector<R> settles;  // one per applied event
    // Every row must set this, because the loop dereferences it without a check.
    std::optional<AckGroup::Answer> last_answer;
  };
  const std::vector<Case> cases = {
      {"one accepted", {R{}}, AckGroup::Answer{true, ""}},
      {"all accepted", {R{}, R{}, R{}}, AckGroup::Answer{true, ""}},
      {"first rejection wins", {R{}, R{"no claim"}, R{"late"}}, AckGroup::Answer{false, "no claim"}},
      {"an empty rejection still rejects", {R{""}, R{}}, AckGroup::Answer{false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AckGroup g("d-1", static_cast<std::uint32_t>(c.settles.size()));
    EXPECT_EQ(g.directive_id(), "d-1");
    // All settles but the last. A row with one settle skips this loop, and a row needs at least
    // one since back() on an empty vector is undefined.
    for (std::size_t i = 0; i + 1 < c.settles.size(); ++i) EXPECT_FALSE(g.settle(c.settles[i]).has_value());
    const auto answer = g.settle(c.settles.back());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->accepted, c.last_answer->accepted);
    EXPECT_EQ(answer->reason, c.last_answer->reason);
    // Answered already: a stray extra event changes nothing.
    EXPECT_FALSE(g.settle(std::string("again")).has_value());
  }
}

// No event can be the last of none, so a settle here must not count down past zero or be taken for
// the completing one.
TEST(AckGroup, AGroupOfNoEventsNeverAnswers) {
  AckGroup g("d-0", 0);
  EXPECT_FALSE(g.settle(std::nullopt).has_value());
}

}  // namespace
