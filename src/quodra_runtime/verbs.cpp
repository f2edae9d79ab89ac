#include "quodra_runtime/verbs.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "quodra_gate/gate.hpp"
#include "quodra_platform/log.hpp"

#include <absl/strings/str_cat.h>
#include <absl/strings/str_format.h>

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

// The callable a thread runs now, for the long-call watch.
struct RunningCall {
  static constexpr int NONE = -1;
  std::atomic<int> verb{NONE};
  std::atomic<std::int64_t> since_ns{0};  // steady clock
  std::atomic<bool> said{false};
};

struct VerbDispatch::Shared {
  std::atomic<std::uint8_t> hold{CLEAR};
  std::atomic<bool> stop{false};
  // A wake-up entry is in the queue: raises in a burst queue one, not many.
  std::atomic<bool> wake_pending{false};
  // Requests queued and not yet served (wake-ups aside), for the long-call
  // watch.
  std::atomic<std::int64_t> queued{0};
  // The e-stop thread's state. An e-stop request is in the halt word before
  // its raiser returns; the verb thread's last look reads the word right
  // before `send` (see SendVerb::send_looked).
  std::mutex estop_m;
  std::function<void()> estop_listener;  // cleared when the e-stop thread ends
  std::uint64_t estops_told = 0;
  // The verb thread is between its last look and the entry into `send`.
  std::atomic<bool> entering{false};
  std::condition_variable estop_cv;
  bool estop_raised = false;
  bool estop_closed = false;  // the e-stop thread has ended
  bool verbs_done = false;    // the verb thread has ended
  std::uint64_t estop_requests = 0;
  RunningCall verb_call;
  RunningCall estop_call;
  std::int64_t long_call_ns = 0;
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
// How often the e-stop thread looks at a long call while it waits.
constexpr auto WATCH_PERIOD = std::chrono::milliseconds(100);

constexpr quodra_platform::log::Logger kLog{"quodra_runtime::verbs"};

std::int64_t steady_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string_view verb_name(int v) noexcept {
  switch (static_cast<Verb>(v)) {
    case Verb::Send: return "send";
    case Verb::Hold: return "hold";
    case Verb::Resume: return "resume";
    case Verb::Home: return "home";
    case Verb::Estop: return "estop";
  }
  return "?";
}

std::string seconds(std::int64_t ns) { return absl::StrFormat("%.1f s", static_cast<double>(ns) * 1e-9); }

// Says a call that has run for the long-call time, once; `behind` lists
// what waits for it.
void watch_call(RunningCall& c, std::int64_t long_call_ns, const std::string& behind) {
  const int verb = c.verb.load();
  if (verb == RunningCall::NONE || c.said.load()) return;
  const std::int64_t ran = steady_ns() - c.since_ns.load();
  if (ran < long_call_ns || c.said.exchange(true)) return;
  const std::string_view name = verb_name(verb);
  kLog.warn(absl::StrCat("the `", absl::string_view(name.data(), name.size()), "` callable has run for ",
                         seconds(ran), " without returning; ",
                         behind.empty() ? std::string("nothing waits behind it yet")
                                        : absl::StrCat("waiting behind it: ", behind)),
            {{"verb", name}, {"running_ns", ran}});
}

// Around one call: what the watch reads, and the word when it returns.
struct CallWatch {
  RunningCall& c;
  std::int64_t since;
  CallWatch(RunningCall& call, Verb v) : c(call), since(steady_ns()) {
    c.said.store(false);
    c.since_ns.store(since);
    c.verb.store(static_cast<int>(v));
  }
  ~CallWatch() {
    const int verb = c.verb.exchange(RunningCall::NONE);
    if (!c.said.exchange(false)) return;
    const std::string_view name = verb_name(verb);
    const std::int64_t ran = steady_ns() - since;
    kLog.warn(absl::StrCat("the `", absl::string_view(name.data(), name.size()), "` callable returned after ",
                           seconds(ran)),
              {{"verb", name}, {"running_ns", ran}});
  }
};

// What a thread that calls verbs owns; released when its loop returns. The
// outcome queue's senders go with the two threads: the outcome pump ends
// once both have ended.
struct Caller {
  ControlRegistry* registry;
  clock::RuntimeClock clock;
  quodra_platform::channel::Sender<VerbOutcome> outcomes;
  std::shared_ptr<VerbDispatch::Shared> shared;
  std::shared_ptr<DispatchStats> stats;
  std::shared_ptr<quodra_gate::gate::GateShared> gate;

