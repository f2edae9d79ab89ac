// The reducer's deadline table: at most one entry per deadline kind, in the
// order they were armed. Due entries are handed out earliest first, entries
// due at the same instant in table order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quodra_fsm/effect.hpp"

namespace quodra_runtime::timers {

using quodra_fsm::effect::DeadlineKind;

struct TimerEntry {
  DeadlineKind kind = DeadlineKind::Settle;
  std::int64_t due_ns = 0;  // session-monotonic
  bool operator==(const TimerEntry&) const = default;
};

class TimerTable {
 public:
  // Drops the kind's entry, if any, and appends the new one at the end.
  void arm(DeadlineKind kind, std::int64_t due_ns);
  // Drops the kind's entry, if any.
  void cancel(DeadlineKind kind);
  // Removes every entry due at or before `now` and returns them by due
  // time, ascending; equal times keep table order. The rest keep theirs.
  std::vector<TimerEntry> take_due(std::int64_t now);
  // The earliest due time, none when the table is empty.
  std::optional<std::int64_t> next_due() const noexcept;
  // How long a wait starting at `now` may last: until the nearest entry
  // (0 when one is already due), never longer than `cap_ns`.
  std::int64_t wait_ns(std::int64_t now, std::int64_t cap_ns) const noexcept;

  const std::vector<TimerEntry>& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<TimerEntry> entries_;
};

}  // namespace quodra_runtime::timers
