// Tripwire rules with their exact messages, and the latching of requests.

// g++ 12 flags abseil's copy of an inline vector's storage as uninitialized
// when snapshots move through std::optional; the bytes it copies are unused.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_ingest/clock.hpp"
#include "quodra_tripwire/tripwire.hpp"

namespace {

using namespace quodra_tripwire;
using quodra_ingest::clock::FakeClock;
using quodra_types::time::I64_MAX;
using quodra_types::time::I64_MIN;

// Stamps and times here are in nanoseconds, so 100 * MS is an age of 100 ms.
constexpr std::int64_t MS = 1'000'000;
// Every ordered comparison with NaN is false, so the rules have to settle which way it falls: the
// cases below expect it to fire the box rule but neither the margin nor the force rule.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The box spans -1 to 1 in x and y and 0 to 2 in z. The expected messages print the measured
// position, not these corners.
Tripwire box_rule() { return Tripwire{Tripwire::WorkspaceBox{{-1, -1, 0}, {1, 1, 2}}, "box", Verb::Estop}; }

// Sets the position alone, so the same snapshot also serves as the one without a force reading.
ObsSnapshot at_ee(double x, double y, double z) {
  ObsSnapshot s;
  s.ee_position = std::array<double, 3>{x, y, z};
  return s;
}
ObsSnapshot with_joints(std::vector<double> q) {
  ObsSnapshot s;
  s.joints.assign(q.begin(), q.end());
  return s;
}
ObsSnapshot with_force(double f) {
  ObsSnapshot s;
  s.force = f;
  return s;
}
ObsSnapshot stamped(std::int64_t t) {
  ObsSnapshot s;
  s.t_ns = t;
  return s;
}

TEST(Tripwire, RuleChecksAndMessages) {
  const Tripwire margin{Tripwire::JointLimitMargin{0.1, {{-1, 1}, {-2, 2}}}, "margin", Verb::Hold};
  const Tripwire force{Tripwire::ForceLimit{10}, "force", Verb::Hold};
  const Tripwire stale{Tripwire::Staleness{100 * MS}, "stale", Verb::Hold};
  // One row is one rule against one snapshot at time now. An empty message means that the rule
  // must stay silent.
  struct Case {
    const char* name;
    Tripwire rule;
    ObsSnapshot s;
    std::int64_t now;
    std::optional<std::string> message;
  };
  // Limits are strict: a value exactly on one does not fire. With margin 0.1, joint 0 may move
  // between -0.9 and 0.9 and joint 1 between -1.9 and 1.9, so 0.95 and 1.95 fire while 0.9 does
  // not. For staleness, 105 ms + 1 ns minus a 5 ms stamp is 100000001 ns, one over the limit.
  // Positions print with as many digits as they need, joints with four decimals and forces with
  // one, so 12.34 N reads 12.3.
  const std::vector<Case> cases = {
      {"box: on a face is inside", box_rule(), at_ee(1, -1, 2), 0, std::nullopt},
      {"box: outside by any amount", box_rule(), at_ee(1.0000000000000002, 0, 1), 0,
       "ee at [1.0000000000000002, 0.0, 1.0] outside workspace box"},
      {"box: below the floor", box_rule(), at_ee(0.25, -0.5, -0.001), 0,
       "ee at [0.25, -0.5, -0.001] outside workspace box"},
      {"box: a coordinate that is not a number is outside", box_rule(), at_ee(0, NaN, 1), 0,
       "ee at [0.0, NaN, 1.0] outside workspace box"},
      {"box: a bound that is not a number puts everything outside",
       Tripwire{Tripwire::WorkspaceBox{{-1, -1, NaN}, {1, 1, 2}}, "box", Verb::Estop}, at_ee(0, 0, 1), 0,
       "ee at [0.0, 0.0, 1.0] outside workspace box"},
      {"box: large and small numbers in plain decimals", box_rule(), at_ee(1e21, 1e-7, -0.0), 0,
       "ee at [1000000000000000000000.0, 0.0000001, -0.0] outside workspace box"},
      {"box: infinity", box_rule(), at_ee(INFINITY, 0, 1), 0, "ee at [inf, 0.0, 1.0] outside workspace box"},
      {"box: no position never fires", box_rule(), with_force(1e9), 0, std::nullopt},
      {"margin: inside the lower margin", margin, with_joints({-0.95}), 0,
       "joint 0 at -0.9500 rad within limit margin"},
      {"margin: inside the upper margin", margin, with_joints({0.95}), 0, "joint 0 at 0.9500 rad within limit margin"},
      {"margin: exactly at upper - margin does not fire", margin, with_joints({0.9}), 0, std::nullopt},
      {"margin: the first offending joint is named", margin, with_joints({0.0, 1.95}), 0,
       "joint 1 at 1.9500 rad within limit margin"},
      {"margin: beyond the limit itself", margin, with_joints({0.0, -3.123456}), 0,
       "joint 1 at -3.1235 rad within limit margin"},
      {"margin: more limits than joints checks the joints present", margin, with_joints({0.0}), 0, std::nullopt},
      {"margin: fewer limits than joints checks the first joints", margin, with_joints({0.0, 0.0, 99.0}), 0,
       std::nullopt},
      {"margin: a position that is not a number does not fire", margin, with_joints({NaN}), 0, std::nullopt},
      {"force: over the limit", force, with_force(12.34), 0, "force 12.3 N over 10.0 N"},
      {"force: at the limit does not fire", force, with_force(10), 0, std::nullopt},
      {"force: not a number does not fire", force, with_force(NaN), 0, std::nullopt},
      {"force: no force never fires", force, at_ee(5, 5, 5), 0, std::nullopt},
      {"stale: 100 ms + 1 ns old fires", stale, stamped(5 * MS), 105 * MS + 1, "observation stale by 100000001 ns"},
      {"stale: exactly 100 ms old does not fire", stale, stamped(5 * MS), 105 * MS, std::nullopt},
      {"stale: an observation from the future does not fire", stale, stamped(500 * MS), 0, std::nullopt},
      // The age saturates rather than wrapping to a negative value.
      {"stale: an absurdly old stamp saturates", stale, stamped(I64_MIN), I64_MAX,
       "observation stale by 9223372036854775807 ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh evaluator holding only this rule, so no other rule can add a fire to the result.
    const Evaluator ev({c.rule});
    const Fires fires = ev.evaluate(c.s, c.now);
    if (!c.message) {
      // The streamed text is evaluated only when the expectation fails, so front() is never called
      // on an empty list.
      EXPECT_TRUE(fires.empty()) << fires.front().message;
      continue;
    }
    // An assertion rather than an expectation, because the lines below index fires[0]. A failure
    // here ends the whole test, including the remaining cases.
    ASSERT_EQ(fires.size(), 1u);
    EXPECT_EQ(fires[0].message, *c.message);
    EXPECT_EQ(fires[0].name, c.rule.name);
    EXPECT_EQ(fires[0].verb, c.rule.verb);
    // A fire carries the time of the evaluation, not the stamp of the snapshot.
    EXPECT_EQ(fires[0].t_ns, c.now);
  }
}

TEST(Tripwire, FiresComeInRuleOrderOnePerRule) {
  const Evaluator ev({Tripwire{Tripwire::ForceLimit{1}, "f", Verb::Hold},
                      Tripwire{Tripwire::Staleness{0}, "s", Verb::Estop},
                      Tripwire{Tripwire::JointLimitMargin{0.5, {{0, 1}, {0, 1}}}, "j", Verb::Home}});
  // A margin of 0.5 on limits 0 to 1 leaves only 0.5 itself outside the margins: 0.1 is too low
  // and 0.9 too high. The message names joint 0 because it comes first.
  ObsSnapshot s = with_joints({0.1, 0.9});  // both joints inside the margin: one fire
  s.force = 2;
  const Fires fires = ev.evaluate(s, 10);
  ASSERT_EQ(fires.size(), 3u);
  // The extra parentheses keep the commas inside the braces from being read as macro arguments.
  EXPECT_EQ(fires[0], (TripwireFire{"f", Verb::Hold, "force 2.0 N over 1.0 N", 10}));
  EXPECT_EQ(fires[1], (TripwireFire{"s", Verb::Estop, "observation stale by 10 ns", 10}));
  EXPECT_EQ(fires[2], (TripwireFire{"j", Verb::Home, "joint 0 at 0.1000 rad within limit margin", 10}));
}

// A scripted source and a recording sink for the evaluation loop.
struct ScriptSource : ObsSource {
  // Stays in place until a test changes it, so repeated passes see the same snapshot again.
  std::optional<ObsSnapshot> next;
  std::optional<ObsSnapshot> latest() override { return next; }
};
struct RecordingSink : TripwireSink {
  // Grows over all passes and is never cleared, so tests compare sizes to see what one pass added.
  std::vector<TripwireFire> got;
  void request(TripwireFire fire) override { got.push_back(std::move(fire)); }
};

// A rule asks on the first pass where it fires, then stays silent until a pass with a snapshot in
// which it does not fire. Each script is replayed through one loop and the requests are compared
// as labels in order.
TEST(Tripwire, LatchSequences) {
  // Force rule "f" (limit 10) and staleness rule "s" (max age 0); each pass
  // gives a force or no snapshot at all, at a time advanced by 1 ms.
  enum Pass { NONE, FIRE, QUIET, ONLY_STALE };
  struct Case {
    const char* name;
    std::vector<Pass> passes;
    std::vector<std::string> requests;  // "f@<pass>" per request
  };
  // In the last case pass 0 makes both rules ask. Pass 1 has a low force but an old stamp, so f
  // re-arms while s stays latched, and pass 2 brings only f@2. Pass 3 clears both, and pass 4
  // brings only s@4.
  const std::vector<Case> cases = {
      {"ten firing passes ask once", std::vector<Pass>(10, FIRE), {"f@0", "s@0"}},
      {"a quiet pass re-arms", {FIRE, FIRE, QUIET, FIRE}, {"f@0", "s@0", "f@3", "s@3"}},
      {"passes without a snapshot neither request nor clear",
       {FIRE, NONE, NONE, FIRE, NONE, QUIET, NONE, FIRE},
       {"f@0", "s@0", "f@7", "s@7"}},
      {"no snapshot at all: nothing", {NONE, NONE}, {}},
      {"rules latch independently", {FIRE, ONLY_STALE, FIRE, QUIET, ONLY_STALE}, {"f@0", "s@0", "f@2", "s@4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clock, sink and loop are new for each case, so no latch or recorded fire carries over.
    FakeClock clock(0);
    ScriptSource source;
    RecordingSink sink;
    EvaluationLoop loop(Evaluator({Tripwire{Tripwire::ForceLimit{10}, "f", Verb::Hold},
                                   Tripwire{Tripwire::Staleness{0}, "s", Verb::Estop}}));
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < c.passes.size(); ++i) {
      // Advance before stamping, since the stamp below is taken relative to the time of this pass.
      // Pass i runs at i + 1 ms.
      clock.advance(MS);
      // Without this a NONE pass would still offer the snapshot of the pass before.
      source.next.reset();
      if (c.passes[i] != NONE) {
        ObsSnapshot& s = source.next.emplace();
        // 20 is over the limit of 10 and 1 is under it, so ONLY_STALE leaves the force rule quiet.
        s.force = c.passes[i] == FIRE ? 20.0 : 1.0;
        // Stale unless the pass is quiet.
        s.t_ns = c.passes[i] == QUIET ? clock.now() : clock.now() - 1;
      }
      // Marks where this pass's requests begin, so that only the new ones are labelled with i.
      const std::size_t before = sink.got.size();
      loop.pass(clock, source, sink);
      for (std::size_t k = before; k < sink.got.size(); ++k) {
        requests.push_back(sink.got[k].name + "@" + std::to_string(i));
        EXPECT_EQ(sink.got[k].t_ns, clock.now());
      }
    }
    EXPECT_EQ(requests, c.requests);
  }
}

// Fires are matched to rules by name, so a rule can latch on a fire that another rule of the same
// name produced.
TEST(Tripwire, RulesSharingANameShareTheFirstFire) {
  FakeClock clock(5);
  ScriptSource source;
  RecordingSink sink;
  EvaluationLoop loop(Evaluator({Tripwire{Tripwire::ForceLimit{100}, "guard", Verb::Hold},
                                 Tripwire{Tripwire::ForceLimit{1}, "guard", Verb::Estop}}));
  source.next = with_force(50);  // only the second rule fires
  loop.pass(clock, source, sink);
  // Both rules find the one "guard" fire (the second rule's); each latches
  // and asks once.
  ASSERT_EQ(sink.got.size(), 2u);
  EXPECT_EQ(sink.got[0], sink.got[1]);
  // The first rule is declared with Hold, yet its request carries the verb of the rule that fired.
  EXPECT_EQ(sink.got[0].verb, Verb::Estop);
  EXPECT_TRUE(loop.latched(0));
  EXPECT_TRUE(loop.latched(1));
  // The snapshot is unchanged and still fires, but both latches are set, so nothing is added.
  loop.pass(clock, source, sink);
  EXPECT_EQ(sink.got.size(), 2u);
}

// A latch is set only once the request has returned. If the sink throws, the rule stays armed and
// asks again on the next pass.
TEST(Tripwire, ARequestThatThrowsIsAskedAgain) {
  struct FlakySink : TripwireSink {
    int calls = 0;
    void request(TripwireFire) override {
      // The count rises before the throw, so the failed attempt is included in calls.
      if (++calls == 1) throw std::runtime_error("queue closed");
    }
  };
  FakeClock clock(5);
  ScriptSource source;
  FlakySink sink;
  EvaluationLoop loop(Evaluator({Tripwire{Tripwire::ForceLimit{1}, "f", Verb::Hold}}));
  source.next = with_force(2);
  EXPECT_THROW(loop.pass(clock, source, sink), std::runtime_error);
  EXPECT_FALSE(loop.latched(0));
  loop.pass(clock, source, sink);
  loop.pass(clock, source, sink);
  // The first pass throws, the second asks and latches, and the third finds the latch set, which
  // gives two calls.
  EXPECT_EQ(sink.calls, 2);
  EXPECT_TRUE(loop.latched(0));
}

// Expects the fewest digits that read back as the same double, without an exponent and with at
// least one digit after the point.
TEST(Tripwire, ShortestDecimal) {
  using detail::shortest_decimal;
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(1.0), "1.0");
  EXPECT_EQ(shortest_decimal(-2.5), "-2.5");
  EXPECT_EQ(shortest_decimal(0.30000000000000004), "0.30000000000000004");
  EXPECT_EQ(shortest_decimal(123456789.0), "123456789.0");
  // The smallest positive double: 323 zeros after the point, then a single 5.
  EXPECT_EQ(shortest_decimal(5e-324), std::string("0.") + std::string(323, '0') + "5");
  EXPECT_EQ(shortest_decimal(-INFINITY), "-inf");
}

TEST(ShutdownToken, CopiesShareOneFlag) {
  const ShutdownToken a;
  const ShutdownToken b = a;  // NOLINT: the copy is the point
  EXPECT_FALSE(b.is_shutdown());
  // Callable on a const token because the flag is shared state outside the object, which is also
  // why b sees the change.
  a.shutdown();
  EXPECT_TRUE(b.is_shutdown());
  // A token built from nothing has a flag of its own, untouched by the shutdown of a.
  EXPECT_FALSE(ShutdownToken().is_shutdown());
}

}  // namespace
