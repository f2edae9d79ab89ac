// The bypass pump: watches the caller's ticks and, while the gate is in
// bypass mode or a remote reset window drives the robot, sends due
// intervention steps through the `send` verb itself.

#include <chrono>
#include <thread>
#include <utility>

#include <absl/strings/str_cat.h>

#include "quodra_fsm/event.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_types/verb.hpp"

namespace quodra_runtime::pumps {

namespace {

using quodra_fsm::event::SessionEvent;
using quodra_types::outcome::GateMode;

constexpr quodra_platform::log::Logger kBypassLog{INTAKE_LOG_TARGET};

std::span<const double> values_of(const quodra_types::action::Step& step) {
  return std::span<const double>(step.values.data(), step.values.size());
}

void dispatch(quodra_gate::gate::GateShared& gate, const BypassDispatch::Waiting& w,
              const verbs::VerbDispatch& verbs, std::size_t width, const quodra_types::time::Stamp& now,
              BypassDispatch& state) {
  // Discarded since it was popped: not sent. The verb thread looks again
  // right before `send`, and only then is the step recorded as sent.
  if (w.epoch != verbs.send_epoch()) {
    ++state.abandoned;
    return;
  }
  const std::int64_t t = now.mono.get();
  const std::uint64_t seq = ++state.seq;
  gate.set_send_plan(seq, w.planned);

  // Counted out until the verb thread lets go of it (sent or discarded):
  // meanwhile the gate plays no takeover step to the loop.
  const auto& out = gate.sends_out_count();
  out->fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<quodra_types::action::ActionChunk> chunk(new quodra_types::action::ActionChunk(),
                                                           [out](quodra_types::action::ActionChunk* c) {
                                                             delete c;
                                                             out->fetch_sub(1, std::memory_order_acq_rel);
                                                           });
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
    dispatch(gate, w, verbs, width, now, state);
  }

  std::optional<quodra_gate::jitter::TimedAction> step;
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
    step = intake->pop_due_timed(now.mono.get());
    epoch = word >> quodra_gate::gate::GateShared::EPOCH_SHIFT;
  }
  if (!step) return;
  if (state.popped_for_tests) state.popped_for_tests();
  const quodra_gate::speed::Planned planned = quodra_gate::gate::planned_of(*step);
  BypassDispatch::Waiting w{std::move(step->action),
                            status.provenance ? *status.provenance : quodra_gate::gate::policy_provenance(), epoch,
                            planned, step->seq};
  if (state.verb_busy()) {
    // `send` is slower than the plan: the step waiting is skipped, never
    // sent (said once per claim when dispatch stops).
    if (state.waiting) {
      ++state.replaced;
      ++state.skipped_unsaid;
    }
    state.waiting = std::move(w);
    return;
  }
  dispatch(gate, w, verbs, width, now, state);
}

namespace {

// Says the steps skipped since it was last called, once per claim.
void say_skipped(BypassDispatch& state, std::uint64_t claim_generation) {
  if (state.skipped_unsaid == 0) return;
  if (state.skipped_said_claim != claim_generation) {
    state.skipped_said_claim = claim_generation;
    kBypassLog.warn(absl::StrCat(state.skipped_unsaid,
                           " takeover steps skipped: send was slower than their chunk's plan, and they were not sent "
                           "(further skips under this claim are not logged)"),
              {{"skipped", state.skipped_unsaid}});
  }
  state.skipped_unsaid = 0;
}

// Dispatch stops: a step still waiting never reached `send`. Unless what
// was on its way to `send` was discarded meanwhile, it goes back to the
// intake, so the gate plays it when the loop ticks again.
void stop_dispatch(quodra_gate::gate::GateShared& gate, BypassDispatch& state) {
  if (state.waiting) {
    BypassDispatch::Waiting& w = *state.waiting;
    auto intake = gate.lock_intake();
    const std::uint64_t word = gate.halt_word();
    if (!gate.holds_sends(word) && w.epoch == (word >> quodra_gate::gate::GateShared::EPOCH_SHIFT)) {
      const auto& p = w.planned;
      intake->put_back(quodra_gate::jitter::TimedAction{
          std::move(w.step),
          p.in_chunk ? std::optional<quodra_gate::jitter::Epoch>(quodra_gate::jitter::Epoch{p.chunk_seq,
                                                                                             p.chunk_emitted_ns})
                     : std::nullopt,
          w.lane_seq, p.time, p.lane});
      state.waiting.reset();
      ++state.returned;
      return;
    }
  }
  state.abandon();
}

}  // namespace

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
    stop_dispatch(gate, state);
    say_skipped(state, status.claim_generation);
  }
}

void discard_buffered_steps(quodra_gate::gate::GateShared& gate) {
  auto intake = gate.lock_intake();
  intake->clear();
  gate.move_send_epoch();
}

bool BypassSendCheck::admit(const quodra_types::action::ActionChunk& chunk) {
  using quodra_gate::speed::part_of;
  const quodra_types::time::Stamp now = clock_.stamp_now();
  const std::int64_t t = now.mono.get();
  quodra_gate::speed::CommandTrack* track = gate_->command_track();
  // The pump's one step, where it sits on its chunk's timeline.
  const std::optional<quodra_gate::speed::Planned> planned =
      chunk.steps.size() == 1 ? gate_->send_plan(chunk.seq) : std::nullopt;
  const quodra_gate::speed::Planned* p = planned ? &*planned : nullptr;
  if (track) {
    for (const auto& step : chunk.steps) {
      const auto v = track->judge(values_of(step), part_of(step), p);
      if (v.kind == quodra_gate::speed::Verdict::Kind::Unread) return false;  // not sent; the next step is
      if (!v.ok()) {
        gate_->refuse_played(v);
        return false;
      }
    }
  }
  for (const auto& step : chunk.steps) {
    if (track) track->note(quodra_gate::speed::CommandTrack::Writer::Send, values_of(step), part_of(step), t, p);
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
