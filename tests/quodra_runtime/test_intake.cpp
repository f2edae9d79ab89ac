// The intervention intake: which chunk steps reach the gate's intake ring,
// with which sequence numbers, epochs and playout times; which rejections
// the reducer hears of (each kind once per claim generation); and the whole
// path through a real gate: hold until the playout delay has passed, then
// the steps substitute the caller's action under the claim's provenance.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interventions_fixture.hpp"
#include "quodra_platform/log.hpp"
#include "quodra_platform/spsc_ring.hpp"
#include "quodra_runtime/intake.hpp"
#include "quodra_types/time.hpp"

namespace {

using namespace ivfix;
using quodra_gate::jitter::Epoch;
using quodra_gate::jitter::TimedAction;
using quodra_runtime::pumps::InterventionStreamState;
using quodra_runtime::pumps::IntakeProducerLock;
using quodra_types::time::I64_MAX;

// A rejection as the tests spell it: "dim 6/7", "skipped 1/3" or
// "refused: <text>".
std::string spell(const RejectionReason& r) {
  // The branches are tried in turn because a reason holds one kind at a time. Their texts are
  // compared literally with the tables below, so changing a format here means changing the
  // expected strings as well.
  if (const auto* d = r.get_if<RejectionReason::DimMismatch>()) {
    return "dim " + std::to_string(d->carried) + "/" + std::to_string(d->wanted);
  }
  if (const auto* s = r.get_if<RejectionReason::SkippedNoop>()) {
    return "skipped " + std::to_string(s->skipped) + "/" + std::to_string(s->total);
  }
  // Spelled "full 1/3 of 2": one step dropped out of a chunk of three, with a ring that holds two.
  if (const auto* f = r.get_if<RejectionReason::IntakeFull>()) {
    return "full " + std::to_string(f->dropped) + "/" + std::to_string(f->total) + " of " +
           std::to_string(f->capacity);
  }
  // Whatever is left is taken to be Refused and dereferenced without a check, so a new kind of
  // reason needs its own branch above this line.
  return "refused: " + r.get_if<RejectionReason::Refused>()->text;
}

// One value short of the 7-wide spaces used below, so conversion stops at the width: "dim 6/7".
const std::string A6 = joint_action({1, 2, 3, 4, 5, 6});
// The id travels as the first of the seven joint values. That is how a step taken from the ring,
// or an action the gate substitutes, is matched to the one that was sent.
std::string a7(double id, std::int64_t offset = 0) { return joint_action({id, 0, 0, 0, 0, 0, 0}, offset); }
// Carries neither a target nor a gripper command, so there is nothing to push. A noop with a
// gripper, as in the joint speed rows further down, is a different matter.
const std::string NOOP = "actions { noop {} }";
// Has the full seven values, so it gets past the width check and is refused for the nan alone.
const std::string NAN7 = "actions { joint_position { values: 1 values: nan values: 0 values: 0 values: 0 "
                         "values: 0 values: 0 } }";
// The joint values are finite here, which leaves the gripper position as the sole ground for
// refusal.
const std::string INF_GRIPPER = "actions { joint_position { values: 1 values: 0 values: 0 values: 0 values: 0 "
                                "values: 0 values: 0 } gripper { position: inf } }";

// One call of the intake. The ops of a case share one stream state, so their order matters: a
// latch set by one op silences the later ones until the generation changes.
struct Op {
  std::uint64_t generation;
  pb::ActionChunk chunk;
};
// What a ring entry must look like, in the order the entries are popped.
struct Pushed {
  std::uint64_t seq;
  // Intake time plus the step's offset, without the playout delay; the gate adds that wait itself,
  // as InterventionAtTheGate shows.
  std::int64_t time;
  // Built from the two numbers given to chunk() after the actions: chunk(..., 7, 70) yields {7,
  // 70}. Where the second is left out it is 1, as in {3, 1}.
  Epoch epoch;
  double id;
};
struct Case {
  const char* name;
  std::vector<Op> ops;
  std::vector<Pushed> pushed;
  std::vector<std::string> rejected;  // spelled; "refused: " cases match on the prefix given
  // The stream's step counter after the last op. A step dropped by a full ring still uses up a
  // number, while skipped markers and refused chunks use none.
  std::uint64_t counter;
  // Large enough that no other case fills it; only the full ring case sets its own size.
  std::size_t ring = 1024;
};

TEST(Intake, ChunksBecomeLaneOneStepsAndRejectionsAreLatchedPerClaim) {
  // A NOOP marker costs only itself: a7(1), NOOP, a7(2) become steps 1 and 2, and the next chunk
  // goes on at 3. A non-finite value costs the whole chunk: a7(1) beside NAN7 is not pushed either
  // and the counter stays 0. In the full ring case 3 + 1 + 1 steps bring the counter to 5 although
  // only two fit. Near the 64-bit maximum, the sum of intake time and offset must stop at I64_MAX,
  // since a wrapped, negative time would look long overdue.
  const std::vector<Case> cases = {
      {"6 values for a 7-wide space: once per claim generation, again after a new claim",
       {{1, chunk({A6}, 1)}, {1, chunk({A6}, 2)}, {2, chunk({A6}, 3)}},
       {},
       {"dim 6/7", "dim 6/7"},
       0},
      {"a bare NOOP marker is skipped and reported once per claim",
       {{1, chunk({a7(1), NOOP, a7(2)}, 1, 100)}, {1, chunk({a7(3), NOOP, a7(4)}, 2, 200)}},
       {{1, T0, {1, 100}, 1}, {2, T0, {1, 100}, 2}, {3, T0, {2, 200}, 3}, {4, T0, {2, 200}, 4}},
       {"skipped 1/3"},
       4},
      {"two chunks of 5 steps are numbered 1..5 and 6..10, due at intake + offset",
       {{1, chunk({a7(1, 0), a7(2, 10 * MS), a7(3, 20 * MS), a7(4, 30 * MS), a7(5, 40 * MS)}, 7, 70)},
        {1, chunk({a7(6, 0), a7(7, 1), a7(8, 2), a7(9, 3), a7(10, 4)}, 8, 80)}},
       {{1, T0, {7, 70}, 1},
        {2, T0 + 10 * MS, {7, 70}, 2},
        {3, T0 + 20 * MS, {7, 70}, 3},
        {4, T0 + 30 * MS, {7, 70}, 4},
        {5, T0 + 40 * MS, {7, 70}, 5},
        {6, T0, {8, 80}, 6},
        {7, T0 + 1, {8, 80}, 7},
        {8, T0 + 2, {8, 80}, 8},
        {9, T0 + 3, {8, 80}, 9},
        {10, T0 + 4, {8, 80}, 10}},
       {},
       10},
      {"an offset near the signed 64-bit maximum saturates",
       {{1, chunk({a7(1, I64_MAX - 5)}, 1)}},
       {{1, I64_MAX, {1, 1}, 1}},
       {},
       1},
      {"a full ring drops the step being pushed, reported once per claim; the counter still advances",
       {{1, chunk({a7(1), a7(2), a7(3)}, 1)}, {1, chunk({a7(4)}, 2)}, {2, chunk({a7(5)}, 3)}},
       {{1, T0, {1, 1}, 1}, {2, T0, {1, 1}, 2}},
       {"full 1/3 of 2", "full 1/1 of 2"},
       5,
       2},
      {"a non-finite target or gripper is refused once per claim and never reaches the ring",
       {{1, chunk({a7(1), NAN7}, 1)}, {1, chunk({INF_GRIPPER}, 2)}, {2, chunk({INF_GRIPPER}, 3)}},
       {},
       {"refused: ", "refused: "},
       0},
      {"each kind of rejection has its own latch",
       {{1, chunk({A6}, 1)}, {1, chunk({NAN7}, 2)}, {1, chunk({a7(1), NOOP}, 3)}, {1, chunk({A6}, 4)}},
       {{1, T0, {3, 1}, 1}},
       {"dim 6/7", "refused: ", "skipped 1/2"},
       1},
      {"a chunk of only NOOP markers pushes nothing and is reported",
       {{4, chunk({NOOP, NOOP}, 1)}},
       {},
       {"skipped 2/2"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionSpace space = joint_space(7);
    // The test keeps the consumer end and reads nothing until all ops are done. A ring of 2
    // therefore stays full from the first chunk to the last, across the change of claim.
    auto [prod, cons] = quodra_platform::spsc_ring::make<TimedAction>(c.ring);
    IntakeProducerLock producer(std::move(prod));
    // A new state for each case, so that no latch or step number carries over from the previous
    // one.
    InterventionStreamState stream;
    auto [tx, rx] = quodra_platform::channel::unbounded<Injected>();
    Events events(std::move(rx));
    for (const auto& op : c.ops) {
      // The intake works on state that its caller has already locked. The guard ends with each
      // iteration, so the lock is free again when step_counter is read at the end.
      auto locked = stream.lock();
      quodra_runtime::pumps::intake_intervention_chunk(op.chunk, tx, T0, producer, space, true, false, op.generation,
                                                       locked);
    }
    std::vector<Pushed> got;
    while (auto t = cons.try_pop()) {
      EXPECT_EQ(t->lane, 1);
      // Fatal, because the epoch is dereferenced on the next line.
      ASSERT_TRUE(t->epoch.has_value());
      got.push_back(Pushed{t->seq, t->time, *t->epoch, id_of(t->action)});
    }
    // Fatal, because the loop below indexes both vectors with the same i; the rejected lists are
    // guarded in the same way.
    ASSERT_EQ(got.size(), c.pushed.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].seq, c.pushed[i].seq);
      EXPECT_EQ(got[i].time, c.pushed[i].time);
      EXPECT_EQ(got[i].epoch, c.pushed[i].epoch);
      EXPECT_EQ(got[i].id, c.pushed[i].id);
    }
    const auto rejected = events.of<SessionEvent::InterventionRejected>();
    EXPECT_EQ(events.all().size(), rejected.size()) << "only rejections are injected";
    ASSERT_EQ(rejected.size(), c.rejected.size());
    for (std::size_t i = 0; i < rejected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(rejected[i].source, "agent-chunk");
      EXPECT_EQ(rejected[i].t, T0);
      const std::string spelled = spell(rejected[i].reason);
      // Only as many characters as the table gives are compared. "refused: " therefore accepts any
      // text after it, and the check below then asks that the text speak of finiteness.
      EXPECT_EQ(spelled.substr(0, c.rejected[i].size()), c.rejected[i]);
      if (spelled.starts_with("refused: ")) {
        EXPECT_NE(spelled.find("finite"), std::string::npos) << spelled;
      }
    }
    EXPECT_EQ(stream.lock()->step_counter, c.counter);
  }
}

// The entry for local chunks: a claim is required, and part names are looked
// up only when the space has named parts.
TEST(Intake, PushNeedsAClaimAndLooksUpPartsOnlyForCompositeSpaces) {
  // Both parts have one joint position, so a value would fit either of them and only the part name
  // can tell them apart.
  const std::string composite =
      "composite { parts { name: 'left' space { joint_position { joints { name: 'a' } } rate_hz: 100 } } "
      "parts { name: 'right' space { joint_position { joints { name: 'b' } } rate_hz: 100 } } } rate_hz: 100";
  // Hides the Case of the enclosing namespace within this test.
  struct Case {
    const char* name;
    std::string space;
    bool claim;
    std::string action;
    // An empty string is not the same as nullopt here: it stands for a step that was pushed but
    // carries no part.
    std::optional<std::string> part;  // of the pushed step; nullopt: nothing pushed
    bool rejected;
  };
  // The second row sends two values to a one-joint space, which under a claim would be a dimension
  // mismatch. That no rejection appears shows that the claim is checked before the chunk is
  // converted.
  const std::vector<Case> cases = {
      {"no claim: dropped before conversion", joint_space_text(1), false, "actions { joint_position { values: 1 } }",
       std::nullopt, false},
      {"no claim: even a bad chunk is not reported", joint_space_text(1), false,
       "actions { joint_position { values: 1 values: 2 } }", std::nullopt, false},
      {"single space: a part name is ignored", joint_space_text(1), true,
       "actions { part: 'arm' joint_position { values: 1 } }", "", false},
      {"composite: the part is looked up and carried", composite, true,
       "actions { part: 'right' joint_position { values: 1 } }", "right", false},
      {"composite: an unknown part is refused", composite, true,
       "actions { part: 'nope' joint_position { values: 1 } }", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(space_from(c.space));
    if (c.claim) rig.claim("c-1", 1);
    rig.push(chunk({c.action}, 1));
    auto intake = rig.gate->lock_intake();
    // Asking as of the latest possible time makes a pushed step due whatever the playout delay is,
    // so this test needs neither a tick nor a clock advance.
    auto step = intake->pop_due(I64_MAX);
    EXPECT_EQ(step.has_value(), c.part.has_value());
    if (step && c.part) {
      // A step without a part is read as the empty string, which is how the table spells it.
      EXPECT_EQ(step->part ? step->part->str() : std::string(), *c.part);
    }
    EXPECT_EQ(rig.events.count<SessionEvent::InterventionRejected>(), c.rejected ? 1u : 0u);
    // Without a claim, or after a refusal, no step number is used up, so the counter follows what
    // was pushed.
    EXPECT_EQ(rig.stream->lock()->step_counter, step ? 1u : 0u);
  }
}

// The runtime's own intake in front of a real gate under an intervention
// plan, as the reducer publishes it for an engaged claim.
TEST(Intake, InterventionAtTheGate) {
  using quodra_gate::gate::GateDecision;
  using quodra_gate::record::GateDisposition;
  Rig rig(joint_space(7));
  const auto tag = quodra_types::provenance::ProvenanceTag{
      quodra_types::provenance::Provenance::teleop(),
      std::make_shared<const quodra_types::provenance::ActorRef>(
          quodra_types::provenance::ActorRef{"op-7", "Operator", quodra_types::provenance::ActorKind::Teleoperator}),
      true};
  // The claim lets chunks into the intake, and the plan stored next makes the gate answer from it.
  // Both are needed before a step can play, and both carry the same tag.
  rig.claim("remote-1", 1, tag);
  rig.gate->store_plan(quodra_gate::plan::GatePlan::Intervention{tag, std::nullopt});

  // Counted from this push, step 11 is due after DELAY and step 12 after DELAY plus 10 ms.
  rig.push(chunk({a7(11, 0), a7(12, 10 * MS)}, 1, 5));
  // Before the playout delay has passed the gate holds.
  EXPECT_TRUE(rig.tick().is<GateDecision::Hold>());
  rig.fake.advance(DELAY);
  const GateDecision first = rig.tick();
  // Fatal, because the substituted action is read through get_if below, which gives null for any
  // other decision.
  ASSERT_TRUE(first.is<GateDecision::Substitute>()) << first.label();
  EXPECT_EQ(id_of(first.get_if<GateDecision::Substitute>()->action), 11);
  EXPECT_EQ(first.get_if<GateDecision::Substitute>()->provenance, tag);
  EXPECT_TRUE(rig.tick().is<GateDecision::Hold>()) << "the second step is 10 ms later";
  rig.fake.advance(10 * MS);
  const GateDecision second = rig.tick();
  ASSERT_TRUE(second.is<GateDecision::Substitute>());
  EXPECT_EQ(id_of(second.get_if<GateDecision::Substitute>()->action), 12);

  // The recording sees the steps under the claim's provenance.
  std::vector<GateDisposition> dispositions;
  // The four ticks so far have left one record each, in order. A tick added above would have to be
  // added to the expected list too.
  for (const auto& r : rig.drain_records()) {
    dispositions.push_back(r.disposition);
    if (r.disposition == GateDisposition::Substitute) {
      EXPECT_EQ(r.provenance, tag);
    }
  }
  EXPECT_EQ(dispositions, (std::vector<GateDisposition>{GateDisposition::Hold, GateDisposition::Substitute,
                                                        GateDisposition::Hold, GateDisposition::Substitute}));

  // A 6-wide chunk on this 7-wide space: reported once for this claim, the
  // gate keeps holding.
  rig.push(chunk({A6}, 2, 6));
  // The same mistake under the same claim: the count below stays at 1. Time is advanced past the
  // playout delay before the tick, so the Hold shows that nothing was queued and not merely that
  // nothing was due yet.
  rig.push(chunk({A6}, 3, 7));
  rig.fake.advance(DELAY);
  EXPECT_TRUE(rig.tick().is<GateDecision::Hold>());
  EXPECT_EQ(rig.events.count<SessionEvent::InterventionRejected>(), 1u);
  // Generation 2 opens the latch again. The count is cumulative, so 2 means one rejection for each
  // of the two claims.
  rig.claim("remote-2", 2, tag);
  rig.push(chunk({A6}, 4, 8));
  EXPECT_EQ(rig.events.count<SessionEvent::InterventionRejected>(), 2u);

  // Steps still pending when the claim is released are gone: the reducer
  // empties the intake when the gate returns to pass-through.
  rig.push(chunk({a7(21, 0), a7(22, 5 * MS)}, 5, 9));
  // The claim goes first, so that no further chunk is let in behind the clearing; then the gate
  // gets its pass-through plan, and last the intake is emptied.
  rig.no_claim(3);
  rig.gate->store_plan(quodra_gate::plan::GatePlan::Passthrough{});
  // Needed on its own account: steps 21 and 22 are already past the claim check, and without this
  // call they could come due under the next claim.
  rig.gate->clear_intake();
  EXPECT_TRUE(rig.tick().is<GateDecision::Pass>());
  rig.claim("remote-3", 4, tag);
  rig.gate->store_plan(quodra_gate::plan::GatePlan::Intervention{tag, std::nullopt});
  // Gives leftovers time to come due, so the Hold that follows means they are gone.
  rig.fake.advance(S);
  EXPECT_TRUE(rig.tick().is<GateDecision::Hold>()) << "nothing of the released claim plays";
  // Clearing must not leave the intake unusable: a step of the new claim plays after the usual
  // delay.
  rig.push(chunk({a7(31)}, 6, 10));
  rig.fake.advance(DELAY);
  const GateDecision next = rig.tick();
  ASSERT_TRUE(next.is<GateDecision::Substitute>());
  EXPECT_EQ(id_of(next.get_if<GateDecision::Substitute>()->action), 31);
}

// A chunk stream faster than the caller's ticks stays bounded in the
// chunk lane; the oldest pending steps give way.
TEST(Intake, AChunkStreamFasterThanTheTicksStaysBounded) {
  Rig rig(space_from(joint_space_text(7, "joint_position", "chunking { replan: REPLAN_POLICY_CHUNK_BOUNDARY }")));
  rig.claim("remote-1", 1);
  rig.gate->store_plan(quodra_gate::plan::GatePlan::Intervention{});
  std::vector<std::string> actions;
  // With offsets of 60 s no step comes due during the loop, so steps can leave the buffer only by
  // being displaced.
  for (int i = 0; i < 100; ++i) actions.push_back(a7(i, 60 * S));  // far in the future
  for (std::uint64_t seq = 1; seq <= 40; ++seq) {
    // The sequence number and the second epoch number both grow, so each chunk counts as newer
    // than the one before.
    rig.push(chunk(actions, seq, static_cast<std::int64_t>(seq)));
    // Ticking after each push keeps at most one chunk of 100 waiting in the ring. The losses
    // counted below are then those of the jitter buffer and not of a full ring.
    rig.tick();  // moves the ring into the jitter buffer
  }
  auto intake = rig.gate->lock_intake();
  EXPECT_EQ(intake->jitter().pending(1), quodra_gate::jitter::CHUNK_PENDING_LIMIT);
  // 40 chunks of 100 steps make 4000, and whatever is not pending must have been counted as
  // dropped. A step lost uncounted on the way would break this sum.
  EXPECT_EQ(intake->jitter().chunk_overflow_dropped(), 4000 - quodra_gate::jitter::CHUNK_PENDING_LIMIT);
}

}  // namespace

namespace {

using quodra_types::space::SpaceKind;

// One action judged against the declared limits and a single send grant.
struct RuleCase {
  const char* name;
  std::string space;   // a quodra.v0.ActionSpace
  std::string action;  // one quodra.v0.Action
  std::vector<SpaceKind> send;  // the one send grant's interfaces
  // The exact text of the refusal, or nullopt when the chunk is let through.
  std::optional<std::string> refusal;
};

// The second joint has no name, so its refusal must call it "joint 1", counting from 0.
const std::string VEL = R"(joint_velocity { joints { name: "a" max_velocity: 2 } joints { max_velocity: 1 } } rate_hz: 100)";
const std::string TWIST = R"(base_twist { frame_id: "base" max_linear_mps: 1 max_angular_radps: 0.5 } rate_hz: 50)";
// The two parts differ in kind, so a grant can cover one and not the other. The arm is bound to
// [-1, 1] and the base to 1 m/s.
const std::string BI = R"(composite {
    parts { name: "arm" space { joint_position { joints { name: "s" min_position: -1 max_position: 1 } } } }
    parts { name: "base" space { base_twist { frame_id: "odom" max_linear_mps: 1 } } } } rate_hz: 50)";
