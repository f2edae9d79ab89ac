#pragma once

// The action gate: answers every control tick of the integrator's loop from
// the plan the reducer publishes, taking due intervention steps from the
// intake and blending them while a blend window runs.
//
// A tick runs on the caller's thread. It reads the plan through a generation
// counter in front of the swapped pointer (an unchanged plan costs one atomic
// load; the pointer itself is read only after the reducer stored a new plan),
// takes the intake mutex only under the Intervention plan, and hands its
// record to the reducer through a fixed-size ring that never blocks. Before
// the plan it reads one more word (a relaxed load): while the SDK itself has
// the robot hold or stop, and once an e-stop ended the gate's episode, every
// tick answers Hold whatever the plan says.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra_gate/blend.hpp"
#include "quodra_gate/jitter.hpp"
#include "quodra_gate/owned_action.hpp"
#include "quodra_gate/plan.hpp"
#include "quodra_gate/record.hpp"
#include "quodra_gate/speed.hpp"
#include "quodra_gate/stats.hpp"
#include "quodra_ingest/ring.hpp"
#include "quodra_platform/spsc_ring.hpp"
#include "quodra_platform/tagged.hpp"
#include "quodra_types/provenance.hpp"
#include "quodra_types/space.hpp"
#include "quodra_types/time.hpp"

namespace quodra_gate::gate {

using jitter::TimedAction;
using plan::GatePlan;
using quodra_types::provenance::ProvenanceTag;

using IntakeProducer = quodra_platform::spsc_ring::Producer<TimedAction>;
using IntakeConsumer = quodra_platform::spsc_ring::Consumer<TimedAction>;

// The consumer side of the intervention intake: the ring's consumer end and
// the jitter buffer. Always used under GateShared's intake mutex.
class StreamIntake {
 public:
  StreamIntake(IntakeConsumer ring, jitter::JitterBuffer jitter)
      : ring_(std::move(ring)), jitter_(std::move(jitter)) {}

  // Moves every waiting entry, oldest first, into the jitter buffer, then
  // takes the one due step for `now`.
  std::optional<OwnedAction> pop_due(std::int64_t now);
  // The same, the due step first shown to `judge` (JitterBuffer::pop_due).
  template <class Judge>
  std::optional<OwnedAction> pop_due(std::int64_t now, Judge&& judge) {
    drain();
    return jitter_.pop_due(now, std::forward<Judge>(judge));
  }
  // The due step with its place on its chunk's timeline.
  std::optional<TimedAction> pop_due_timed(std::int64_t now);
  // Puts back a step popped by pop_due_timed that never reached the robot,
  // when nothing newer of its lane replaced it meanwhile.
  void put_back(TimedAction&& t) { jitter_.put_back(std::move(t)); }

  // Discards everything in the ring and the jitter buffer's pending steps
  // and chunk epochs; what was last popped is kept.
  void clear() noexcept;

  const jitter::JitterBuffer& jitter() const noexcept { return jitter_; }

 private:
  void drain();

  IntakeConsumer ring_;
  jitter::JitterBuffer jitter_;
};

// A stored plan as ticks read it: the plan and private copies of its
// provenance (with actor and custom-name allocations of their own, equal by
// value). Decisions carry copies of `for_decisions`, which stay on the
// caller's thread. Records carry copies of `for_records`, which the reducer's
// thread drops; consecutive blocks of ticks use different copies, so the
// tick's reference-count increment and the reducer's decrement, which trails
// it by a batch, rarely meet on one cache line.
struct PublishedPlan {
  static constexpr std::size_t RECORD_TAGS = 16;
  static constexpr std::uint64_t TICKS_PER_RECORD_TAG = 64;

  GatePlan plan;
  std::array<ProvenanceTag, RECORD_TAGS> for_records;  // policy provenance for Passthrough and Hold
  ProvenanceTag for_decisions;

  explicit PublishedPlan(GatePlan p);

