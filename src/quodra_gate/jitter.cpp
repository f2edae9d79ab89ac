#include "quodra_gate/jitter.hpp"

#include <algorithm>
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
                           std::size_t teleop_pending_limit, std::size_t chunk_pending_limit)
    : lanes_{Lane{std::nullopt, std::nullopt, detail::SeqQueue(teleop_pending_limit),
                  std::max<std::size_t>(teleop_pending_limit, 1)},
             Lane{std::nullopt, std::nullopt,
                  detail::SeqQueue(std::min(chunk_lane_reserve, std::max<std::size_t>(chunk_pending_limit, 1))),
                  std::max<std::size_t>(chunk_pending_limit, 1)}},
      delay_ns_(std::max<std::int64_t>(delay_ns, 0)),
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

bool JitterBuffer::due(const Lane& lane, std::int64_t now) const noexcept {
  if (lane.pending.empty()) return false;
  const TimedAction& head = lane.pending.front();
  std::int64_t at = 0;
  // A playout time so late that adding the delay overflows is never due.
  if (__builtin_add_overflow(head.time, delay_ns_, &at) || at > now) return false;
  if (!lane.played || head.time <= lane.played->time) return true;
  // Not sooner after the last popped step than planned. Times come from
  // outside: both differences are taken in 128 bits, where they cannot
  // overflow (a saturated time gives a huge interval, not a wrapped one).
  const __int128 planned = static_cast<__int128>(head.time) - lane.played->time;
  const __int128 elapsed = static_cast<__int128>(now) - lane.played->popped_at;
  return elapsed >= planned;
}

std::optional<OwnedAction> JitterBuffer::pop_due(std::int64_t now) noexcept {
  Lane& teleop = lanes_[TELEOP_LANE];
  Lane& chunk = lanes_[CHUNK_LANE];
  const bool teleop_due = due(teleop, now);
  const bool chunk_due = due(chunk, now);
  std::uint8_t lane = TELEOP_LANE;
  if (teleop_due && chunk_due) {
    lane = chunk.pending.front().time < teleop.pending.front().time ? CHUNK_LANE : TELEOP_LANE;
  } else if (teleop_due) {
    lane = TELEOP_LANE;
  } else if (chunk_due) {
    lane = CHUNK_LANE;
  } else {
    return std::nullopt;
  }
  Lane& chosen = lanes_[lane];
  // The action leaves straight from its slot; the slot's leftovers are
  // overwritten when it is next filed.
  TimedAction& head = chosen.pending.front();
  chosen.last_popped = head.seq;
  chosen.played = Played{head.time, now};
  std::optional<OwnedAction> out(std::move(head.action));
  chosen.pending.drop_front();
  return out;
}

void JitterBuffer::clear() noexcept {
  for (Lane& lane : lanes_) {
    lane.pending.clear();
    lane.epoch.reset();
  }
}

}  // namespace quodra_gate::jitter
