// The bypass pump: watches the caller's ticks and, while the gate is in
// bypass mode or a remote reset window drives the robot, sends due
// intervention steps through the `send` verb itself.

#include <chrono>
#include <thread>
#include <utility>

#include "quodra_fsm/event.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_types/verb.hpp"

namespace quodra_runtime::pumps {

namespace {

using quodra_fsm::event::SessionEvent;
using quodra_types::outcome::GateMode;

std::span<const double> values_of(const quodra_types::action::Step& step) {
  return std::span<const double>(step.values.data(), step.values.size());
}

void dispatch(const BypassDispatch::Waiting& w, const verbs::VerbDispatch& verbs, std::size_t width,
              const quodra_types::time::Stamp& now, BypassDispatch& state) {
  // Discarded since it was popped: not sent. The verb thread looks again
  // right before `send`, and only then is the step recorded as sent.
  if (w.epoch != verbs.send_epoch()) {
    ++state.abandoned;
    return;
  }
  const std::int64_t t = now.mono.get();
  const std::uint64_t seq = ++state.seq;

  auto chunk = std::make_shared<quodra_types::action::ActionChunk>();
  chunk->provenance = w.tag;
  chunk->steps.push_back(quodra_types::action::Step{w.step.values, w.step.velocity_feedforward, w.step.gripper, 0,
                                                    w.step.part});
  chunk->source_id = quodra_types::ids::SourceId(BYPASS_SOURCE);
  chunk->dims = width;
  chunk->horizon_ns = 0;
  chunk->t_emitted_ns = t;
  chunk->t_obs_ns = t;
  chunk->seq = seq;
  std::shared_ptr<const quodra_types::action::ActionChunk> shared = std::move(chunk);
  state.in_flight = shared;
  // A gone verb thread drops it (and with it the last reference); a discard
  // that came after the check above, so does the verb thread.
  verbs.request_at(quodra_types::verb::VerbRequest(quodra_types::verb::VerbRequest::Send{std::move(shared)}),
                   w.epoch);
}

}  // namespace

void dispatch_due_intervention(quodra_gate::gate::GateShared& gate, const mirror::Status& status,
                               const verbs::VerbDispatch& verbs, std::size_t width,
                               const quodra_types::time::Stamp& now, BypassDispatch& state) {
  if (state.waiting && !state.verb_busy()) {
    BypassDispatch::Waiting w = std::move(*state.waiting);
    state.waiting.reset();
    dispatch(w, verbs, width, now, state);
  }

  std::optional<quodra_gate::gate::OwnedAction> step;
  std::uint64_t epoch = 0;
  {
    // discard_buffered_steps purges under this lock, after the hold is in
    // the halt word: a step popped here either finds the hold, or carries
    // an epoch the purge will have passed.
    auto intake = gate.lock_intake();
    const std::uint64_t word = gate.halt_word();
    if (gate.holds_sends(word)) {
      state.abandon();
      return;
    }
    step = intake->pop_due(now.mono.get());
    epoch = word >> quodra_gate::gate::GateShared::EPOCH_SHIFT;
  }
  if (!step) return;
  if (state.popped_for_tests) state.popped_for_tests();
  BypassDispatch::Waiting w{std::move(*step),
                            status.provenance ? *status.provenance : quodra_gate::gate::policy_provenance(), epoch};
  if (state.verb_busy()) {
    if (state.waiting) ++state.replaced;
    state.waiting = std::move(w);
    return;
  }
  dispatch(w, verbs, width, now, state);
}

void bypass_pass(quodra_gate::gate::GateShared& gate, const mirror::Status& status,
                 const quodra_types::time::Stamp& now, const verbs::VerbDispatch& verbs, std::size_t width,
                 BypassDispatch& state, const Sender<ack::Injected>& reducer) {
  const std::int64_t t = now.mono.get();
  const bool stale = gate.stats().stalled(t, CALLER_STALL_NS);
  auto inject = [&](SessionEvent ev) { (void)reducer.send(ack::Injected{std::move(ev), nullptr}); };
  bool dispatching = false;
  switch (status.gate_mode.value_or(GateMode::Passthrough)) {
    case GateMode::Passthrough:
      break;
    case GateMode::Intervention:
      if (status.claim_active && stale) inject(SessionEvent::CallerStalled{t});
      break;
    case GateMode::Bypass:
      if (!stale) {
        inject(SessionEvent::CallerResumed{t});
      } else {
        dispatching = true;
      }
      break;
    case GateMode::Reset:
      dispatching = status.claim_active;
      break;
  }
  // While the SDK holds or stops the robot nothing is dispatched (the halt
  // word, which the reducer sets before it publishes the status).
  if (dispatching && gate.holds_sends(gate.halt_word())) dispatching = false;
  if (dispatching) {
    dispatch_due_intervention(gate, status, verbs, width, now, state);
  } else {
    state.abandon();
  }
}

void discard_buffered_steps(quodra_gate::gate::GateShared& gate) {
  auto intake = gate.lock_intake();
  intake->clear();
  gate.move_send_epoch();
}

std::chrono::nanoseconds BypassSendCheck::wait_before(const quodra_types::action::ActionChunk& chunk) {
  quodra_gate::speed::CommandTrack* track = gate_->command_track();
  if (!track) return std::chrono::nanoseconds(0);
  std::optional<std::int64_t> at;
  for (const auto& step : chunk.steps) {
    const auto when = track->earliest(values_of(step), quodra_gate::speed::part_of(step));
    if (when && (!at || *when > *at)) at = when;
  }
  if (!at) return std::chrono::nanoseconds(0);
  const std::int64_t wait = quodra_types::time::sat_sub(*at, clock_.now());
  if (wait <= 0 || wait > MAX_SEND_WAIT_NS) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(wait);
}

bool BypassSendCheck::admit(const quodra_types::action::ActionChunk& chunk) {
  using quodra_gate::speed::part_of;
  const quodra_types::time::Stamp now = clock_.stamp_now();
  const std::int64_t t = now.mono.get();
  quodra_gate::speed::CommandTrack* track = gate_->command_track();
  if (track) {
    for (const auto& step : chunk.steps) {
      if (auto why = track->refusal(values_of(step), part_of(step), t)) {
        gate_->refuse_played(std::move(*why));
        return false;
      }
    }
  }
  for (const auto& step : chunk.steps) {
    if (track) track->note(quodra_gate::speed::CommandTrack::Writer::Send, values_of(step), part_of(step), t);
  }
  admitted_ = now;
  return true;
}

void BypassSendCheck::settled(const quodra_types::action::ActionChunk& chunk, const verbs::VerbResult& result) {
  // Recorded once `send` returned, stamped as it was entered: sent, or failed.
  for (const auto& step : chunk.steps) {
    DispatchedAction d{quodra_gate::gate::OwnedAction::from_step(step), chunk.provenance, admitted_.mono.get(),
                       admitted_.unix_ns, chunk.seq, std::nullopt};
    if (!result.ok) d.failure = result.error;
    (void)dispatched_.send(std::move(d));
  }
}

quodra_platform::thread::JoinHandle spawn_bypass_pump(std::shared_ptr<quodra_gate::gate::GateShared> gate,
                                                      std::shared_ptr<const mirror::Mirror> mirror,
                                                      std::shared_ptr<const verbs::VerbDispatch> verbs,
                                                      Sender<ack::Injected> reducer, clock::RuntimeClock clock,
                                                      std::size_t width) {
  auto body = [gate = std::move(gate), mirror = std::move(mirror), verbs = std::move(verbs),
               reducer = std::move(reducer), clock = std::move(clock), width](
                  quodra_platform::thread::StopToken stop) {
    BypassDispatch state;
    // One pass; false once the status shows shutdown.
    auto pass = [&]() -> bool {
      const mirror::Status status = mirror->read();
      if (status.shutdown) return false;
      bypass_pass(*gate, status, clock.stamp_now(), *verbs, width, state, reducer);
      return true;
    };
    while (!stop.stop_requested()) {
      // A failed pass (no memory) costs that pass, not the pump.
      bool go_on = true;
      quodra_platform::thread::run_guarded([&] { go_on = pass(); });
      if (!go_on) return;
      std::this_thread::sleep_for(std::chrono::nanoseconds(BYPASS_PERIOD_NS));
    }
  };
  return quodra_platform::thread::spawn_joinable("quodra-bypass-pump", "spawn bypass pump", std::move(body));
}

}  // namespace quodra_runtime::pumps
