#include "quodra_runtime/verbs.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "quodra_gate/gate.hpp"
#include "quodra_platform/log.hpp"

namespace quodra_runtime::verbs {

namespace detail {

// One entry of the request queue. A raise or a stop also queues an entry
// without a request, only to wake the verb thread from its wait.
struct Queued {
  std::optional<VerbRequest> request;
  // The dispatcher's epoch when a Send was queued: a Send from an older
  // epoch was overtaken by an e-stop, a hold or a purge and never runs.
  std::uint64_t epoch = 0;
};

}  // namespace detail

// A request flag: raised, served (cleared), and closed for good when the
// verb thread ends, so that a raiser knows whether its verb will be called.
enum FlagState : std::uint8_t { CLEAR = 0, RAISED = 1, CLOSED = 2 };

struct VerbDispatch::Shared {
  std::atomic<std::uint8_t> estop{CLEAR};
  std::atomic<std::uint8_t> hold{CLEAR};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> epoch{0};
  // A wake-up entry is in the queue: raises in a burst queue one, not many.
  std::atomic<bool> wake_pending{false};
};

struct VerbDispatch::Queue {
  quodra_platform::channel::Sender<detail::Queued> tx;

  // False when no wake-up could be queued (the verb thread is gone, or no
  // memory: a raised flag is then still seen within one wait).
  bool wake() const noexcept {
    try {
      return tx.send(detail::Queued{}).has_value();
    } catch (...) {
      return false;
    }
  }
};

void DispatchStats::record(std::uint64_t latency_ns) {
  std::lock_guard lk(m_);
  if (latencies_.size() >= CAPACITY) latencies_.pop_front();
  latencies_.push_back(latency_ns);
}

std::vector<std::uint64_t> DispatchStats::snapshot() const {
  std::lock_guard lk(m_);
  return {latencies_.begin(), latencies_.end()};
}

namespace {

using detail::Queued;
using quodra_types::verb::VerbRequestCases;

// Takes a raised flag, clearing it.
bool take_flag(std::atomic<std::uint8_t>& flag) noexcept {
  std::uint8_t raised = RAISED;
  return flag.compare_exchange_strong(raised, CLEAR);
}

// How long one round waits for a queued request.
constexpr auto REQUEST_WAIT = std::chrono::nanoseconds(5'000'000);

constexpr quodra_platform::log::Logger kLog{"quodra_runtime::verbs"};

// Everything the verb thread owns; released when its loop returns, which
// ends the outcome pump (the outcome queue's only sender goes with it).
template <class SharedT>
struct Loop {
  ControlRegistry registry;
  clock::RuntimeClock clock;
  quodra_platform::channel::Receiver<Queued> rx;
  quodra_platform::channel::Sender<VerbOutcome> outcomes;
  std::shared_ptr<SharedT> shared;
  std::shared_ptr<DispatchStats> stats;
  // A request received while a flag was raised: served after the flag.
  std::optional<Queued> held;
  // Told while a hold or an e-stop runs (null: nobody to tell).
  std::shared_ptr<quodra_gate::gate::GateShared> gate;

  // Calls the verb; nothing escapes but a forced unwind.
  VerbOutcome call(const VerbRequest& req) {
    VerbOutcome out;
    out.verb = req.verb();
    const auto unit = [&](const std::shared_ptr<UnitVerb>& v) {
      if (!v) {
        out.result = VerbOutcome::Result::NoCallback;
        return;
      }
      take(v->call(), out);
    };
    const bool returned = quodra_platform::thread::run_guarded([&] {
      switch (out.verb) {
        case Verb::Hold: unit(registry.hold); break;
        case Verb::Resume: unit(registry.resume); break;
        case Verb::Home: unit(registry.home); break;
        case Verb::Estop: unit(registry.estop ? registry.estop->verb : nullptr); break;
        case Verb::Send: {
          const auto* send = req.get_if<VerbRequestCases::Send>();
          if (!registry.send) {
            out.result = VerbOutcome::Result::NoCallback;
          } else if (send == nullptr || !send->chunk) {
            out.result = VerbOutcome::Result::Failed;
            out.error = "send request without a chunk";
          } else {
            take(registry.send->send(*send->chunk), out);
          }
          break;
        }
      }
    });
    // What escaped the verb was released by the guard.
    if (!returned) {
      out.result = VerbOutcome::Result::Caught;
      out.error.clear();
    }
    return out;
  }