  const ProvenanceTag& record_tag(std::uint64_t tick) const noexcept {
    return for_records[(tick / TICKS_PER_RECORD_TAG) % RECORD_TAGS];
  }
};

// One per session, shared by the session, every episode's gate and the pumps.
class GateShared {
 public:
  // The state with `initial` as plan, an empty intake ring of
  // `intake_capacity` steps and an empty jitter buffer (a negative delay is
  // taken as 0), plus the ring's producer end for the runtime.
  // `period_ns`: the robot's control period (1/rateHz); a step may play up
  // to half of it before its time.
  static std::pair<std::shared_ptr<GateShared>, IntakeProducer> make(
      GatePlan initial, std::size_t intake_capacity, std::int64_t playout_delay_ns,
      quodra_types::space::ReplanPolicy replan, std::int64_t period_ns = 0);

  GateShared(const GateShared&) = delete;
  GateShared& operator=(const GateShared&) = delete;

  // Publishes a new plan (the reducer only). Ticks already running keep the
  // plan they took.
  void store_plan(GatePlan plan);

  // The current plan.
  std::shared_ptr<const GatePlan> load_plan() const noexcept {
    std::shared_ptr<const PublishedPlan> p = plan_.load();
    return std::shared_ptr<const GatePlan>(p, &p->plan);
  }

  // Bumped after every store_plan.
  std::uint64_t plan_generation() const noexcept {
    return plan_generation_.load(std::memory_order_acquire);
  }

  // Refreshes a reader's cached plan when a newer one was stored since
  // `generation`. No lock, no allocation, no reference-count traffic when the
  // plan is unchanged.
  void refresh_plan(std::uint64_t& generation, std::shared_ptr<const PublishedPlan>& cached) const noexcept {
    const std::uint64_t g = plan_generation_.load(std::memory_order_acquire);
    if (g != generation || !cached) {
      // The pointer was stored before the generation moved, so this load is
      // at least as new as generation g.
      cached = plan_.load();
      generation = g;
    }
  }

  stats::TickStats& stats() noexcept { return stats_; }
  const stats::TickStats& stats() const noexcept { return stats_; }

  // Whether the SDK itself has the robot hold or stop, in one word that
  // every tick, the bypass pump's pop and the verb thread's check before
  // `send` read; nothing else says it. Its fields:
  // - HOLD_CALLING: the verb thread runs `hold`;
  // - ESTOP_PENDING: an e-stop was requested and `estop` has not returned;
  // - the hold reason (HoldReason): the reducer holds for the session's state;
  // - RUN_STOPPING: a hosted run is being stopped (from its `hold` until its
  //   episode has ended);
  // - HOLD_REQUESTED: a hold was requested and its `hold` has not returned;
  // - ESTOPPED: an e-stop came since the latest episode's opening began (the
  //   one baseline: sends and the bypass pump's pops wait for the next one);
  // - the e-stop count, ESTOP_ONE each, counted once, at the request;
  // - the send epoch, EPOCH_ONE each (the top bits, so that it wraps on its
  //   own): moved on by every discard of steps on their way to `send`.
  static constexpr std::uint64_t HOLD_CALLING = 1;
  static constexpr std::uint64_t ESTOP_PENDING = 2;
  static constexpr unsigned HOLD_REASON_SHIFT = 2;
  static constexpr std::uint64_t HOLD_REASON_MASK = std::uint64_t{3} << HOLD_REASON_SHIFT;
  static constexpr std::uint64_t RUN_STOPPING = std::uint64_t{1} << 4;
  static constexpr std::uint64_t HOLD_REQUESTED = std::uint64_t{1} << 5;
  static constexpr std::uint64_t ESTOPPED = std::uint64_t{1} << 6;
  static constexpr std::uint64_t ESTOP_ONE = std::uint64_t{1} << 7;
  static constexpr unsigned EPOCH_SHIFT = 40;
  static constexpr std::uint64_t EPOCH_ONE = std::uint64_t{1} << EPOCH_SHIFT;
  static constexpr std::uint64_t EPOCH_MASK = ~std::uint64_t{0} << EPOCH_SHIFT;
  static constexpr std::uint64_t ESTOP_MASK = ~EPOCH_MASK & ~(ESTOP_ONE - 1);
  // Every field that stops what leaves the SDK for the robot.
  static constexpr std::uint64_t HOLDING_MASK =
      HOLD_CALLING | ESTOP_PENDING | HOLD_REASON_MASK | RUN_STOPPING | HOLD_REQUESTED | ESTOPPED;

  // Why the reducer holds, apart from the verb calls and e-stops.
  enum class HoldReason : std::uint8_t { None = 0, HoldFirstEngage = 1, FailedHold = 2, PartitionHold = 3 };

