// The bypass pump: what it tells the reducer about the caller's ticks, when
// it sends due intervention steps through the `send` verb itself (as
// one-step chunks, each also reported as a DispatchedAction), and that a
// slow `send` never builds a backlog. Real gate, real verb dispatcher with
// a recording `send`, the reducer's queue read back.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interventions_fixture.hpp"
#include "quodra_runtime/intake.hpp"

namespace {

using namespace ivfix;
using quodra_runtime::pumps::BypassDispatch;
using quodra_runtime::pumps::DispatchedAction;
using quodra_runtime::verbs::ControlRegistry;
using quodra_runtime::verbs::VerbDispatch;
using quodra_runtime::verbs::VerbOutcome;
using quodra_types::outcome::GateMode;
using quodra_types::provenance::ProvenanceTag;

ProvenanceTag teleop_tag() {
  using namespace quodra_types::provenance;
  return ProvenanceTag{Provenance::teleop(),
                       std::make_shared<const ActorRef>(ActorRef{"op-3", "Op", ActorKind::Teleoperator}), true};
}

// A rig with a verb dispatcher whose `send` records, and the queue of
// dispatched actions.
struct BypassRig : Rig {
  std::shared_ptr<RecordingSend> send = std::make_shared<RecordingSend>();
  std::pair<Sender<VerbOutcome>, Receiver<VerbOutcome>> outcomes = quodra_platform::channel::unbounded<VerbOutcome>();
  std::shared_ptr<VerbDispatch> verbs;
  std::pair<Sender<DispatchedAction>, Receiver<DispatchedAction>> dispatched =
      quodra_platform::channel::unbounded<DispatchedAction>();

  // With joints that declare a maximum velocity, the gate gets the command
  // track, as the session gives it.
  explicit BypassRig(ActionSpace s = joint_space(7)) : Rig(std::move(s)) {
    gate->set_command_track(quodra_gate::speed::CommandTrack::make(space));
    ControlRegistry reg;
    reg.send = send;
    verbs = VerbDispatch::spawn(std::move(reg), clock, outcomes.first, gate,
                                std::make_shared<quodra_runtime::pumps::BypassSendCheck>(gate, clock, dispatched.first));
  }
  ~BypassRig() { verbs.reset(); }

  std::vector<DispatchedAction> dispatched_so_far() {
    std::vector<DispatchedAction> out;
    while (auto d = dispatched.second.try_recv()) out.push_back(std::move(*d));
    return out;
  }
  // Steps due at `now`: intake a chunk of `ids` (offset 0) early enough.
  void due_steps(const std::vector<double>& ids, std::int64_t now, std::uint64_t seq = 1) {
    std::vector<std::string> actions;
    for (double id : ids) actions.push_back(joint_action({id, 0, 0, 0, 0, 0, 0}));
    fake.set(now - DELAY);
    intake(chunk(actions, seq, seq));
    fake.set(now);
  }
  // Everything queued to the verb thread before this call has run by the
  // time it returns: a marker chunk is queued behind it and awaited.
  std::vector<SendCall> sends_after_flush() {
    auto marker = std::make_shared<quodra_types::action::ActionChunk>();
    marker->seq = 999'999;
    const std::size_t before = send->calls().size();
    verbs->request(quodra_types::verb::VerbRequest(quodra_types::verb::VerbRequest::Send{marker}));
    // This marker, not an earlier flush's.
    EXPECT_TRUE(poll_until([&] {
      const auto calls = send->calls();
      return calls.size() > before && calls.back().chunk.seq == 999'999;
    }));
    auto calls = send->calls();
    calls.pop_back();
    return calls;
  }
};

TEST(BypassPump, ModesTicksAndClaimsDecideEventsAndDispatch) {
  enum class Ev { None, Stalled, Resumed };
  struct Case {
    GateMode mode;
    bool fresh;
    bool claim;
    Ev event;
    bool dispatch;
  };
  // The rules: Intervention reports a stalled caller under a claim; Bypass
  // reports a caller that ticks again and otherwise sends the steps itself,
  // whether a claim is held or not; Reset sends them under a claim however
  // the caller ticks; Passthrough does nothing.
  const std::vector<Case> cases = {
      {GateMode::Intervention, true, true, Ev::None, false},
      {GateMode::Intervention, true, false, Ev::None, false},
      {GateMode::Intervention, false, true, Ev::Stalled, false},
      {GateMode::Intervention, false, false, Ev::None, false},
      {GateMode::Bypass, true, true, Ev::Resumed, false},
      {GateMode::Bypass, true, false, Ev::Resumed, false},
      {GateMode::Bypass, false, true, Ev::None, true},
      {GateMode::Bypass, false, false, Ev::None, true},
      {GateMode::Reset, true, true, Ev::None, true},
      {GateMode::Reset, true, false, Ev::None, false},
      {GateMode::Reset, false, true, Ev::None, true},
      {GateMode::Reset, false, false, Ev::None, false},
      {GateMode::Passthrough, false, true, Ev::None, false},
      {GateMode::Passthrough, true, false, Ev::None, false},
  };
  const ProvenanceTag tag = teleop_tag();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << quodra_types::outcome::debug_name(c.mode) << (c.fresh ? " fresh" : " stale")
                                    << (c.claim ? " claim" : " no claim"));
    BypassRig rig;
    // The caller's last tick: 100 ms (fresh) or 600 ms (stale) before now.
    rig.fake.set(T0 - (c.fresh ? 100 : 600) * MS);
    rig.tick();
    if (c.claim) {
      rig.claim("c-1", 1, tag, c.mode);
    } else {
      rig.mirror->update([&](Status& s) { s.gate_mode = c.mode; });
    }
    rig.due_steps({42}, T0);

