// The two paths by which remote intervention steps reach the robot.
//
// The intake turns one protocol ActionChunk (from the plane, the local jog
// or the test hook) into timed steps in lane 1 of the gate's intake ring,
// from which the caller's next tick pops them. The bypass pump
// ("quodra-bypass-pump") watches the caller's tick rhythm: it tells the
// reducer when the caller stalls or resumes under a claim, and while the
// gate is in bypass mode or a remote reset window drives the robot it pops
// due steps itself and has them executed through the `send` verb.
//
// Lock order: the intervention stream state, then the intake producer lock;
// nothing else nests but the status mirror's lock, a leaf, which the plane
// pump reads under the stream state. The media intake takes only the
// producer lock; the reducer takes the stream state alone, to wait for an
// intake in progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quodra/v0/control.pb.h"
#include "quodra_gate/gate.hpp"
#include "quodra_gate/jitter.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/ack.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_runtime/pumps.hpp"
#include "quodra_runtime/verbs.hpp"
#include "quodra_types/action.hpp"
#include "quodra_types/grants.hpp"
#include "quodra_types/space.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::pumps {

using quodra_platform::channel::Sender;

// Suppresses a repeated report of one kind while the claim generation is
// unchanged; re-arms by itself when a new generation is published.
struct ReportLatch {
  std::uint64_t generation = 0;
  bool reported = false;

  // True when a report is due under `generation`; the latch then holds it.
  bool arm(std::uint64_t claim_generation) noexcept {
    if (reported && generation == claim_generation) return false;
    generation = claim_generation;
    reported = true;
    return true;
  }
};

// One per session: the lane-1 step counter and the once-per-claim report
// latches, behind their own mutex. Callers hold the lock for a whole intake.
class InterventionStreamState {
 public:
  struct Fields {
    // Sequence number of the last step taken in (steps a full ring dropped
    // count too).
    std::uint64_t step_counter = 0;
    ReportLatch dimension;
    ReportLatch refused;
    ReportLatch skipped;
    ReportLatch full;  // steps dropped because the intake was full
    // The robot side's own warnings: one per kind of refusal and claim.
    ReportLatch warned_dimension;
    ReportLatch warned_conversion;
    ReportLatch warned_grant;
    ReportLatch warned_limit;
    // Steps dropped because the intake was full: in all, and since the
    // last warning, which is at most one a DROP_WARNING_PERIOD_NS.
    std::uint64_t steps_dropped = 0;
    std::uint64_t drops_unsaid = 0;
    std::optional<std::int64_t> drops_said_ns;
    std::size_t intake_capacity = 0;
  };

  class Guard {
   public:
    Fields* operator->() const noexcept { return fields_; }
    Fields& operator*() const noexcept { return *fields_; }

   private:
    friend class InterventionStreamState;
    Guard(std::mutex& m, Fields& f) : lock_(m), fields_(&f) {}
    std::unique_lock<std::mutex> lock_;
    Fields* fields_;
  };

  Guard lock() { return Guard(m_, fields_); }

 private:
  std::mutex m_;
  Fields fields_;
};

// The producer end of the gate's intake ring; several threads produce
// (plane pump, jog, test hook, media intake), so the only way in is a guard
// that holds the lock.
class IntakeProducerLock {
 public:
  explicit IntakeProducerLock(quodra_gate::gate::IntakeProducer producer) : producer_(std::move(producer)) {}
  IntakeProducerLock(const IntakeProducerLock&) = delete;
  IntakeProducerLock& operator=(const IntakeProducerLock&) = delete;

  class Guard {
   public:
    // False when the ring is full: the step is dropped.
    bool push(quodra_gate::jitter::TimedAction&& t) { return producer_->try_push(std::move(t)); }
    std::size_t capacity() const noexcept { return producer_->capacity(); }

   private:
    friend class IntakeProducerLock;
    Guard(std::mutex& m, quodra_gate::gate::IntakeProducer& p) : lock_(m), producer_(&p) {}
    std::unique_lock<std::mutex> lock_;
    quodra_gate::gate::IntakeProducer* producer_;
  };

  Guard lock() { return Guard(m_, producer_); }

 private:
  std::mutex m_;
  quodra_gate::gate::IntakeProducer producer_;
};

// Source label of the rejections the intake reports.
inline constexpr std::string_view AGENT_CHUNK_SOURCE = "agent-chunk";
// Where the intake's warnings are logged.
inline constexpr std::string_view INTAKE_LOG_TARGET = "quodra_runtime::intake";
// Steps dropped because the intake was full are said at most this often.
inline constexpr std::int64_t DROP_WARNING_PERIOD_NS = 1'000'000'000;

// What the robot declares about chunks from a control plane (the local jog
// keeps its own rules): the send grants, of which the plane may have
// revoked some (by grant index, from heartbeat acknowledgements), and the
// declared space's limits.
struct PlaneChunkRules {
  const std::vector<quodra_types::grants::Grant>* grants = nullptr;  // never null
  const std::vector<bool>* revoked = nullptr;                          // null: none revoked
};