  // Calls the verb; nothing escapes but a forced unwind. None when the
  // last look before a `send` said no.
  std::optional<VerbOutcome> call(const VerbRequest& req, LastLook* look) {
    VerbOutcome out;
    bool skipped = false;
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
        case Verb::Hold: unit(registry->hold); break;
        case Verb::Resume: unit(registry->resume); break;
        case Verb::Home: unit(registry->home); break;
        case Verb::Estop: unit(registry->estop ? registry->estop->verb : nullptr); break;
        case Verb::Send: {
          const auto* send = req.get_if<VerbRequestCases::Send>();
          if (!registry->send) {
            out.result = VerbOutcome::Result::NoCallback;
          } else if (send == nullptr || !send->chunk) {
            out.result = VerbOutcome::Result::Failed;
            out.error = "send request without a chunk";
          } else if (look == nullptr) {
            take(registry->send->send(*send->chunk), out);
          } else if (auto r = registry->send->send_looked(*send->chunk, *look)) {
            take(std::move(*r), out);
          } else {
            skipped = true;
          }
          break;
        }
      }
    });
    // What escaped the verb was released by the guard.
    if (!returned) {
      out.result = VerbOutcome::Result::Caught;
      out.error.clear();
    } else if (skipped) {
      return std::nullopt;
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

  // Calls the verb, timed and watched; `after` runs once it returned,
  // before the outcome goes out, so that whoever reacts to the outcome
  // finds its effect.
  // False when the last look before a `send` said no (nothing was called).
  template <class After>
  bool execute(const VerbRequest& req, RunningCall& running, After&& after, LastLook* look = nullptr) {
    const Verb verb = req.verb();
    const std::int64_t t0 = clock.stamp_now().mono.get();
    std::optional<VerbOutcome> called;
    {
      CallWatch watch(running, verb);
      called = call(req, look);
    }
    if (!called) return false;
    VerbOutcome& out = *called;
    if (verb == Verb::Estop) say_estop(out);
    const std::int64_t t1 = clock.stamp_now().mono.get();
    out.latency_ns = quodra_types::time::sat_sub(t1, t0);
    out.completed_at_ns = t1;
    stats->record(static_cast<std::uint64_t>(std::max<std::int64_t>(out.latency_ns, 0)));
    after(out);
    // A gone outcome pump drops it.
    (void)outcomes.send(std::move(out));
    return true;
  }

  // An e-stop that did not stop is an error, whatever the callable did.
  static void say_estop(const VerbOutcome& out) {
    switch (out.result) {
      case VerbOutcome::Result::Success: return;
      case VerbOutcome::Result::NoCallback:
        kLog.error("e-stop requested, but no `estop` callable was given: nothing stopped the robot");
        return;
      case VerbOutcome::Result::Failed:
        kLog.error(absl::StrCat("the `estop` callable failed: ", out.error, "; the robot may not have stopped"),
                   {{"verb", "estop"}});
        return;
      case VerbOutcome::Result::Caught:
        kLog.error("the `estop` callable did not return (its thread was unwound); the robot may not have stopped",
                   {{"verb", "estop"}});
        return;
    }
  }
};


// What waits behind a call on the verb thread.
std::string behind_verbs(const VerbDispatch::Shared& sh) {
  std::string out;
  const auto add = [&](std::string_view what) {
    if (!out.empty()) out += ", ";
    out += what;
  };
  if (const std::int64_t n = sh.queued.load(); n > 0) {
    add(n == 1 ? std::string("1 queued verb request") : absl::StrCat(n, " queued verb requests"));
  }
  if (sh.hold.load() == RAISED) add("a requested hold");
  if (sh.stop.load()) add("shutdown()");
  return out;
}

// What waits behind a call on the e-stop's thread.
std::string behind_estop(VerbDispatch::Shared& sh) {
  std::string out;
  {
    std::lock_guard lk(sh.estop_m);
    if (sh.estop_raised) out = "another e-stop";
  }
  if (sh.stop.load()) out += out.empty() ? "shutdown()" : ", shutdown()";
  return out;
}

struct VerbLoop {
  ControlRegistry registry;
  Caller caller;
  quodra_platform::channel::Receiver<Queued> rx;
  std::shared_ptr<SendCheck> check;
  // A request received while the hold flag was raised: served after it.
  std::optional<Queued> held;

  VerbDispatch::Shared& shared() { return *caller.shared; }
  quodra_gate::gate::GateShared& gate() { return *caller.gate; }