    BypassDispatch state;
    for (int pass = 0; pass < 2; ++pass) {
      quodra_runtime::pumps::bypass_pass(*rig.gate, rig.mirror->read(), rig.clock.stamp_now(), *rig.verbs, 7, state,
                                         rig.reducer);
    }

    const std::size_t stalled = rig.events.count<SessionEvent::CallerStalled>();
    const std::size_t resumed = rig.events.count<SessionEvent::CallerResumed>();
    EXPECT_EQ(stalled, c.event == Ev::Stalled ? 2u : 0u) << "reported on every pass";
    EXPECT_EQ(resumed, c.event == Ev::Resumed ? 2u : 0u) << "reported on every pass";
    EXPECT_EQ(rig.events.all().size(), stalled + resumed);
    for (const auto& e : rig.events.all()) EXPECT_EQ(e.time(), T0);

    // Recorded as dispatched as the verb thread sends it.
    const auto sends = rig.sends_after_flush();
    const auto dispatched = rig.dispatched_so_far();
    if (!c.dispatch) {
      EXPECT_TRUE(dispatched.empty());
      EXPECT_TRUE(sends.empty());
      continue;
    }
    // One due step: dispatched once, as a one-step chunk of its own.
    ASSERT_EQ(dispatched.size(), 1u);
    EXPECT_EQ(id_of(dispatched[0].action), 42);
    EXPECT_EQ(dispatched[0].seq, 1u);
    EXPECT_EQ(dispatched[0].t_ns, T0);
    EXPECT_EQ(dispatched[0].t_unix_ns, T0 + UNIX0);
    EXPECT_EQ(dispatched[0].provenance, c.claim ? tag : quodra_gate::gate::policy_provenance());
    ASSERT_EQ(sends.size(), 1u);
    const auto& ch = sends[0].chunk;
    EXPECT_EQ(sends[0].thread, "quodra-verbs");
    EXPECT_EQ(ch.source_id, "quodra_sdk.bypass-pump");
    EXPECT_EQ(ch.seq, 1u);
    EXPECT_EQ(ch.dims, 7u);
    EXPECT_EQ(ch.horizon_ns, 0);
    EXPECT_EQ(ch.t_emitted_ns, T0);
    EXPECT_EQ(ch.t_obs_ns, T0);
    EXPECT_EQ(ch.provenance, dispatched[0].provenance);
    ASSERT_EQ(ch.steps.size(), 1u);
    EXPECT_EQ(ch.steps[0].values, dispatched[0].action.values);
    EXPECT_EQ(ch.steps[0].t_offset_ns, 0);
  }
}