// Why a converted plane chunk may not drive the robot, or nothing: no send
// grant for the space a step commands (a composite's whole row needs the
// composite or every part's kind granted), only revoked ones, a step
// beyond a declared limit (joint positions, joint velocities, an
// end-effector delta's linear and angular step, a base twist's linear and
// angular speed), or two consecutive steps of a joint-position space or
// part whose positions imply a joint speed beyond its maximum velocity.
struct ChunkRefusal {
  bool grant = false;  // no (unrevoked) grant; else a limit
  std::string why;
};
std::optional<ChunkRefusal> chunk_refusal(const quodra_types::action::ActionChunk& chunk,
                                          const quodra_types::space::ActionSpace& space, const PlaneChunkRules& rules);
// The same, its reason alone.
std::optional<std::string> plane_chunk_refusal(const quodra_types::action::ActionChunk& chunk,
                                               const quodra_types::space::ActionSpace& space,
                                               const PlaneChunkRules& rules);

// What one intake did (for tests and benchmarks; callers may ignore it).
struct IntakeSummary {
  std::size_t pushed = 0;        // steps that went into the ring
  std::size_t dropped_full = 0;  // steps a full ring dropped
  bool rejected = false;         // the conversion failed: nothing was pushed
};

// Converts `chunk` against `space` and pushes one lane-1 TimedAction per
// step (epoch = the chunk's seq and emission time, seq = the step counter
// after incrementing it, time = now + the step's offset, saturating). A
// failed conversion (a wrong width, any other refusal, among them a
// non-finite value) or skipped NOOP markers are reported to the reducer as
// InterventionRejected ("agent-chunk"), each kind at most once per claim
// generation. `stream` is the caller's lock on the session's stream state.
// With `rules` (a plane's chunk), a chunk they refuse is reported and
// dropped as a refused conversion is. Each kind of refusal (a wrong width,
// a refused conversion, a grant, a limit) is also logged as a warning once
// per claim generation. Steps a full ring drops are counted, reported once
// per claim generation and said as in say_dropped_steps.
IntakeSummary intake_intervention_chunk(const quodra::v0::ActionChunk& chunk, const Sender<ack::Injected>& reducer,
                                        std::int64_t now, IntakeProducerLock& producer,
                                        const quodra_types::space::ActionSpace& space, bool ignore_part_names,
                                        bool ignore_feedforward, std::uint64_t claim_generation,
                                        InterventionStreamState::Guard& stream,
                                        const PlaneChunkRules* rules = nullptr,
                                        std::string_view source = AGENT_CHUNK_SOURCE);

// A step refused where it would have left the SDK for the robot (the gate's
// answer or a `send`; GateShared::refuse_played): warned and reported to
// the reducer like a refused chunk's limit, each once per claim generation,
// from `source` (the local jog's steps are the jog's).
void report_played_refusal(std::string why, InterventionStreamState::Fields& stream,
                           std::uint64_t claim_generation, const Sender<ack::Injected>& reducer, std::int64_t now,
                           std::string_view source = AGENT_CHUNK_SOURCE);

// Logs the steps dropped because the intake was full that were not said
// yet, as one warning with their count, unless one was logged less than
// DROP_WARNING_PERIOD_NS before `now`. The intake calls it; the plane pump
// too on every pass, so that the last drops of a burst are said.
void say_dropped_steps(InterventionStreamState::Fields& stream, std::int64_t now);

// The entry for locally built chunks (the jog, the test hook): under an
// active claim, runs the intake with part names looked up only when the
// space has named parts, feed-forward kept, and the status's claim
// generation. Without a claim the chunk is dropped. Its refusals are said
// as from `source`. Returns what the intake did (nothing without a claim).
IntakeSummary push_intervention_chunk(const quodra::v0::ActionChunk& chunk, const clock::RuntimeClock& clock,
                             const mirror::Mirror& mirror, InterventionStreamState& stream,
                             IntakeProducerLock& producer, const quodra_types::space::ActionSpace& space,
                             const Sender<ack::Injected>& reducer, std::string_view source = AGENT_CHUNK_SOURCE);

// ---------------------------------------------------------------------------
// Bypass pump

inline constexpr std::int64_t BYPASS_PERIOD_NS = 2'000'000;
// The caller counts as stalled when its last tick is older than this.
inline constexpr std::int64_t CALLER_STALL_NS = 500'000'000;
inline constexpr std::string_view BYPASS_SOURCE = "quodra_sdk.bypass-pump";

