// The gate tick under every plan, with a FakeClock.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "gate_fixture.hpp"

namespace {

using namespace gate_fixture;
using quodra_gate::gate::GateDecision;
using quodra_gate::gate::policy_provenance;
using quodra_gate::plan::BlendSchedule;
using quodra_gate::plan::GatePlan;
using quodra_gate::record::GateDisposition;
using quodra_types::provenance::ProvenanceTag;

// Drives a gate with scripted plans, queued steps and a hand-set clock, then compares its decision
// with the record it leaves, the steps still waiting and the action it remembers as last emitted.
// Most tests here first send a pass-through tick, because the action it lets through becomes the
// anchor for later blends and speed checks. A plan is then stored in the shared state, steps are
// pushed, and the next tick reads both. Ticks leave their records in a ring that the tests pop
// from, so older records must be drained before the one under test can be read.
constexpr std::int64_t MS = 1'000'000;
// EveryPlan leaves the clock here, so a step timed at T0 is due on the tick and one at T0 + 1, a
// nanosecond later, is not.
constexpr std::int64_t T0 = 1'000'000'000;  // the rig's clock
// These values match no queued step, so a caller's action that leaked into a hold or a substitute
// would show up in the comparisons.
const std::vector<double> CALLER = {9.0, 9.5};
constexpr double CALLER_GRIPPER = 0.5;

// Pass, noop and hold give nullopt, which lets a test compare the result with an optional
// expectation without first asking which decision came back.
std::optional<OwnedAction> decision_action(const GateDecision& d) {
  if (const auto* s = d.get_if<GateDecision::Substitute>()) return s->action;
  if (const auto* b = d.get_if<GateDecision::Blend>()) return b->action;
  return std::nullopt;
}

// Visits the decision's variant and picks the branch at compile time, so an alternative without a
// provenance member yields nullopt instead of failing to compile. The table relies on this for
// hold, whose decision has no tag although its record does.
std::optional<ProvenanceTag> decision_provenance(const GateDecision& d) {
  return std::visit(
      [](const auto& v) -> std::optional<ProvenanceTag> {
        if constexpr (requires { v.provenance; }) {
          return v.provenance;
        } else {
          return std::nullopt;
        }
      },
      d.variant());
}

// Runs one tick per table row on a fresh rig and checks the decision, its record, the steps left
// over and the remembered action together. A change to one of these outputs that forgets another
// fails here.
TEST(GateTick, EveryPlan) {
  const ProvenanceTag P = claim_tag();
  // AGENT and CUSTOM differ from P so that the no-op rows show the tag comes from the stored plan
  // and is not a fixed one.
  const ProvenanceTag AGENT{quodra_types::provenance::Provenance::agent(), nullptr, false};
  const ProvenanceTag CUSTOM{quodra_types::provenance::Provenance::custom("leader-arm"), claim_tag().actor, false};
  // The window began 25 ms ago and lasts 100 ms, so progress is 25 / 100 = 0.25, which a float
  // holds exactly and can be compared with ==.
  const auto linear_quarter = BlendSchedule{T0 - 25 * MS, 100 * MS, 1};  // progress 0.25 at T0
  const auto hold_quarter = BlendSchedule{T0 - 25 * MS, 100 * MS, 0};
  // Elapsed time equals the length here. The end of the window is exclusive: its row expects a
  // substitute, not a blend at progress 1.
  const auto ended = BlendSchedule{T0 - 100 * MS, 100 * MS, 1};
  // Elapsed time and length are both 0, so a progress of 0 / 0 would have no value; the row
  // expects the step to be substituted.
  const auto zero_length = BlendSchedule{T0, 0, 1};
  const OwnedAction caller = action({9.0, 9.5}, CALLER_GRIPPER);
  // Carries a gripper, a part name and a second row, so the substitute row proves that the whole
  // step is passed on and not just its values. The part name also matters to blending: without an
  // anchor this step is refused, while `whole` blends.
  const OwnedAction full = action({4, 30}, 0.25, "left-arm", Row{1, 2});
  const OwnedAction whole = action({4, 30});

  // One row: what happens before the tick, then what must be seen after it. An empty `anchor`
  // means the gate has emitted nothing yet, which decides whether some blends can be made.
  struct Case {
    const char* name;
    GatePlan plan;
    std::optional<Row> anchor;  // a pass-through tick with these values first
    std::vector<TimedAction> steps;
    std::string_view label;
    std::optional<OwnedAction> action;  // of the decision and the record
    std::optional<float> progress;
    std::optional<ProvenanceTag> provenance;  // of the decision
    // Kept apart from `provenance` because a hold under an intervention has no tag in its decision
    // but is recorded with the claim's tag, and a hold plan is recorded with the policy's.
    ProvenanceTag record_provenance;
    GateDisposition disposition;
    // Tells a step that was consumed from one left waiting. A refused blend ends at 0, since its
    // step is dropped, while a no-op or hold plan leaves the step at 1.
    std::size_t pending_after;
    std::optional<OwnedAction> last_emitted;
  };
  // The blend row works out as 0 + 0.25 * (4 - 0) = 1 and 10 + 0.25 * (30 - 10) = 15, and that
  // blended action, not the raw step, becomes the new last emitted one. With three anchor values
  // against two in the step there is no pairing to blend, so the gate holds and keeps the anchor.
  const std::vector<Case> cases = {
      {"pass-through passes the caller's action", GatePlan::Passthrough{}, std::nullopt, {}, "pass", std::nullopt,
       std::nullopt, policy_provenance(), policy_provenance(), GateDisposition::Pass, 0, caller},
      {"pass-through leaves due steps alone", GatePlan::Passthrough{}, std::nullopt, {timed(1, T0, whole)}, "pass",
       std::nullopt, std::nullopt, policy_provenance(), policy_provenance(), GateDisposition::Pass, 1, caller},
      {"intervention with nothing queued holds", GatePlan::Intervention{P, std::nullopt}, Row{1, 1}, {}, "hold",
       std::nullopt, std::nullopt, std::nullopt, P, GateDisposition::Hold, 0, action({1, 1})},
      {"intervention with nothing due holds", GatePlan::Intervention{P, std::nullopt}, std::nullopt,
       {timed(1, T0 + 1, whole)}, "hold", std::nullopt, std::nullopt, std::nullopt, P, GateDisposition::Hold, 1,
       std::nullopt},
      {"intervention substitutes a due step exactly", GatePlan::Intervention{P, std::nullopt}, Row{1, 1},
       {timed(1, T0, full)}, "substitute", full, std::nullopt, P, P, GateDisposition::Substitute, 0, full},
      {"blend on: a quarter of the way from the anchor", GatePlan::Intervention{P, linear_quarter}, Row{0, 10},
       {timed(1, T0, whole)}, "blend", action({1, 15}), 0.25f, P, P, GateDisposition::Blend, 0, action({1, 15})},
      {"blend on, no declared interpolation: the step as it is", GatePlan::Intervention{P, hold_quarter}, Row{0, 10},
       {timed(1, T0, whole)}, "substitute", whole, std::nullopt, P, P, GateDisposition::Substitute, 0, whole},
      {"blend window over: substitute", GatePlan::Intervention{P, ended}, Row{0, 10}, {timed(1, T0, whole)},
       "substitute", whole, std::nullopt, P, P, GateDisposition::Substitute, 0, whole},
      {"blend window of length 0 never blends", GatePlan::Intervention{P, zero_length}, Row{0, 10},
       {timed(1, T0, whole)}, "substitute", whole, std::nullopt, P, P, GateDisposition::Substitute, 0, whole},
      {"blend on, no anchor, whole robot: its own values", GatePlan::Intervention{P, linear_quarter},
       std::nullopt, {timed(1, T0, whole)}, "blend", whole, 0.25f, P, P, GateDisposition::Blend, 0, whole},
      {"blend refused: no anchor and a part with values; the step is gone",
       GatePlan::Intervention{P, linear_quarter}, std::nullopt, {timed(1, T0, full)}, "hold", std::nullopt,
       std::nullopt, std::nullopt, P, GateDisposition::Hold, 0, std::nullopt},
      {"blend refused: value counts differ; the anchor stays", GatePlan::Intervention{P, linear_quarter},
       Row{0, 10, 20}, {timed(1, T0, whole)}, "hold", std::nullopt, std::nullopt, std::nullopt, P,
       GateDisposition::Hold, 0, action({0, 10, 20})},
      {"bypass: no-op, nothing popped", GatePlan::Bypass{P}, std::nullopt, {timed(1, T0, whole)}, "noop",
       std::nullopt, std::nullopt, P, P, GateDisposition::NoopBypass, 1, std::nullopt},
      {"reset: no-op, nothing popped", GatePlan::Reset{CUSTOM}, Row{3}, {timed(1, T0, whole)}, "noop",
       std::nullopt, std::nullopt, CUSTOM, CUSTOM, GateDisposition::NoopReset, 1, action({3})},
      {"agent episode: no-op, nothing popped", GatePlan::AgentEpisode{AGENT}, std::nullopt, {timed(1, T0, whole)},
       "noop", std::nullopt, std::nullopt, AGENT, AGENT, GateDisposition::NoopAgentEpisode, 1, std::nullopt},
      {"hold plan: hold with policy provenance", GatePlan::Hold{}, Row{3}, {timed(1, T0, whole)}, "hold",
       std::nullopt, std::nullopt, std::nullopt, policy_provenance(), GateDisposition::Hold, 1, action({3})},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig rig;
    // An anchor tick uses up number 1, so the tick under test is then number 2.
    std::uint64_t expected_tick = 1;
    if (c.anchor) {
      // Runs before the plan is stored, while the gate still passes the caller's action through;
      // under the plan being tested it might hold or do nothing and leave no anchor.
      rig.tick(std::span<const double>(c.anchor->data(), c.anchor->size()));
      // Takes the anchor's record out of the ring, so that the next one popped belongs to the tick
      // under test.
      ASSERT_TRUE(rig.next_record());
      ++expected_tick;
    }
    rig.shared->store_plan(c.plan);
    for (const auto& s : c.steps) rig.push(s);

    const std::vector<double> obs = {0.5, -0.5};
    const GateDecision d = rig.tick(CALLER, CALLER_GRIPPER, std::span<const double>(obs));

    EXPECT_EQ(d.label(), c.label);
    EXPECT_EQ(decision_provenance(d), c.provenance);
    // Only these two decisions carry an action. A pass row has none in its decision, and its
    // record is checked against the caller's action further down.
    if (c.label == "substitute" || c.label == "blend") {
      EXPECT_EQ(decision_action(d), c.action);
    }
    if (const auto* b = d.get_if<GateDecision::Blend>()) {
      EXPECT_EQ(b->progress, c.progress);
    }

    const auto rec = rig.next_record();
    ASSERT_TRUE(rec);
    // One tick leaves exactly one record, whatever the plan.
    EXPECT_FALSE(rig.next_record());
    EXPECT_EQ(rec->disposition, c.disposition);
    EXPECT_EQ(rec->provenance, c.record_provenance);
    // A pass decision holds no action, yet its record must contain what the caller sent, gripper
    // included.
    EXPECT_EQ(rec->action, c.label == "pass" ? std::optional<OwnedAction>(caller) : c.action);
    EXPECT_EQ(rec->observation, (quodra_gate::record::ObservationRow{0.5, -0.5}));
    EXPECT_EQ(rec->t_ns, T0);
    // Both times come from the same tick: the wall time is the gate's time plus the clock's
    // offset.
    EXPECT_EQ(rec->t_unix_ns, T0 + rig.clock.unix_offset_ns());
    EXPECT_EQ(rec->tick, expected_tick);

    // A step still waiting may sit in the intake or already in the jitter buffer. Adding the two
    // makes the check independent of whether the tick moved it across.
    EXPECT_EQ(rig.shared->lock_intake()->jitter().pending(1) + rig.intake.size(), c.pending_after);
    EXPECT_EQ(rig.gate->last_emitted(), c.last_emitted);
  }
}

// Fills the record ring without popping, then goes one past it. A full ring must cost only the
// record: the caller still gets its answer and the tick still gets a number.
TEST(GateTick, NumbersTicksAndCountsRecordsThatDoNotFit) {
  GateRig rig;
  EXPECT_EQ(rig.shared->stats().last_tick(), std::nullopt);
  for (std::uint64_t i = 1; i <= quodra_gate::record::RECORD_RING_CAPACITY; ++i) {
    // The clock moves before the tick, so the first record is stamped T0 + 1 ms and the last tick
    // matches the clock's present time.
    rig.clock.advance(MS);
    ASSERT_TRUE(rig.tick(CALLER).is<GateDecision::Pass>());
  }
  EXPECT_EQ(rig.gate->records_dropped(), 0u);
  EXPECT_EQ(rig.shared->stats().last_tick(), rig.clock.now());

  // The 8193rd record has no room; the answer does not change.
  EXPECT_TRUE(rig.tick(CALLER).is<GateDecision::Pass>());
  EXPECT_EQ(rig.gate->records_dropped(), 1u);
  // The tick whose record was dropped is counted too, so a gap in the recorded numbers reveals the
  // loss.
  EXPECT_EQ(rig.gate->tick_count(), quodra_gate::record::RECORD_RING_CAPACITY + 1);

  const auto first = rig.next_record();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tick, 1u);
  EXPECT_EQ(first->t_ns, T0 + MS);
  // One slot freed: the next tick's record fits and carries its own number.
  rig.tick(CALLER);
  EXPECT_EQ(rig.gate->records_dropped(), 1u);
  std::optional<quodra_gate::record::GateRecord> last;
  while (auto r = rig.next_record()) last = std::move(r);
  // With 8192 slots, tick 8193 was dropped and tick 8194 fits in the freed slot, so the recorded
  // numbers jump from 8192 to 8194.
  EXPECT_EQ(last->tick, quodra_gate::record::RECORD_RING_CAPACITY + 2);
}

