#include "quodra_gate/jitter.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace quodra_gate::jitter {

namespace detail {

SeqQueue::SeqQueue(std::size_t reserve) : slots_(std::max<std::size_t>(reserve, 1)) {}

void SeqQueue::grow() {
  std::vector<TimedAction> bigger(slots_.size() * 2);
  for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slot(i));
  slots_ = std::move(bigger);
  head_ = 0;
}

std::size_t SeqQueue::lower_bound(std::uint64_t seq) const noexcept {
  // Steps nearly always arrive in seq order, so look at the back first.
  if (size_ == 0 || at(size_ - 1).seq < seq) return size_;
  std::size_t lo = 0;
  std::size_t hi = size_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (at(mid).seq < seq) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void SeqQueue::file(TimedAction&& t) {
  const std::size_t pos = lower_bound(t.seq);
  if (pos < size_ && slot(pos).seq == t.seq) {
    slot(pos) = std::move(t);
    return;
  }
  if (size_ == slots_.size()) grow();
  if (pos == 0 && size_ > 0) {
    head_ = head_ == 0 ? slots_.size() - 1 : head_ - 1;
  } else {
    for (std::size_t i = size_; i > pos; --i) slot(i) = std::move(slot(i - 1));
  }
  slot(pos) = std::move(t);
  ++size_;
}

TimedAction SeqQueue::pop_front() noexcept {
  TimedAction out = std::move(slots_[head_]);
  drop_front();
  return out;
}

void SeqQueue::drop_front() noexcept {
  head_ = index(1);
  --size_;
}

void SeqQueue::clear() noexcept {
  // Drop what the entries own (part names, spilled rows) now, not on reuse.
  for (std::size_t i = 0; i < size_; ++i) slot(i) = TimedAction{};
  head_ = 0;
  size_ = 0;
}

}  // namespace detail

namespace {

// Whether chunk identity `t` is newer than the lane's `cur`: a higher chunk
// seq, and an emission time that is later or unknown (0) on either side.
bool newer(const Epoch& t, const Epoch& cur) noexcept {
  return t.seq > cur.seq && (t.t_emitted_ns == 0 || cur.t_emitted_ns == 0 || t.t_emitted_ns > cur.t_emitted_ns);
}

}  // namespace

JitterBuffer::JitterBuffer(std::int64_t delay_ns, ReplanPolicy replan, std::size_t chunk_lane_reserve,
                           std::size_t teleop_pending_limit, std::size_t chunk_pending_limit,
                           std::int64_t tolerance_ns)
    : lanes_{Lane{std::nullopt, std::nullopt, detail::SeqQueue(teleop_pending_limit),
                  std::max<std::size_t>(teleop_pending_limit, 1)},
             Lane{std::nullopt, std::nullopt,
                  detail::SeqQueue(std::min(chunk_lane_reserve, std::max<std::size_t>(chunk_pending_limit, 1))),
                  std::max<std::size_t>(chunk_pending_limit, 1)}},
      delay_ns_(std::max<std::int64_t>(delay_ns, 0)),
      tolerance_ns_(std::max<std::int64_t>(tolerance_ns, 0)),
      replan_(replan) {}

void JitterBuffer::ingest(TimedAction&& t) {
  if (t.lane > CHUNK_LANE) return;  // no such lane
  Lane& lane = lanes_[t.lane];

  if (t.epoch) {
    if (lane.epoch != t.epoch) {
      if (lane.epoch && !newer(*t.epoch, *lane.epoch)) return;  // superseded or repeated chunk
      if (replan_ != ReplanPolicy::ChunkBoundary) lane.pending.clear();
      lane.epoch = t.epoch;
    }
  }

  if (lane.last_popped && t.seq <= *lane.last_popped) return;  // its turn has passed

  // A full lane makes room by dropping its oldest step (the newcomer itself
  // when it is older than everything pending). Replacing a step filed under
  // the same seq needs no room.
  if (lane.pending.size() >= lane.limit && !lane.pending.contains(t.seq)) {
    ++lane.overflow_dropped;
    if (t.seq < lane.pending.front().seq) return;
    lane.pending.pop_front();
  }
  lane.pending.file(std::move(t));
}

bool JitterBuffer::due_at(const TimedAction& head, std::int64_t& at) const noexcept {
  // A playout time so late that adding the delay overflows is never due.
  return !__builtin_add_overflow(head.time, delay_ns_, &at);
}

bool JitterBuffer::due(const Lane& lane, std::int64_t now) const noexcept {
  if (lane.pending.empty()) return false;
  const TimedAction& head = lane.pending.front();
  std::int64_t at = 0;
  if (!due_at(head, at)) return false;
  // Times come from outside: the sum is taken in 128 bits, where it cannot
  // overflow (a saturated time is simply never due).
  const Timeline& tl = lane.timeline;
  const std::int64_t late = tl.playing && tl.epoch == head.epoch ? tl.late_ns : 0;
  return static_cast<__int128>(at) + late - tolerance_ns_ <= now;
}

std::uint8_t JitterBuffer::due_lane(std::int64_t now) const noexcept {
  const Lane& teleop = lanes_[TELEOP_LANE];
  const Lane& chunk = lanes_[CHUNK_LANE];
  const bool teleop_due = due(teleop, now);
  const bool chunk_due = due(chunk, now);
  if (teleop_due && chunk_due) {
    return chunk.pending.front().time < teleop.pending.front().time ? CHUNK_LANE : TELEOP_LANE;
  }
  if (teleop_due) return TELEOP_LANE;
  if (chunk_due) return CHUNK_LANE;
  return 2;
}

void JitterBuffer::played(Lane& lane, const TimedAction& head, std::int64_t at, std::int64_t now) const noexcept {
  Timeline& tl = lane.timeline;
  if (!tl.playing || tl.epoch != head.epoch) tl = Timeline{true, head.epoch, 0};
  // Only a step that missed a whole control period moves the timeline (a
  // stall, a backlog): a tick a little late or early leaves it where it
  // was, so the next on-time tick plays the next step. The lateness of one
  // chunk is bounded by its own steps.
  const __int128 late = static_cast<__int128>(now) - at;
  if (late > 2 * static_cast<__int128>(tolerance_ns_) && late > tl.late_ns) {
    tl.late_ns = late > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(late);
  }
}

std::optional<TimedAction> JitterBuffer::pop_due_timed(std::int64_t now) noexcept {
  const std::uint8_t which = due_lane(now);
  if (which > CHUNK_LANE) return std::nullopt;
  Lane& chosen = lanes_[which];
  std::int64_t at = 0;
  (void)due_at(chosen.pending.front(), at);
  played(chosen, chosen.pending.front(), at, now);
  chosen.last_popped = chosen.pending.front().seq;
  return chosen.pending.pop_front();
}

void JitterBuffer::put_back(TimedAction&& t) {
  if (t.lane > CHUNK_LANE) return;
  Lane& lane = lanes_[t.lane];
  if (lane.last_popped != t.seq || lane.epoch != t.epoch) return;
  if (!lane.pending.empty() && lane.pending.front().seq <= t.seq) return;
  if (lane.pending.size() >= lane.limit) return;
  lane.last_popped = t.seq == 0 ? std::nullopt : std::optional<std::uint64_t>(t.seq - 1);
  lane.pending.file(std::move(t));
}

void JitterBuffer::clear() noexcept {
  for (Lane& lane : lanes_) {
    lane.pending.clear();
    lane.epoch.reset();
    lane.timeline = Timeline{};
  }
}

}  // namespace quodra_gate::jitter
