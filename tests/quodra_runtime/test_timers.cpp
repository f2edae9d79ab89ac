// The reducer's deadline table: one entry per kind, re-arming moves an entry
// to the end, due entries come out earliest first (table order on ties), and
// the loop's wait is bounded by the nearest entry and the cap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quodra_runtime/timers.hpp"

namespace {

using quodra_runtime::timers::DeadlineKind;
using quodra_runtime::timers::TimerEntry;
using quodra_runtime::timers::TimerTable;
using K = DeadlineKind;

struct Op {
  enum { Arm, Cancel } what;
  K kind;
  // Unused by Cancel, so those rows leave it out.
  std::int64_t at = 0;
};

// Each row replays its operations on a fresh table, takes what is due at `now`, then compares the
// remainder. Both comparisons are order-sensitive.
TEST(TimerTable, ArmCancelAndTakeDue) {
  struct Row {
    std::string name;
    std::vector<Op> ops;
    std::int64_t now;
    std::vector<TimerEntry> due;   // in the order handed out
    std::vector<TimerEntry> left;  // the table afterwards, in table order
  };
  // Equal times expose the table order: in the re-arming row Settle is armed first and again last,
  // all at 100, so Heartbeat comes out first. An update in place would have put Settle first.
  const std::vector<Row> rows = {
      {"two due: earliest first, each with its own time",
       {{Op::Arm, K::Heartbeat, 300}, {Op::Arm, K::Settle, 200}, {Op::Arm, K::AgentInvite, 900}},
       400,
       {{K::Settle, 200}, {K::Heartbeat, 300}},
       {{K::AgentInvite, 900}}},
      {"equal due times keep table order",
       {{Op::Arm, K::ResetWindow, 100}, {Op::Arm, K::Settle, 100}},
       100,
       {{K::ResetWindow, 100}, {K::Settle, 100}},
       {}},
      {"re-arming replaces the due time and moves the entry to the end",
       {{Op::Arm, K::Settle, 100}, {Op::Arm, K::Heartbeat, 100}, {Op::Arm, K::Settle, 100}},
       100,
       {{K::Heartbeat, 100}, {K::Settle, 100}},
       {}},
      {"re-arming later keeps one entry per kind",
       {{Op::Arm, K::Settle, 100}, {Op::Arm, K::Settle, 500}},
       100,
       {},
       {{K::Settle, 500}}},
      {"cancel drops the kind; the rest keep their order",
       {{Op::Arm, K::Settle, 10}, {Op::Arm, K::Heartbeat, 20}, {Op::Arm, K::AgentInvite, 30}, {Op::Cancel, K::Settle}},
       0,
       {},
       {{K::Heartbeat, 20}, {K::AgentInvite, 30}}},
      {"cancelling an absent kind changes nothing",
       {{Op::Arm, K::Settle, 10}, {Op::Cancel, K::ChunkBoundary}},
       5,
       {},
       {{K::Settle, 10}}},
      {"not-yet-due entries keep their order around taken ones",
       {{Op::Arm, K::AgentInvite, 50}, {Op::Arm, K::Settle, 5}, {Op::Arm, K::Heartbeat, 40}},
       10,
       {{K::Settle, 5}},
       {{K::AgentInvite, 50}, {K::Heartbeat, 40}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TimerTable t;
    for (const auto& op : r.ops) {
      if (op.what == Op::Arm) {
        t.arm(op.kind, op.at);
      } else {
        t.cancel(op.kind);
      }
    }
    // Taking removes the entries it returns, so this must come before the look at what is left.
    // The bound is inclusive: an entry due at 100 is taken when now is 100.
    EXPECT_EQ(t.take_due(r.now), r.due);
    EXPECT_EQ(t.entries(), r.left);
  }
}

// The wait is the nearest due time minus now, held between 0 and the cap. For example 5'000'000 -
// 1'000'000 gives 4'000'000, below the cap, while an entry at 5 with now at 10 gives 0 rather than
// -5.
TEST(TimerTable, WaitIsBoundedByTheNearestEntryAndTheCap) {
  struct Row {
    std::string name;
    std::vector<TimerEntry> entries;
    std::int64_t now;
    std::int64_t want;
  };
  constexpr std::int64_t CAP = 20'000'000;
  // In the last row the true distance is 2^64 - 2, which does not fit in a signed 64-bit value. A
  // plain subtraction would be undefined and, if it wrapped to -2, would look like an entry
  // already due and give 0 instead of the cap.
  const std::vector<Row> rows = {
      {"empty: the cap", {}, 0, CAP},
      {"nearest entry inside the cap", {{K::Heartbeat, 9'000'000}, {K::Settle, 5'000'000}}, 1'000'000, 4'000'000},
      {"nearest entry beyond the cap", {{K::Settle, 90'000'000}}, 0, CAP},
      {"an entry already due: no wait", {{K::Settle, 5}}, 10, 0},
      {"far future does not overflow", {{K::Settle, INT64_MAX}}, INT64_MIN + 1, CAP},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TimerTable t;
    // Arming keeps one entry per kind, so a row's entries need distinct kinds. The row with two
    // lists the later one first, so reading only the front of the table would give the wrong wait.
    for (const auto& e : r.entries) t.arm(e.kind, e.due_ns);
    EXPECT_EQ(t.wait_ns(r.now, CAP), r.want);
  }
}

}  // namespace