// Follows one gate through two blend windows to show that the anchor moves with what the gate last
// played and not with what the caller sends on each tick.
TEST(GateTick, LinearWindowBlendsThenSubstitutesAndBlendsFromTheLastSubstitute) {
  const ProvenanceTag P = claim_tag();
  GateRig rig;
  rig.tick(std::vector<double>{0, 10});  // the anchor
  const std::int64_t t0 = rig.clock.now();
  rig.shared->store_plan(GatePlan::Intervention{P, BlendSchedule{t0, 100 * MS, 1}});

  rig.clock.set(t0 + 25 * MS);
  // A due time of 0 lies far in the past of the rig's clock, so the step is ready at the next
  // tick.
  rig.push(timed(1, 0, action({4, 30})));
  auto d = rig.tick(CALLER);
  ASSERT_TRUE(d.is<GateDecision::Blend>());
  EXPECT_EQ(d.get_if<GateDecision::Blend>()->progress, 0.25f);
  EXPECT_EQ(d.get_if<GateDecision::Blend>()->action, action({1, 15}));

  // Exactly at the window's end, so the step is played as it is, gripper included.
  rig.clock.set(t0 + 100 * MS);
  rig.push(timed(2, 0, action({8, 40}, 1.0)));
  d = rig.tick(CALLER);
  ASSERT_TRUE(d.is<GateDecision::Substitute>());
  EXPECT_EQ(d.get_if<GateDecision::Substitute>()->action, action({8, 40}, 1.0));

  // A new window blends from the substituted step.
  rig.shared->store_plan(GatePlan::Intervention{P, BlendSchedule{t0 + 100 * MS, 100 * MS, 1}});
  rig.clock.set(t0 + 150 * MS);
  rig.push(timed(3, 0, action({0, 0}, 0.0)));
  d = rig.tick(CALLER);
  ASSERT_TRUE(d.is<GateDecision::Blend>());
  // Halfway through the second window, 8 to 0 gives 4, 40 to 0 gives 20 and the gripper 1.0 to 0.0
  // gives 0.5. Starting from the caller's or the first anchor's values would give other numbers.
  EXPECT_EQ(d.get_if<GateDecision::Blend>()->action, action({4, 20}, 0.5));

  // Nothing due: Hold, and the caller's values are not recorded.
  d = rig.tick(CALLER, CALLER_GRIPPER);
  EXPECT_TRUE(d.is<GateDecision::Hold>());
  std::optional<quodra_gate::record::GateRecord> last;
  while (auto r = rig.next_record()) last = std::move(r);
  EXPECT_EQ(last->disposition, GateDisposition::Hold);
  EXPECT_FALSE(last->action);
  // A hold leaves the anchor alone, so a later blend would still start from the last action
  // played.
  EXPECT_EQ(rig.gate->last_emitted(), action({4, 20}, 0.5));
}