  static void take(VerbResult r, VerbOutcome& out) {
    if (r.ok) {
      out.result = VerbOutcome::Result::Success;
    } else {
      out.result = VerbOutcome::Result::Failed;
      out.error = std::move(r.error);
    }
  }

  void execute(const VerbRequest& req) {
    const bool estop = req.verb() == Verb::Estop;
    const std::int64_t t0 = clock.stamp_now().mono.get();
    VerbOutcome out;
    {
      // From before the callable starts until it has returned, the loop's
      // actions do not reach the robot the SDK is holding or stopping.
      struct StopCall {
        quodra_gate::gate::GateShared* gate;
        bool estop;
        ~StopCall() {
          if (gate) gate->end_stop_call(estop);
        }
      } stop_call{estop || req.verb() == Verb::Hold ? gate.get() : nullptr, estop};
      if (stop_call.gate) stop_call.gate->begin_stop_call();
      out = call(req);
    }
    if (estop && out.result == VerbOutcome::Result::NoCallback) {
      kLog.error("e-stop requested, but no `estop` callable was given: nothing stopped the robot");
    }
    const std::int64_t t1 = clock.stamp_now().mono.get();
    out.latency_ns = quodra_types::time::sat_sub(t1, t0);
    out.completed_at_ns = t1;
    stats->record(static_cast<std::uint64_t>(std::max<std::int64_t>(out.latency_ns, 0)));
    // Sends queued before a stop or a hold completed (also those queued
    // while it ran, by producers that did not know of it yet) were meant for
    // the motion it ended: they must not restart it. Done before the outcome
    // goes out, so that whoever reacts to the outcome queues afresh.
    if (req.verb() == Verb::Estop || req.verb() == Verb::Hold) shared->epoch.fetch_add(1);
    // A gone outcome pump drops it.
    (void)outcomes.send(std::move(out));
  }

  // One round; false when the loop ends.
  bool round() {
    if (take_flag(shared->estop)) {
      execute(VerbRequest(VerbRequestCases::Estop{}));
      return true;
    }
    if (take_flag(shared->hold)) {
      execute(VerbRequest(VerbRequestCases::Hold{}));
      return true;
    }
    Queued item;
    if (held) {
      item = std::move(*held);
      held.reset();
    } else {
      auto r = rx.recv_timeout(REQUEST_WAIT);
      if (!r) return r.error() != quodra_platform::channel::RecvTimeoutError::Disconnected;
      item = std::move(*r);
    }
    if (!item.request) {  // a wake-up: look at the flags again
      shared->wake_pending.store(false);
      return true;
    }
    if (shared->stop.load()) return false;
    // A flag raised while the request was on its way goes first.
    if (shared->estop.load() == RAISED || shared->hold.load() == RAISED) {
      held = std::move(item);
      return true;
    }
    if (item.request->is<VerbRequestCases::Send>() && item.epoch != shared->epoch.load()) return true;
    execute(*item.request);
    return true;
  }

  void run() {
    while (!shared->stop.load()) {
      bool more = true;
      // A failure outside the verb call (no memory) costs this round, not
      // the thread that serves the e-stop.
      quodra_platform::thread::run_guarded([&] { more = round(); });
      if (!more) return;
    }
  }

