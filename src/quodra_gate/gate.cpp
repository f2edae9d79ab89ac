/*
 * Feeds intervention steps from the ring through the jitter buffer to the ticks, and publishes
 * each plan as one immutable object that readers swap in. Refusals and send plans cross threads
 * through single slots, the first guarded by an atomic state and the second by a mutex. The hold
 * text is derived from the halt word alone.
 */
#include "quodra_gate/gate.hpp"

namespace quodra_gate::gate {

void StreamIntake::drain() {
  // The work is in the condition: each successful pop moves one entry into the jitter buffer.
  while (ring_.try_pop_with([this](TimedAction&& t) { jitter_.ingest(std::move(t)); })) {
  }
}

std::optional<OwnedAction> StreamIntake::pop_due(std::int64_t now) {
  drain();
  return jitter_.pop_due(now);
}

std::optional<TimedAction> StreamIntake::pop_due_timed(std::int64_t now) {
  drain();
  return jitter_.pop_due_timed(now);
}

void StreamIntake::clear() noexcept {
  // Without this the next drain would bring the discarded steps back.
  ring_.clear();
  jitter_.clear();
}

namespace {

// The provenance a plan's ticks carry: the policy provenance for
// Passthrough and Hold, else the plan's own.
ProvenanceTag provenance_of(const GatePlan& plan) {
  return std::visit(
      [](const auto& p) -> ProvenanceTag {
        // Chosen at compile time by whether the alternative has a provenance member.
        if constexpr (requires { p.provenance; }) {
          return p.provenance;
        } else {
          return policy_provenance();
        }
      },
      plan.variant());
}

// A copy of `tag` with allocations of its own (equal by value).
ProvenanceTag private_copy(const ProvenanceTag& tag) {
  using quodra_types::provenance::ActorRef;
  using quodra_types::provenance::Provenance;
  ProvenanceTag out;
  const auto* custom = tag.provenance.custom_name();
  out.provenance = custom ? Provenance::custom(custom->view()) : tag.provenance;
  if (tag.actor) out.actor = std::make_shared<const ActorRef>(*tag.actor);
  out.bypass_approval = tag.bypass_approval;
  return out;
}

}  // namespace

PublishedPlan::PublishedPlan(GatePlan p) : plan(std::move(p)) {
  // Read from the member, since the parameter has already been moved from.
  const ProvenanceTag tag = provenance_of(plan);
  // Allocating every copy at publishing time leaves the tick only reference counts to raise.
  for (ProvenanceTag& r : for_records) r = private_copy(tag);
  for_decisions = private_copy(tag);
}

GateShared::GateShared(GatePlan initial, IntakeConsumer ring, jitter::JitterBuffer jitter)
    : intake_(std::move(ring), std::move(jitter)),
      plan_(std::make_shared<const PublishedPlan>(std::move(initial))) {}

std::pair<std::shared_ptr<GateShared>, IntakeProducer> GateShared::make(
    GatePlan initial, std::size_t intake_capacity, std::int64_t playout_delay_ns,
    quodra_types::space::ReplanPolicy replan, std::int64_t period_ns) {
  auto [producer, consumer] = quodra_platform::spsc_ring::make<TimedAction>(intake_capacity);
  // The chunk lane gets room for one full ring up front.
  jitter::JitterBuffer buffer(playout_delay_ns, replan, intake_capacity, jitter::TELEOP_PENDING_LIMIT,
                              jitter::CHUNK_PENDING_LIMIT, period_ns / 2);
  // The constructor is private, so make_shared could not reach it.
  std::shared_ptr<GateShared> shared(
      new GateShared(std::move(initial), std::move(consumer), std::move(buffer)));
  return {std::move(shared), std::move(producer)};
}

void GateShared::store_plan(GatePlan plan) {
  plan_.store(std::make_shared<const PublishedPlan>(std::move(plan)));
  // Moved only after the pointer is stored: the other way round, a tick could pair the new
  // generation with the old plan and keep it until the next store.
  plan_generation_.fetch_add(1, std::memory_order_acq_rel);
}

void GateShared::refuse_played(const speed::Verdict& why) {
  // Takes the intake mutex, so a caller already holding it would deadlock.
  clear_intake();
  move_send_epoch();
  keep_refusal(why);
}

void GateShared::keep_refusal(const speed::Verdict& why) noexcept {
  // The first reason of a burst is the one said; a refusal meanwhile is
  // part of that burst.
  std::uint8_t expected = EMPTY;
  // Whoever turns EMPTY into WRITING owns refusal_; everyone else leaves without waiting.
  if (!refusal_state_.compare_exchange_strong(expected, WRITING, std::memory_order_acquire)) return;
  refusal_ = why;
  // Pairs with the acquire load in take_played_refusal, so a reader that sees FULL sees the whole
  // verdict.
  refusal_state_.store(FULL, std::memory_order_release);
}

std::optional<std::string> GateShared::take_played_refusal() {
  if (refusal_state_.load(std::memory_order_acquire) != FULL) return std::nullopt;
  // Copied before the slot is emptied, because a new writer may overwrite it right after.
  const speed::Verdict v = refusal_;
  refusal_state_.store(EMPTY, std::memory_order_release);
  return track_ ? track_->describe(v) : std::string("the robot's last command could not be read");
}

void GateShared::set_send_plan(std::uint64_t dispatch_seq, std::optional<speed::Planned> planned) {
  std::lock_guard<std::mutex> lock(send_plan_m_);
  send_plan_seq_ = dispatch_seq;
  send_plan_ = planned;
}

std::optional<speed::Planned> GateShared::send_plan(std::uint64_t dispatch_seq) const {
  std::lock_guard<std::mutex> lock(send_plan_m_);
  // The slot holds just the latest dispatch, so another number means its plan belongs to a
  // different step. An empty result can also mean that the step was stored without a plan.
  if (send_plan_seq_ != dispatch_seq) return std::nullopt;
  return send_plan_;
}

std::optional<std::string_view> GateShared::gate_hold() const noexcept {
  const std::uint64_t w = halt_word();
  // The order of the checks is their priority. An e-stop request sets both ESTOP_PENDING and
  // ESTOPPED, so with no other flag set the answer is "stop call running" until estop_served
  // clears the first, then "e-stopped episode".
  if (w & (HOLD_CALLING | ESTOP_PENDING | HOLD_REQUESTED)) return "stop call running";
  if (w & ESTOPPED) return "e-stopped episode";
  if (w & RUN_STOPPING) return "hosted run stopping";
  // Low bits 1000 give 8 >> 2 = 2, a failed hold.
  switch (hold_reason(w)) {
    case HoldReason::None: break;
    case HoldReason::HoldFirstEngage: return "hold-first engage";
    case HoldReason::FailedHold: return "failed hold";
    case HoldReason::PartitionHold: return "partition hold";
  }
  return std::nullopt;
}

std::string_view GateDecision::label() const noexcept {
  // Indexed by the variant's position, so the order must match GateDecisionCases::Variant.
  static constexpr std::string_view kLabels[] = {"pass", "substitute", "blend", "noop", "hold"};
  return kLabels[v_.index()];
}

}  // namespace quodra_gate::gate

namespace quodra_gate::record {

std::string_view debug_name(GateDisposition d) noexcept {
  switch (d) {
    case GateDisposition::Pass:
      return "Pass";
    case GateDisposition::Substitute:
      return "Substitute";
    case GateDisposition::Blend:
      return "Blend";
    case GateDisposition::NoopBypass:
      return "NoopBypass";
    case GateDisposition::Hold:
      return "Hold";
    case GateDisposition::NoopReset:
      return "NoopReset";
    case GateDisposition::NoopAgentEpisode:
      return "NoopAgentEpisode";
  }
  // Reached only by a value outside the listed enumerators.
  return "?";
}

}  // namespace quodra_gate::record
