// Verb dispatch and the verb-outcome pump: one thread calls the integrator's
// verbs, flags go before the queue, stale sends never run, outcomes become
// reducer events, and the threads end when their owners go.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_gate/gate.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/pumps.hpp"
#include "quodra_runtime/verbs.hpp"
#include "support.hpp"

namespace {

namespace ch = quodra_platform::channel;
using namespace std::chrono_literals;
using rtsupport::Latch;
using rtsupport::poll_until;
using rtsupport::threads_named;
using quodra_runtime::ack::Injected;
using quodra_runtime::clock::FakeClock;
using quodra_runtime::clock::RuntimeClock;
using quodra_runtime::verbs::ControlRegistry;
using quodra_runtime::verbs::DispatchStats;
using quodra_runtime::verbs::EstopEntry;
using quodra_runtime::verbs::Verb;
using quodra_runtime::verbs::VerbDispatch;
using quodra_runtime::verbs::VerbOutcome;
using quodra_runtime::verbs::VerbRequest;
using quodra_runtime::verbs::VerbResult;
using Req = quodra_types::verb::VerbRequestCases;
using Result = VerbOutcome::Result;

constexpr std::int64_t NOW = 1'234'567;  // the fake clock's time

// What the verbs saw, in call order; flags calls that overlap.
class Recorder {
 public:
  void enter(const std::string& what) {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    std::lock_guard lk(m_);
    calls_.push_back(what);
  }
  void leave() { inside_.fetch_sub(1); }
  std::vector<std::string> calls() const {
    std::lock_guard lk(m_);
    return calls_;
  }
  bool overlapped() const { return overlapped_.load(); }

 private:
  mutable std::mutex m_;
  std::vector<std::string> calls_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

// A verb whose behaviour the test chooses; records its calls.
class Scripted final : public quodra_runtime::verbs::UnitVerb, public quodra_runtime::verbs::SendVerb {
 public:
  Scripted(std::string name, Recorder& rec, std::function<VerbResult()> fn = [] { return VerbResult::success(); })
      : name_(std::move(name)), rec_(rec), fn_(std::move(fn)) {}
  VerbResult call() override { return run(name_); }
  VerbResult send(const quodra_types::action::ActionChunk& chunk) override {
    return run(name_ + ":" + std::to_string(chunk.seq));
  }

 private:
  VerbResult run(const std::string& what) {
    rec_.enter(what);
    struct Leave {
      Recorder& r;
      ~Leave() { r.leave(); }
    } leave{rec_};
    return fn_();
  }
  std::string name_;
  Recorder& rec_;
  std::function<VerbResult()> fn_;
};

VerbRequest send_of(std::uint64_t seq) {
  auto c = std::make_shared<quodra_types::action::ActionChunk>();
  c->seq = seq;
  return Req::Send{std::move(c)};
}

// Every verb registered; "home" waits for the gate, so a test can hold the
// verb thread while it queues requests and raises flags.
ControlRegistry full_registry(Recorder& rec, Latch& gate) {
  ControlRegistry r;
  r.estop = EstopEntry{std::make_shared<Scripted>("estop", rec), false, std::nullopt};
  r.send = std::make_shared<Scripted>("send", rec);
  r.hold = std::make_shared<Scripted>("hold", rec);
  r.resume = std::make_shared<Scripted>("resume", rec);
  r.home = std::make_shared<Scripted>("home", rec, [&gate] {
    gate.wait();
    return VerbResult::success();
  });
  return r;
}

// An `estop` that records its call and returns once `open` opens.
EstopEntry estop_waiting_for(Recorder& rec, Latch& open) {
  return EstopEntry{std::make_shared<Scripted>("estop", rec,
                                               [&open] {
                                                 open.wait();
                                                 return VerbResult::success();
                                               }),
                    false, std::nullopt};
}

struct Dispatcher {
  ch::Receiver<VerbOutcome> outcomes;
  std::unique_ptr<VerbDispatch> d;

  explicit Dispatcher(ControlRegistry r) : Dispatcher(std::move(r), ch::unbounded<VerbOutcome>()) {}

  // The next outcome (fails the test after 10 s).
  VerbOutcome next() {
    auto o = outcomes.recv_timeout(10s);
    EXPECT_TRUE(o.has_value()) << "no outcome";
    return o ? *o : VerbOutcome{};
  }
  std::vector<Verb> next_verbs(std::size_t n) {
    std::vector<Verb> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(next().verb);
    return out;
  }

