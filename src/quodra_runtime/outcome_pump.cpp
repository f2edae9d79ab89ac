#include <chrono>
#include <memory>

#include "quodra_runtime/pumps.hpp"

namespace quodra_runtime::pumps {
namespace {

// How often the pump looks at its stop flag while no outcome arrives.
constexpr auto STOP_POLL = std::chrono::milliseconds(50);

struct OutcomePump {
  quodra_platform::channel::Receiver<verbs::VerbOutcome> outcomes;
  quodra_platform::channel::Sender<ack::Injected> reducer;
  clock::RuntimeClock clock;

  void run(const quodra_platform::thread::StopToken& stop) {
    while (!stop.stop_requested()) {
      auto o = outcomes.recv_timeout(STOP_POLL);
      if (!o) {
        // Every sender gone: the verb thread has ended.
        if (o.error() == quodra_platform::channel::RecvTimeoutError::Disconnected) return;
        continue;
      }
      const bool ok = o->result == verbs::VerbOutcome::Result::Success;
      quodra_fsm::event::SessionEvent::VerbOutcome ev;
      ev.t = o->completed_at_ns;
      if (!ok) ev.fault_kind = quodra::v0::FAULT_KIND_ADAPTER_ERROR;
      ev.ok = ok;
      ev.verb = o->verb;
      ev.stop_told = o->stop_told;
      if (!ok) ev.detail = std::move(o->error);
      // A gone reducer drops it.
      (void)reducer.send(ack::Injected{quodra_fsm::event::SessionEvent(std::move(ev)), nullptr});
    }
  }
};

}  // namespace

quodra_platform::thread::JoinHandle spawn_outcome_pump(quodra_platform::channel::Receiver<verbs::VerbOutcome> outcomes,
                                                       quodra_platform::channel::Sender<ack::Injected> reducer,
                                                       clock::RuntimeClock clock) {
  auto pump = std::make_unique<OutcomePump>(OutcomePump{std::move(outcomes), std::move(reducer), std::move(clock)});
  return quodra_platform::thread::spawn_joinable(
      "quodra-verb-outcomes", "spawn verb-outcome pump",
      [pump = std::move(pump)](const quodra_platform::thread::StopToken& stop) mutable {
        // Both queue ends go when the loop ends, on this thread.
        std::unique_ptr<OutcomePump> mine = std::move(pump);
        mine->run(stop);
      });
}

}  // namespace quodra_runtime::pumps