  std::uint64_t halt_word() const noexcept { return halt_.load(std::memory_order_acquire); }

  // The verb thread, around its call of `hold`: the call discards what was
  // on its way to `send`, and so does its return, in the same step.
  void begin_hold_call() noexcept { halt_.fetch_add(HOLD_CALLING + EPOCH_ONE); }
  void end_hold_call() noexcept { halt_.fetch_add(EPOCH_ONE - HOLD_CALLING); }
  // A hold request: every tick holds and what was on its way to `send` is
  // discarded from here on, in one step, until the `hold` that takes it
  // (take_hold_request) returns. Several before it is taken are one.
  void hold_requested() noexcept {
    update_halt([](std::uint64_t w) { return (w + EPOCH_ONE) | HOLD_REQUESTED; });
  }
  // The verb thread takes a requested hold into its call (begin_hold_call
  // too), in one step; false when none is requested.
  bool take_hold_request() noexcept {
    std::uint64_t w = halt_.load();
    do {
      if ((w & HOLD_REQUESTED) == 0) return false;
    } while (!halt_.compare_exchange_weak(w, (w & ~HOLD_REQUESTED) + HOLD_CALLING + EPOCH_ONE));
    return true;
  }
  // A request nothing will serve (the verb thread has ended).
  void drop_hold_request() noexcept { halt_.fetch_and(~HOLD_REQUESTED); }
  // An e-stop request: counted, pending until estop_served, and everything
  // on its way to `send` discarded, in one step.
  void estop_requested() noexcept {
    update_halt([](std::uint64_t w) { return (w + ESTOP_ONE + EPOCH_ONE) | ESTOP_PENDING | ESTOPPED; });
  }
  // One that nothing will call any more (no verb thread): counted only.
  void estop_counted() noexcept {
    update_halt([](std::uint64_t w) { return (w + ESTOP_ONE + EPOCH_ONE) | ESTOPPED; });
  }
  // `estop` returned and no request is left unserved.
  void estop_served() noexcept { halt_.fetch_add(EPOCH_ONE - ESTOP_PENDING); }
  // Discards every step on its way to `send`.
  void move_send_epoch() noexcept { halt_.fetch_add(EPOCH_ONE); }
  // The hosted-run thread, around its stop of a run.
  void begin_run_stop() noexcept { halt_.fetch_or(RUN_STOPPING); }
  void end_run_stop() noexcept { halt_.fetch_and(~RUN_STOPPING); }
  std::uint64_t send_epoch() const noexcept { return halt_word() >> EPOCH_SHIFT; }
  // The reducer only.
  void set_hold_reason(HoldReason r) noexcept {
    const std::uint64_t bits = static_cast<std::uint64_t>(r) << HOLD_REASON_SHIFT;
    std::uint64_t w = halt_.load();
    while ((w & HOLD_REASON_MASK) != bits &&
           !halt_.compare_exchange_weak(w, (w & ~HOLD_REASON_MASK) | bits)) {
    }
  }
  static HoldReason hold_reason(std::uint64_t word) noexcept {
    return static_cast<HoldReason>((word & HOLD_REASON_MASK) >> HOLD_REASON_SHIFT);
  }

  // The e-stop count an episode opening now starts from: an e-stop whose
  // `estop` has not returned yet counts as one after it, so that episode
  // holds for good.
  std::uint64_t opening_baseline() const noexcept {
    const std::uint64_t w = halt_word();
    const std::uint64_t count = w & ESTOP_MASK;
    return (w & ESTOP_PENDING) && count >= ESTOP_ONE ? count - ESTOP_ONE : count;
  }
  // The count a plain gate of the present starts from (tests, benchmarks).
  std::uint64_t estops_now() const noexcept { return halt_word() & ESTOP_MASK; }
  // The latest opening's baseline: sends and the bypass pump's pops go on
  // only while no e-stop came since (ESTOPPED). What was on its way to
  // `send` before the opening is not the new episode's. One step: a reader
  // sees the old episode's word or the new one's.
  void set_send_baseline(std::uint64_t baseline) noexcept {
    update_halt([baseline](std::uint64_t w) {
      return (w & ESTOP_MASK) == (baseline & ESTOP_MASK) ? (w & ~ESTOPPED) + EPOCH_ONE : (w | ESTOPPED) + EPOCH_ONE;
    });
  }
  // Nothing may leave for `send` under `word`.
  static bool holds_sends(std::uint64_t word) noexcept { return (word & HOLDING_MASK) != 0; }
  // Why the latest episode's gate answers hold whatever the plan says, or
  // nothing: "stop call running", "e-stopped episode", "hold-first engage",
  // "failed hold", "partition hold", "hosted run stopping".
  std::optional<std::string_view> gate_hold() const noexcept;