// What the bypass thread owns between passes. A `send` slower than the pass
// cadence must not pile steps up in the verb queue: at most one dispatched
// step is with the verb thread (queued or running) and at most one more
// waits here; a later due step replaces the waiting one.
struct BypassDispatch {
  std::uint64_t seq = 0;  // dispatch sequence; the first dispatched step has 1
  // The chunk last handed to the verb thread; expired once the verb thread
  // has run (or discarded) it.
  std::weak_ptr<const quodra_types::action::ActionChunk> in_flight;
  struct Waiting {
    quodra_gate::gate::OwnedAction step;
    quodra_types::provenance::ProvenanceTag tag;
    // The verb dispatcher's send epoch when the step was popped: a discard
    // of buffered steps since then (a hold, a revocation) is its end too.
    std::uint64_t epoch = 0;
    quodra_gate::speed::Planned planned;  // where it sits on its chunk's timeline
    std::uint64_t lane_seq = 0;           // its seq in its intake lane
  };
  std::optional<Waiting> waiting;
  std::uint64_t replaced = 0;   // waiting steps a later due step replaced (skipped: never sent)
  std::uint64_t abandoned = 0;  // waiting steps dropped because dispatch stopped
  std::uint64_t returned = 0;   // waiting steps put back for the gate because dispatch stopped
  std::uint64_t skipped_unsaid = 0;                // replaced steps not said yet
  std::optional<std::uint64_t> skipped_said_claim;  // the claim generation they were said under
  // Tests only: called right after a step was popped, before it goes on.
  std::function<void()> popped_for_tests;

  bool verb_busy() const noexcept { return !in_flight.expired(); }
  // Dispatch is off this pass: a waiting step is stale by the next one.
  void abandon() noexcept {
    if (waiting) {
      waiting.reset();
      ++abandoned;
    }
  }
};

// One dispatch round: hands a waiting step to the verb thread once it is
// free, then pops the one due step (under the gate's intake mutex) and
// dispatches it (a one-step `send` chunk from "quodra_sdk.bypass-pump") or,
// while the verb thread is busy, keeps it waiting. The tag is the status's
// provenance, else the policy's. Under the same mutex it reads the gate's
// halt word (nothing is popped while the SDK holds or stops the robot) and
// takes the send epoch with the step, so a step popped before
// discard_buffered_steps never reaches `send` after it.
void dispatch_due_intervention(quodra_gate::gate::GateShared& gate, const mirror::Status& status,
                               const verbs::VerbDispatch& verbs, std::size_t width,
                               const quodra_types::time::Stamp& now, BypassDispatch& state);

// Discards every step buffered for the gate (intake ring and jitter buffer)
// and every step on its way to `send` (queued for the verb thread, or
// waiting in the bypass pump), at once as far as the bypass pump can tell:
// both under the gate's intake mutex.
void discard_buffered_steps(quodra_gate::gate::GateShared& gate);

// The verb thread's look at each step right before `send`: a step that
// would move a joint faster than declared from the robot's last command
// (over its planned spacing from the step sent before it in its chunk,
// else one control period) is refused (and the rest discarded, the reason
// kept for the reducer); one that passes is the robot's last command and,
// once `send` returned, goes to the reducer as a DispatchedAction stamped
// as it was sent (one whose `send` failed, as failed).
class BypassSendCheck : public verbs::SendCheck {
 public:
  BypassSendCheck(std::shared_ptr<quodra_gate::gate::GateShared> gate, clock::RuntimeClock clock,
                  Sender<DispatchedAction> dispatched)
      : gate_(std::move(gate)), clock_(std::move(clock)), dispatched_(std::move(dispatched)) {}
  bool admit(const quodra_types::action::ActionChunk& chunk) override;
  void settled(const quodra_types::action::ActionChunk& chunk, const verbs::VerbResult& result) override;

 private:
  std::shared_ptr<quodra_gate::gate::GateShared> gate_;
  clock::RuntimeClock clock_;
  Sender<DispatchedAction> dispatched_;
  quodra_types::time::Stamp admitted_;  // the verb thread's latest admit
};

// One pass of the pump at `now` under `status`: by the gate mode,
// Intervention with a claim and a stalled caller -> CallerStalled; Bypass
// with a fresh caller -> CallerResumed, with a stalled one -> dispatch;
// Reset with a claim -> dispatch. A waiting step is abandoned on a pass
// that does not dispatch.
void bypass_pass(quodra_gate::gate::GateShared& gate, const mirror::Status& status,
                 const quodra_types::time::Stamp& now, const verbs::VerbDispatch& verbs, std::size_t width,
                 BypassDispatch& state, const Sender<ack::Injected>& reducer);

// Starts "quodra-bypass-pump": every 2 ms until the status shows shutdown
// (or the handle asks it to stop). Throws std::system_error ("spawn bypass
// pump: ...") when the thread cannot start.
quodra_platform::thread::JoinHandle spawn_bypass_pump(std::shared_ptr<quodra_gate::gate::GateShared> gate,
                                                      std::shared_ptr<const mirror::Mirror> mirror,
                                                      std::shared_ptr<const verbs::VerbDispatch> verbs,
                                                      Sender<ack::Injected> reducer, clock::RuntimeClock clock,
                                                      std::size_t width);

}  // namespace quodra_runtime::pumps