  // `requested`: the call serves a requested hold, which it has taken from
  // the halt word (take_hold_request); else a queued one.
  void hold(bool requested = false) {
    // From before the callable starts until it has returned the gate holds;
    // the sends queued before it are discarded as it starts (they were meant
    // for the motion it ends; a requested hold's, and the buffered steps,
    // went at its request), and those queued while it ran as it returns, in
    // the same step. A hold requested meanwhile keeps the gate holding
    // until its own call.
    struct HoldCall {
      quodra_gate::gate::GateShared& g;
      bool ended = false;
      void end() {
        if (!ended) g.end_hold_call();
        ended = true;
      }
      ~HoldCall() { end(); }
    } hold_call{gate()};
    if (!requested) gate().begin_hold_call();
    caller.execute(VerbRequest(VerbRequestCases::Hold{}), shared().verb_call,
                   [&](const VerbOutcome&) { hold_call.end(); });
  }

  // The last look before `send`: nothing the SDK holds or stops (a hold or
  // an e-stop requested included), nothing discarded since it was queued,
  // nothing the check refuses.
  struct Look final : LastLook {
    VerbLoop& loop;
    const Queued& item;
    Look(VerbLoop& l, const Queued& i) : loop(l), item(i) {}
    bool may_send() override {
      loop.shared().entering.store(true);
      if (look()) return true;
      entering();
      return false;
    }
    void entering() noexcept override { loop.shared().entering.store(false); }
    bool look() {
      const std::uint64_t word = loop.gate().halt_word();
      if (quodra_gate::gate::GateShared::holds_sends(word)) return false;
      if (item.epoch != (word >> quodra_gate::gate::GateShared::EPOCH_SHIFT)) return false;
      const auto* send = item.request->get_if<VerbRequestCases::Send>();
      return !(loop.check && send && send->chunk && !loop.check->admit(*send->chunk));
    }
  };

  void send(const Queued& item) {
    Look look(*this, item);
    const auto* send = item.request->get_if<VerbRequestCases::Send>();
    caller.execute(
        *item.request, shared().verb_call,
        [&](const VerbOutcome& out) {
          // Only a step the check admitted reaches here with a chunk.
          if (!check || !send || !send->chunk || out.result == VerbOutcome::Result::NoCallback) return;
          check->settled(*send->chunk, out.result == VerbOutcome::Result::Success
                                           ? VerbResult::success()
                                           : VerbResult::failure(out.result == VerbOutcome::Result::Caught
                                                                     ? std::string("the `send` call was unwound")
                                                                     : out.error));
        },
        &look);
    look.entering();  // however `send_looked` went
  }

  // One round; false when the loop ends.
  bool round() {
    watch_call(shared().estop_call, shared().long_call_ns, behind_estop(shared()));
    if (take_hold()) {
      hold(true);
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
      shared().wake_pending.store(false);
      return true;
    }
    if (shared().stop.load()) return false;
    // A flag raised while the request was on its way goes first.
    if (gate().halt_word() & quodra_gate::gate::GateShared::HOLD_REQUESTED) {
      held = std::move(item);
      return true;
    }
    shared().queued.fetch_sub(1);
    if (item.request->is<VerbRequestCases::Send>()) {
      this->send(item);
      return true;
    }
    if (item.request->is<VerbRequestCases::Hold>()) {
      hold();
      return true;
    }
    caller.execute(*item.request, shared().verb_call, [](const VerbOutcome&) {});
    return true;
  }

  void run() {
    while (!shared().stop.load()) {
      bool more = true;
      // A failure outside the verb call (no memory) costs this round, not
      // the thread.
      quodra_platform::thread::run_guarded([&] { more = round(); });
      if (!more) return;
    }
  }

  // A requested hold, taken: the flag first, so that a raise after it is
  // seen in the next round.
  bool take_hold() {
    take_flag(shared().hold);
    return gate().take_hold_request();
  }

  // The last thing the thread does: whoever raised the hold was told that
  // its verb would be called. Raises after this are refused.
  void finish() {
    shared().hold.exchange(CLOSED);
    if (gate().take_hold_request()) quodra_platform::thread::run_guarded([&] { hold(true); });
  }
};

struct EstopLoop {
  ControlRegistry registry;  // its `estop` alone
  Caller caller;

  VerbDispatch::Shared& shared() { return *caller.shared; }

  // Serves the requests up to `upto`: the buffered steps go, `estop` is
  // called, and the request stops pending once no later one is left.
  void serve(std::uint64_t upto) {
    quodra_gate::gate::GateShared& g = *caller.gate;
    g.clear_intake();
    bool told = false;
    {
      std::lock_guard lk(shared().estop_m);
      told = static_cast<bool>(shared().estop_listener);
    }
    caller.execute(VerbRequest(VerbRequestCases::Estop{}), shared().estop_call, [&](VerbOutcome& out) {
      out.stop_told = told;
      if (out.result == VerbOutcome::Result::NoCallback) out.error = "no `estop` callable was given";
      if (out.result == VerbOutcome::Result::Caught) out.error = "the `estop` call did not return (unwound)";
      // What an intake pushed while it ran is not played either.
      g.clear_intake();
      std::lock_guard lk(shared().estop_m);
      if (shared().estop_requests == upto) g.estop_served();
    });
  }