// Ticks twice under each plan: the first tick shows that a new plan takes effect at once, the
// second that reading a plan does not use it up. Neighbouring plans have different labels, so a
// stale one would be noticed.
TEST(GateTick, EachTickReadsTheLatestStoredPlan) {
  const ProvenanceTag P = claim_tag();
  GateRig rig;
  const std::vector<GatePlan> plans = {GatePlan::Bypass{P}, GatePlan::Passthrough{}, GatePlan::Reset{P},
                                       GatePlan::Hold{}, GatePlan::AgentEpisode{P}, GatePlan::Passthrough{}};
  const std::vector<std::string_view> want = {"noop", "pass", "noop", "hold", "noop", "pass"};
  for (std::size_t i = 0; i < plans.size(); ++i) {
    rig.shared->store_plan(plans[i]);
    EXPECT_EQ(rig.tick(CALLER).label(), want[i]);
    EXPECT_EQ(rig.tick(CALLER).label(), want[i]);
  }
}

// While the SDK has the robot hold or stop, every plan answers Hold; an
// e-stop after the gate's episode began opening holds that gate for good.
TEST(GateTick, HoldsWhileTheSdkHoldsOrStopsTheRobot) {
  using quodra_gate::gate::GateShared;
  // Names the events a row can script; `apply` turns them into calls on the shared state.
  enum class Step { BeginHold, BeginEstop, EndHold, EndEstop, NoteEstop, ReducerHold, ReducerEnds, Purge };
  struct Case {
    const char* name;
    std::vector<Step> before_opening;  // before the episode began opening
    std::vector<Step> after_opening;
    bool gate_made_later;  // made after `after_opening`, with the count taken at the opening
    bool held;
  };
  // What counts is where the opening falls. An e-stop requested and returned before it does not
  // hold the new gate. One that returns after it holds the gate for good, even if it was requested
  // earlier. An ordinary hold leaves nothing behind once it has returned, whichever side of the
  // opening it began on.
  const std::vector<Case> cases = {
      {"nothing held", {}, {}, false, false},
      {"a hold callable running", {}, {Step::BeginHold}, false, true},
      {"the hold returned", {}, {Step::BeginHold, Step::EndHold}, false, false},
      {"an e-stop callable running", {}, {Step::NoteEstop, Step::BeginEstop}, false, true},
      {"the e-stop returned: held for good", {}, {Step::NoteEstop, Step::BeginEstop, Step::EndEstop}, false, true},
      {"an e-stop requested, not yet called", {}, {Step::NoteEstop}, false, true},
      {"an e-stop before the opening", {Step::NoteEstop, Step::BeginEstop, Step::EndEstop}, {}, false, false},
      {"opened during a hold that then returned", {Step::BeginHold}, {Step::EndHold}, false, false},
      {"opened during an e-stop call: held while it runs", {Step::NoteEstop, Step::BeginEstop}, {}, false, true},
      {"opened after an e-stop's request, called after: held while called", {Step::NoteEstop}, {Step::BeginEstop},
       false, true},
      {"opened after an e-stop's request, called after: held for good", {Step::NoteEstop},
       {Step::BeginEstop, Step::EndEstop}, false, true},
      {"opened during an e-stop call: held for good once it returns", {Step::NoteEstop, Step::BeginEstop},
       {Step::EndEstop}, false, true},
      {"gate made after an e-stop that followed the opening", {}, {Step::NoteEstop}, true, true},
      {"the reducer holds", {}, {Step::ReducerHold}, false, true},
      {"the reducer's hold ended", {Step::ReducerHold}, {Step::ReducerEnds}, false, false},
      {"steps on their way to send discarded", {}, {Step::Purge}, false, false},
  };
  const ProvenanceTag P = claim_tag();
  struct PlanCase {
    GatePlan plan;
    std::string_view unheld;
  };
  // With a due step queued, none of these plans answers hold by itself, so a hold can only come
  // from the events in the row.
  const std::vector<PlanCase> plans = {{GatePlan::Passthrough{}, "pass"},
                                       {GatePlan::Intervention{P, std::nullopt}, "substitute"},
                                       {GatePlan::Bypass{P}, "noop"},
                                       {GatePlan::AgentEpisode{P}, "noop"}};
  const auto apply = [](GateShared& shared, const std::vector<Step>& steps) {
    for (Step s : steps) {
      switch (s) {
        case Step::BeginHold: shared.begin_hold_call(); break;
        case Step::BeginEstop: break;  // pending from its request until it returns
        case Step::EndHold: shared.end_hold_call(); break;
        case Step::EndEstop: shared.estop_served(); break;
        case Step::NoteEstop: shared.estop_requested(); break;
        case Step::ReducerHold: shared.set_hold_reason(GateShared::HoldReason::PartitionHold); break;
        case Step::ReducerEnds: shared.set_hold_reason(GateShared::HoldReason::None); break;
        case Step::Purge: shared.move_send_epoch(); break;
      }
    }
  };
  for (const auto& c : cases) {
    for (const auto& p : plans) {
      SCOPED_TRACE(std::string(c.name) + " / " + std::string(p.unheld));
      // The rig supplies the shared state, clock and intake. The gate under test is built
      // separately below, because it needs the baseline taken at the opening.
      GateRig rig;
      rig.tick(std::vector<double>{3});  // the anchor
      ASSERT_TRUE(rig.next_record());
      apply(*rig.shared, c.before_opening);
      // Read between the two event lists, so this point stands for the moment the episode began
      // opening. Taking it later would hide an e-stop that followed the opening.
      const std::uint64_t seen = rig.shared->opening_baseline();
      quodra_gate::record::RecordConsumer records;
      std::optional<GateRig::Gate> gate;
      // Builds the gate with its own record ring and the saved baseline, then spends one tick on
      // an anchor. If an e-stop is already pending that tick holds too, and the gate is left
      // without an anchor.
      const auto make_gate = [&] {
        auto [tx, rx] = quodra_gate::record::make_record_ring(16);
        records = std::move(rx);
        gate.emplace(rig.clock, rig.shared, std::move(tx), nullptr, seen);
        gate->gate(std::vector<double>{3}, std::nullopt, std::nullopt);  // its anchor
        ASSERT_TRUE(records.try_pop());
      };
      if (!c.gate_made_later) make_gate();
      apply(*rig.shared, c.after_opening);
      // Here the events come before the gate exists. Only the baseline passed in can tell it that
      // an e-stop happened since the opening.
      if (c.gate_made_later) make_gate();
      rig.shared->store_plan(p.plan);
      rig.push(timed(1, T0, action({4, 30})));

      // Saved before the tick and possibly empty; a held tick must leave it as it was.
      const std::optional<OwnedAction> anchor = gate->last_emitted();
      const GateDecision d = gate->gate(CALLER, CALLER_GRIPPER, std::nullopt);
      const auto rec = records.try_pop();
      ASSERT_TRUE(rec);
      if (!c.held) {
        EXPECT_EQ(d.label(), p.unheld);
        continue;
      }
      EXPECT_EQ(d.label(), "hold");
      EXPECT_EQ(rec->disposition, GateDisposition::Hold);
      // A hold forced by the shared state is recorded as the policy's and not with the claim's
      // tag, even when the stored plan has one.
      EXPECT_EQ(rec->provenance, policy_provenance());
      EXPECT_FALSE(rec->action);
      // Nothing taken from the intake, nothing emitted.
      EXPECT_EQ(rig.shared->lock_intake()->jitter().pending(1) + rig.intake.size(), 1u);
      EXPECT_EQ(gate->last_emitted(), anchor);
    }
  }
}