// A `send` slower than the pass cadence: one step is with the verb thread,
// one waits, every later due step replaces the waiting one.
TEST(BypassPump, ASlowSendKeepsOneStepWaitingAndTheNewestWins) {
  BypassRig rig;
  rig.claim("c-1", 1, teleop_tag(), GateMode::Bypass);
  rig.due_steps({1, 2, 3, 4, 5}, T0);
  rig.send->block();
  BypassDispatch state;
  auto dispatch = [&] {
    quodra_runtime::pumps::dispatch_due_intervention(*rig.gate, rig.mirror->read(), *rig.verbs, 7,
                                                     rig.clock.stamp_now(), state);
  };
  dispatch();  // step 1 goes to the verb thread
  ASSERT_TRUE(poll_until([&] { return rig.send->inside(); }));
  for (int i = 0; i < 4; ++i) dispatch();  // steps 2..5 pop while it runs
  EXPECT_TRUE(state.waiting.has_value());
  EXPECT_EQ(id_of(state.waiting->step), 5);
  EXPECT_EQ(state.replaced, 3u);
  // Recorded once its `send` returned, not while it runs.
  auto dispatched = rig.dispatched_so_far();
  EXPECT_TRUE(dispatched.empty());

  rig.send->release();
  ASSERT_TRUE(poll_until([&] { return !state.verb_busy(); }));
  dispatch();  // the waiting step goes now
  dispatch();  // nothing more is due
  const auto sends = rig.sends_after_flush();
  dispatched = rig.dispatched_so_far();
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(id_of(dispatched[0].action), 1);
  EXPECT_EQ(id_of(dispatched[1].action), 5);
  EXPECT_EQ(dispatched[1].seq, 2u);
  EXPECT_FALSE(dispatched[0].failure || dispatched[1].failure);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].chunk.steps[0].values[0], 1);
  EXPECT_EQ(sends[1].chunk.steps[0].values[0], 5);
  EXPECT_EQ(sends[1].chunk.seq, 2u);
}

// A step `send` never got is not played: when dispatch stops it goes back
// to the intake, for the gate to play once it is due.
TEST(BypassPump, AWaitingStepGoesBackToTheGateWhenDispatchStops) {
  BypassRig rig;
  rig.claim("c-1", 1, teleop_tag(), GateMode::Bypass);
  rig.due_steps({1, 2}, T0);
  rig.send->block();
  BypassDispatch state;
  auto pass = [&] {
    quodra_runtime::pumps::bypass_pass(*rig.gate, rig.mirror->read(), rig.clock.stamp_now(), *rig.verbs, 7, state,
                                       rig.reducer);
  };
  pass();
  pass();
  ASSERT_TRUE(state.waiting.has_value());
  // The caller ticks again: the reducer gets CallerResumed, and the
  // waiting step goes back to the intake.
  rig.tick();
  pass();
  EXPECT_FALSE(state.waiting.has_value());
  EXPECT_EQ(state.returned, 1u);
  EXPECT_EQ(state.abandoned, 0u);
  rig.send->release();
  const auto sends = rig.sends_after_flush();
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].chunk.steps[0].values[0], 1);
  const auto back = rig.gate->pop_due(T0);
  ASSERT_TRUE(back);
  EXPECT_EQ(id_of(*back), 2);
}

// A requested hold stops what the SDK drives itself, a takeover's steps and
// a remote reset's alike: nothing buffered before it is sent after it (a
// step already popped included); a step buffered after it is.
TEST(BypassPump, ARequestedHoldDiscardsWhatWasBufferedBeforeIt) {
  for (const GateMode mode : {GateMode::Bypass, GateMode::Reset}) {
    SCOPED_TRACE(mode == GateMode::Bypass ? "a takeover" : "a remote reset");
    BypassRig rig;
    rig.claim("c-1", 1, teleop_tag(), mode);
    rig.due_steps({1, 2, 3}, T0);
    rig.send->block();
    BypassDispatch state;
    auto pass = [&] {
      quodra_runtime::pumps::bypass_pass(*rig.gate, rig.mirror->read(), rig.clock.stamp_now(), *rig.verbs, 7, state,
                                         rig.reducer);
    };
    pass();  // step 1 goes to `send`
    ASSERT_TRUE(poll_until([&] { return rig.send->inside(); }));
    pass();  // step 2 waits for it
    ASSERT_TRUE(state.waiting.has_value());
    ASSERT_TRUE(rig.verbs->raise_hold());
    rig.send->release();
    // The hold is served; the pump's passes meanwhile find nothing to send.
    for (;;) {
      auto o = rig.outcomes.second.recv_timeout(std::chrono::seconds(10));
      ASSERT_TRUE(o.has_value());
      if (o->verb == quodra_runtime::verbs::Verb::Hold) break;
    }
    for (int i = 0; i < 3; ++i) pass();
    rig.due_steps({4}, T0, 2);
    pass();
    const auto sends = rig.sends_after_flush();
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].chunk.steps[0].values[0], 1);
    EXPECT_EQ(sends[1].chunk.steps[0].values[0], 4);
  }
}