  // What the robot was last commanded, for the speed check where commands
  // leave the SDK (null: no joint declares a maximum velocity). Set once,
  // before any tick or send.
  void set_command_track(std::shared_ptr<speed::CommandTrack> track) noexcept { track_ = std::move(track); }
  speed::CommandTrack* command_track() const noexcept { return track_.get(); }
  // A step refused where it would have left the SDK (a tick or a send):
  // the rest of the buffered steps is discarded and the reason kept for
  // the reducer, which says it once per claim. refuse_played takes the
  // intake mutex; keep_refusal alone neither locks nor allocates (the tick,
  // which discards under the intake mutex it holds already).
  void refuse_played(const speed::Verdict& why);
  void keep_refusal(const speed::Verdict& why) noexcept;
  std::optional<std::string> take_played_refusal();
  bool played_refusal_pending() const noexcept { return refusal_state_.load(std::memory_order_acquire) == FULL; }

  // Steps handed to `send` (queued for the verb thread or in its call):
  // while there is one, the gate answers no takeover step to the loop.
  // The count moves down when the verb thread lets go of the step's chunk.
  std::uint32_t sends_out() const noexcept { return sends_out_->load(std::memory_order_acquire); }
  const std::shared_ptr<std::atomic<std::uint32_t>>& sends_out_count() const noexcept { return sends_out_; }

  // Where the step the bypass pump dispatched as `dispatch_seq` sits on its
  // chunk's timeline, for the check before `send` (the pump's thread and
  // the verb thread; never the tick).
  void set_send_plan(std::uint64_t dispatch_seq, std::optional<speed::Planned> planned);
  std::optional<speed::Planned> send_plan(std::uint64_t dispatch_seq) const;

  // Exclusive access to the intake for one operation.
  class IntakeGuard {
   public:
    StreamIntake* operator->() const noexcept { return intake_; }
    StreamIntake& operator*() const noexcept { return *intake_; }

   private:
    friend class GateShared;
    IntakeGuard(std::mutex& m, StreamIntake& intake) : lock_(m), intake_(&intake) {}
    std::unique_lock<std::mutex> lock_;
    StreamIntake* intake_;
  };
  IntakeGuard lock_intake() { return IntakeGuard(intake_mutex_, intake_); }

  // pop_due and clear with the intake mutex held around the call.
  std::optional<OwnedAction> pop_due(std::int64_t now) {
    std::lock_guard<std::mutex> lock(intake_mutex_);
    return intake_.pop_due(now);
  }
  // The same with a judge; a step it refuses (Verdict::Refuse) discards
  // every buffered step and every step on its way to `send`, under the
  // same lock.
  template <class Judge>
  std::optional<OwnedAction> pop_judged(std::int64_t now, Judge&& judge) {
    std::lock_guard<std::mutex> lock(intake_mutex_);
    bool refused = false;
    auto out = intake_.pop_due(now, [&](const TimedAction& head) {
      const jitter::JitterBuffer::Verdict v = judge(head);
      refused = v == jitter::JitterBuffer::Verdict::Refuse;
      return v;
    });
    if (refused) {
      intake_.clear();
      move_send_epoch();
    }
    return out;
  }
  void clear_intake() {
    std::lock_guard<std::mutex> lock(intake_mutex_);
    intake_.clear();
  }
  // Teleoperation steps dropped so far because that lane was full.
  std::uint64_t teleop_dropped() {
    std::lock_guard<std::mutex> lock(intake_mutex_);
    return intake_.jitter().teleop_overflow_dropped();
  }

 private:
  GateShared(GatePlan initial, IntakeConsumer ring, jitter::JitterBuffer jitter);

