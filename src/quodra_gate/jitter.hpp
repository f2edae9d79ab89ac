#pragma once

// The jitter buffer: intervention steps wait here, per source lane and in
// sequence order, until their playout time plus the playout delay has come.
// Each lane plays its chunk on the chunk's own timeline: anchored when the
// chunk's first step plays, each step at the first pop at or after its time
// (less a tolerance of about half a control period), shifted later only by
// as much as a step of that chunk already played late by more than a whole
// control period (twice the tolerance). A new chunk and a clear start a new
// timeline: lateness never carries over.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quodra_gate/owned_action.hpp"
#include "quodra_types/space.hpp"
#include "quodra_types/time.hpp"

namespace quodra_gate::jitter {

using gate::OwnedAction;
using quodra_types::space::ReplanPolicy;

// The identity of the chunk a step belongs to.
struct Epoch {
  std::uint64_t seq = 0;           // the chunk's seq
  std::int64_t t_emitted_ns = 0;   // the chunk's emission time
  bool operator==(const Epoch&) const = default;
};

inline constexpr std::uint8_t TELEOP_LANE = 0;  // teleoperation pose stream
inline constexpr std::uint8_t CHUNK_LANE = 1;   // intervention chunks

// One timed intervention step on its way to the gate.
struct TimedAction {
  OwnedAction action;
  std::optional<Epoch> epoch;  // none for steps outside any chunk
  std::uint64_t seq = 0;       // position in its lane
  std::int64_t time = 0;       // session-monotonic playout time
  std::uint8_t lane = CHUNK_LANE;

  bool operator==(const TimedAction&) const = default;
};

// The playout time of a chunk step: its intake time plus the step's offset.
// The offset comes from outside, so the sum saturates instead of wrapping (a
// saturated far-future time is simply never due).
constexpr std::int64_t playout_time(std::int64_t intake_ns, std::int64_t offset_ns) noexcept {
  return quodra_types::time::sat_add(intake_ns, offset_ns);
}

// Poses that arrive faster than the caller ticks would otherwise pile up in
// the teleoperation lane without bound; past this many pending poses the
// oldest one is dropped and counted. Generous for a 20 ms delay at kilohertz
// pose rates, and small enough that a lagging lane stays near the present.
inline constexpr std::size_t TELEOP_PENDING_LIMIT = 128;

// The same for the chunk lane: a chunk stream that outpaces the caller's
// ticks (or a policy that keeps every chunk's steps) must not grow memory
// without end. One full intake ring's worth, which is what the lane
// reserves up front, so the lane never allocates after construction.
inline constexpr std::size_t CHUNK_PENDING_LIMIT = 1024;

namespace detail {

// Pending steps of one lane, ordered by seq (smallest first), in a circular
// buffer allocated up front so that filing and taking steps do not allocate.
class SeqQueue {
 public:
  explicit SeqQueue(std::size_t reserve);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return slots_.size(); }

  TimedAction& front() noexcept { return slots_[head_]; }
  const TimedAction& front() const noexcept { return slots_[head_]; }
  const TimedAction& at(std::size_t i) const noexcept { return slots_[index(i)]; }

  // Position of the first entry whose seq is not below `seq` (size() when none).
  std::size_t lower_bound(std::uint64_t seq) const noexcept;
  bool contains(std::uint64_t seq) const noexcept {
    const std::size_t i = lower_bound(seq);
    return i < size_ && at(i).seq == seq;
  }

  // Files `t` under its seq; an entry already filed under that seq is
  // replaced. Grows the storage when full.
  void file(TimedAction&& t);
  TimedAction pop_front() noexcept;
  // Forgets the front entry without touching its slot.
  void drop_front() noexcept;
  void clear() noexcept;

 private:
  std::size_t index(std::size_t i) const noexcept {
    const std::size_t j = head_ + i;
    return j >= slots_.size() ? j - slots_.size() : j;
  }
  TimedAction& slot(std::size_t i) noexcept { return slots_[index(i)]; }
  void grow();

  std::vector<TimedAction> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace detail

class JitterBuffer {
 public:
  // `delay_ns` below 0 is taken as 0. `chunk_lane_reserve` steps of the chunk
  // lane are allocated up front (the lane grows past that only up to its
  // limit). Each lane keeps at most its limit of pending steps.
  // `tolerance_ns` (below 0 taken as 0): how much sooner than its time a
  // step may play, about half the robot's control period.
  JitterBuffer(std::int64_t delay_ns, ReplanPolicy replan, std::size_t chunk_lane_reserve = 1024,
               std::size_t teleop_pending_limit = TELEOP_PENDING_LIMIT,
               std::size_t chunk_pending_limit = CHUNK_PENDING_LIMIT, std::int64_t tolerance_ns = 0);

  // Files the step, or drops it when its chunk is superseded or its turn in
  // the lane has passed. A full lane drops its oldest step (the newcomer
  // itself when it is older than everything pending) and counts it.
  void ingest(TimedAction&& t);