// The real thread: it runs under its name, sends every due step in order,
// and ends when the status shows shutdown.
TEST(BypassPump, TheThreadDispatchesInOrderAndEndsAtShutdown) {
  BypassRig rig;
  rig.claim("c-1", 1, teleop_tag(), GateMode::Bypass);
  rig.due_steps({1, 2, 3}, T0);  // the caller has never ticked: stale
  auto pump = quodra_runtime::pumps::spawn_bypass_pump(rig.gate, rig.mirror, rig.verbs, rig.reducer, rig.clock, 7);
  EXPECT_TRUE(poll_until([] { return threads_named("quodra-bypass-pump") == 1; }));
  ASSERT_TRUE(poll_until([&] { return rig.send->count() == 3; }));
  const auto sends = rig.send->calls();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sends[i].chunk.steps[0].values[0], static_cast<double>(i + 1));
    EXPECT_EQ(sends[i].chunk.seq, i + 1);
    EXPECT_EQ(sends[i].chunk.source_id, "quodra_sdk.bypass-pump");
  }
  const auto dispatched = rig.dispatched_so_far();
  ASSERT_EQ(dispatched.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(dispatched[i].seq, i + 1);

  // The caller comes back: CallerResumed on every pass until the mode
  // changes.
  rig.tick();
  EXPECT_TRUE(rig.events.wait_for<SessionEvent::CallerResumed>(3));
  rig.mirror->update([](Status& s) { s.gate_mode = GateMode::Intervention; });
  rig.fake.advance(600 * MS);  // and stalls again under the claim
  EXPECT_TRUE(rig.events.wait_for<SessionEvent::CallerStalled>(3));

  rig.mirror->update([](Status& s) { s.shutdown = true; });
  EXPECT_TRUE(poll_until([&] { return pump.exited(); }));
  pump.join();
  EXPECT_EQ(threads_named("quodra-bypass-pump"), 0u);
}

// End to end with the thread: a robot whose `send` stalls while 50 steps
// fall due gets the first and then only the newest, never the backlog.
TEST(BypassPump, TheThreadNeverQueuesABacklogBehindASlowSend) {
  BypassRig rig;
  rig.claim("c-1", 1, teleop_tag(), GateMode::Bypass);
  std::vector<double> ids;
  for (int i = 1; i <= 50; ++i) ids.push_back(i);
  rig.due_steps(ids, T0);
  rig.send->block();
  auto pump = quodra_runtime::pumps::spawn_bypass_pump(rig.gate, rig.mirror, rig.verbs, rig.reducer, rig.clock, 7);
  ASSERT_TRUE(poll_until([&] { return rig.send->inside(); }));
  ASSERT_TRUE(poll_until([&] { return rig.gate->lock_intake()->jitter().pending(1) == 0; }));
  rig.send->release();
  ASSERT_TRUE(poll_until([&] { return rig.send->count() >= 2; }));
  rig.mirror->update([](Status& s) { s.shutdown = true; });
  pump.join();
  const auto sends = rig.sends_after_flush();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].chunk.steps[0].values[0], 1);
  EXPECT_EQ(sends[1].chunk.steps[0].values[0], 50);
  const auto dispatched = rig.dispatched_so_far();
  ASSERT_EQ(dispatched.size(), 2u);
  EXPECT_EQ(dispatched[1].seq, 2u);
}

