#include "quodra_runtime/intake.hpp"

#include <utility>

#include "quodra_fsm/event.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::pumps {

namespace {

using quodra_fsm::event::RejectionReason;
using quodra_fsm::event::SessionEvent;

void reject(const Sender<ack::Injected>& reducer, RejectionReason reason, std::int64_t now) {
  // A stopped reducer drops it.
  (void)reducer.send(ack::Injected{
      SessionEvent(SessionEvent::InterventionRejected{std::move(reason), std::string(AGENT_CHUNK_SOURCE), now}),
      nullptr});
}

}  // namespace

IntakeSummary intake_intervention_chunk(const quodra::v0::ActionChunk& chunk, const Sender<ack::Injected>& reducer,
                                        std::int64_t now, IntakeProducerLock& producer,
                                        const quodra_types::space::ActionSpace& space, bool ignore_part_names,
                                        bool ignore_feedforward, std::uint64_t claim_generation,
                                        InterventionStreamState::Guard& stream) {
  using quodra_types::error::TypesError;
  IntakeSummary summary;
  auto converted = quodra_types::action::ActionChunk::from_pb_with_velocity_feedforward(chunk, space, ignore_part_names,
                                                                                       ignore_feedforward);
  if (!converted) {
    summary.rejected = true;
    const TypesError& err = converted.error();
    if (const auto* dim = err.get_if<TypesError::DimensionMismatch>()) {
      if (stream->dimension.arm(claim_generation)) {
        reject(reducer, RejectionReason(RejectionReason::DimMismatch{dim->got, dim->expected}), now);
      }
    } else if (stream->refused.arm(claim_generation)) {
      reject(reducer, RejectionReason(RejectionReason::Refused{err.display()}), now);
    }
    return summary;
  }

  auto& steps = converted->chunk.steps;
  if (!steps.empty()) {
    const quodra_gate::jitter::Epoch epoch{chunk.seq(), chunk.t_emitted_ns()};
    auto ring = producer.lock();
    for (auto& step : steps) {
      const std::uint64_t seq = ++stream->step_counter;
      const std::int64_t due = quodra_gate::jitter::playout_time(now, step.t_offset_ns);
      if (ring.push(quodra_gate::jitter::TimedAction{quodra_gate::gate::OwnedAction::from_step(std::move(step)), epoch,
                                                     seq, due, quodra_gate::jitter::CHUNK_LANE})) {
        ++summary.pushed;
      } else {
        ++summary.dropped_full;
      }
    }
  }

  const std::size_t skipped = converted->chunk.skipped;
  if (skipped > 0 && stream->skipped.arm(claim_generation)) {
    reject(reducer,
           RejectionReason(RejectionReason::SkippedNoop{skipped, static_cast<std::size_t>(chunk.actions_size())}),
           now);
  }
  return summary;
}

void push_intervention_chunk(const quodra::v0::ActionChunk& chunk, const clock::RuntimeClock& clock,
                             const mirror::Mirror& mirror, InterventionStreamState& stream,
                             IntakeProducerLock& producer, const quodra_types::space::ActionSpace& space,
                             const Sender<ack::Injected>& reducer) {
  const std::int64_t now = clock.now();
  const mirror::Status status = mirror.read();
  auto locked = stream.lock();
  if (!status.claim_active) return;
  const bool ignore_part_names = space.parts() == nullptr;
  intake_intervention_chunk(chunk, reducer, now, producer, space, ignore_part_names, false, status.claim_generation,
                            locked);
}

}  // namespace quodra_runtime::pumps