  // Removes and returns the one due step, if any. A lane's head (smallest
  // seq) is due when time + delay + the lane's lateness - tolerance <= now.
  // The lateness belongs to the chunk playing: 0 when a step of another
  // chunk (or none) played last, else the most any of its steps played
  // after time + delay, counted only past a whole control period. So a backlog, after a stall or of steps planned in
  // the past, plays at its planned spacing, late but never faster, and a
  // tick a little early still plays its step. Lane 0 wins when both heads
  // are due unless lane 1's head is strictly earlier.
  std::optional<OwnedAction> pop_due(std::int64_t now) noexcept {
    return pop_due(now, [](const TimedAction&) { return Verdict::Play; });
  }

  // What the caller does with the due head: play it (it is popped), refuse
  // or drop it (popped, nothing returned; a refusal is the caller's to act
  // on), or leave it for a later pop.
  enum class Verdict : std::uint8_t { Play, Refuse, Drop, NotNow };
  // The same, the due head first shown to `judge` (TimedAction -> Verdict).
  template <class Judge>
  std::optional<OwnedAction> pop_due(std::int64_t now, Judge&& judge) noexcept;

  // The due step with its place on its chunk's timeline.
  std::optional<TimedAction> pop_due_timed(std::int64_t now) noexcept;

  // Puts back a step taken by pop_due_timed that never reached the robot:
  // again the head of its lane, its turn not passed, when its chunk is
  // still the lane's and no later step of the lane was popped since.
  void put_back(TimedAction&& t);

  // Empties both lanes, forgets their chunk epochs and timelines; keeps the
  // seq last popped (so an old step never plays again), the delay, the
  // tolerance and the replan policy.
  void clear() noexcept;

  std::int64_t delay_ns() const noexcept { return delay_ns_; }
  std::int64_t tolerance_ns() const noexcept { return tolerance_ns_; }
  // How late the lane's playing chunk runs (0 before it played).
  std::int64_t lateness(std::uint8_t lane) const noexcept { return lanes_[lane].timeline.late_ns; }
  ReplanPolicy replan() const noexcept { return replan_; }
  std::size_t pending(std::uint8_t lane) const noexcept { return lanes_[lane].pending.size(); }
  std::optional<std::uint64_t> last_popped(std::uint8_t lane) const noexcept {
    return lanes_[lane].last_popped;
  }
  std::optional<Epoch> epoch(std::uint8_t lane) const noexcept { return lanes_[lane].epoch; }
  // Steps dropped because their lane was full.
  std::uint64_t overflow_dropped(std::uint8_t lane) const noexcept { return lanes_[lane].overflow_dropped; }
  std::uint64_t teleop_overflow_dropped() const noexcept { return overflow_dropped(TELEOP_LANE); }
  std::uint64_t chunk_overflow_dropped() const noexcept { return overflow_dropped(CHUNK_LANE); }

 private:
  // The timeline of the chunk playing in a lane: which chunk (none for
  // steps outside any) and how late its steps play.
  struct Timeline {
    bool playing = false;
    std::optional<Epoch> epoch;
    std::int64_t late_ns = 0;
  };

  struct Lane {
    std::optional<std::uint64_t> last_popped;
    std::optional<Epoch> epoch;
    detail::SeqQueue pending;
    std::size_t limit = 1;
    std::uint64_t overflow_dropped = 0;
    Timeline timeline = {};
  };

  bool due(const Lane& lane, std::int64_t now) const noexcept;
  // The lane whose head is due (TELEOP_LANE or CHUNK_LANE), or 2: none.
  std::uint8_t due_lane(std::int64_t now) const noexcept;
  // Moves the timeline on for `head`, popped at `now`.
  void played(Lane& lane, const TimedAction& head, std::int64_t at, std::int64_t now) const noexcept;
  // The time + delay at which `head` is due, before the tolerance; false
  // when that overflows (never due).
  bool due_at(const TimedAction& head, std::int64_t& at) const noexcept;

  std::array<Lane, 2> lanes_;
  std::int64_t delay_ns_;
  std::int64_t tolerance_ns_;
  ReplanPolicy replan_;
};

template <class Judge>
std::optional<OwnedAction> JitterBuffer::pop_due(std::int64_t now, Judge&& judge) noexcept {
  const std::uint8_t which = due_lane(now);
  if (which > CHUNK_LANE) return std::nullopt;
  Lane& chosen = lanes_[which];
  TimedAction& head = chosen.pending.front();
  const Verdict v = judge(static_cast<const TimedAction&>(head));
  if (v == Verdict::NotNow) return std::nullopt;
  std::int64_t at = 0;
  (void)due_at(head, at);
  played(chosen, head, at, now);
  chosen.last_popped = head.seq;
  // The action leaves straight from its slot; the slot's leftovers are
  // overwritten when it is next filed.
  std::optional<OwnedAction> out;
  if (v == Verdict::Play) out.emplace(std::move(head.action));
  chosen.pending.drop_front();
  return out;
}

}  // namespace quodra_gate::jitter