  std::mutex intake_mutex_;
  StreamIntake intake_;
  stats::TickStats stats_;
  quodra_ingest::ring::AtomicShared<const PublishedPlan> plan_;
  std::atomic<std::uint64_t> plan_generation_{0};
  std::atomic<std::uint64_t> halt_{0};
  // Replaces the halt word by `next(word)` in one step.
  template <class Next>
  void update_halt(Next&& next) noexcept {
    std::uint64_t w = halt_.load();
    while (!halt_.compare_exchange_weak(w, next(w))) {
    }
  }
  std::shared_ptr<speed::CommandTrack> track_;
  // The first refusal of a burst: EMPTY, WRITING (one writer fills it),
  // FULL (the reducer takes it and empties it).
  static constexpr std::uint8_t EMPTY = 0;
  static constexpr std::uint8_t WRITING = 1;
  static constexpr std::uint8_t FULL = 2;
  std::atomic<std::uint8_t> refusal_state_{EMPTY};
  speed::Verdict refusal_;
  std::shared_ptr<std::atomic<std::uint32_t>> sends_out_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  mutable std::mutex send_plan_m_;
  std::uint64_t send_plan_seq_ = 0;
  std::optional<speed::Planned> send_plan_;
};

// Where a buffered step sits on its chunk's timeline.
inline speed::Planned planned_of(const TimedAction& t) noexcept {
  return speed::Planned{t.lane, t.epoch.has_value(), t.epoch ? t.epoch->seq : 0, t.epoch ? t.epoch->t_emitted_ns : 0,
                        t.time};
}

// The alternatives of GateDecision.
struct GateDecisionCases {
  // Use your own action.
  struct Pass {
    ProvenanceTag provenance;
    bool operator==(const Pass&) const = default;
  };
  struct Substitute {
    OwnedAction action;
    ProvenanceTag provenance;
    bool operator==(const Substitute&) const = default;
  };
  struct Blend {
    OwnedAction action;
    ProvenanceTag provenance;
    float progress = 0.0f;  // in [0, 1)
    bool operator==(const Blend&) const = default;
  };
  // Send nothing.
  struct Noop {
    ProvenanceTag provenance;
    bool operator==(const Noop&) const = default;
  };
  // Hold the robot.
  struct Hold {
    bool operator==(const Hold&) const = default;
  };
  using Variant = std::variant<Pass, Substitute, Blend, Noop, Hold>;
};

// What one tick answers.
class GateDecision : public quodra_platform::tagged::Tagged<GateDecisionCases> {
 public:
  using Tagged::Tagged;

  using Tagged::variant;
  Variant& variant() noexcept { return v_; }

  // "pass", "substitute", "blend", "noop" or "hold".
  std::string_view label() const noexcept;

  bool operator==(const GateDecision&) const = default;
};

// Provenance policy, no actor, no bypass approval.
inline ProvenanceTag policy_provenance() noexcept { return ProvenanceTag{}; }

// The per-episode gate. One thread ticks it at a time; `records_dropped`
// may be read from any thread meanwhile.
template <quodra_types::time::ClockLike C>
class Gate {
 public:
  // `dropped`: where the gate counts the records the full ring refused, shared
  // with whoever reads the ring (null: the gate keeps its own count).
  // `estops_seen`: the e-stop count the episode's opening starts from
  // (GateShared::opening_baseline); any e-stop after it holds this gate for
  // good (none: the count now).
  Gate(C clock, std::shared_ptr<GateShared> shared, record::RecordProducer records,
       std::shared_ptr<record::DropCount> dropped = nullptr, std::optional<std::uint64_t> estops_seen = std::nullopt)
      : clock_(std::move(clock)),
        shared_(std::move(shared)),
        records_(std::move(records)),
        records_dropped_(dropped ? std::move(dropped) : std::make_shared<record::DropCount>(0)),
        estops_seen_(estops_seen ? *estops_seen & GateShared::ESTOP_MASK : shared_->estops_now()) {}

  Gate(Gate&& o) noexcept = default;
  Gate& operator=(Gate&&) = delete;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // One control tick: the caller's action values (declared flat layout), its
  // optional gripper command and optional observation.
  GateDecision gate(std::span<const double> action, std::optional<double> gripper,
                    std::optional<std::span<const double>> observation);