  void run() {
    VerbDispatch::Shared& sh = shared();
    for (;;) {
      std::unique_lock lk(sh.estop_m);
      sh.estop_cv.wait_for(lk, WATCH_PERIOD, [&] { return sh.estop_raised || (sh.stop.load() && sh.verbs_done); });
      if (sh.estop_raised) {
        sh.estop_raised = false;
        const std::uint64_t upto = sh.estop_requests;
        lk.unlock();
        quodra_platform::thread::run_guarded([&] { serve(upto); });
        continue;
      }
      // Ends only after the verb thread: an e-stop raised while a verb that
      // never returns keeps shutdown waiting is still served.
      if (sh.stop.load() && sh.verbs_done) {
        sh.estop_closed = true;
        sh.estop_listener = nullptr;
        return;
      }
      lk.unlock();
      quodra_platform::thread::run_guarded(
          [&] { watch_call(sh.verb_call, sh.long_call_ns, behind_verbs(sh)); });
    }
  }
};

}  // namespace

std::unique_ptr<VerbDispatch> VerbDispatch::spawn(ControlRegistry registry, clock::RuntimeClock clock,
                                                  quodra_platform::channel::Sender<VerbOutcome> outcomes,
                                                  std::shared_ptr<quodra_gate::gate::GateShared> gate,
                                                  std::shared_ptr<SendCheck> check,
                                                  std::chrono::nanoseconds long_call) {
  if (!gate) {
    // The word alone is used: no plan, no intake of any size.
    gate = quodra_gate::gate::GateShared::make(quodra_gate::plan::GatePlan(), 1, 0,
                                               quodra_types::space::ReplanPolicy{})
               .first;
  }
  auto [tx, rx] = quodra_platform::channel::unbounded<Queued>();
  std::unique_ptr<VerbDispatch> d(new VerbDispatch());
  d->shared_ = std::make_shared<Shared>();
  d->shared_->long_call_ns = long_call.count();
  d->gate_ = gate;
  d->stats_ = std::make_shared<DispatchStats>();
  d->queue_ = std::make_shared<Queue>(Queue{std::move(tx)});
  // The e-stop thread holds the `estop` callable alone.
  ControlRegistry estop_only;
  estop_only.estop = registry.estop;
  auto loop = std::make_unique<VerbLoop>(VerbLoop{std::move(registry),
                                                  Caller{nullptr, clock, outcomes, d->shared_, d->stats_, gate},
                                                  std::move(rx), std::move(check), std::nullopt});
  loop->caller.registry = &loop->registry;
  auto estop = std::make_unique<EstopLoop>(EstopLoop{
      std::move(estop_only), Caller{nullptr, std::move(clock), std::move(outcomes), d->shared_, d->stats_, std::move(gate)}});
  estop->caller.registry = &estop->registry;
  // Started first, so that an e-stop is served as soon as the verb thread
  // runs; a failure to start the verb thread ends it again.
  d->estop_thread_ = quodra_platform::thread::spawn_joinable(
      "quodra-estop", "spawn verb dispatch",
      [estop = std::move(estop)]() mutable {
        std::unique_ptr<EstopLoop> mine = std::move(estop);
        // Closed however the thread ends: no raiser is told that a gone
        // thread will call its verb.
        struct Close {
          Shared& sh;
          ~Close() {
            std::function<void()> listener;
            std::lock_guard lk(sh.estop_m);
            sh.estop_closed = true;
            listener.swap(sh.estop_listener);
          }
        } close{*mine->caller.shared};
        mine->run();
      });
  d->estop_thread_id_ = d->estop_thread_.id();
  try {
    d->thread_ = quodra_platform::thread::spawn_joinable(
        "quodra-verbs", "spawn verb dispatch", [loop = std::move(loop)]() mutable {
          // Released on this thread when the loop ends.
          std::unique_ptr<VerbLoop> mine = std::move(loop);
          // However the thread ends (a verb may end it by a forced unwind),
          // the hold flag closes and the e-stop thread may end after it.
          struct Close {
            Shared& sh;
            ~Close() {
              sh.hold.store(CLOSED);
              {
                std::lock_guard lk(sh.estop_m);
                sh.verbs_done = true;
              }
              sh.estop_cv.notify_all();
            }
          } close{*mine->caller.shared};
          mine->run();
          mine->finish();
        });
  } catch (...) {
    d->shared_->stop.store(true);
    {
      std::lock_guard lk(d->shared_->estop_m);
      d->shared_->verbs_done = true;
    }
    d->shared_->estop_cv.notify_all();
    d->estop_thread_.join();
    throw;
  }
  d->thread_id_ = d->thread_.id();
  return d;
}

