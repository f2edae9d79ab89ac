/*
 * Keeps deadlines in a plain vector and scans it on each call, since re-arming replaces a kind's
 * entry and keeps the table short. A loop would sleep for `wait_ns`, then collect with `take_due`.
 * Nothing here locks, so callers must serialize access.
 */
#include "quodra_runtime/timers.hpp"

#include <algorithm>

#include "quodra_types/time.hpp"

namespace quodra_runtime::timers {

void TimerTable::arm(DeadlineKind kind, std::int64_t due_ns) {
  cancel(kind);
  entries_.push_back(TimerEntry{kind, due_ns});
}

void TimerTable::cancel(DeadlineKind kind) {
  std::erase_if(entries_, [kind](const TimerEntry& e) { return e.kind == kind; });
}

std::vector<TimerEntry> TimerTable::take_due(std::int64_t now) {
  std::vector<TimerEntry> due;
  auto keep = std::stable_partition(entries_.begin(), entries_.end(),
                                    [now](const TimerEntry& e) { return e.due_ns > now; });
  due.assign(keep, entries_.end());
  entries_.erase(keep, entries_.end());
  std::stable_sort(due.begin(), due.end(),
                   [](const TimerEntry& a, const TimerEntry& b) { return a.due_ns < b.due_ns; });
  return due;
}

std::optional<std::int64_t> TimerTable::next_due() const noexcept {
  std::optional<std::int64_t> best;
  for (const auto& e : entries_) {
    if (!best || e.due_ns < *best) best = e.due_ns;
  }
  return best;
}

std::int64_t TimerTable::wait_ns(std::int64_t now, std::int64_t cap_ns) const noexcept {
  const auto next = next_due();
  if (!next) return cap_ns;
  // Saturating subtraction avoids overflow at extreme times. Due 500 at now 200 leaves 300, cut to
  // 100 by a cap of 100; due 150 gives 0.
  const std::int64_t left = std::max<std::int64_t>(quodra_types::time::sat_sub(*next, now), 0);
  return std::min(left, cap_ns);
}

}  // namespace quodra_runtime::timers