// std::to_string writes six decimals, which is enough for 0.5 or 1.5. A value such as
// 1.0000000000000002 would come out as 1.000000, so the row that needs it writes its action out as
// text.
std::string both(double arm, double base_x) {
  return "composite { parts { name: \"arm\" action { joint_position { values: " + std::to_string(arm) +
         " } } } parts { name: \"base\" action { base_twist { linear { x: " + std::to_string(base_x) +
         " } angular {} } } } }";
}

TEST(Intake, APlaneChunkIsBoundByTheDeclaredGrantsAndLimits) {
  // Speeds are vector lengths: x 0.6 and y 0.8 give exactly 1 and pass, and z 0.1 on top gives
  // sqrt(1.01), about 1.005, which is refused although no component exceeds 1. A value equal to
  // its limit passes. A whole composite row may be sent under a grant for Composite itself or
  // under grants for the kinds of all its parts, while a step scoped to one part needs that part's
  // kind.
  const std::vector<RuleCase> cases = {
      {"joint velocities within", VEL, "joint_velocity { values: -2 values: 1 }", {SpaceKind::JointVelocity},
       std::nullopt},
      {"a joint velocity beyond, either way", VEL, "joint_velocity { values: -2.5 values: 0 }",
       {SpaceKind::JointVelocity}, "joint a velocity -2.5 beyond its declared maximum 2"},
      {"an unnamed joint by its index", VEL, "joint_velocity { values: 0 values: 1.5 }", {SpaceKind::JointVelocity},
       "joint 1 velocity 1.5 beyond its declared maximum 1"},
      {"a twist at its maxima", TWIST, "base_twist { linear { x: 0.6 y: 0.8 } angular { z: -0.5 } }",
       {SpaceKind::BaseTwist}, std::nullopt},
      {"the linear speed is the vector's length", TWIST, "base_twist { linear { x: 0.6 y: 0.8 z: 0.1 } angular {} }",
       {SpaceKind::BaseTwist}, "base twist linear speed 1.004987562112089 m/s beyond its declared maximum 1 m/s"},
      {"the angular speed too", TWIST, "base_twist { linear {} angular { x: 0.3 y: 0.4 z: 0.1 } }",
       {SpaceKind::BaseTwist}, "base twist angular speed 0.5099019513592785 rad/s beyond its declared maximum 0.5 rad/s"},
      {"send in another space", TWIST, "base_twist { linear {} angular {} }", {SpaceKind::EePoseDelta},
       "no send granted for the BaseTwist command space"},
      {"a whole composite row granted part by part", BI, both(0.5, 0.5),
       {SpaceKind::JointPosition, SpaceKind::BaseTwist}, std::nullopt},
      {"a whole composite row needs every part's kind", BI, both(0.5, 0.5), {SpaceKind::JointPosition},
       "no send granted for the Composite command space"},
      {"a part's limit inside the whole row", BI, both(1.5, 0.5), {SpaceKind::Composite},
       "joint s position 1.5 outside its declared limits [-1, 1]"},
      {"the next part's limit", BI, both(-1, 2), {SpaceKind::Composite},
       "base twist linear speed 2 m/s beyond its declared maximum 1 m/s"},
      {"a part-scoped step needs its part's kind", BI, R"(part: "base" base_twist { linear {} angular {} })",
       {SpaceKind::JointPosition}, "no send granted for the BaseTwist command space"},
      {"a part-scoped step within its limits", BI, R"(part: "arm" joint_position { values: -1 })",
       {SpaceKind::JointPosition}, std::nullopt},
      // A figure and its limit read apart whenever they differ.
      {"a position one rounding past its limit", BI, R"(part: "arm" joint_position { values: 1.0000000000000002 })",
       {SpaceKind::JointPosition}, "joint s position 1.0000000000000002 outside its declared limits [-1, 1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ActionSpace space = space_from(c.space);
    auto converted = quodra_types::action::ActionChunk::from_pb_with_velocity_feedforward(
        chunk({"actions { " + c.action + " }"}), space, false, false);
    // Each action must convert cleanly, so that a refusal found below comes from the grants and
    // limits and not from the conversion.
    ASSERT_TRUE(converted.has_value()) << converted.error().display();
    // The Hold grant names the BaseTwist kind too, yet the row that may send only EePoseDelta is
    // still refused: a grant for one verb does not stand in for another.
    const std::vector<quodra_types::grants::Grant> grants = {
        {quodra_types::grants::Verb::Hold, {SpaceKind::JointPosition, SpaceKind::JointVelocity, SpaceKind::BaseTwist,
                                            SpaceKind::Composite},
         std::nullopt, false},
        {quodra_types::grants::Verb::Send, c.send, std::nullopt, false}};
    // The rules hold pointers, so the grants must outlive them. The null second pointer means that
    // nothing has been revoked.
    const quodra_runtime::pumps::PlaneChunkRules rules{&grants, nullptr};
    EXPECT_EQ(quodra_runtime::pumps::plane_chunk_refusal(converted->chunk, space, rules), c.refusal);
    // Revoked, the same send grant lets nothing through.
    const std::vector<bool> revoked = {false, true};
    const quodra_runtime::pumps::PlaneChunkRules gone{&grants, &revoked};
    const auto why = quodra_runtime::pumps::plane_chunk_refusal(converted->chunk, space, gone);
    ASSERT_TRUE(why.has_value());
    // Where the send grant covers the action, the refusal must now be the revocation, even in rows
    // that also break a limit, so grants are judged before limits. Limit refusals are recognised
    // by their first word, "joint" or "base". For rows that lacked a grant to begin with, only the
    // presence of a refusal is checked.
    if (!c.refusal || c.refusal->starts_with("joint") || c.refusal->starts_with("base")) {
      EXPECT_EQ(*why, "send revoked by the control plane");
    }
  }
}

// Holds several actions where RuleCase has one, because a joint speed exists only between steps of
// the same chunk.
struct StepRow {
  const char* name;
  std::string space;                 // a quodra.v0.ActionSpace
  std::vector<std::string> actions;  // quodra.v0.ActionChunk `actions` entries
  std::optional<std::string> refusal;
};

// Takes pieces of protobuf text; an empty piece leaves that vector at zero.
std::string delta(const std::string& linear, const std::string& angular) {
  return "actions { ee_delta { linear { " + linear + " } angular { " + angular + " } } }";
}
// A step for one part alone, so that steps of different parts can be interleaved within a chunk.
std::string part_step(const std::string& part, double value, std::int64_t offset_ns) {
  return "actions { part: \"" + part + "\" joint_position { values: " + std::to_string(value) +
         " } t_offset_ns: " + std::to_string(offset_ns) + " }";
}
// The encoding decides what the three angular numbers mean. Angles of 0.04 about all three axes
// stay under 0.069 rad as extrinsic roll-pitch-yaw but compose to about 0.0697 as intrinsic x-y-z.
// A quaternion vector part of 0.03 is a turn of 2 * asin(0.03), about 0.060 rad, twice what the
// bare number suggests.
std::string ee(const std::string& encoding, const std::string& ceilings) {
  return "ee_delta { frame_id: \"tool\" rotation_encoding: " + encoding + " delta_frame: DELTA_FRAME_BASE " +
         ceilings + " } rate_hz: 100";
}

TEST(Intake, APlaneChunkIsBoundByTheDeclaredStepCeilingsAndJointSpeeds) {
  // Three joints for three cases: a maximum of 1, a declared maximum of 0, and none declared. A
  // declared 0 forbids movement, whereas a missing maximum allows any.
  const std::string ARM =
      R"(joint_position { joints { name: "a" max_velocity: 1 } joints { max_velocity: 0 } joints { name: "free" } }
         rate_hz: 100)";
  const std::string TCP = ee("ROTATION_ENCODING_ROTVEC", "max_linear_step_m: 0.01 max_angular_step_rad: 0.05");
  // The right arm may move twice as fast as the left. Over 10 ms, 0.02 is within bounds for r and
  // too much for l, so mixing up the parts' maxima would show.
  const std::string TWO_ARMS = R"(composite {
      parts { name: "left" space { joint_position { joints { name: "l" max_velocity: 1 } } } }
      parts { name: "right" space { joint_position { joints { name: "r" max_velocity: 2 } } } }
      parts { name: "tcp" space { )" + TCP + R"( } } } rate_hz: 100)";
  // Builds a whole row with all three parts and an offset; it hides the two-part helper of the
  // same name.
  const auto both = [](double l, double r, std::int64_t offset_ns, const std::string& tcp_linear = "") {
    return "actions { composite { parts { name: \"left\" action { joint_position { values: " + std::to_string(l) +
           " } } } parts { name: \"right\" action { joint_position { values: " + std::to_string(r) +
           " } } } parts { name: \"tcp\" action { ee_delta { linear { " + tcp_linear +
           " } angular {} } } } } t_offset_ns: " + std::to_string(offset_ns) + " }";
  };
  // Speed is the change over the time between steps: from 0.99 to -0.99 in 10 ms is 1.98 / 0.01 =
  // 198. From 0.7 to 0.8 in 100 ms is planned as exactly 1 but comes out a hair above it in
  // doubles, so rounding is forgiven, while 1.00000001 is not. With no time between two steps, or
  // a negative one, there is no speed to compute and any change of a bounded joint is refused.
  // Pairs are formed per joint, so a gripper-only step or another part's step in between does not
  // split them.
  const std::vector<StepRow> rows = {
      // Joint speeds between consecutive steps of a joint-position chunk.
      {"steps within the speeds; an undeclared maximum bounds nothing", ARM,
       {joint_action({0, 0, 0}), joint_action({0.01, 0, 5}, 10 * MS), joint_action({0, 0, -5}, 20 * MS)},
       std::nullopt},
      {"steps 10 ms apart alternating 0.99 and -0.99", ARM,
       {joint_action({0.99, 0, 0}), joint_action({-0.99, 0, 0}, 10 * MS)},
       "joint a speed 198 between consecutive steps 10 ms apart beyond its declared maximum velocity 1"},
      {"planned at exactly the maximum, rounding included", ARM,
       {joint_action({0.7, 0, 0}), joint_action({0.8, 0, 0}, 100 * MS), joint_action({0.3, 0, 0}, 600 * MS)},
       std::nullopt},
      {"a speed just past its maximum reads apart from it", ARM,
       {"actions { joint_position { values: 0 values: 0 values: 0 } t_offset_ns: 0 }",
        "actions { joint_position { values: 0.0100000001 values: 0 values: 0 } t_offset_ns: 10000000 }"},
       "joint a speed 1.00000001 between consecutive steps 10 ms apart beyond its declared maximum velocity 1"},
      {"a maximum of 0 lets an unnamed joint by its index not move", ARM,
       {joint_action({0, 0, 0}), joint_action({0, 0.001, 0}, 1000 * MS)},
       "joint 1 speed 0.001 between consecutive steps 1000 ms apart beyond its declared maximum velocity 0"},
      {"another value at the same time", ARM, {joint_action({0.1, 0, 0}, 10 * MS), joint_action({0.2, 0, 0}, 10 * MS)},
       "joint a moves 0.1 between consecutive steps with no time between them beyond its declared maximum velocity 1"},
      {"the same value at the same time", ARM,
       {joint_action({0.1, 0, 0}, 10 * MS), joint_action({0.1, 0, 9}, 10 * MS)}, std::nullopt},
      {"a step due before its predecessor", ARM,
       {joint_action({0, 0, 0}, 20 * MS), joint_action({0.001, 0, 0}, 10 * MS)},
       "joint a moves 0.001 between consecutive steps with no time between them beyond its declared maximum "
       "velocity 1"},
      {"a gripper-only step in between leaves the pair as it is", ARM,
       {joint_action({0.99, 0, 0}), "actions { noop {} gripper { position: 0.5 } t_offset_ns: 5000000 }",
        joint_action({-0.99, 0, 0}, 10 * MS)},
       "joint a speed 198 between consecutive steps 10 ms apart beyond its declared maximum velocity 1"},
      {"each part by its own maximum", TWO_ARMS, {both(0, 0, 0), both(0.01, 0.02, 10 * MS)}, std::nullopt},
      {"a part beyond its own maximum", TWO_ARMS, {both(0, 0, 0), both(0.01, 0.03, 10 * MS)},
       "joint r speed 3 between consecutive steps 10 ms apart beyond its declared maximum velocity 2"},
      {"a part's steps pair up across another part's", TWO_ARMS,
       {part_step("left", 0, 0), part_step("right", 5, 5 * MS), part_step("left", 0.5, 10 * MS)},
       "joint l speed 50 between consecutive steps 10 ms apart beyond its declared maximum velocity 1"},
      {"a whole row, then a step of one part", TWO_ARMS, {both(0, 0, 0), part_step("left", 0.02, 10 * MS)},
       "joint l speed 2 between consecutive steps 10 ms apart beyond its declared maximum velocity 1"},
      // End-effector delta steps.
      {"a delta step at its ceilings", TCP, {delta("x: 0.006 y: 0.008", "z: -0.05")}, std::nullopt},
      {"a 0.5 m delta step", TCP, {delta("x: 0.5", "")},
       "end-effector delta linear step 0.5 m beyond its declared maximum 0.01 m"},
      {"the angular step is the rotation vector's length", TCP, {delta("", "x: 0.03 y: 0.04 z: 0.01")},
       "end-effector delta angular step 0.05099019513592785 rad beyond its declared maximum 0.05 rad"},
      {"extrinsic roll-pitch-yaw: the angle of the rotation they compose",
       ee("ROTATION_ENCODING_EULER_RPY", "max_angular_step_rad: 0.069"), {delta("", "x: 0.04 y: 0.04 z: 0.04")},
       std::nullopt},
      {"intrinsic x-y-z: the same angles compose a larger rotation",
       ee("ROTATION_ENCODING_EULER_XYZ", "max_angular_step_rad: 0.069"), {delta("", "x: 0.04 y: 0.04 z: 0.04")},
       "end-effector delta angular step 0.06973779511077956 rad beyond its declared maximum 0.069 rad"},
      {"three numbers of a quaternion read as its vector part",
       ee("ROTATION_ENCODING_QUAT_WXYZ", "max_angular_step_rad: 0.05"), {delta("", "x: 0.03")},
       "end-effector delta angular step 0.06000900364695387 rad beyond its declared maximum 0.05 rad"},
      {"a delta part's step inside the whole row", TWO_ARMS, {both(0, 0, 0, "z: 0.02")},
       "end-effector delta linear step 0.02 m beyond its declared maximum 0.01 m"},
  };
  // Covers the kinds sent in these rows and nothing is revoked, so any refusal must come from a
  // step ceiling or a joint speed.
  const std::vector<quodra_types::grants::Grant> grants = {
      {quodra_types::grants::Verb::Send, {SpaceKind::JointPosition, SpaceKind::EePoseDelta, SpaceKind::Composite},
       std::nullopt, false}};
  const quodra_runtime::pumps::PlaneChunkRules rules{&grants, nullptr};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const ActionSpace space = space_from(r.space);
    // All actions are converted as one chunk, because the speed check compares steps within it.
    auto converted =
        quodra_types::action::ActionChunk::from_pb_with_velocity_feedforward(chunk(r.actions), space, false, false);
    ASSERT_TRUE(converted.has_value()) << converted.error().display();
    EXPECT_EQ(quodra_runtime::pumps::plane_chunk_refusal(converted->chunk, space, rules), r.refusal);
  }
}