// A backlog of steps planned 10 ms apart, all due long ago (the caller
// stalled): passes every 2 ms send them at their planned spacing, one per
// 10 ms of pass time, not one per pass. The fake clock stands still
// between passes, and each send finishes before the next pass.
TEST(BypassPump, ABacklogIsSentAtItsPlannedSpacing) {
  BypassRig rig;
  rig.claim("c-1", 1, teleop_tag(), GateMode::Bypass);
  std::vector<std::string> actions;
  for (int i = 1; i <= 10; ++i) actions.push_back(joint_action({double(i), 0, 0, 0, 0, 0, 0}, (i - 1) * 10 * MS));
  rig.fake.set(T0 - 1000 * MS);
  rig.intake(chunk(actions));
  BypassDispatch state;
  for (std::int64_t pass = 0; pass < 60; ++pass) {
    rig.fake.set(T0 + pass * 2 * MS);
    quodra_runtime::pumps::bypass_pass(*rig.gate, rig.mirror->read(), rig.clock.stamp_now(), *rig.verbs, 7, state,
                                       rig.reducer);
    ASSERT_TRUE(poll_until([&] { return !state.verb_busy(); }));
  }
  EXPECT_EQ(rig.sends_after_flush().size(), 10u);
  const auto dispatched = rig.dispatched_so_far();
  ASSERT_EQ(dispatched.size(), 10u);
  for (std::size_t i = 0; i < dispatched.size(); ++i) {
    EXPECT_EQ(id_of(dispatched[i].action), double(i + 1));
    EXPECT_EQ(dispatched[i].t_ns, T0 + std::int64_t(i) * 10 * MS) << "step " << i + 1;
  }
  EXPECT_EQ(state.replaced, 0u);
}

// A hold or a revocation discards what is buffered for `send` while the pump
// may have just popped a step: the step it popped before the discard never
// reaches `send` after it, whether it goes on at once or waits behind a slow
// `send`; the reducer's hold in the halt word alone stops the pump popping (before
// the status shows the hold). The discard is applied right after the pop
// given, as the reducer would.
TEST(BypassPump, NoStepPoppedBeforeADiscardReachesSendAfterIt) {
  enum class Apply { HoldPlan, Hold, Discard };
  struct Case {
    const char* name;
    Apply apply;
    int after_pop;  // 0: before the first round
    bool slow;      // step 1 holds the verb thread, step 2 waits behind it
    std::vector<double> sent;
  };
  const std::vector<Case> cases = {
      {"nothing applied: both steps are sent", Apply::Discard, -1, false, {1, 2}},
      {"the reducer's hold alone: nothing is popped", Apply::HoldPlan, 0, false, {}},
      {"the hold between pop and queue", Apply::Hold, 1, false, {}},
      {"a discard between pop and queue", Apply::Discard, 1, false, {}},
      {"the hold while the step waits behind a slow send", Apply::Hold, 2, true, {1}},
      {"a discard while the step waits behind a slow send", Apply::Discard, 2, true, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BypassRig rig;
    rig.claim("c-1", 1, teleop_tag(), GateMode::Bypass);
    rig.due_steps({1, 2}, T0);
    auto apply = [&] {
      if (c.apply != Apply::Discard) rig.gate->set_hold_reason(quodra_gate::gate::GateShared::HoldReason::PartitionHold);
      if (c.apply != Apply::HoldPlan) quodra_runtime::pumps::discard_buffered_steps(*rig.gate);
    };
    BypassDispatch state;
    int pops = 0;
    state.popped_for_tests = [&] {
      if (++pops == c.after_pop) apply();
    };
    if (c.after_pop == 0) apply();
    auto dispatch = [&] {
      quodra_runtime::pumps::dispatch_due_intervention(*rig.gate, rig.mirror->read(), *rig.verbs, 7,
                                                       rig.clock.stamp_now(), state);
    };
    if (c.slow) {
      rig.send->block();
      dispatch();  // step 1 goes to the verb thread
      ASSERT_TRUE(poll_until([&] { return rig.send->inside(); }));
      dispatch();  // step 2 pops and waits
      rig.send->release();
    }
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(poll_until([&] { return !state.verb_busy(); }));
      dispatch();
    }
    // The marker that flushes the verb thread is sent once the hold is over.
    rig.gate->set_hold_reason(quodra_gate::gate::GateShared::HoldReason::None);
    std::vector<double> sent;
    for (const auto& call : rig.sends_after_flush()) sent.push_back(call.chunk.steps[0].values[0]);
    EXPECT_EQ(sent, c.sent);
    std::vector<double> recorded;
    for (const auto& d : rig.dispatched_so_far()) recorded.push_back(id_of(d.action));
    EXPECT_EQ(recorded, c.sent) << "what was never sent is not recorded as sent";
  }
}