 private:
  Dispatcher(ControlRegistry r, std::pair<ch::Sender<VerbOutcome>, ch::Receiver<VerbOutcome>> q)
      : outcomes(std::move(q.second)),
        d(VerbDispatch::spawn(std::move(r), RuntimeClock(FakeClock(NOW)), std::move(q.first))) {}
};

// Holds the verb thread inside "home" until the gate opens.
void occupy(Dispatcher& x, Recorder& rec) {
  x.d->request(Req::Home{});
  ASSERT_TRUE(poll_until([&] { return !rec.calls().empty(); }));
}

// What opening an episode does for `send` after an e-stop.
void open_episode(VerbDispatch& d) { d.gate()->set_send_baseline(d.gate()->opening_baseline()); }

TEST(VerbDispatch, TheEstopDoesNotWaitTheHoldGoesBeforeTheQueueAndSendsQueuedBeforeThemNeverRun) {
  Recorder rec;
  Latch gate;
  Dispatcher x(full_registry(rec, gate));
  occupy(x, rec);
  for (std::uint64_t i = 1; i <= 10; ++i) x.d->request(send_of(i));
  x.d->request(Req::Resume{});
  x.d->raise_hold();
  x.d->raise_estop();
  // Called while "home" still runs.
  EXPECT_EQ(x.next().verb, Verb::Estop);
  EXPECT_EQ(rec.calls(), (std::vector<std::string>{"home", "estop"}));
  gate.open();
  EXPECT_EQ(x.next_verbs(3), (std::vector<Verb>{Verb::Home, Verb::Hold, Verb::Resume}));
  // No send after the e-stop until an episode opens; then a send queued
  // afresh runs, the ten before never.
  x.d->request(send_of(98));
  open_episode(*x.d);
  x.d->request(send_of(99));
  EXPECT_EQ(x.next().verb, Verb::Send);
  EXPECT_EQ(rec.calls(), (std::vector<std::string>{"home", "estop", "hold", "resume", "send:99"}));
}

TEST(VerbDispatch, StaleSendsArePurged) {
  struct Case {
    const char* name;
    std::function<void(VerbDispatch&)> act;  // with the verb thread held
    std::vector<std::string> calls;          // after "home"
  };
  const std::vector<Case> cases = {
      {"purge_sends drops what was queued before it",
       [](VerbDispatch& d) {
         for (std::uint64_t i = 1; i <= 3; ++i) d.request(send_of(i));
         d.purge_sends();
         d.request(send_of(4));
       },
       {"send:4"}},
      {"a queued hold drops the sends queued before it was served",
       [](VerbDispatch& d) {
         d.request(send_of(1));
         d.request(Req::Hold{});
         d.request(send_of(2));
         d.request(send_of(3));
       },
       {"send:1", "hold"}},
      {"a queued e-stop does the same",
       [](VerbDispatch& d) {
         d.request(Req::Estop{});
         d.request(send_of(2));
       },
       {"estop"}},
      {"a resume drops nothing",
       [](VerbDispatch& d) {
         d.request(send_of(1));
         d.request(Req::Resume{});
         d.request(send_of(2));
       },
       {"send:1", "resume", "send:2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Latch gate;
    Dispatcher x(full_registry(rec, gate));
    occupy(x, rec);
    c.act(*x.d);
    gate.open();
    // A marker behind everything: once it ran, nothing queued before it is
    // still waiting. The e-stop runs on its own thread, in no fixed order
    // with the others: it is counted apart.
    x.d->request(Req::Home{});
    std::vector<std::string> expected{"home"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    expected.push_back("home");
    const auto split = [](const std::vector<std::string>& calls) {
      std::pair<std::vector<std::string>, std::size_t> out;
      for (const auto& call : calls) {
        if (call == "estop") {
          ++out.second;
        } else {
          out.first.push_back(call);
        }
      }
      return out;
    };
    ASSERT_TRUE(poll_until([&] { return split(rec.calls()) == split(expected); }));
  }
}

TEST(VerbDispatch, SendsQueuedWhileAnEstopRunsAreDroppedThoseOfTheNextEpisodeRun) {
  Recorder rec;
  Latch in_estop;
  ControlRegistry r;
  r.estop = estop_waiting_for(rec, in_estop);
  r.send = std::make_shared<Scripted>("send", rec);
  Dispatcher x(std::move(r));
  x.d->raise_estop();
  ASSERT_TRUE(poll_until([&] { return !rec.calls().empty(); }));
  x.d->request(send_of(1));  // the producer does not know of the e-stop yet
  in_estop.open();
  EXPECT_EQ(x.next().verb, Verb::Estop);
  // Whoever reacts to the outcome by opening an episode queues afresh, at
  // once, and is served.
  for (std::uint64_t i = 2; i < 200; ++i) {
    open_episode(*x.d);
    x.d->request(send_of(i));
    const VerbOutcome o = x.next();
    ASSERT_EQ(o.verb, Verb::Send);
    x.d->raise_estop();
    ASSERT_EQ(x.next().verb, Verb::Estop);
  }
  const auto calls = rec.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "estop");
  EXPECT_EQ(calls[1], "send:2");
}

// The gate is told while a hold or an e-stop callable runs (and of every
// e-stop, from its request on, called or not, and as its call returns);
// other verbs leave it alone.
TEST(VerbDispatch, TellsTheGateWhileItHoldsOrStopsTheRobot) {
  using quodra_gate::gate::GateShared;
  struct Case {
    const char* name;
    Verb verb;
    bool registered;
    bool calling;            // the gate holds while the callable runs
    std::uint64_t estops;    // e-stops the gate counted once it returned
  };
  const std::vector<Case> cases = {
      {"hold", Verb::Hold, true, true, 0},       {"e-stop", Verb::Estop, true, true, 1},
      {"home", Verb::Home, true, false, 0},      {"resume", Verb::Resume, true, false, 0},
      {"send", Verb::Send, true, false, 0},      {"e-stop without its callable", Verb::Estop, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [gate, intake] = GateShared::make(quodra_gate::plan::GatePlan::Passthrough{}, 16, 0,
                                           quodra_types::space::ReplanPolicy::Immediate);
    Recorder rec;
    std::atomic<std::uint64_t> seen{~std::uint64_t{0}};
    auto verb = std::make_shared<Scripted>(c.name, rec, [&seen, g = gate.get()] {
      seen.store(g->halt_word());
      return VerbResult::success();
    });
    ControlRegistry r;
    if (c.registered) {
      if (c.verb == Verb::Estop) r.estop = EstopEntry{verb, false, std::nullopt};
      if (c.verb == Verb::Hold) r.hold = verb;
      if (c.verb == Verb::Home) r.home = verb;
      if (c.verb == Verb::Resume) r.resume = verb;
      if (c.verb == Verb::Send) r.send = verb;
    }
    auto [tx, rx] = ch::unbounded<VerbOutcome>();
    auto d = VerbDispatch::spawn(std::move(r), RuntimeClock(FakeClock(NOW)), std::move(tx), gate);
    switch (c.verb) {
      case Verb::Estop: ASSERT_TRUE(d->raise_estop()); break;
      case Verb::Hold: ASSERT_TRUE(d->raise_hold()); break;
      case Verb::Home: d->request(Req::Home{}); break;
      case Verb::Resume: d->request(Req::Resume{}); break;
      case Verb::Send: d->request(send_of(1)); break;
    }
    ASSERT_TRUE(rx.recv_timeout(10s).has_value());
    if (c.registered) {
      EXPECT_EQ((seen.load() & (GateShared::HOLD_CALLING | GateShared::ESTOP_PENDING)) != 0, c.calling);
    }
    // The request counted the e-stop, once, and marked the episode
    // e-stopped; the call is over.
    EXPECT_EQ(gate->halt_word() & ~GateShared::EPOCH_MASK,
              c.estops * GateShared::ESTOP_ONE | (c.estops != 0 ? GateShared::ESTOPPED : 0));
  }
}

TEST(VerbDispatch, SeveralRaisesBeforeTheThreadLooksGiveOneCall) {
  Recorder rec;
  Latch gate;
  Latch in_estop;
  ControlRegistry r = full_registry(rec, gate);
  r.estop = estop_waiting_for(rec, in_estop);
  Dispatcher x(std::move(r));
  occupy(x, rec);
  // Both threads busy: the verb thread in "home", the e-stop's in "estop".
  x.d->raise_estop();
  ASSERT_TRUE(poll_until([&] { return rec.calls().size() == 2; }));
  for (int i = 0; i < 3; ++i) x.d->raise_estop();
  for (int i = 0; i < 3; ++i) x.d->raise_hold();
  x.d->request(Req::Resume{});
  in_estop.open();
  gate.open();
  const auto verbs = x.next_verbs(5);
  EXPECT_EQ(std::count(verbs.begin(), verbs.end(), Verb::Estop), 2);
  std::vector<std::string> others;
  for (const auto& c : rec.calls()) {
    if (c != "estop") others.push_back(c);
  }
  EXPECT_EQ(others, (std::vector<std::string>{"home", "hold", "resume"}));
}

TEST(VerbDispatch, EveryResultKindIsReportedAndTheThreadKeepsServing) {
  struct Case {
    const char* name;
    std::function<VerbResult()> behaviour;  // nullptr: not registered
    Result result;
    std::string error;
    std::string estop_error;  // an e-stop's outcome says why it did not stop
  };
  const std::vector<Case> cases = {
      {"success", [] { return VerbResult::success(); }, Result::Success, "", ""},
      {"failure with a text", [] { return VerbResult::failure("gripper jammed"); }, Result::Failed,
       "gripper jammed", "gripper jammed"},
      {"a standard exception", []() -> VerbResult { throw std::runtime_error("boom"); }, Result::Caught, "",
       "the `estop` call did not return (unwound)"},
      {"anything else thrown", []() -> VerbResult { throw 7; }, Result::Caught, "",
       "the `estop` call did not return (unwound)"},
      {"not registered", nullptr, Result::NoCallback, "", "no `estop` callable was given"},
  };
  const std::vector<std::pair<Verb, std::function<void(VerbDispatch&)>>> verbs = {
      {Verb::Estop, [](VerbDispatch& d) { d.raise_estop(); }},
      {Verb::Hold, [](VerbDispatch& d) { d.raise_hold(); }},
      {Verb::Resume, [](VerbDispatch& d) { d.request(Req::Resume{}); }},
      {Verb::Home, [](VerbDispatch& d) { d.request(Req::Home{}); }},
      {Verb::Send, [](VerbDispatch& d) { d.request(send_of(5)); }},
  };
  for (const auto& c : cases) {
    for (const auto& [verb, ask] : verbs) {
      SCOPED_TRACE(std::string(c.name) + " / verb " + std::to_string(static_cast<int>(verb)));
      Recorder rec;
      ControlRegistry r;
      auto v = c.behaviour ? std::make_shared<Scripted>("v", rec, c.behaviour) : nullptr;
      if (v && verb == Verb::Estop) r.estop = EstopEntry{v, true, 5'000'000};
      if (verb == Verb::Send) r.send = v;
      if (verb == Verb::Hold) r.hold = v;
      if (verb == Verb::Resume) r.resume = v;
      if (verb == Verb::Home) r.home = v;
      // The probe that shows the thread is still serving.
      if (verb != Verb::Resume) r.resume = std::make_shared<Scripted>("probe", rec);
      if (verb == Verb::Resume) r.home = std::make_shared<Scripted>("probe", rec);
      Dispatcher x(std::move(r));
      ask(*x.d);
      const VerbOutcome o = x.next();
      EXPECT_EQ(o.verb, verb);
      EXPECT_EQ(o.result, c.result);
      EXPECT_EQ(o.error, verb == Verb::Estop ? c.estop_error : c.error);
      EXPECT_EQ(o.completed_at_ns, NOW);
      EXPECT_EQ(o.latency_ns, 0);
      x.d->request(verb == Verb::Resume ? VerbRequest(Req::Home{}) : VerbRequest(Req::Resume{}));
      EXPECT_EQ(x.next().result, Result::Success);
    }
  }
}

TEST(VerbDispatch, NothingQueuedRunsAfterStopButRaisedFlagsAreServed) {
  Recorder rec;
  Latch gate;
  Dispatcher x(full_registry(rec, gate));
  occupy(x, rec);
  x.d->request(Req::Resume{});
  x.d->request(send_of(1));
  EXPECT_TRUE(x.d->raise_estop());
  // Called while "home" runs.
  ASSERT_TRUE(poll_until([&] { return rec.calls().size() == 2; }));
  EXPECT_TRUE(x.d->raise_hold());
  x.d->stop();
  x.d->request(Req::Hold{});
  gate.open();
  x.d.reset();  // joins the verb thread
  // Whoever raised a flag was told its verb would be called.
  EXPECT_EQ(rec.calls(), (std::vector<std::string>{"home", "estop", "hold"}));
  // The e-stop did not wait for "home".
  EXPECT_EQ(x.next_verbs(3), (std::vector<Verb>{Verb::Estop, Verb::Home, Verb::Hold}));
  // The threads took the outcome queue's senders with them.
  EXPECT_EQ(x.outcomes.recv_timeout(10s).error(), ch::RecvTimeoutError::Disconnected);
}

// A flag raised before the verb thread ends is served before it ends,
// whatever the thread was doing when it was stopped; once it has ended a
// raise is refused, so nobody is told of a call that never comes.
TEST(VerbDispatch, RaisedFlagsAreServedBeforeTheThreadEndsAndRefusedAfter) {
  struct Case {
    const char* name;
    bool busy;  // a verb runs when the flags are raised and the stop comes
    bool estop, hold;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"e-stop while a verb runs", true, true, false, {"home", "estop"}},
      {"e-stop on an idle thread", false, true, false, {"estop"}},
      {"hold while a verb runs", true, false, true, {"home", "hold"}},
      {"both on an idle thread, e-stop first", false, true, true, {"estop", "hold"}},
      {"nothing raised", true, false, false, {"home"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Latch gate;
    Dispatcher x(full_registry(rec, gate));
    if (c.busy) occupy(x, rec);
    if (c.estop) {
      EXPECT_TRUE(x.d->raise_estop());
    }
    if (c.hold) {
      EXPECT_TRUE(x.d->raise_hold());
    }
    x.d->stop();
    gate.open();
    x.d->stop_and_join();
    // Every call was made before the join returned; the e-stop's thread and
    // the verb thread call in either order.
    const auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(rec.calls()), sorted(c.calls));
    EXPECT_EQ(threads_named("quodra-verbs"), 0u);
    EXPECT_EQ(threads_named("quodra-estop"), 0u);
    EXPECT_FALSE(x.d->raise_estop());
    EXPECT_FALSE(x.d->raise_hold());
    x.d.reset();
    EXPECT_EQ(sorted(rec.calls()), sorted(c.calls));
  }
}

// Several callers wait for the verb in progress: none returns before it
// has; the verb thread itself, asking the same, does not wait for itself.
TEST(VerbDispatch, StopAndJoinWaitsForTheVerbInProgressFromEveryCaller) {
  Recorder rec;
  Latch gate;
  std::atomic<bool> returned{false};
  std::atomic<VerbDispatch*> self{nullptr};
  ControlRegistry r;
  r.home = std::make_shared<Scripted>("home", rec, [&] {
    gate.wait();
    // On the verb thread: stops, returns at once.
    self.load()->stop_and_join();
    returned.store(true);
    return VerbResult::success();
  });
  r.resume = std::make_shared<Scripted>("resume", rec);
  Dispatcher x(std::move(r));
  self.store(x.d.get());
  x.d->request(Req::Home{});
  ASSERT_TRUE(poll_until([&] { return rec.calls() == std::vector<std::string>{"home"}; }));
  x.d->request(Req::Resume{});  // queued behind: never runs
  std::vector<std::future<bool>> joiners;
  for (int i = 0; i < 3; ++i) {
    joiners.push_back(std::async(std::launch::async, [&] {
      x.d->stop_and_join();
      return returned.load();
    }));
  }
  gate.open();
  for (auto& j : joiners) EXPECT_TRUE(j.get());
  EXPECT_EQ(rec.calls(), std::vector<std::string>{"home"});
  EXPECT_EQ(threads_named("quodra-verbs"), 0u);
}

TEST(VerbDispatch, DroppedOnItsOwnThreadItEndsWithoutDeadlock) {
  Recorder rec;
  Latch requested;
  auto slot = std::make_shared<std::unique_ptr<VerbDispatch>>();
  ControlRegistry r;
  r.resume = std::make_shared<Scripted>("resume", rec, [slot, &requested] {
    requested.wait();  // until this thread is done with the dispatcher
    slot->reset();     // the dispatcher's last owner lets go on the verb thread
    return VerbResult::success();
  });
  auto [tx, rx] = ch::unbounded<VerbOutcome>();
  *slot = VerbDispatch::spawn(std::move(r), RuntimeClock(FakeClock(NOW)), std::move(tx));
  (*slot)->request(Req::Resume{});
  requested.open();
  auto o = rx.recv_timeout(10s);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->result, Result::Success);
  EXPECT_EQ(rx.recv_timeout(10s).error(), ch::RecvTimeoutError::Disconnected);
  EXPECT_TRUE(poll_until([] { return threads_named("quodra-verbs") == 0; }));
}

TEST(VerbDispatch, AVerbThatEndsItsThreadByPthreadExitEndsOnlyThatThread) {
  // What CPython does to a thread that wants the interpreter lock while the
  // interpreter finalizes.
  Recorder rec;
  ControlRegistry r;
  r.hold = std::make_shared<Scripted>("hold", rec, []() -> VerbResult { ::pthread_exit(nullptr); });
  Dispatcher x(std::move(r));
  x.d->raise_hold();
  // No outcome: the verb never returned and the verb thread is gone.
  ASSERT_TRUE(poll_until([] { return threads_named("quodra-verbs") == 0; }));
  x.d->request(Req::Resume{});  // dropped
  // The e-stop is still served by its own thread.
  EXPECT_TRUE(x.d->raise_estop());
  const VerbOutcome o = x.next();
  EXPECT_EQ(o.verb, Verb::Estop);
  EXPECT_EQ(o.result, Result::NoCallback);
  // Dropping the dispatcher joins the e-stop's thread; the outcome queue
  // disconnects with it.
  x.d.reset();
  EXPECT_EQ(x.outcomes.recv_timeout(10s).error(), ch::RecvTimeoutError::Disconnected);
  EXPECT_EQ(rec.calls(), std::vector<std::string>{"hold"});
}

// The e-stop has a thread of its own: it is called while a `hold` callable
// still runs, also while shutdown waits for that hold, which ends only once
// the hold returned and the e-stop was served.
TEST(VerbDispatch, TheEstopIsCalledWhileAHoldRunsAlsoWhileShutdownWaitsForIt) {
  struct Case {
    const char* name;
    bool shutdown;  // stop_and_join from another thread while the hold runs
  };
  const std::vector<Case> cases = {{"a hold running", false}, {"a hold running that shutdown waits for", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Latch in_hold;
    ControlRegistry r;
    r.estop = EstopEntry{std::make_shared<Scripted>("estop", rec), false, std::nullopt};
    r.hold = std::make_shared<Scripted>("hold", rec, [&in_hold] {
      in_hold.wait();
      return VerbResult::success();
    });
    Dispatcher x(std::move(r));
    ASSERT_TRUE(x.d->raise_hold());
    ASSERT_TRUE(poll_until([&] { return rec.calls() == std::vector<std::string>{"hold"}; }));
    std::future<void> joiner;
    if (c.shutdown) {
      joiner = std::async(std::launch::async, [&] { x.d->stop_and_join(); });
      EXPECT_EQ(joiner.wait_for(20ms), std::future_status::timeout) << "returned before the hold did";
    }
    EXPECT_TRUE(x.d->raise_estop());
    // Called while the hold still runs: the hold's own thread cannot.
    EXPECT_EQ(x.next().verb, Verb::Estop);
    EXPECT_EQ(rec.calls(), (std::vector<std::string>{"hold", "estop"}));
    if (c.shutdown) {
      EXPECT_EQ(joiner.wait_for(0ms), std::future_status::timeout);
    }
    in_hold.open();
    EXPECT_EQ(x.next().verb, Verb::Hold);
    if (c.shutdown) {
      joiner.get();
      EXPECT_EQ(threads_named("quodra-verbs"), 0u);
      EXPECT_EQ(threads_named("quodra-estop"), 0u);
    }
  }
}

// From the e-stop's request on no `send` begins: not one queued while it is
// pending, nor one popped before the request and queued after it (as the
// bypass pump does), nor one queued after `estop` returned, until an
// episode opens; one queued after that runs.
TEST(VerbDispatch, NoSendBeginsFromTheEstopRequestUntilAnEpisodeOpens) {
  Recorder rec;
  Latch in_estop;
  ControlRegistry r;
  r.estop = estop_waiting_for(rec, in_estop);
  r.send = std::make_shared<Scripted>("send", rec);
  r.resume = std::make_shared<Scripted>("resume", rec);
  Dispatcher x(std::move(r));
  const std::uint64_t popped_at = x.d->send_epoch();
  ASSERT_TRUE(x.d->raise_estop());
  ASSERT_TRUE(poll_until([&] { return rec.calls() == std::vector<std::string>{"estop"}; }));
  x.d->request(send_of(1));              // queued while pending
  x.d->request_at(send_of(2), popped_at);  // popped before the request
  // Looked at, and dropped, while `estop` still runs.
  x.d->request(Req::Resume{});
  EXPECT_EQ(x.next().verb, Verb::Resume);
  in_estop.open();
  EXPECT_EQ(x.next().verb, Verb::Estop);
  x.d->request(send_of(3));  // after it returned, no episode opened yet
  x.d->request_at(send_of(4), popped_at);
  open_episode(*x.d);
  x.d->request(send_of(5));
  EXPECT_EQ(x.next().verb, Verb::Send);
  EXPECT_EQ(rec.calls(), (std::vector<std::string>{"estop", "resume", "send:5"}));
}

// A binding's lock (the interpreter lock of Python): the verb thread holds it
// from its last look into `send`, a requester around its request, and
// `estop` as it is entered. Then no `send` is entered after a request
// returned, nor after `estop` was entered, with sends back to back.
TEST(VerbDispatch, NoSendIsEnteredAfterTheEstopRequestReturnedNorAfterEstopWasEntered) {
  std::mutex lock;  // the binding's lock
  std::atomic<bool> requested{false}, estop_entered{false};
  std::atomic<int> after_request{0}, after_estop{0}, sends{0}, looked{0};
  class LockedSend final : public quodra_runtime::verbs::SendVerb {
   public:
    LockedSend(std::mutex& m, std::atomic<int>& looked, std::function<void()> entered)
        : m_(m), looked_(looked), entered_(std::move(entered)) {}
    VerbResult send(const quodra_types::action::ActionChunk&) override { return VerbResult::success(); }
    std::optional<VerbResult> send_looked(const quodra_types::action::ActionChunk& chunk,
                                          quodra_runtime::verbs::LastLook& look) override {
      std::unique_lock lk(m_);
      looked_.fetch_add(1);
      if (!look.may_send()) return std::nullopt;
      look.entering();
      entered_();
      lk.unlock();
      return send(chunk);
    }

   private:
    std::mutex& m_;
    std::atomic<int>& looked_;
    std::function<void()> entered_;
  };
  ControlRegistry r;
  r.send = std::make_shared<LockedSend>(lock, looked, [&] {
    sends.fetch_add(1);
    if (requested.load()) after_request.fetch_add(1);
    if (estop_entered.load()) after_estop.fetch_add(1);
  });
  Recorder rec;
  r.estop = EstopEntry{std::make_shared<Scripted>("estop", rec,
                                                  [&] {
                                                    std::lock_guard lk(lock);
                                                    estop_entered.store(true);
                                                    return VerbResult::success();
                                                  }),
                       false, std::nullopt};
  Dispatcher x(std::move(r));
  std::atomic<bool> done{false};
  // Sends back to back, as the bypass pump queues them, a few ahead.
  std::thread producer([&] {
    for (int seq = 1; !done.load(); ++seq) {
      x.d->request(send_of(static_cast<std::uint64_t>(seq)));
      while (seq - looked.load() > 2 && !done.load()) std::this_thread::yield();
    }
  });
  std::mt19937 rng(7);
  for (int round = 0; round < 100; ++round) {
    {
      std::lock_guard lk(lock);
      requested.store(false);
      estop_entered.store(false);
      open_episode(*x.d);
    }
    const int from = sends.load();
    ASSERT_TRUE(poll_until([&] { return sends.load() > from; }));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    {
      std::lock_guard lk(lock);
      ASSERT_TRUE(x.d->raise_estop());
      requested.store(true);
    }
    // The sends' outcomes come in between.
    while (x.next().verb != Verb::Estop) {
    }
  }
  done.store(true);
  producer.join();
  EXPECT_EQ(after_request.load(), 0);
  EXPECT_EQ(after_estop.load(), 0);
}

// A hold requested while a `send` waits its turn (behind a running `home`)
// comes first: the waiting step is never sent.
TEST(VerbDispatch, AHoldRequestedWhileASendWaitsComesBeforeIt) {
  Recorder rec;
  Latch release;
  ControlRegistry r;
  r.send = std::make_shared<Scripted>("send", rec);
  r.hold = std::make_shared<Scripted>("hold", rec);
  r.home = std::make_shared<Scripted>("home", rec, [&release] {
    release.wait();
    return VerbResult::success();
  });
  struct Release {
    Latch& l;
    ~Release() { l.open(); }
  } release_at_end{release};
  auto [tx, rx] = ch::unbounded<VerbOutcome>();
  auto d = VerbDispatch::spawn(std::move(r), RuntimeClock(FakeClock(NOW)), std::move(tx), nullptr, nullptr);
  d->request(Req::Home{});
  ASSERT_TRUE(poll_until([&] { return !rec.calls().empty(); }));
  d->request(send_of(1));
  ASSERT_TRUE(d->raise_hold());
  release.open();
  for (Verb want : {Verb::Home, Verb::Hold}) {
    auto o = rx.recv_timeout(10s);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->verb, want);
  }
  d->stop_and_join();
  EXPECT_EQ(rec.calls(), (std::vector<std::string>{"home", "hold"}));
}

// A callable that runs past the long-call time (50 ms here) is said once,
// with what waits behind it, and again when it returns. `home` on the verb
// thread is watched by the e-stop's thread, `estop` by the verb thread.
enum class Behind { Nothing, Hold, Shutdown, Queued };

void expect_long_call_said(Verb long_verb, Behind behind, const std::string& waiting) {
  auto sink = std::make_shared<quodra_platform::log::CaptureSink>();
  quodra_platform::log::ScopedSink scoped(sink);
  Recorder rec;
  Latch release;
  const auto blocked = [&release] {
    release.wait();
    return VerbResult::success();
  };
  ControlRegistry r;
  r.estop = EstopEntry{std::make_shared<Scripted>("estop", rec, blocked), false, std::nullopt};
  r.home = std::make_shared<Scripted>("home", rec, blocked);
  r.hold = std::make_shared<Scripted>("hold", rec);
  auto [tx, rx] = ch::unbounded<VerbOutcome>();
  auto d = VerbDispatch::spawn(std::move(r), RuntimeClock(FakeClock(NOW)), std::move(tx), nullptr, nullptr, 50ms);
  std::future<void> joiner;
  // However the test ends, nothing stays blocked.
  struct Release {
    Latch& l;
    ~Release() { l.open(); }
  } release_at_end{release};
  if (long_verb == Verb::Estop) {
    ASSERT_TRUE(d->raise_estop());
  } else {
    d->request(Req::Home{});
  }
  ASSERT_TRUE(poll_until([&] { return !rec.calls().empty(); }));
  switch (behind) {
    case Behind::Nothing: break;
    case Behind::Hold: ASSERT_TRUE(d->raise_hold()); break;
    case Behind::Shutdown: joiner = std::async(std::launch::async, [&] { d->stop_and_join(); }); break;
    case Behind::Queued:
      d->request(Req::Home{});
      d->request(Req::Resume{});
      break;
  }
  const std::string verb = long_verb == Verb::Estop ? "estop" : "home";
  const auto warned = [&] {
    std::vector<std::string> out;
    for (const auto& r : sink->records()) {
      if (r.target != "quodra_runtime::verbs") continue;
      EXPECT_EQ(r.level, quodra_platform::log::Level::Warn);
      EXPECT_EQ(r.field("verb"), verb);
      out.push_back(r.message);
    }
    return out;
  };
  ASSERT_TRUE(poll_until([&] { return !warned().empty(); }, 2s));
  // Several watch rounds later, still once.
  std::this_thread::sleep_for(250ms);
  auto said = warned();
  ASSERT_EQ(said.size(), 1u);
  const std::string waiting_re = std::regex_replace(waiting, std::regex("[()]"), "\\$&");
  EXPECT_TRUE(std::regex_match(
      said[0], std::regex("the `" + verb + "` callable has run for [0-9]+\\.[0-9] s without returning; " +
                          waiting_re)))
      << said[0];
  release.open();
  ASSERT_TRUE(poll_until([&] { return warned().size() == 2; }));
  said = warned();
  EXPECT_TRUE(std::regex_match(said[1], std::regex("the `" + verb + "` callable returned after [0-9]+\\.[0-9] s")))
      << said[1];
  if (joiner.valid()) joiner.get();
  d->stop_and_join();
  EXPECT_EQ(warned().size(), 2u) << "nothing else is said, a hold that ran quickly included";
}

TEST(VerbDispatch, ACallableRunningLongIsSaidOnceAndAgainWhenItReturns) {
  struct Case {
    const char* name;
    Verb verb;
    Behind behind;  // raised or requested once the call runs
    std::string waiting;
  };
  const std::vector<Case> cases = {
      {"home", Verb::Home, Behind::Nothing, "nothing waits behind it yet"},
      {"home, two verbs queued", Verb::Home, Behind::Queued, "waiting behind it: 2 queued verb requests"},
      {"home, a hold raised", Verb::Home, Behind::Hold, "waiting behind it: a requested hold"},
      {"home, shutdown waiting", Verb::Home, Behind::Shutdown, "waiting behind it: shutdown()"},
      {"estop", Verb::Estop, Behind::Nothing, "nothing waits behind it yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_long_call_said(c.verb, c.behind, c.waiting);
  }
}

// shutdown() waits for an `estop` that runs long: that is said too.
TEST(VerbDispatch, AnEstopRunningLongWhileShutdownWaitsIsSaid) {
  expect_long_call_said(Verb::Estop, Behind::Shutdown, "waiting behind it: shutdown()");
}

TEST(DispatchStats, KeepsTheNewest256LatenciesOldestFirst) {
  DispatchStats s;
  for (std::uint64_t i = 1; i <= 300; ++i) s.record(i);
  const auto snap = s.snapshot();
  ASSERT_EQ(snap.size(), DispatchStats::CAPACITY);
  EXPECT_EQ(snap.front(), 300u - 256u + 1u);
  EXPECT_EQ(snap.back(), 300u);
}

// The outcome pump with a dispatcher feeding it.
struct Pumped {
  ch::Receiver<Injected> reducer;
  quodra_platform::thread::JoinHandle pump;
  std::unique_ptr<VerbDispatch> d;  // goes first: the pump ends after it

  explicit Pumped(ControlRegistry r)
      : Pumped(std::move(r), ch::unbounded<VerbOutcome>(), ch::unbounded<Injected>()) {}

 private:
  Pumped(ControlRegistry r, std::pair<ch::Sender<VerbOutcome>, ch::Receiver<VerbOutcome>> o,
         std::pair<ch::Sender<Injected>, ch::Receiver<Injected>> in)
      : reducer(std::move(in.second)),
        pump(quodra_runtime::pumps::spawn_outcome_pump(std::move(o.second), std::move(in.first),
                                                       RuntimeClock(FakeClock(NOW)))),
        d(VerbDispatch::spawn(std::move(r), RuntimeClock(FakeClock(NOW)), std::move(o.first))) {}

 public:
  quodra_fsm::event::SessionEvent::VerbOutcome next_event() {
    auto in = reducer.recv_timeout(10s);
    EXPECT_TRUE(in.has_value()) << "no event";
    if (!in) return {};
    EXPECT_EQ(in->ack, nullptr);
    const auto* ev = in->event.get_if<quodra_fsm::event::SessionEvent::VerbOutcome>();
    EXPECT_NE(ev, nullptr);
    return ev ? *ev : quodra_fsm::event::SessionEvent::VerbOutcome{};
  }
};

TEST(OutcomePump, OutcomesBecomeVerbOutcomeEventsAtTheirCompletionTime) {
  struct Case {
    const char* name;
    std::function<VerbResult()> estop;  // nullptr: no e-stop entry
    bool ok;
  };
  const std::vector<Case> cases = {
      {"success", [] { return VerbResult::success(); }, true},
      {"no e-stop entry", nullptr, false},
      {"failure", [] { return VerbResult::failure("no power"); }, false},
      {"exception", []() -> VerbResult { throw std::logic_error("x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    ControlRegistry r;
    if (c.estop) r.estop = EstopEntry{std::make_shared<Scripted>("estop", rec, c.estop), false, std::nullopt};
    r.home = std::make_shared<Scripted>("home", rec);
    Pumped p(std::move(r));
    p.d->raise_estop();
    const auto ev = p.next_event();
    EXPECT_EQ(ev.verb, Verb::Estop);
    EXPECT_EQ(ev.ok, c.ok);
    EXPECT_EQ(ev.t, NOW);
    if (c.ok) {
      EXPECT_EQ(ev.fault_kind, std::nullopt);
    } else {
      EXPECT_EQ(ev.fault_kind, std::optional(quodra::v0::FAULT_KIND_ADAPTER_ERROR));
      EXPECT_EQ(static_cast<int>(*ev.fault_kind), 12);
    }
    // The thread keeps serving.
    p.d->request(Req::Home{});
    const auto home = p.next_event();
    EXPECT_EQ(home.verb, Verb::Home);
    EXPECT_TRUE(home.ok);
  }
}

TEST(OutcomePump, EndsWhenTheDispatcherIsGoneOrWhenAskedToStop) {
  {
    Recorder rec;
    Latch gate;
    gate.open();
    Pumped p(full_registry(rec, gate));
    EXPECT_FALSE(p.pump.exited());
    p.d.reset();
    EXPECT_TRUE(poll_until([&] { return p.pump.exited(); }));
    p.pump.join();
  }
  {
    // A verb that does not return holds the verb thread; the pump still
    // ends when asked.
    Recorder rec;
    Latch gate;
    Pumped p(full_registry(rec, gate));
    p.d->request(Req::Home{});
    ASSERT_TRUE(poll_until([&] { return !rec.calls().empty(); }));
    p.pump.request_stop();
    EXPECT_TRUE(poll_until([&] { return p.pump.exited(); }));
    p.pump.join();
    gate.open();
  }
}

TEST(VerbDispatchStress, ManyRequestersNeverOverlapVerbsAndEveryCallHasOneOutcome) {
  Recorder rec;
  Recorder estops;  // the e-stop runs beside the other verbs
  Latch gate;
  gate.open();
  ControlRegistry r = full_registry(rec, gate);
  r.estop = EstopEntry{std::make_shared<Scripted>("estop", estops), false, std::nullopt};
  Dispatcher x(std::move(r));
  constexpr int THREADS = 4;
  constexpr int OPS = 3000;
  std::vector<std::thread> requesters;
  for (int t = 0; t < THREADS; ++t) {
    requesters.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) + 1);
      for (int i = 0; i < OPS; ++i) {
        switch (rng() % 8) {
          case 0: x.d->raise_estop(); break;
          case 1: x.d->raise_hold(); break;
          case 2: x.d->purge_sends(); break;
          case 3: x.d->request(Req::Resume{}); break;
          case 4: x.d->request(Req::Home{}); break;
          default: x.d->request(send_of(static_cast<std::uint64_t>(i))); break;
        }
      }
    });
  }
  // The stop may come while requests are still queued: they are dropped.
  for (auto& t : requesters) t.join();
  EXPECT_LE(x.d->stats().snapshot().size(), DispatchStats::CAPACITY);
  x.d.reset();
  std::size_t outcomes = 0;
  while (x.outcomes.recv_timeout(10s)) ++outcomes;
  EXPECT_EQ(outcomes, rec.calls().size() + estops.calls().size());
  EXPECT_FALSE(rec.overlapped());
  EXPECT_FALSE(estops.overlapped());
  EXPECT_GT(outcomes, 0u);
}

}  // namespace