  std::uint64_t tick_count() const noexcept { return tick_; }
  std::uint64_t records_dropped() const noexcept {
    return records_dropped_ ? records_dropped_->load(std::memory_order_relaxed) : 0;
  }
  // The blend anchor: the last action passed, substituted or blended.
  const std::optional<OwnedAction>& last_emitted() const noexcept { return last_emitted_; }
  const std::shared_ptr<GateShared>& shared() const noexcept { return shared_; }

 private:
  // What to do with the due takeover step `head`: play it (then `out` is
  // what the robot gets: the step, or its blend while the window runs, and
  // it is the robot's last command from here on), refuse it (a joint would
  // move faster than declared, or the robot's last command is not finite:
  // the rest is discarded), or leave it for a later tick (the last command
  // could not be read without waiting).
  jitter::JitterBuffer::Verdict judge_step(const TimedAction& head, const plan::BlendSchedule* window,
                                           std::int64_t t, std::optional<OwnedAction>& out, float& progress);

  // Builds the tick's record in the ring's next slot, or counts it dropped.
  void push_record(std::optional<std::span<const double>> observation, const OwnedAction* action,
                   ProvenanceTag provenance, const quodra_types::time::Stamp& stamp,
                   record::GateDisposition disposition);

  std::optional<OwnedAction> last_emitted_;
  C clock_;
  std::shared_ptr<GateShared> shared_;
  record::RecordProducer records_;
  std::uint64_t tick_ = 0;
  std::shared_ptr<record::DropCount> records_dropped_;  // never null but in a moved-from gate
  // GateShared's halt word, but for its send epoch and the latest opening's
  // ESTOPPED, as long as this gate may pass anything.
  std::uint64_t estops_seen_;
  // The plan as of generation plan_generation_; refreshed only when the
  // reducer has stored a newer one.
  std::uint64_t plan_generation_ = ~std::uint64_t{0};
  std::shared_ptr<const PublishedPlan> plan_;
};

template <quodra_types::time::ClockLike C>
void Gate<C>::push_record(std::optional<std::span<const double>> observation, const OwnedAction* action,
                          ProvenanceTag provenance, const quodra_types::time::Stamp& stamp,
                          record::GateDisposition disposition) {
  const bool pushed = records_.try_push_with([&] {
    return record::GateRecord{
        observation ? std::optional<record::ObservationRow>(std::in_place, observation->begin(), observation->end())
                    : std::optional<record::ObservationRow>(),
        action ? std::optional<OwnedAction>(*action) : std::optional<OwnedAction>(),
        std::move(provenance),
        stamp.mono.get(),
        stamp.unix_ns,
        tick_,
        disposition};
  });
  if (!pushed) {
    // Only this thread writes the count; readers elsewhere just load it.
    records_dropped_->store(records_dropped_->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

template <quodra_types::time::ClockLike C>
jitter::JitterBuffer::Verdict Gate<C>::judge_step(const TimedAction& head, const plan::BlendSchedule* window,
                                                  std::int64_t t, std::optional<OwnedAction>& out, float& progress) {
  using V = jitter::JitterBuffer::Verdict;
  speed::CommandTrack* track = shared_->command_track();
  const speed::Planned planned = planned_of(head);
  // A blend without a declared interpolation would hold the loop's last
  // action through its window and then jump: the steps play as they are.
  progress = window && window->curve != 0 ? window->progress(t) : 1.0f;
  if (progress < 1.0f) {
    out = blend::blend_step(last_emitted_, head.action, window->curve, progress);
    if (!out) return V::Drop;  // cannot be blended (another part, another width)
  }
  if (!track) return V::Play;
  const OwnedAction& cmd = out ? *out : head.action;
  const std::optional<std::string_view> part = speed::part_of(cmd);
  // The SDK's own blend stays within the declared speed; a last command
  // that cannot be read or is not finite is judged below.
  if (out) (void)track->bound(std::span<double>(out->values.data(), out->values.size()), part, &planned);
  const std::span<const double> values(cmd.values.data(), cmd.values.size());
  const speed::Verdict v = track->judge(values, part, &planned);
  if (v.kind == speed::Verdict::Kind::Unread) {
    out.reset();
    return V::NotNow;
  }
  if (!v.ok()) {
    shared_->keep_refusal(v);
    out.reset();
    return V::Refuse;
  }
  track->note(speed::CommandTrack::Writer::Gate, values, part, t, &planned);
  return V::Play;
}

template <quodra_types::time::ClockLike C>
GateDecision Gate<C>::gate(std::span<const double> action, std::optional<double> gripper,
                           std::optional<std::span<const double>> observation) {
  using record::GateDisposition;
  const quodra_types::time::Stamp stamp = clock_.stamp_now();
  const std::int64_t t = stamp.mono.get();
  shared_->stats().record(t);
  ++tick_;

  // The SDK has the robot hold or stop right now, or an e-stop ended this
  // episode: nothing the loop or a takeover offers may move it.
  if ((shared_->halt_word() & ~(GateShared::EPOCH_MASK | GateShared::ESTOPPED)) != estops_seen_) [[unlikely]] {
    push_record(observation, nullptr, policy_provenance(), stamp, GateDisposition::Hold);
    return GateDecision::Hold{};
  }

  // One plan for the whole tick, whatever the reducer stores meanwhile.
  shared_->refresh_plan(plan_generation_, plan_);
  const PublishedPlan& pub = *plan_;
  const GatePlan& plan = pub.plan;

  // Tag copies are taken before the tick writes its record: a reference
  // count increment waits for every earlier store to leave the core.
  ProvenanceTag record_tag = pub.record_tag(tick_);

  if (plan.is<GatePlan::Passthrough>()) {
    if (last_emitted_) {
      last_emitted_->values.assign(action.begin(), action.end());
      last_emitted_->velocity_feedforward.reset();
      last_emitted_->gripper = gripper;
      last_emitted_->part.reset();
    } else {
      last_emitted_.emplace(OwnedAction{Row(action.begin(), action.end()), std::nullopt, gripper, std::nullopt});
    }
    // The loop's own action is not checked, but a takeover's first step is
    // checked against it.
    if (speed::CommandTrack* track = shared_->command_track()) {
      track->note_row(speed::CommandTrack::Writer::Gate, action, t);
    }
    push_record(observation, &*last_emitted_, std::move(record_tag), stamp, GateDisposition::Pass);
    return GateDecision::Pass{policy_provenance()};
  }

  if (plan.is<GatePlan::Intervention>()) {
    // One writer at a time: while `send` has a step of the takeover, the
    // loop gets none.
    if (shared_->sends_out() != 0) {
      push_record(observation, nullptr, std::move(record_tag), stamp, GateDisposition::Hold);
      return GateDecision::Hold{};
    }
    const auto& blend_window = plan.get_if<GatePlan::Intervention>()->blend;
    std::optional<OwnedAction> out;
    float progress = 1.0f;
    std::optional<OwnedAction> step = shared_->pop_judged(t, [&](const TimedAction& head) {
      return judge_step(head, blend_window ? &*blend_window : nullptr, t, out, progress);
    });
    if (!step) {
      push_record(observation, nullptr, std::move(record_tag), stamp, GateDisposition::Hold);
      return GateDecision::Hold{};
    }
    ProvenanceTag decision_tag = pub.for_decisions;
    if (!out) {
      last_emitted_ = *step;
      push_record(observation, &*step, std::move(record_tag), stamp, GateDisposition::Substitute);
      return GateDecision::Substitute{std::move(*step), std::move(decision_tag)};
    }
    last_emitted_ = *out;
    push_record(observation, &*out, std::move(record_tag), stamp, GateDisposition::Blend);
    return GateDecision::Blend{std::move(*out), std::move(decision_tag), progress};
  }

  GateDisposition noop;
  if (plan.is<GatePlan::Bypass>()) {
    noop = GateDisposition::NoopBypass;
  } else if (plan.is<GatePlan::Reset>()) {
    noop = GateDisposition::NoopReset;
  } else if (plan.is<GatePlan::AgentEpisode>()) {
    noop = GateDisposition::NoopAgentEpisode;
  } else {
    // GatePlan::Hold, with the policy provenance.
    push_record(observation, nullptr, std::move(record_tag), stamp, GateDisposition::Hold);
    return GateDecision::Hold{};
  }
  ProvenanceTag decision_tag = pub.for_decisions;
  push_record(observation, nullptr, std::move(record_tag), stamp, noop);
  return GateDecision::Noop{std::move(decision_tag)};
}

}  // namespace quodra_gate::gate