VerbDispatch::~VerbDispatch() {
  stop();
  if (shared_ && std::this_thread::get_id() == thread_id_) {
    // Dropped on the verb thread, which calls nothing more once this
    // returns: the e-stop thread need not wait for it to end.
    {
      std::lock_guard lk(shared_->estop_m);
      shared_->verbs_done = true;
    }
    shared_->estop_cv.notify_all();
  }
  // Dropping the only sender ends the verb thread's wait at once.
  queue_.reset();
  thread_.join();
  estop_thread_.join();
}

void VerbDispatch::request(VerbRequest r) const {
  // An e-stop never queues behind anything.
  if (r.is<VerbRequestCases::Estop>()) {
    raise_estop();
    return;
  }
  request_at(std::move(r), gate_->send_epoch());
}

void VerbDispatch::request_at(VerbRequest r, std::uint64_t epoch) const {
  if (!queue_) return;
  shared_->queued.fetch_add(1);
  if (!queue_->tx.send(Queued{std::move(r), epoch})) shared_->queued.fetch_sub(1);
}

std::uint64_t VerbDispatch::send_epoch() const noexcept { return gate_ ? gate_->send_epoch() : 0; }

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

bool VerbDispatch::raise_estop(bool tell) const noexcept {
  {
    std::lock_guard lk(shared_->estop_m);
    if (shared_->estop_closed) {
      // The gates hold from the request on, even when nothing will call
      // the verb any more.
      gate_->estop_counted();
      return false;
    }
    gate_->estop_requested();
    ++shared_->estop_requests;
    shared_->estop_raised = true;
    // Told under the mutex: in the order of the requests, before the call
    // they lead to can return, and never once the thread has ended.
    if (tell && shared_->estop_listener) {
      ++shared_->estops_told;
      quodra_platform::thread::run_guarded([&] { shared_->estop_listener(); });
    }
  }
  shared_->estop_cv.notify_all();
  // A `send` whose last look came before the request is entered before
  // this returns (the verb thread waits on nothing in between; a binding's
  // lock holder never sees it there). Bounded all the same.
  if (!on_verb_thread()) {
    for (int n = 0; n < 10'000 && shared_->entering.load(); ++n) std::this_thread::yield();
  }
  return true;
}

bool VerbDispatch::raise_hold() noexcept {
  if (shared_->hold.load() == CLOSED) return false;
  // The gate holds and nothing buffered or queued before the request
  // plays after it, from here on; the verb thread takes the request from
  // the word, so a raise while a `hold` runs keeps the gate holding until
  // the next one.
  gate_->hold_requested();
  quodra_platform::thread::run_guarded([&] { gate_->clear_intake(); });
  if (!raise_flag(shared_->hold)) {
    gate_->drop_hold_request();
    return false;
  }
  wake();
  return true;
}

std::uint64_t VerbDispatch::estops_told() const noexcept {
  std::lock_guard lk(shared_->estop_m);
  return shared_->estops_told;
}

void VerbDispatch::on_estop_request(std::function<void()> listener) {
  std::lock_guard lk(shared_->estop_m);
  if (!shared_->estop_closed) shared_->estop_listener = std::move(listener);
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
  // Waited for in short steps: a callable that keeps either thread is said
  // meanwhile (the e-stop's thread watches the verb thread while it lives;
  // nobody else watches a running `estop` once the verb thread is gone).
  const auto wait_for = [this](const quodra_platform::thread::JoinHandle& t) {
    for (int n = 0; !t.exited(); ++n) {
      if (n % 50 == 49) {
        quodra_platform::thread::run_guarded(
            [&] { watch_call(shared_->estop_call, shared_->long_call_ns, behind_estop(*shared_)); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  wait_for(thread_);
  thread_.join();
  wait_for(estop_thread_);
  estop_thread_.join();
  lk.lock();
  joined_ = true;
  join_cv_.notify_all();
}

void VerbDispatch::purge_sends() noexcept { gate_->move_send_epoch(); }

void VerbDispatch::stop() noexcept {
  if (!shared_) return;
  shared_->stop.store(true);
  wake();
  shared_->estop_cv.notify_all();
}

}  // namespace quodra_runtime::verbs