  // The last thing the thread does: whoever raised a flag was told that
  // its verb would be called (an e-stop acknowledged just before shutdown
  // among them). Raises after this are refused.
  void finish() {
    const bool estop = shared->estop.exchange(CLOSED) == RAISED;
    const bool hold = shared->hold.exchange(CLOSED) == RAISED;
    if (estop) quodra_platform::thread::run_guarded([&] { execute(VerbRequest(VerbRequestCases::Estop{})); });
    if (hold) quodra_platform::thread::run_guarded([&] { execute(VerbRequest(VerbRequestCases::Hold{})); });
  }
};

}  // namespace

std::unique_ptr<VerbDispatch> VerbDispatch::spawn(ControlRegistry registry, clock::RuntimeClock clock,
                                                  quodra_platform::channel::Sender<VerbOutcome> outcomes,
                                                  std::shared_ptr<quodra_gate::gate::GateShared> gate) {
  auto [tx, rx] = quodra_platform::channel::unbounded<Queued>();
  std::unique_ptr<VerbDispatch> d(new VerbDispatch());
  d->shared_ = std::make_shared<Shared>();
  d->gate_ = gate;
  d->stats_ = std::make_shared<DispatchStats>();
  d->queue_ = std::make_shared<Queue>(Queue{std::move(tx)});
  auto loop = std::make_unique<Loop<Shared>>(Loop<Shared>{std::move(registry), std::move(clock), std::move(rx),
                                                          std::move(outcomes), d->shared_, d->stats_, std::nullopt,
                                                          std::move(gate)});
  d->thread_ = quodra_platform::thread::spawn_joinable("quodra-verbs", "spawn verb dispatch",
                                                       [loop = std::move(loop)]() mutable {
                                                         // Released on this thread when the loop ends.
                                                         std::unique_ptr<Loop<Shared>> mine = std::move(loop);
                                                         // Closed however the thread ends (a verb may end
                                                         // it by a forced unwind): no raiser is told
                                                         // that a gone thread will call its verb.
                                                         struct Close {
                                                           Shared& sh;
                                                           ~Close() {
                                                             sh.estop.store(CLOSED);
                                                             sh.hold.store(CLOSED);
                                                           }
                                                         } close{*mine->shared};
                                                         mine->run();
                                                         mine->finish();
                                                       });
  d->thread_id_ = d->thread_.id();
  return d;
}

VerbDispatch::~VerbDispatch() {
  stop();
  // Dropping the only sender ends the verb thread's wait at once.
  queue_.reset();
  thread_.join();
}

void VerbDispatch::request(VerbRequest r) const {
  if (!queue_) return;
  (void)queue_->tx.send(Queued{std::move(r), shared_->epoch.load()});
}

void VerbDispatch::request_at(VerbRequest r, std::uint64_t epoch) const {
  if (!queue_) return;
  (void)queue_->tx.send(Queued{std::move(r), epoch});
}

std::uint64_t VerbDispatch::send_epoch() const noexcept { return shared_ ? shared_->epoch.load() : 0; }

void VerbDispatch::wake() const noexcept {
  if (queue_ && !shared_->wake_pending.exchange(true) && !queue_->wake()) shared_->wake_pending.store(false);
}

namespace {

bool raise_flag(std::atomic<std::uint8_t>& flag) noexcept {
  std::uint8_t cur = flag.load();
  while (cur != CLOSED) {
    if (cur == RAISED || flag.compare_exchange_weak(cur, RAISED)) return true;
  }
  return false;
}

}  // namespace

bool VerbDispatch::raise_estop() noexcept {
  // The gate holds from the request on, even when nothing will call the
  // verb any more.
  if (gate_) gate_->note_estop();
  if (!raise_flag(shared_->estop)) return false;
  wake();
  return true;
}

bool VerbDispatch::raise_hold() noexcept {
  if (!raise_flag(shared_->hold)) return false;
  wake();
  return true;
}

void VerbDispatch::stop_and_join() noexcept {
  stop();
  if (on_verb_thread()) return;
  std::unique_lock lk(join_m_);
  if (joining_) {
    join_cv_.wait(lk, [&] { return joined_; });
    return;
  }
  joining_ = true;
  lk.unlock();
  thread_.join();
  lk.lock();
  joined_ = true;
  join_cv_.notify_all();
}

void VerbDispatch::purge_sends() noexcept { shared_->epoch.fetch_add(1); }

void VerbDispatch::stop() noexcept {
  if (!shared_) return;
  shared_->stop.store(true);
  wake();
}

}  // namespace quodra_runtime::verbs
