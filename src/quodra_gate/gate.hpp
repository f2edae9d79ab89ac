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
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra_gate/blend.hpp"
#include "quodra_gate/jitter.hpp"
#include "quodra_gate/owned_action.hpp"
#include "quodra_gate/plan.hpp"
#include "quodra_gate/record.hpp"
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

  // Discards everything in the ring and the jitter buffer's pending steps
  // and chunk epochs; what was last popped is kept.
  void clear() noexcept;

  const jitter::JitterBuffer& jitter() const noexcept { return jitter_; }

 private:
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
  static std::pair<std::shared_ptr<GateShared>, IntakeProducer> make(
      GatePlan initial, std::size_t intake_capacity, std::int64_t playout_delay_ns,
      quodra_types::space::ReplanPolicy replan);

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

  // What the SDK itself tells the robot, apart from the plan, in one word
  // that every tick reads: bit 0 is set while the verb thread runs a hold or
  // an e-stop callable; the rest counts e-stops, HALT_ESTOP each. A gate
  // holds while the bit is set, and for good once the count has moved past
  // what it was when the gate's episode began opening.
  static constexpr std::uint64_t HALT_CALLING = 1;
  static constexpr std::uint64_t HALT_ESTOP = 2;
  // The verb thread, around its call of `hold` or `estop`. An e-stop counts
  // at its request and again as its call returns, in one step with the
  // bit: an episode whose opening began before that (and which its outcome
  // then ends) never passes after the stop. One verb thread: calls never
  // overlap.
  void begin_stop_call() noexcept { halt_.fetch_add(HALT_CALLING); }
  void end_stop_call(bool estop) noexcept {
    if (estop) {
      halt_.fetch_add(HALT_ESTOP - HALT_CALLING);
    } else {
      halt_.fetch_sub(HALT_CALLING);
    }
  }
  // An e-stop was requested, or ended an episode.
  void note_estop() noexcept { halt_.fetch_add(HALT_ESTOP); }
  std::uint64_t halt_word() const noexcept { return halt_.load(std::memory_order_relaxed); }
  // The e-stop count alone, as a gate keeps it.
  std::uint64_t estops_now() const noexcept { return halt_word() & ~HALT_CALLING; }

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
};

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
  // `estops_seen`: the shared e-stop count (GateShared::estops_now) when the
  // episode began opening; any e-stop after it holds this gate for good
  // (none: the count now).
  Gate(C clock, std::shared_ptr<GateShared> shared, record::RecordProducer records,
       std::shared_ptr<record::DropCount> dropped = nullptr, std::optional<std::uint64_t> estops_seen = std::nullopt)
      : clock_(std::move(clock)),
        shared_(std::move(shared)),
        records_(std::move(records)),
        records_dropped_(dropped ? std::move(dropped) : std::make_shared<record::DropCount>(0)),
        estops_seen_(estops_seen ? *estops_seen & ~GateShared::HALT_CALLING : shared_->estops_now()) {}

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
  // GateShared's halt word as long as this gate may pass anything.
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
GateDecision Gate<C>::gate(std::span<const double> action, std::optional<double> gripper,
                           std::optional<std::span<const double>> observation) {
  using record::GateDisposition;
  const quodra_types::time::Stamp stamp = clock_.stamp_now();
  const std::int64_t t = stamp.mono.get();
  shared_->stats().record(t);
  ++tick_;

  // The SDK has the robot hold or stop right now, or an e-stop ended this
  // episode: nothing the loop or a takeover offers may move it.
  if (shared_->halt_word() != estops_seen_) [[unlikely]] {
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
    push_record(observation, &*last_emitted_, std::move(record_tag), stamp, GateDisposition::Pass);
    return GateDecision::Pass{policy_provenance()};
  }

  if (plan.is<GatePlan::Intervention>()) {
    const auto& blend_window = plan.get_if<GatePlan::Intervention>()->blend;
    std::optional<OwnedAction> step = shared_->pop_due(t);
    if (!step) {
      push_record(observation, nullptr, std::move(record_tag), stamp, GateDisposition::Hold);
      return GateDecision::Hold{};
    }
    ProvenanceTag decision_tag = pub.for_decisions;
    const float progress = blend_window ? blend_window->progress(t) : 1.0f;
    if (progress >= 1.0f) {
      last_emitted_ = *step;
      push_record(observation, &*step, std::move(record_tag), stamp, GateDisposition::Substitute);
      return GateDecision::Substitute{std::move(*step), std::move(decision_tag)};
    }
    std::optional<OwnedAction> blended = blend::blend_step(last_emitted_, *step, blend_window->curve, progress);
    if (!blended) {
      push_record(observation, nullptr, std::move(record_tag), stamp, GateDisposition::Hold);
      return GateDecision::Hold{};
    }
    last_emitted_ = *blended;
    push_record(observation, &*blended, std::move(record_tag), stamp, GateDisposition::Blend);
    return GateDecision::Blend{std::move(*blended), std::move(decision_tag), progress};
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