// With joints that declare a maximum velocity, a takeover's step the gate
// would answer is checked against the robot's last command (the loop's own
// action first, then the gate's own answers): one too fast is not played,
// the rest of its chunk goes with it, and the reason is kept once for the
// reducer. The loop's own action is never checked.
TEST(GateTick, ATakeoversStepTooFastForItsJointsHoldsAndDiscardsTheRest) {
  using quodra_types::space::ActionSpace;
  using quodra_types::space::JointDescriptor;
  using quodra_types::space::SpaceSpec;
  constexpr std::int64_t S = 1'000 * MS;
  const ProvenanceTag P = claim_tag();
  // Only joint a declares a maximum velocity, 1 per second, so b may jump by any amount. At 100 Hz
  // one control period is 10 ms, which allows a to move 0.01 in a single period.
  ActionSpace arm;
  arm.spec.value = SpaceSpec::JointPosition{{JointDescriptor{"a", std::nullopt, std::nullopt, 1.0, std::nullopt},
                                             JointDescriptor{"b", std::nullopt, std::nullopt, std::nullopt,
                                                             std::nullopt}}};
  arm.rate_hz = 100;

  // One tick under the intervention. A hold without a `refusal` means that nothing was left to
  // play, as after an earlier refusal has emptied the chunk.
  struct Tick {
    std::int64_t at;            // after T0
    std::string_view label;     // the answer
    std::optional<Row> values;  // of a substitute or blend
    std::optional<std::string> refusal;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, Row>> loop;  // the loop's own actions passed, (after T0, values)
    std::optional<BlendSchedule> blend;              // of the intervention, after T0
    std::vector<std::pair<std::int64_t, Row>> steps;  // one chunk, (due after T0, values)
    std::vector<Tick> ticks;                          // under the intervention
  };
  // The first step after the loop's action is measured over one period: 2 / 0.01 s = 200. Later
  // steps use their spacing: from -0.5 to -1.75 is 1.25 in 1 s. A 10 s pause earns no extra room,
  // so 3 still counts as 300 and not 0.3. Halfway through its window the blend towards 4 would
  // reach 2, but is cut to 0.01. The next step starts from that 0.01, so 1.01 is a speed of
  // exactly 1 and is played.
  const std::vector<Case> cases = {
      // One control period is 10 ms; steps of one chunk are 1 s apart.
      {"the first step too far from the loop's action; the rest goes",
       {{0, {0, 0}}},
       std::nullopt,
       {{1 * S, {2, 9}}, {2 * S, {2.5, 9}}},
       {{1 * S, "hold", std::nullopt,
         "joint a would move 2 in 10 ms after the robot's last command: speed 200 beyond its declared maximum "
         "velocity 1"},
        {2 * S, "hold", std::nullopt, std::nullopt}}},
      {"within speed: played, and the anchor of the next over their spacing",
       {{0, {0, 0}}},
       std::nullopt,
       {{1 * S, {0.005, 9}}, {2 * S, {-0.5, 9}}, {3 * S, {-1.75, 9}}, {4 * S, {-2, 9}}},
       {{1 * S, "substitute", Row{0.005, 9}, std::nullopt},
        {2 * S, "substitute", Row{-0.5, 9}, std::nullopt},
        {3 * S, "hold", std::nullopt,
         "joint a would move 1.25 in 1000 ms after the robot's last command: speed 1.25 beyond its declared maximum "
         "velocity 1"},
        {4 * S, "hold", std::nullopt, std::nullopt}}},
      {"the loop's latest action is the handoff's anchor",
       {{0, {0, 0}}, {1 * S, {1, 0}}},
       std::nullopt,
       {{1 * S + S / 2, {0, 0}}},
       {{1 * S + S / 2, "hold", std::nullopt,
         "joint a would move 1 in 10 ms after the robot's last command: speed 100 beyond its declared maximum "
         "velocity 1"}}},
      {"a far step long after the loop's last action: the pause does not count", {{0, {0, 0}}}, std::nullopt,
       {{10 * S, {3, 0}}},
       {{10 * S, "hold", std::nullopt,
         "joint a would move 3 in 10 ms after the robot's last command: speed 300 beyond its declared maximum "
         "velocity 1"}}},
      {"a loop's action that is not finite: the position is unknown", {{0, {std::nan(""), 0}}}, std::nullopt,
       {{1 * S, {0, 0}}},
       {{1 * S, "hold", std::nullopt, "joint a has no finite last command: the robot's position is unknown"}}},
      {"a one-step chunk in the past, unchanged: played", {{1 * S, {0.5, 3}}}, std::nullopt, {{0, {0.5, 7}}},
       {{1 * S, "substitute", Row{0.5, 7}, std::nullopt}}},
      {"a blend moves no faster than declared", {{0, {0, 0}}}, BlendSchedule{0, 2 * S, 1}, {{1 * S, {4, 0}}},
       {{1 * S, "blend", Row{0.01, 0}, std::nullopt}}},
      {"a bounded blend, then the next step over its spacing", {{0, {0, 0}}}, BlendSchedule{0, 2 * S, 1},
       {{1 * S, {1, 0}}, {2 * S, {1.01, 0}}, {3 * S, {-1, 0}}},
       {{1 * S, "blend", Row{0.01, 0}, std::nullopt},
        {2 * S, "substitute", Row{1.01, 0}, std::nullopt},
        {3 * S, "hold", std::nullopt,
         "joint a would move 2.01 in 1000 ms after the robot's last command: speed 2.01 beyond its declared maximum "
         "velocity 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig rig;
    rig.shared->set_command_track(quodra_gate::speed::CommandTrack::make(arm));
    ASSERT_TRUE(rig.shared->command_track());
    // These run before the intervention is stored and so pass unchecked, even the one with a NaN.
    // The last of them is the command that the first step is measured from.
    for (const auto& [at, values] : c.loop) {
      rig.clock.set(T0 + at);
      ASSERT_EQ(rig.tick(values).label(), "pass");
    }
    while (rig.next_record()) {
    }
    std::optional<BlendSchedule> blend = c.blend;
    // The table gives the start relative to T0, while the plan needs a time on the rig's clock.
    if (blend) blend->start_ns += T0;
    rig.shared->store_plan(GatePlan::Intervention{P, blend});
    std::uint64_t seq = 0;
    // The whole chunk is queued before the first tick, so a refusal has later steps to discard.
    for (const auto& [at, values] : c.steps) rig.push(timed(++seq, T0 + at, action(values)));

    for (const auto& t : c.ticks) {
      SCOPED_TRACE(t.at);
      rig.clock.set(T0 + t.at);
      const std::optional<OwnedAction> anchor = rig.gate->last_emitted();
      // Read before the tick, so that a refusal can be seen to move it by exactly one.
      const std::uint64_t epoch = rig.shared->send_epoch();
      const GateDecision d = rig.tick(CALLER);
      EXPECT_EQ(d.label(), t.label);
      const auto rec = rig.next_record();
      ASSERT_TRUE(rec);
      EXPECT_EQ(decision_action(d), t.values ? std::optional<OwnedAction>(action(*t.values)) : std::nullopt);
      EXPECT_EQ(rec->action, decision_action(d));
      EXPECT_EQ(rec->disposition, t.label == "hold"         ? GateDisposition::Hold
                                  : t.label == "substitute" ? GateDisposition::Substitute
                                                            : GateDisposition::Blend);
      // Must come before the take below, which clears the reason; the second take then finds
      // nothing.
      EXPECT_EQ(rig.shared->played_refusal_pending(), t.refusal.has_value());
      EXPECT_EQ(rig.shared->take_played_refusal(), t.refusal);
      EXPECT_EQ(rig.shared->take_played_refusal(), std::nullopt);
      if (t.refusal) {
        // Nothing played (the anchor's bits unchanged, a NaN among them);
        // the rest of the chunk and what waits for `send` gone.
        ASSERT_EQ(rig.gate->last_emitted().has_value(), anchor.has_value());
        if (anchor) {
          const auto& now_values = rig.gate->last_emitted()->values;
          ASSERT_EQ(now_values.size(), anchor->values.size());
          // Compares bytes because a NaN is never equal to itself, so comparing the values would
          // fail even on an untouched anchor.
          EXPECT_EQ(std::memcmp(now_values.data(), anchor->values.data(), now_values.size() * sizeof(double)), 0);
        }
        EXPECT_EQ(rig.shared->lock_intake()->jitter().pending(1) + rig.intake.size(), 0u);
        EXPECT_EQ(rig.shared->send_epoch(), epoch + 1);
      }
    }
    // The claim ends: the loop's own action is the integrator's, however far.
    rig.shared->store_plan(GatePlan::Passthrough{});
    // A jump to 100 is far beyond joint a's limit, yet it passes and leaves no reason behind.
    EXPECT_EQ(rig.tick(std::vector<double>{100, -100}).label(), "pass");
    EXPECT_FALSE(rig.shared->played_refusal_pending());
  }
}

// Uses 40 values, more than the 32 that the allocation tests call ordinary, to show that a long
// observation is neither cut short nor refused. They all differ, so a lost or swapped one would be
// seen.
TEST(GateTick, RecordsLongObservationsWhole) {
  GateRig rig;
  std::vector<double> obs(40);
  for (std::size_t i = 0; i < obs.size(); ++i) obs[i] = static_cast<double>(i) * 0.5;
  rig.tick(CALLER, std::nullopt, std::span<const double>(obs));
  // A tick without an observation straight after one with it: the record must not carry over the
  // earlier values.
  rig.tick(CALLER);
  const auto with = rig.next_record();
  const auto without = rig.next_record();
  ASSERT_TRUE(with && with->observation);
  EXPECT_EQ(std::vector<double>(with->observation->begin(), with->observation->end()), obs);
  EXPECT_FALSE(without->observation);
  // Pass-through records the caller's gripper as given, here none.
  EXPECT_EQ(with->action, action({9.0, 9.5}));
}

// Starts the clock at 5 ms and checks that the tick's own time is what stall detection measures
// from. A gate that has never ticked counts as stalled.
TEST(GateTick, RecordsTheTickTimeAsLastTick) {
  GateRig rig(0, quodra_types::space::ReplanPolicy::Immediate, 16, 5 * MS);
  EXPECT_FALSE(rig.shared->stats().last_tick());
  EXPECT_TRUE(rig.shared->stats().stalled(5 * MS, 500 * MS));
  rig.tick(CALLER);
  EXPECT_EQ(rig.shared->stats().last_tick(), 5 * MS);
  rig.clock.set(7 * MS);
  // A tick that answers hold still shows that the loop is alive, so it must refresh the last tick
  // like a pass does.
  rig.shared->store_plan(GatePlan::Hold{});
  rig.tick(CALLER);
  EXPECT_EQ(rig.shared->stats().last_tick(), 7 * MS);
  // The limit itself is allowed: 507 - 7 = 500 ms is not a stall, and one nanosecond more is.
  EXPECT_FALSE(rig.shared->stats().stalled(507 * MS, 500 * MS));
  EXPECT_TRUE(rig.shared->stats().stalled(507 * MS + 1, 500 * MS));
  // A far-away "now" from outside does not wrap the comparison.
  EXPECT_FALSE(rig.shared->stats().stalled(quodra_types::time::I64_MIN, 500 * MS));
  EXPECT_TRUE(rig.shared->stats().stalled(quodra_types::time::I64_MAX, 500 * MS));
}

// The alternatives are default-constructed, so the label must depend on the kind of decision alone
// and not on its contents.
TEST(GateDecision, Labels) {
  EXPECT_EQ(GateDecision(GateDecision::Pass{}).label(), "pass");
  EXPECT_EQ(GateDecision(GateDecision::Substitute{}).label(), "substitute");
  EXPECT_EQ(GateDecision(GateDecision::Blend{}).label(), "blend");
  EXPECT_EQ(GateDecision(GateDecision::Noop{}).label(), "noop");
  EXPECT_EQ(GateDecision(GateDecision::Hold{}).label(), "hold");
}

}  // namespace