// With a joint that declares a maximum velocity, each step is checked as the
// verb thread is about to send it, against the robot's last command (the
// loop's action the gate passed, or the last step sent): one too fast is not
// sent and not recorded as sent, and the reason waits for the reducer.
TEST(BypassPump, AStepTooFastForItsJointsIsNeitherSentNorRecorded) {
  const ActionSpace arm = space_from(
      "joint_position { joints { name: 'j0' max_velocity: 1 } joints { name: 'j1' } joints { name: 'j2' } "
      "joints { name: 'j3' } joints { name: 'j4' } joints { name: 'j5' } joints { name: 'j6' } } rate_hz: 100");
  struct Due {
    std::int64_t at;  // after T0
    double j0;
    bool sent;
    std::optional<std::string> refusal;
  };
  struct Case {
    const char* name;
    bool loop_ticked;  // zeros, 1 s before T0 (stale: the pump sends)
    std::vector<Due> steps;
  };
  const std::vector<Case> cases = {
      {"nothing commanded yet: sent", false, {{0, 42, true, std::nullopt}}},
      // Each step is a chunk of its own: the robot has one 10 ms control
      // period to follow it, however long ago the last command was.
      {"too far from the loop's last action", true,
       {{0, 42, false,
         "joint j0 would move 42 in 10 ms after the robot's last command: speed 4200 beyond its declared maximum "
         "velocity 1"}}},
      {"within one control period of the loop's action: sent", true, {{0, 0.005, true, std::nullopt}}},
      {"the last step sent is the anchor of the next", true,
       {{0, 0.005, true, std::nullopt},
        {250 * MS, 0.02, false,
         "joint j0 would move 0.015 in 10 ms after the robot's last command: speed 1.5 beyond its declared maximum "
         "velocity 1"},
        {500 * MS, 0.01, true, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BypassRig rig(arm);
    ASSERT_TRUE(rig.gate->command_track());
    if (c.loop_ticked) {
      rig.fake.set(T0 - 1000 * MS);
      rig.tick();
    }
    rig.claim("c-1", 1, teleop_tag(), GateMode::Bypass);
    BypassDispatch state;
    std::uint64_t seq = 0;
    std::size_t seen = 0;  // sends so far
    for (const auto& d : c.steps) {
      SCOPED_TRACE(d.j0);
      rig.due_steps({d.j0}, T0 + d.at, ++seq);
      quodra_runtime::pumps::bypass_pass(*rig.gate, rig.mirror->read(), rig.clock.stamp_now(), *rig.verbs, 7, state,
                                         rig.reducer);
      // A refusal discards what waits for `send`, the flush marker too:
      // it is queued once the step was looked at.
      ASSERT_TRUE(poll_until([&] { return !state.verb_busy(); }));
      // The new ones: `send` keeps every call, earlier markers among them.
      std::vector<SendCall> sends;
      for (auto& call : rig.sends_after_flush()) {
        if (call.chunk.seq != 999'999) sends.push_back(std::move(call));
      }
      sends.erase(sends.begin(), sends.begin() + static_cast<std::ptrdiff_t>(seen));
      seen += sends.size();
      const auto dispatched = rig.dispatched_so_far();
      ASSERT_EQ(sends.size(), d.sent ? 1u : 0u);
      ASSERT_EQ(dispatched.size(), d.sent ? 1u : 0u);
      if (d.sent) {
        EXPECT_EQ(sends[0].chunk.steps[0].values[0], d.j0);
        EXPECT_EQ(id_of(dispatched[0].action), d.j0);
        EXPECT_EQ(dispatched[0].t_ns, T0 + d.at);
      }
      EXPECT_EQ(rig.gate->played_refusal_pending(), d.refusal.has_value());
      EXPECT_EQ(rig.gate->take_played_refusal(), d.refusal);
    }
  }
}

}  // namespace