// What the robot side hears of refused chunks and of steps a full intake
// drops: one warning per kind of refusal and claim, naming the refusal; the
// drops counted, said at most once a second with their count, and reported
// to the plane once per claim.
TEST(Intake, RefusalsAndDropsAreSaidOnTheRobotSide) {
  // With only a maximum declared for j0, its refusal prints the range as [-inf, 1]. Joint j1 has
  // no limit at all.
  const ActionSpace space =
      space_from("joint_position { joints { name: 'j0' max_position: 1 } joints { name: 'j1' } } rate_hz: 100");
  const std::vector<quodra_types::grants::Grant> send = {
      {quodra_types::grants::Verb::Send, {SpaceKind::JointPosition}, std::nullopt, false}};
  // An empty list, under which any send is refused for want of a grant.
  const std::vector<quodra_types::grants::Grant> no_grants;
  const quodra_runtime::pumps::PlaneChunkRules granted{&send, nullptr};
  const quodra_runtime::pumps::PlaneChunkRules ungranted{&no_grants, nullptr};
  // j0 is the value under test: 0.5 is within its limit and 2 is beyond it. j1 merely numbers the
  // steps, and may change between steps of equal offset because it has no declared maximum
  // velocity.
  auto steps = [](std::size_t n, double j0 = 0.5) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(joint_action({j0, static_cast<double>(i)}));
    return out;
  };
  const std::string refused = "intervention chunk refused: ";
  // One event in the life of a single stream. Both expected lists hold only what this op causes,
  // since messages and events are taken away after each one.
  struct Op {
    std::int64_t at;  // after T0
    std::uint64_t generation;
    std::optional<pb::ActionChunk> chunk;  // none: only the pump's periodic say
    // Null means that no grants or limits are applied, which leaves conversion as the only source
    // of refusals.
    const quodra_runtime::pumps::PlaneChunkRules* rules;
    std::vector<std::string> warned;
    std::vector<std::string> rejected;
  };
  // The log latches more finely than the plane does. Under claim 1 the conversion, grant and limit
  // refusals each get their own warning, but the plane hears only the first, the nan, because all
  // three reach it as Refused. Drops are timed across claims: 2 are said at 0 ms, the 3 at 500 ms
  // wait until 1000 ms, and the one at 1100 ms, though under a new claim, waits until 2100 ms. The
  // plane is told of that last one at once.
  const std::vector<Op> ops = {
      {0, 1, chunk({joint_action({1})}), nullptr,
       {refused + "action carried 1 dims; declared action space wants 2 (further dimension refusals under this "
                  "claim are not logged)"},
       {"dim 1/2"}},
      {0, 1, chunk({joint_action({1})}), nullptr, {}, {}},
      {0, 1, chunk({"actions { joint_position { values: nan values: 0 } }"}), nullptr,
       {refused + "invalid Action.target: target values must be finite (further conversion refusals under this "
                  "claim are not logged)"},
       {"refused: invalid Action.target: target values must be finite"}},
      {0, 1, chunk(steps(1)), &ungranted,
       {refused + "no send granted for the JointPosition command space (further grant refusals under this claim "
                  "are not logged)"},
       {}},
      {0, 1, chunk(steps(1, 2)), &granted,
       {refused + "joint j0 position 2 outside its declared limits [-inf, 1] (further limit refusals under this "
                  "claim are not logged)"},
       {}},
      {0, 1, chunk(steps(1)), &ungranted, {}, {}},
      {0, 1, chunk(steps(6)), &granted, {"2 intervention steps dropped: the gate's intake was full (4 steps)"},
       {"full 2/6 of 4"}},
      {500 * MS, 1, chunk(steps(3)), &granted, {}, {}},
      {999 * MS, 1, std::nullopt, nullptr, {}, {}},
      {1000 * MS, 1, std::nullopt, nullptr, {"3 intervention steps dropped: the gate's intake was full (4 steps)"},
       {}},
      {1100 * MS, 2, chunk(steps(1)), &ungranted,
       {refused + "no send granted for the JointPosition command space (further grant refusals under this claim "
                  "are not logged)"},
       {"refused: no send granted for the JointPosition command space"}},
      {1100 * MS, 2, chunk(steps(1)), &granted, {}, {"full 1/1 of 4"}},
      {2100 * MS, 2, std::nullopt, nullptr, {"1 intervention step dropped: the gate's intake was full (4 steps)"},
       {}},
  };
  // Nothing is read from this ring until the end, so once the chunk of six has filled it, every
  // later granted step is dropped.
  auto [prod, cons] = quodra_platform::spsc_ring::make<TimedAction>(4);
  IntakeProducerLock producer(std::move(prod));
  InterventionStreamState stream;
  auto [tx, rx] = quodra_platform::channel::unbounded<Injected>();
  Events events(std::move(rx));
  auto capture = std::make_shared<quodra_platform::log::CaptureSink>();
  // Installed before the first op, so that the warnings of the intake land in the capture where
  // they can be compared.
  quodra_platform::log::ScopedSink scoped(capture);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(i);
    const Op& op = ops[i];
    {
      auto locked = stream.lock();
      if (op.chunk) {
        quodra_runtime::pumps::intake_intervention_chunk(*op.chunk, tx, T0 + op.at, producer, space, true, false,
                                                         op.generation, locked, op.rules);
      } else {
        // Stands in for the pump's periodic call: it reports drops that are still unsaid once a
        // second has passed since the last report, even if no further chunk arrives.
        quodra_runtime::pumps::say_dropped_steps(*locked, T0 + op.at);
      }
    }
    std::vector<std::string> warned;
    for (const auto& r : capture->take()) {
      // Log lines from other targets are left out, so they cannot upset the comparison.
      if (r.target != quodra_runtime::pumps::INTAKE_LOG_TARGET) continue;
      EXPECT_EQ(r.level, quodra_platform::log::Level::Warn);
      warned.push_back(r.message);
    }
    EXPECT_EQ(warned, op.warned);
    std::vector<std::string> rejected;
    for (const auto& r : events.of<SessionEvent::InterventionRejected>()) rejected.push_back(spell(r.reason));
    // Without this the next op would see these rejections again.
    events.clear();
    EXPECT_EQ(rejected, op.rejected);
  }
  // 2 + 3 + 1 drops. The total is not reset when a warning reports its share or when the claim
  // changes.
  EXPECT_EQ(stream.lock()->steps_dropped, 6u);
  std::size_t kept = 0;
  while (cons.try_pop()) ++kept;
  // The first four steps of the chunk of six: a full ring turns away the newcomer and keeps what
  // it has.
  EXPECT_EQ(kept, 4u);
}

}  // namespace
