// The reducer pass by pass on a fake clock, with a real gate state, a real
// verb dispatcher over recording verbs, the real mirror, a real control-plane
// client over the scripted transport, and recordings read back by the PyPI
// readers: timers, the three drains, the proprioceptive uplink, the gate
// plans, directive acknowledgements, events meant for one episode, claim
// tracking, lease tokens, a refused opening and the purge of a released
// claim's queued sends.
#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <regex>

#include "quodra_platform/log.hpp"
#include "reducer_harness.hpp"

namespace rtest {
namespace {

using quodra_gate::gate::OwnedAction;
using quodra_gate::plan::BlendSchedule;
using quodra_gate::plan::GatePlan;
using quodra_gate::record::GateDisposition;
using quodra_gate::record::GateRecord;
using quodra_types::grants::Verb;
using quodra_types::outcome::GateMode;
using quodra_types::provenance::Provenance;
using quodra_types::provenance::ProvenanceTag;

// A text that does not parse fails the running test with the text itself in the message. The check
// is an EXPECT, so the function still returns whatever was parsed, and a typo in a table usually
// shows up a second time as a mismatch where the message is compared.
template <class T>
T text_pb(const std::string& text) {
  T m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m;
}

// Equality is field by field through the protobuf differencer, with no tolerance for doubles.
// Expected values therefore have to be exactly the numbers fed in. Both messages are printed on a
// mismatch, since a bare false would not say which field differs.
template <class T>
::testing::AssertionResult same_pb(const T& want, const T& got) {
  if (google::protobuf::util::MessageDifferencer::Equals(want, got)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "want: " << want.ShortDebugString() << "\n got: " << got.ShortDebugString();
}

// The episode events the plane received, as "<kind> @<t>" plus a detail.
std::vector<std::string> plane_events(const std::vector<ClientMsg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    // Messages that are not gate messages, and gate messages that carry no event (an
    // acknowledgement, for one), are skipped. The tests can therefore compare the event list as a
    // whole without accounting for other traffic.
    const auto* g = m.get_if<ClientMsg::Gate>();
    if (!g || !g->msg.has_event()) continue;
    const auto& ev = g->msg.event();
    std::string what;
    if (ev.has_state()) what = "state " + pb::EpisodeState_Name(ev.state().to());
    if (ev.has_claim()) what = "claim " + pb::ClaimEventKind_Name(ev.claim().kind());
    if (ev.has_tripwire()) what = "tripwire " + ev.tripwire().name();
    if (ev.has_grant()) what = "grant " + ev.grant().reason();
    if (ev.has_lease()) what = "lease " + pb::LeaseEventKind_Name(ev.lease().kind());
    if (ev.has_gate()) what = "gate " + pb::GateMode_Name(ev.gate().to());
    // An event of a kind not listed above still takes a place in the result. If it were dropped,
    // an unexpected event would go unnoticed by the exact vector comparisons.
    if (what.empty()) what = "other";
    // Times are nanoseconds relative to T0, so an event stamped T0 + 30 ms reads "@30000000".
    out.push_back(absl::StrCat(what, " @", ev.t_ns() - T0));
  }
  return out;
}

// ------------------------------------------------------------------ timers

TEST(ReducerTimers, DueTimersStepInDueOrderWithTheirOwnTimesBeforeTheQueuedEvent) {
  // Three timers with different deadlines are overtaken by one jump of the clock. The event times
  // show whether each timer was stepped at its own deadline or at the time of the pass:
  // "@30000000" and "@2000000000" are deadlines, while "@3000000000" is the clock when the queued
  // event is stepped.
  Harness h({.handoff = HandoffPolicy::ChunkBoundary{250 * MS},
             .plane = true,
             .tweak = [](SessionConfig& c) {
               c.grants = {quodra_types::grants::Grant{Verb::Send, {}, std::nullopt, false},
                           quodra_types::grants::Grant{Verb::Hold, {}, std::nullopt, false}};
             }});
  OpenOpts o;
  o.pre = quodra_fsm::episode::ResetWindowSpec{"tidy", 400 * MS, ActorKind::Teleoperator};
  o.invite = quodra_fsm::event::AgentInvite{"stack", 30 * MS, {}};
  h.run({open_ep("ep-1", o), grant("a1"), E::ControlPlaneLost{}});
  // Reading the messages also takes them, so the comparison further down sees just what the late
  // pass sends, not the events of the opening and the grant.
  h.plane_msgs();
  // Armed: AgentInvite +30 ms, ResetWindow +400 ms, Heartbeat +2 s.
  ASSERT_EQ(h.reducer->timers().entries().size(), 3u);

  // Three seconds is past all three deadlines (30 ms, 400 ms and 2 s), so a single pass has to
  // catch up with the whole table before it turns to the queue.
  h.set_time(T0 + 3 * S);
  h.inject(E::ControlPlaneReconnected{});  // queued before the pass: stepped after the timers
  h.pass();
  // Nothing appears at 400 ms: the invite's deadline at 30 ms already ended the episode and
  // released the claim, so the reset window has nothing left to report. The heartbeat does not
  // depend on the episode and still trips at 2 s.
  EXPECT_EQ(plane_events(h.plane_msgs()), (std::vector<std::string>{
                                              "state EPISODE_STATE_TERMINAL @30000000",
                                              "claim CLAIM_EVENT_KIND_RELEASED @30000000",
                                              "tripwire control-plane-heartbeat @2000000000",
                                              "grant partition @2000000000",
                                              "grant control plane reconnected @3000000000",
                                          }));
  EXPECT_TRUE(h.reducer->timers().empty());
  // The heartbeat's hold request reached the verb thread.
  ASSERT_TRUE(h.verb_log->wait_calls(1));
  EXPECT_EQ(h.verb_log->calls(), std::vector<std::string>{"hold"});
}

// The table is compared as an ordered list, so this pins two things: arming a kind twice leaves
// one entry with the new deadline, and that entry goes behind kinds armed in between.
TEST(ReducerTimers, ReArmingAKindMovesItToTheEndOfTheTable) {
  Harness h;
  using quodra_fsm::effect::DeadlineKind;
  using Entries = std::vector<timers::TimerEntry>;
  h.run({E::ControlPlaneLost{}});
  EXPECT_EQ(h.reducer->timers().entries(), (Entries{{DeadlineKind::Heartbeat, T0 + 2 * S}}));
  OpenOpts o;
  o.invite = quodra_fsm::event::AgentInvite{"stack", 30 * MS, {}};
  // One nanosecond is enough to tell the armings apart. The first heartbeat is due at T0 + 2 s,
  // the invite at T0 + 1 ns + 30 ms, and the second heartbeat at T0 + 2 ns + 2 s.
  h.advance(1);
  h.run({open_ep("ep-1", o)});
  h.advance(1);
  h.run({E::ControlPlaneLost{}});
  // The heartbeat is now second although it was armed first. An update in place would give the
  // right deadline but leave it at the front.
  EXPECT_EQ(h.reducer->timers().entries(), (Entries{{DeadlineKind::AgentInvite, T0 + 1 + 30 * MS},
                                                    {DeadlineKind::Heartbeat, T0 + 2 + 2 * S}}));
}

// ------------------------------------------------------------------ drains

GateRecord rec(GateDisposition d, std::uint64_t tick, std::optional<std::vector<double>> obs = std::nullopt,
               std::optional<OwnedAction> action = std::nullopt) {
  // The tick also sets the time: tick 3 is stamped T0 + 3 ms, and the Unix time is the same
  // instant shifted by UNIX0. Expected chunks are derived from the tick by the same rule in
  // chunk_text, so the two have to change together.
  GateRecord r;
  if (obs) r.observation.emplace(obs->begin(), obs->end());
  r.action = std::move(action);
  // The default tag is the policy's, without an actor or a bypass approval, which is why
  // chunk_text can hard-code the policy provenance.
  r.provenance = ProvenanceTag{Provenance::policy(), nullptr, false};
  r.t_ns = T0 + static_cast<std::int64_t>(tick) * MS;
  r.t_unix_ns = UNIX0 + r.t_ns;
  r.tick = tick;
  r.disposition = d;
  return r;
}

OwnedAction owned(std::vector<double> values, std::optional<double> gripper = std::nullopt) {
  // Without a gripper value the field stays unset, which is different from a gripper at 0: the
  // expected chunk then has no gripper part at all.
  OwnedAction a;
  a.values.assign(values.begin(), values.end());
  a.gripper = gripper;
  return a;
}

OwnedAction with_feedforward(OwnedAction a, std::vector<double> ff) {
  a.velocity_feedforward.emplace(ff.begin(), ff.end());
  return a;
}

// Builds the expected chunk for a record made by rec with the same tick. Tick 3 with an
// observation gives an emission and an observation time of T0 + 3 ms and seq 3; tick 6 without one
// gives T0 + 6 ms, an observation time of 0 and seq 6.
std::string chunk_text(const std::string& actions, std::uint64_t tick, bool with_obs) {
  const std::int64_t t = T0 + static_cast<std::int64_t>(tick) * MS;
  return absl::StrCat(actions, " t_emitted_ns: ", t, " t_obs_ns: ", with_obs ? t : 0, " seq: ", tick,
                      " source_id: \"quodra_sdk.gate\" provenance { kind: PROVENANCE_KIND_POLICY }");
}

TEST(ReducerDrains, GateRecordsBecomeObservationsAndChunks) {
  // Seven values fit the action space the harness declares. The substitute row uses three on
  // purpose: such a record is still written as a chunk, with an empty action list, so the tick
  // leaves a trace.
  const std::vector<double> seven = {0.1, 0.2, 0.3, -1.0, 0.5, 1.0, 0.7};
  struct Row {
    std::string name;
    GateRecord record;
    std::vector<std::string> observations;  // ProprioSample text
    std::vector<std::string> chunks;        // ActionChunk text
  };
  const std::vector<Row> rows = {
      {"hold with an observation: one observation, one HOLD no-op stamped with it",
       rec(GateDisposition::Hold, 3, std::vector<double>{0.5, 0.25}),
       {"joint_pos: 0.5 joint_pos: 0.25"},
       {chunk_text("actions { noop { reason: NOOP_REASON_HOLD_ACTIVE } }", 3, true)}},
      {"pass without an action: the observation only", rec(GateDisposition::Pass, 4, std::vector<double>{1.5}),
       {"joint_pos: 1.5"}, {}},
      {"pass without anything: nothing", rec(GateDisposition::Pass, 5), {}, {}},
      {"pass with an action: converted against the declared space",
       rec(GateDisposition::Pass, 6, std::nullopt, owned(seven, 0.08)),
       {},
       {chunk_text("actions { joint_position { values: 0.1 values: 0.2 values: 0.3 values: -1 values: 0.5 "
                   "values: 1 values: 0.7 } gripper { position: 0.08 } }",
                   6, false)}},
      {"blend with a velocity feed-forward: carried along",
       rec(GateDisposition::Blend, 11, std::nullopt, with_feedforward(owned(seven), {1, 2, 3, 4, 5, 6, 7})),
       {},
       {chunk_text("actions { joint_position { values: 0.1 values: 0.2 values: 0.3 values: -1 values: 0.5 "
                   "values: 1 values: 0.7 } joint_velocity_feedforward { values: 1 values: 2 values: 3 values: 4 "
                   "values: 5 values: 6 values: 7 } }",
                   11, false)}},
      {"substitute whose action does not fit the space: a chunk without actions",
       rec(GateDisposition::Substitute, 7, std::nullopt, owned({1.0, 2.0, 3.0})), {}, {chunk_text("", 7, false)}},
      {"bypass no-op", rec(GateDisposition::NoopBypass, 8), {},
       {chunk_text("actions { noop { reason: NOOP_REASON_BYPASS_ACTIVE } }", 8, false)}},
      {"reset no-op", rec(GateDisposition::NoopReset, 9), {},
       {chunk_text("actions { noop { reason: NOOP_REASON_RESET_ACTIVE } }", 9, false)}},
      {"agent-episode no-op", rec(GateDisposition::NoopAgentEpisode, 10), {},
       {chunk_text("actions { noop { reason: NOOP_REASON_AGENT_EPISODE } }", 10, false)}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new harness for each row keeps the rows apart: the observation slots and the recording
    // directory start empty, so the file and the counts belong to this one record.
    Harness h({.recording = true});
    // The ring is made before the episode opens, because the opening is what adopts it. A ring
    // made afterwards would wait for the next opening, and this record would not be drained into
    // ep-1.
    auto ring = h.new_ring("ep-1");
    h.running("ep-1");
    // The ring takes its record by move, so a copy goes in; the row's own record is still needed
    // for the comparisons below.
    ASSERT_TRUE(ring.try_push(GateRecord(r.record)));
    h.pass();
    if (r.record.observation) {
      // The tripwire's source and the jog see the caller's observation.
      auto snap = h.latest_obs->load();
      ASSERT_TRUE(snap);
      EXPECT_EQ(snap->t_ns, r.record.t_ns);
      EXPECT_EQ(std::vector<double>(snap->joints.begin(), snap->joints.end()),
                std::vector<double>(r.record.observation->begin(), r.record.observation->end()));
      // The gate's observation names no part, so its joints are read back under the empty part
      // name.
      EXPECT_EQ(h.latest_joints->read(""),
                std::vector<double>(r.record.observation->begin(), r.record.observation->end()));
    }
    // Ending the episode closes the record. The file is read back after that, when it is complete.
    h.run({terminate(Outcome::Success)});
    const auto topics = read_topics(h.dir->path() / "ep-1.mcap");
    ASSERT_TRUE(topics.ok) << topics.error;
    const auto obs = topics.messages<pb::ObservationUpdate>("/quodra/observations");
    // Checking the size first guards the indexing into the expected texts, and it also catches an
    // extra message, for example an observation recorded for a row that had none.
    ASSERT_EQ(obs.size(), r.observations.size());
    for (std::size_t i = 0; i < obs.size(); ++i) {
      EXPECT_EQ(obs[i].t_ns(), r.record.t_ns);
      EXPECT_TRUE(same_pb(text_pb<pb::ProprioSample>(r.observations[i]), obs[i].proprio()));
    }
    const auto chunks = topics.messages<pb::ActionChunk>("/quodra/actions");
    ASSERT_EQ(chunks.size(), r.chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_TRUE(same_pb(text_pb<pb::ActionChunk>(r.chunks[i]), chunks[i]));
    }
  }
}

TEST(ReducerDrains, LeftoversOfThePreviousRingAreDiscarded) {
  // Two episodes with one ring each, told apart by their values: 1.0 is the observation that
  // belongs, 9.0 marks what came through the first ring too late. A 9.0 in a slot or in ep-2's
  // file means a leftover was drained.
  Harness h({.recording = true});
  auto ring1 = h.new_ring("ep-1");
  h.running("ep-1");
  ASSERT_TRUE(ring1.try_push(rec(GateDisposition::Hold, 1, std::vector<double>{1.0})));
  h.pass();
  // The terminate closes ep-1's record first. A push made before that would still belong to ep-1;
  // the next push is late because the record is already closed.
  h.run({terminate(Outcome::Success)});
  // The first caller is still ticking when the next episode hands over its ring.
  ASSERT_TRUE(ring1.try_push(rec(GateDisposition::Hold, 2, std::vector<double>{9.0})));
  auto ring2 = h.new_ring("ep-2");
  h.running("ep-2");
  ASSERT_TRUE(ring2.try_push(rec(GateDisposition::NoopReset, 1)));
  // This second leftover arrives once ep-2 is running, so discarding what was in the old ring at
  // the moment of the swap would not be enough: the old ring must not be drained at all any more.
  ASSERT_TRUE(ring1.try_push(rec(GateDisposition::Hold, 3, std::vector<double>{9.0})));
  h.pass();
  h.run({terminate(Outcome::Success)});

  // The leftovers reached neither the slots nor a file.
  EXPECT_EQ(h.latest_joints->read(""), std::vector<double>{1.0});
  // The record pushed through the second ring carries no observation, so the slots keep the last
  // value from ep-1 instead of being reset by the new episode.
  EXPECT_EQ(h.latest_obs->load()->joints[0], 1.0);
  const auto t2 = read_topics(h.dir->path() / "ep-2.mcap");
  ASSERT_TRUE(t2.ok) << t2.error;
  const auto chunks = t2.messages<pb::ActionChunk>("/quodra/actions");
  // The one chunk is the reset no-op from the second ring. The leftovers were hold records and
  // would have shown up as further chunks with another reason.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].actions(0).noop().reason(), pb::NOOP_REASON_RESET_ACTIVE);
  EXPECT_EQ(t2.messages<pb::ObservationUpdate>("/quodra/observations").size(), 0u);
  const auto t1 = read_topics(h.dir->path() / "ep-1.mcap");
  ASSERT_TRUE(t1.ok) << t1.error;
  // Tick 1 is the one chunk of ep-1: the late ticks are not added to the closed file either.
  EXPECT_EQ(t1.messages<pb::ActionChunk>("/quodra/actions").size(), 1u);
}

// A new opening hands over its ring as soon as the previous episode shows
// terminal (or, when it is refused, while that episode still runs): what the
// previous caller gated before its record closed still reaches that record.
TEST(ReducerDrains, ARingHandedOverEarlyWaitsForTheOpenRecordToClose) {
  struct Row {
    const char* name;
    // Decides whether a pass runs between the handover and the terminate. In that pass the reducer
    // can see the new ring while the old record is still open, and must not switch yet.
    bool pass_before_terminate;  // the handover is seen while the episode runs
  };
  for (const Row& row : {Row{"handed over with the terminate queued", false},
                         Row{"handed over while the episode runs (a refused opening)", true}}) {
    SCOPED_TRACE(row.name);
    Harness h({.recording = true});
    auto ring1 = h.new_ring("ep-1");
    h.running("ep-1");
    ASSERT_TRUE(ring1.try_push(rec(GateDisposition::Hold, 1, std::vector<double>{1.0})));
    h.pass();
    // Pushed after the pass, so tick 2 is still in the first ring when the second is handed over.
    // Switching rings at the handover would lose it.
    ASSERT_TRUE(ring1.try_push(rec(GateDisposition::Hold, 2, std::vector<double>{2.0})));
    auto ring2 = h.new_ring("ep-2");
    if (row.pass_before_terminate) {
      h.pass();
      // Tick 3 comes after the reducer has had a chance to see the new ring. It reaches ep-1 as
      // long as the first ring stays in use until the record closes.
      ASSERT_TRUE(ring1.try_push(rec(GateDisposition::Hold, 3, std::vector<double>{3.0})));
    }
    h.run({terminate(Outcome::Success)});
    const auto t1 = read_topics(h.dir->path() / "ep-1.mcap");
    ASSERT_TRUE(t1.ok) << t1.error;
    // Without the extra pass, ticks 1 and 2 are recorded and the slot ends at 2.0; with it, tick 3
    // is recorded as well and the slot ends at 3.0.
    EXPECT_EQ(t1.messages<pb::ActionChunk>("/quodra/actions").size(), row.pass_before_terminate ? 3u : 2u);
    EXPECT_EQ(h.latest_joints->read(""), std::vector<double>{row.pass_before_terminate ? 3.0 : 2.0});

    // The handed-over ring is the next episode's.
    h.running("ep-2");
    ASSERT_TRUE(ring2.try_push(rec(GateDisposition::NoopReset, 1)));
    // Now the first ring is the stale one. Its 9.0 must leave the slot at the value ep-1 ended
    // with, and ep-2's file must hold the no-op alone.
    ASSERT_TRUE(ring1.try_push(rec(GateDisposition::Hold, 4, std::vector<double>{9.0})));
    h.pass();
    h.run({terminate(Outcome::Success)});
    const auto t2 = read_topics(h.dir->path() / "ep-2.mcap");
    ASSERT_TRUE(t2.ok) << t2.error;
    EXPECT_EQ(t2.messages<pb::ActionChunk>("/quodra/actions").size(), 1u);
    EXPECT_EQ(h.latest_joints->read(""), std::vector<double>{row.pass_before_terminate ? 3.0 : 2.0});
  }
}

TEST(ReducerDrains, DispatchedActionsAreRecordedOnlyWhileARecordIsOpen) {
  Harness h({.recording = true});
  // The sequence number doubles as a nanosecond offset, so the action sent with seq 2 is expected
  // at T0 + 2. That identifies which of the three sends was recorded.
  auto dispatched = [&](std::uint64_t seq) {
    pumps::DispatchedAction d;
    d.action = owned({0, 0, 0, -1, 0, 1, 0});
    d.provenance = ProvenanceTag{Provenance::teleop(), actor(), true};
    d.t_ns = T0 + static_cast<std::int64_t>(seq);
    d.t_unix_ns = UNIX0 + d.t_ns;
    d.seq = seq;
    (void)h.dispatched_tx->send(std::move(d));
  };
  dispatched(1);  // before any episode: discarded
  // Each send is followed by its own pass, so each action is drained in the state the test means:
  // no record, an open record, a closed record. Without this pass, the first action would still be
  // queued when ep-1 opens and could end up in its file.
  h.pass();
  h.running("ep-1");
  dispatched(2);
  h.pass();
  h.run({terminate(Outcome::Success)});
  dispatched(3);  // after the record closed: discarded
  h.pass();

  const auto topics = read_topics(h.dir->path() / "ep-1.mcap");
  ASSERT_TRUE(topics.ok) << topics.error;
  const auto chunks = topics.messages<pb::ActionChunk>("/quodra/actions");
  ASSERT_EQ(chunks.size(), 1u);
  // The whole message is compared, because these chunks differ from gate chunks in more than the
  // values: the source id names the bypass pump, and the provenance keeps the teleoperator and the
  // bypass approval.
  EXPECT_TRUE(same_pb(text_pb<pb::ActionChunk>(absl::StrCat(
                          "actions { joint_position { values: 0 values: 0 values: 0 values: -1 values: 0 values: 1 "
                          "values: 0 } } t_emitted_ns: ",
                          T0 + 2,
                          " seq: 2 source_id: \"quodra_sdk.bypass-pump\" provenance { kind: PROVENANCE_KIND_TELEOP "
                          "actor { id: \"actor-1\" display_name: \"Actor One\" kind: ACTOR_KIND_TELEOPERATOR } "
                          "bypass_approval: true }")),
                      chunks[0]));
}

TEST(ReducerDrains, ProprioReportsPatchThePartAndAreRecorded) {
  // Three partial reports for one part in a single pass. Fields a report leaves out keep their
  // earlier value, and each report is recorded as an observation of its own, so the drain may not
  // collapse them into the latest state.
  Harness h({.recording = true});
  h.running("ep-1");
  auto report = [&](session::ProprioReport r, std::int64_t t) {
    (void)h.proprio_tx->send(session::StampedProprioReport{std::move(r), t, UNIX0 + t});
  };
  report({.part = "left", .joint_positions = std::vector<double>{1, 2}, .joint_velocities = std::vector<double>{3, 4}},
         T0 + 1);
  // This report has no joints, so positions and velocities must survive it. The pose lists x, y, z
  // and then four rotation numbers with w last: the 1 comes back as rotation w, and the zeros are
  // x, y and z.
  report({.part = "left", .ee_pose = session::Pose{1, 2, 3, 0, 0, 0, 1, "base"}, .gripper = 0.5}, T0 + 2);
  report({.part = "left", .joint_positions = std::vector<double>{7, 8}}, T0 + 3);
  h.pass();
  // Positions 7 and 8 come from the third report, velocities 3 and 4 from the first, pose and
  // gripper from the second. A report that replaced the part as a whole would have left positions
  // alone.
  EXPECT_TRUE(same_pb(text_pb<pb::ProprioSample>(
                          "joint_pos: 7 joint_pos: 8 joint_vel: 3 joint_vel: 4 ee_pose { position { x: 1 y: 2 z: 3 } "
                          "rotation { w: 1 } frame_id: \"base\" } gripper: 0.5 part: \"left\""),
                      reducer::Reducer::proprio_sample_for(h.reducer->parts(), "left")));
  // Asking for a part that has not reported is not an error: the sample carries the name and no
  // data.
  EXPECT_TRUE(same_pb(text_pb<pb::ProprioSample>("part: \"right\""),
                      reducer::Reducer::proprio_sample_for(h.reducer->parts(), "right")));
  h.run({terminate(Outcome::Success)});
  const auto topics = read_topics(h.dir->path() / "ep-1.mcap");
  ASSERT_TRUE(topics.ok) << topics.error;
  const auto obs = topics.messages<pb::ObservationUpdate>("/quodra/observations");
  ASSERT_EQ(obs.size(), 3u);
  EXPECT_EQ(obs[0].t_ns(), T0 + 1);
  EXPECT_TRUE(same_pb(text_pb<pb::ProprioSample>("joint_pos: 1 joint_pos: 2 joint_vel: 3 joint_vel: 4 part: \"left\""),
                      obs[0].proprio()));
  // The last recorded observation is the merged state, not the bare report: the third report had
  // no gripper, yet 0.5 from the second is there. The first observation has no gripper because
  // none was known at that time.
  EXPECT_EQ(obs[2].proprio().joint_pos(0), 7);
  EXPECT_EQ(obs[2].proprio().gripper(), 0.5);
}

// ------------------------------------------------------------------ uplink

// The uplinked samples as "<part>@<ms after T0>".
std::vector<std::string> uplinks(const std::vector<ClientMsg>& msgs) {
  // The time is cut to whole milliseconds, so a sample sent 1 ns before 200 ms would read "@199"
  // and stand out. The part without a name gives an empty prefix, as in "@100".
  std::vector<std::string> out;
  for (const auto& m : msgs) {
    const auto* o = m.get_if<ClientMsg::Observation>();
    if (!o) continue;
    out.push_back(absl::StrCat(o->msg.proprio().part(), "@", (o->msg.t_ns() - T0) / MS));
  }
  return out;
}

TEST(ReducerUplink, EachPartAtMostOncePer100Ms) {
  struct Row {
    std::string name;
    // In the second row the last uplink before the edge is at 100 ms. At 200 ms - 1 ns, 99.999999
    // ms have passed and nothing goes out; at exactly 200 ms the full interval has passed and the
    // sample is sent, so the limit is inclusive.
    std::vector<std::int64_t> pass_ns;  // after T0: a report and a pass at each
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"reports every 50 ms: every other one", {0, 50 * MS, 100 * MS, 150 * MS, 200 * MS}, {"@0", "@100", "@200"}},
      {"100 ms after the last uplink is due; 1 ns less is not",
       {0, 100 * MS, 200 * MS - 1, 200 * MS},
       {"@0", "@100", "@200"}},
      {"a late report goes out at once", {0, 400 * MS}, {"@0", "@400"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new harness means no uplink has happened yet, so the report at 0 is due in each row.
    Harness h({.plane = true});
    for (std::int64_t ns : r.pass_ns) {
      h.set_time(T0 + ns);
      const double g = 1e-9 * static_cast<double>(ns);
      (void)h.proprio_tx->send(session::StampedProprioReport{{.gripper = g}, h.fake.now(), 0});
      h.pass();
    }
    EXPECT_EQ(uplinks(h.plane_msgs()), r.want);
  }
}

// The reports are merged into their parts at once, whether or not the plane can take named parts.
// What waits is the uplink, which is why the parts are sent with their data as soon as the feature
// is negotiated.
TEST(ReducerUplink, NamedPartsWaitForThePartsFeatureAndEmptyReportsNeverGo) {
  Harness h({.plane = true});
  auto report = [&](session::ProprioReport r) {
    (void)h.proprio_tx->send(session::StampedProprioReport{std::move(r), h.fake.now(), 0});
  };
  report({.part = "right", .joint_positions = std::vector<double>{1}});
  report({.part = "left", .gripper = 0.0});  // a gripper alone is data
  report({.part = "", .joint_velocities = std::vector<double>{2}});
  report({.part = "idle"});  // nothing reported: never uplinked
  h.pass();
  EXPECT_EQ(uplinks(h.plane_msgs()), (std::vector<std::string>{"@0"}));
  // A part that is held back must not be marked as sent. With a time stored here, the pass at 10
  // ms would find the part not yet due and delay its first sample.
  EXPECT_FALSE(h.reducer->parts().at("left").last_uplink_ns.has_value());

  // Ten milliseconds is less than the interval, so the unnamed part, sent at 0, is not due in the
  // next pass while the two named parts are.
  h.advance(10 * MS);
  h.mirror->update([](mirror::Status& s) { s.parts_negotiated = true; });
  h.pass();  // the named parts were never sent: due at once, in name order
  const auto msgs = h.plane_msgs();
  EXPECT_EQ(uplinks(msgs), (std::vector<std::string>{"left@10", "right@10"}));
  ASSERT_EQ(msgs.size(), 2u);
  // The gripper was reported as 0, and the sample must say so explicitly. Treating zero as not
  // reported would make this part look empty and keep it from going out at all.
  EXPECT_TRUE(same_pb(text_pb<pb::ProprioSample>("gripper: 0 part: \"left\""),
                      msgs[0].get_if<ClientMsg::Observation>()->msg.proprio()));
  // No report comes in between, yet all three parts are sent again at 210 ms: the uplink repeats
  // the latest known state once the interval has passed. The empty name sorts first, and the idle
  // part is still absent because it has no data.
  h.advance(200 * MS);
  h.pass();
  EXPECT_EQ(uplinks(h.plane_msgs()), (std::vector<std::string>{"@210", "left@210", "right@210"}));
}

// ------------------------------------------------------------------ gate plans

quodra_gate::jitter::TimedAction queued_step() {
  // One step due at time 0, so any later time finds it due. It serves as a probe: if it can still
  // be popped, the intake was not cleared.
  quodra_gate::jitter::TimedAction t;
  t.action = owned({1, 2, 3, -1, 5, 1, 7});
  t.seq = 1;
  t.time = 0;
  return t;
}

TEST(ReducerPlans, ThePlanPublishedForEachGateModeAndTheIntakeClear) {
  using quodra_fsm::episode::ResetWindowSpec;
  struct Row {
    std::string name;
    HandoffPolicy handoff;
    // Setup and step are kept apart so that the last event alone is observed. The plan and the
    // clearing under test come from the step, while setup just brings the state machine to the
    // point before it.
    std::vector<E> setup;
    std::vector<E> step;  // the queued intervention step is pushed between
    std::string plan;     // "Passthrough", "Intervention", ...
    std::optional<BlendSchedule> blend;  // start is filled in with the install time
    bool claim_tag;                      // the claim's tag, else the policy tag
    bool cleared;
  };
  // The three events bring an episode from opening through a finished reset to running. The last
  // two rows do without them, because their plans arise before the episode runs.
  const auto base = std::vector<E>{open_ep("ep-1"), E::ResetResult{0, true, true}, E::Start{}};
  auto with = [&](std::vector<E> more) {
    auto v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  OpenOpts pre;
  // The 60 s window, like the 30 s invite below, is far longer than the 7 ms the clock is moved,
  // so no timer fires between setup and step and changes the plan.
  pre.pre = ResetWindowSpec{"tidy", 60 * S, ActorKind::Teleoperator};
  OpenOpts invited;
  invited.invite = quodra_fsm::event::AgentInvite{"stack", 30 * S, {}};
  const std::vector<Row> rows = {
      {"immediate with a blend window: blended from the install time", HandoffPolicy::Immediate{5 * MS},
       with({grant("c1")}), {engage("c1")}, "Intervention", BlendSchedule{0, 5 * MS, 1}, true, false},
      {"immediate without a blend window", HandoffPolicy::Immediate{0}, with({grant("c1")}), {engage("c1")},
       "Intervention", std::nullopt, true, false},
      {"chunk boundary: no blend", HandoffPolicy::ChunkBoundary{250 * MS}, with({grant("c1"), engage("c1")}),
       {E::ChunkBoundaryReached{}}, "Intervention", std::nullopt, true, false},
      {"hold first: no blend", HandoffPolicy::HoldFirst{}, with({grant("c1"), engage("c1")}),
       {E::VerbOutcome{0, std::nullopt, true, Verb::Hold, false, {}}}, "Intervention", std::nullopt, true, false},
      {"release: pass-through, intake cleared", HandoffPolicy::Immediate{0}, with({grant("c1"), engage("c1")}),
       {release("c1")}, "Passthrough", std::nullopt, false, true},
      {"caller stalled while claimed: bypass with the claim's tag", HandoffPolicy::Immediate{0},
       with({grant("c1"), engage("c1")}), {E::CallerStalled{}}, "Bypass", std::nullopt, true, false},
      {"reset window engaged: reset with the claimant's tag", HandoffPolicy::Immediate{0},
       {open_ep("ep-1", pre), grant("c1")}, {E::ResetWindowEngage{ClaimId("c1"), 0}}, "Reset", std::nullopt, true,
       false},
      {"agent-invited episode: the agent-episode plan, intake still cleared", HandoffPolicy::Immediate{0}, {},
       {open_ep("ep-1", invited)}, "AgentEpisode", std::nullopt, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h({.handoff = r.handoff});
    for (const auto& e : r.setup) h.inject(e);
    h.settle();
    // Moving the clock separates the plan installed by the step from one left by the setup. A step
    // that published nothing would leave an install time 7 ms too old, and a blend would start
    // from the wrong moment.
    h.advance(7 * MS);
    // The step goes in after the setup has settled, so a clear caused by a setup event cannot take
    // it. Whether it is gone at the end depends on the row's step events alone.
    ASSERT_TRUE(h.intake.try_push(queued_step()));
    for (const auto& e : r.step) h.inject(e);
    h.settle();
    const std::int64_t now = h.fake.now();

    const auto plan = h.gate->load_plan();
    // The names are looked up by the index of the plan's variant, so their order has to match the
    // order of its alternatives. Reordering the variant without this list makes rows fail with the
    // wrong name.
    const char* names[] = {"Passthrough", "Intervention", "Bypass", "Reset", "AgentEpisode", "Hold"};
    EXPECT_EQ(names[plan->variant().index()], r.plan);
    EXPECT_EQ(plan->installed_ns(), now);
    // The claim is read after the step, so a row that expects the claim's tag must leave a claim
    // in place. The release row and the agent-invited row have none at this point and use the
    // policy tag.
    const ProvenanceTag want_tag = r.claim_tag ? h.fsm().claim->provenance()
                                               : ProvenanceTag{Provenance::policy(), nullptr, false};
    std::visit(
        [&](const auto& p) {
          // Not each plan type has a provenance member. For those without one the branch is
          // dropped at compile time and the tag is not compared.
          if constexpr (requires { p.provenance; }) { EXPECT_EQ(p.provenance, want_tag); }
        },
        plan->variant());
    if (const auto* i = plan->get_if<GatePlan::Intervention>()) {
      auto want = r.blend;
      // The table cannot know the install time, so the start is filled in on a copy. For the first
      // row the expected blend begins at the install time and lasts 5 ms; rows without a blend
      // compare two empty optionals.
      if (want) want->start_ns = now;
      EXPECT_EQ(i->blend, want);
    }
    // The time is far beyond the step's, so a step still in the intake would be returned. An empty
    // result therefore means it was cleared, not that it was not due yet.
    EXPECT_EQ(!h.gate->pop_due(INT64_MAX / 2).has_value(), r.cleared);
  }
}

// ------------------------------------------------------------------ acks

TEST(ReducerAcks, OneAcknowledgementAfterTheGroupsLastEvent) {
  // This event is accepted without an episode, and the two refused ones need an episode to be
  // accepted. The rows can thus mix accepted and refused events in any order without setting up
  // any state.
  const E ok = E::ControlPlaneReconnected{};
  const E refused_a = E::ResetResult{0, true, true};  // no episode
  const E refused_b = terminate(Outcome::Success);    // no episode
  struct Row {
    std::string name;
    E first, second;
    std::string want;  // the ack's text form
  };
  const std::vector<Row> rows = {
      {"both applied: accepted, empty reason", ok, ok, "directive_id: \"d-1\" accepted: true"},
      {"only the first refused: its text", refused_a, ok,
       "directive_id: \"d-1\" reason: \"reset_result outside RESETTING\""},
      {"only the second refused: its text", ok, refused_b,
       "directive_id: \"d-1\" reason: \"terminate without an active episode (E12)\""},
      {"both refused: the first text", refused_a, refused_b,
       "directive_id: \"d-1\" reason: \"reset_result outside RESETTING\""},
  };
  // Collects acknowledgements and nothing else, since the same gate messages also carry the events
  // that accepted steps send to the plane.
  auto acks = [](const std::vector<ClientMsg>& msgs) {
    std::vector<pb::DirectiveAck> out;
    for (const auto& m : msgs) {
      const auto* g = m.get_if<ClientMsg::Gate>();
      if (g && g->msg.has_ack()) out.push_back(g->msg.ack());
    }
    return out;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h({.plane = true});
    // The group is told how many events the directive was split into. It answers once that many
    // have been stepped, so a count that is too high would leave the directive without an answer.
    auto group = std::make_shared<ack::AckGroup>("d-1", 2);
    h.inject(r.first, group);
    h.settle();
    // Even when the first event was refused and the outcome is already certain, the answer waits
    // for the second event. The reason of the first refusal is kept until then and is not replaced
    // by a later one.
    EXPECT_TRUE(acks(h.plane_msgs()).empty());
    h.inject(r.second, group);
    h.settle();
    const auto got = acks(h.plane_msgs());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(same_pb(text_pb<pb::DirectiveAck>(r.want), got[0]));
    // An answered group is never answered again.
    h.inject(ok, group);
    h.settle();
    EXPECT_TRUE(acks(h.plane_msgs()).empty());
  }
}

// ------------------------------------------------------------------ events meant for one episode

TEST(ReducerEpisodeEvents, AnEventForAnEpisodeAppliesOnlyWhileThatEpisodeIsLive) {
  // Each state is reached through real events; "ep-x" is the event's episode.
  struct Row {
    std::string name;
    std::function<void(Harness&)> reach;
    bool applied;
  };
  const std::vector<Row> rows = {
      {"this episode running", [](Harness& h) { h.running("ep-x"); }, true},
      {"this episode resetting", [](Harness& h) { h.run({open_ep("ep-x")}); }, true},
      {"this episode in post-reset",
       [](Harness& h) {
         // With the hook the terminate leads into post-reset instead of straight to terminal. The
         // episode has its outcome but still counts as live, so the event is stepped.
         h.running("ep-x", {.hook = true});
         h.run({terminate(Outcome::Success)});
       },
       true},
      {"this episode terminal",
       [](Harness& h) {
         h.running("ep-x");
         h.run({terminate(Outcome::Success)});
       },
       false},
      {"its successor live",
       [](Harness& h) {
         h.running("ep-x");
         // An episode is live here, only not the named one. The row shows that the ids are
         // compared: a check for just any live episode would let a late event end the successor.
         h.run({terminate(Outcome::Success), open_ep("ep-successor")});
       },
       false},
      {"no episode", [](Harness&) {}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h({.plane = true});
    r.reach(h);
    (void)h.plane_msgs();
    // Taken after the row's state is reached, so a dropped event can be shown to leave the whole
    // published status unchanged, not merely the episode's phase.
    const auto before = h.status();
    auto group = std::make_shared<ack::AckGroup>("d-1", 1);
    h.inject(terminate(Outcome::Failure), group, EpisodeId("ep-x"));
    h.settle();
    const auto msgs = h.plane_msgs();
    // Applied: the state machine stepped it (accepted or refused) and the
    // group was answered. Dropped: nothing changed, and the only message is
    // the directive's refusal, with its reason.
    EXPECT_FALSE(group->settle(std::nullopt).has_value());
    // For the applied rows the answered group is all that is checked, because the state machine
    // itself may accept or refuse a terminate there. The dropped rows have one exact outcome,
    // including that no episode event was sent along with the refusal.
    if (!r.applied) {
      EXPECT_EQ(h.status(), before);
      ASSERT_EQ(msgs.size(), 1u);
      const auto* g = msgs[0].get_if<ClientMsg::Gate>();
      ASSERT_TRUE(g && g->msg.has_ack());
      EXPECT_TRUE(same_pb(text_pb<pb::DirectiveAck>(R"(directive_id: "d-1" reason: "the named episode is not live")"),
                          g->msg.ack()));
    }
  }
}

TEST(ReducerEpisodeEvents, AnOpeningTellsTheWatchWhetherItApplied) {
  struct Row {
    std::string name;
    std::function<void(Harness&)> reach;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"no episode", [](Harness&) {}, false},
      {"a terminal episode",
       [](Harness& h) {
         h.running("ep-a");
         h.run({terminate(Outcome::Success)});
       },
       false},
      {"a live episode", [](Harness& h) { h.run({open_ep("ep-a")}); }, true},
      {"an episode in post-reset",
       [](Harness& h) {
         h.running("ep-a", {.hook = true});
         h.run({terminate(Outcome::Success)});
       },
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    r.reach(h);
    // Armed with the id before the opening is injected, so the watch is already waiting for ep-new
    // when the result arrives, and the earlier openings in the row's setup are not mistaken for
    // it.
    h.opening_watch->arm(EpisodeId("ep-new"));
    h.run({open_ep("ep-new")});
    const auto v = h.opening_watch->view();
    // Both flags are compared, since neither set would mean the opener is still waiting. For a
    // live episode the result is refused and not applied; with none or a terminal one it is the
    // other way round.
    EXPECT_EQ(v.refused, r.refused);
    EXPECT_EQ(v.applied, !r.refused);
    if (!r.refused) {
      // An accepted opening is seen with the phase it led to. A new episode starts in resetting,
      // not in running.
      EXPECT_EQ(v.phase, quodra_fsm::episode::Phase(quodra_fsm::episode::Phase::Resetting{}));
    }
    EXPECT_FALSE(v.closed);
  }
}

TEST(ReducerEpisodeEvents, TheLoopsEndClosesTheWatchAndTheOpenRecord) {
  Harness h({.recording = true});
  // The episode is still running when the loop ends, with no terminate sent. finish has to close
  // the record by itself, or the recording would lack its entry.
  h.running("ep-1");
  ASSERT_NE(h.reducer->open_record(), nullptr);
  h.reducer->finish();
  EXPECT_EQ(h.reducer->open_record(), nullptr);
  EXPECT_TRUE(h.opening_watch->view().closed);
  const auto rec = read_recording(h.dir->path());
  ASSERT_TRUE(rec.ok) << rec.error;
  EXPECT_EQ(rec.entries.size(), 1u);
}

TEST(ReducerStatus, ARefusedEventPublishesNothing) {
  Harness h;
  h.running("ep-1");
  const auto before = h.status();
  // The opening is refused because ep-1 is live, and the reset result because ep-1 has already
  // left resetting. The full status is compared with the copy taken before, so a partial update
  // would be noticed too.
  h.run({open_ep("ep-2"), E::ResetResult{0, true, true}});  // both refused
  EXPECT_EQ(h.status(), before);
  EXPECT_EQ(h.status().episode_id, EpisodeId("ep-1"));
  EXPECT_EQ(h.status().episode_state, quodra_fsm::episode::Phase(quodra_fsm::episode::Phase::Running{}));
  EXPECT_TRUE(h.status().plane_connected);
}

TEST(ReducerStatus, ClaimGenerationCountsEveryChangeOfThePublishedClaim) {
  // One harness serves the whole table, so the steps build on each other: the generation is a
  // running total, and a step inserted in the middle shifts the numbers after it.
  Harness h;
  h.running("ep-1");
  struct Step {
    std::vector<E> events;
    std::optional<std::string> claim;
    std::uint64_t generation;
  };
  // The count goes up when the published claim id changes, including a change to none. The last
  // step releases c2 and grants c3 in one go: that is two changes, 3 to 4 and 4 to 5, even though
  // the status is read once afterwards.
  const std::vector<Step> steps = {
      {{grant("c1")}, "c1", 1},
      {{engage("c1")}, "c1", 1},           // the same claim: unchanged
      {{E::FirstGatedAction{}}, "c1", 1},  // an event that changes nothing
      {{release("c1")}, std::nullopt, 2},  // released: none counts as a value
      {{grant("c2")}, "c2", 3},
      {{E::ClaimRelease{ClaimId("c2"), 0}, grant("c3")}, "c3", 5},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    for (const auto& e : steps[i].events) h.inject(e);
    h.settle();
    const auto s = h.status();
    // The id is turned into an optional string so that no claim and a claim can be compared with
    // one check; an empty optional stands for no claim.
    EXPECT_EQ(s.active_claim_id ? std::optional<std::string>(s.active_claim_id->str()) : std::nullopt,
              steps[i].claim);
    EXPECT_EQ(s.claim_active, steps[i].claim.has_value());
    EXPECT_EQ(s.claim_generation, steps[i].generation);
  }
}

// ------------------------------------------------------------------ leases

TEST(ReducerLeases, TokensAreHyphenatedLowercaseUuidV4) {
  Harness h;
  h.running("ep-1");
  // A running episode already holds a lease before anyone claims it, so there is a first token to
  // compare with.
  ASSERT_TRUE(h.fsm().lease);
  const std::string first = h.fsm().lease->lease_id.str();
  // The third group has to start with 4, the version, and the fourth with 8, 9, a or b, the
  // variant. The pattern has to match the whole token, so uppercase digits, braces or missing
  // hyphens fail.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(first, uuid4)) << first;
  h.run({grant("c1"), engage("c1")});  // the engage hands the lease over with a fresh token
  const std::string second = h.fsm().lease->lease_id.str();
  EXPECT_TRUE(std::regex_match(second, uuid4)) << second;
  EXPECT_NE(first, second);
}

// ------------------------------------------------------------------ mended faults

// A retake's successor opened while an API opening is on its way: the
// successor keeps the live task and ring; the refused opening's never reach
// any record.
TEST(ReducerRecords, OnlyTheAcceptedOpeningAdoptsItsTaskAndRing) {
  Harness h({.recording = true});
  // Set before the episode opens. The record takes the task that is current at the opening, and
  // the retaken episode is expected to carry on with it.
  h.task->set(session::TaskContext{"first task", {}});
  auto ring1 = h.new_ring("ep-1");
  h.running("ep-1");
  h.run({grant("c1"), engage("c1")});
  h.inject(E::Retake{ClaimId("c1"), EpisodeId("ep-2"), 0, ActorKind::Teleoperator});
  // One pass and not a settle: settling would step the successor's opening as well, and the API
  // opening could then no longer arrive in between. The size check below confirms that exactly
  // this one event is left.
  h.pass();  // the retake: ep-1 ends, ep-2's opening is queued
  ASSERT_EQ(h.rx->size(), 1u);
  // The API opening deposits its task and ring, then its opening queues
  // behind the successor's.
  auto [api_ring, api_consumer] = quodra_gate::record::make_record_ring();
  // The handoff is deposited while another opening is still ahead in the queue. It is keyed by
  // episode id, so the opening of ep-2, which is stepped first, must not pick up what was meant
  // for ep-api.
  h.handoff->put(session::OpeningHandoff{EpisodeId("ep-api"), {"api task", {{"k", "v"}}}, std::move(api_consumer)});
  h.opening_watch->arm(EpisodeId("ep-api"));
  h.inject(open_ep("ep-api"));
  h.settle();
  EXPECT_TRUE(h.opening_watch->view().refused);
  ASSERT_TRUE(h.fsm().episode);
  EXPECT_EQ(h.fsm().episode->episode_id, EpisodeId("ep-2"));
  EXPECT_EQ(h.task->get().task, "first task");

  // The successor's ticks come through the ring it inherited; the refused
  // opener's are never drained.
  ASSERT_TRUE(ring1.try_push(rec(GateDisposition::Hold, 7, std::vector<double>{1.0})));
  // Values and ticks differ between the rings: 1.0 and seq 7 for the inherited one, 9.0 and seq 9
  // for the refused one. Both the slot and the file therefore show which ring was drained.
  ASSERT_TRUE(api_ring.try_push(rec(GateDisposition::NoopReset, 9, std::vector<double>{9.0})));
  h.pass();
  EXPECT_EQ(h.latest_joints->read(""), std::vector<double>{1.0});
  h.run({terminate(Outcome::Failure)});

  const auto recording = read_recording(h.dir->path());
  ASSERT_TRUE(recording.ok) << recording.error;
  // The entries are those of ep-1, ended by the retake, and ep-2, in that order, so index 1 is the
  // successor.
  ASSERT_EQ(recording.entries.size(), 2u);
  const auto& successor = recording.entries[1].sidecar;
  EXPECT_EQ(successor.episode_id(), "ep-2");
  EXPECT_EQ(successor.task(), "first task");
  // The refused opening's task came with a key and a value. Empty metadata shows that no part of
  // its task was taken over, not just that the task text is right.
  EXPECT_TRUE(successor.task_metadata().empty());
  const auto topics = read_topics(h.dir->path() / "ep-2.mcap");
  ASSERT_TRUE(topics.ok) << topics.error;
  const auto chunks = topics.messages<pb::ActionChunk>("/quodra/actions");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].seq(), 7u);
  const auto files = files_in(h.dir->path());
  EXPECT_EQ(std::count(files.begin(), files.end(), "ep-api.mcap"), 0);
}

// A step that throws (a lease mint whose random source fails, an allocation
// that fails) is logged with its event, its directive hears a refusal, and
// the loop goes on.
TEST(ReducerFaults, AFailingStepIsLoggedItsDirectiveRefusedAndTheLoopGoesOn) {
  // The message of a system error contains the platform's own wording after "lease mint", so later
  // checks compare with what() of this object and not with a fixed string.
  const std::system_error fault(std::make_error_code(std::errc::resource_unavailable_try_again), "lease mint");
  struct Row {
    std::string name;
    // Compared with the event's name as the state machine reports it. A name that matches no
    // injected event would make the seam do nothing, and the check for one log record would then
    // fail.
    std::string failing;  // the event the seam fails, once
    std::function<void(Harness&)> reach;
    std::function<void(Harness&)> fail;  // injects the failing event (and the rest of its directive)
    bool directive;
    std::function<void(Harness&)> then;  // the loop goes on
  };
  const std::vector<Row> rows = {
      {"the first event of a grant directive", "ClaimGranted", [](Harness& h) { h.running("ep-1"); },
       [](Harness& h) {
         // The directive consists of two events and the first one fails. A single acknowledgement
         // is expected once both were handled, and it carries the failure's text, not whatever the
         // engage led to.
         auto group = std::make_shared<ack::AckGroup>("d-1", 2);
         h.inject(grant("c1"), group);
         h.inject(engage("c1"), group);
       },
       true,
       [](Harness& h) {
         h.run({grant("c2"), engage("c2")});
         EXPECT_EQ(h.status().active_claim_id, ClaimId("c2"));
       }},
      {"an event of no directive", "Start", [](Harness& h) { h.run({open_ep("ep-1"), E::ResetResult{0, true, true}}); },
       [](Harness& h) { h.inject(E::Start{}); }, false,
       [](Harness& h) {
         // Still ready: the failed start left the state as it was, so the same event can be sent
         // again and works the second time.
         EXPECT_EQ(h.status().episode_state, quodra_fsm::episode::Phase(quodra_fsm::episode::Phase::Ready{}));
         h.run({E::Start{}});
         EXPECT_EQ(h.status().episode_state, quodra_fsm::episode::Phase(quodra_fsm::episode::Phase::Running{}));
       }},
      {"an opening", "OpenEpisode", [](Harness& h) { h.opening_watch->arm(EpisodeId("ep-1")); },
       [](Harness& h) { h.inject(open_ep("ep-1")); }, false,
       [](Harness& h) {
         // Its opener is not left waiting, and the next opening applies.
         EXPECT_TRUE(h.opening_watch->view().refused);
         // The failed opening left no episode behind. Otherwise ep-2 would be refused because
         // another episode is live.
         EXPECT_FALSE(h.status().episode_id.has_value());
         h.opening_watch->arm(EpisodeId("ep-2"));
         h.run({open_ep("ep-2")});
         EXPECT_TRUE(h.opening_watch->view().applied);
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The switch is off while the row's state is being reached, because those events may have the
    // same name as the failing one. It is turned off again before the throw, so the fault strikes
    // once and the events in the last step go through.
    auto armed = std::make_shared<bool>(false);
    Harness h({.plane = true, .before_step = [&, armed](const ack::Injected& in) {
                 if (*armed && in.event.name() == r.failing) {
                   *armed = false;
                   throw fault;
                 }
               }});
    r.reach(h);
    (void)h.plane_msgs();
    auto capture = std::make_shared<quodra_platform::log::CaptureSink>();
    {
      // The sink is in place just for the inner block: log lines from reaching the state are not
      // captured, and capturing has ended by the time the records are read.
      quodra_platform::log::ScopedSink sink(capture);
      *armed = true;
      r.fail(h);
      h.settle();
    }
    std::vector<quodra_platform::log::Record> logged;
    for (auto& rec : capture->records()) {
      // Other parts log into the same sink. Filtering by target first makes the count of one a
      // statement about the reducer: one error for the failing step and none for the rest of its
      // directive.
      if (rec.target == reducer::LOG_TARGET) logged.push_back(std::move(rec));
    }
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, quodra_platform::log::Level::Error);
    EXPECT_EQ(logged[0].target, reducer::LOG_TARGET);
    EXPECT_EQ(logged[0].field("event"), r.failing);
    EXPECT_EQ(logged[0].field("error"), std::string(fault.what()));
    std::vector<pb::DirectiveAck> acks;
    for (const auto& m : h.plane_msgs()) {
      const auto* g = m.get_if<ClientMsg::Gate>();
      if (g && g->msg.has_ack()) acks.push_back(g->msg.ack());
    }
    if (r.directive) {
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0].directive_id(), "d-1");
      EXPECT_FALSE(acks[0].accepted());
      // The directive's sender gets the fixed prefix followed by the exception's text, so it can
      // tell a failed step from a refusal by the state machine.
      EXPECT_EQ(acks[0].reason(), std::string(reducer::STEP_FAILED_REASON) + fault.what());
    } else {
      EXPECT_TRUE(acks.empty());
    }
    r.then(h);
  }
}

TEST(ReducerRecords, ARefusedOpeningLeavesTheOpenRecordAlone) {
  Harness h({.recording = true});
  h.task->set(session::TaskContext{"first task", {}});
  h.running("ep-1");
  // The current task changes while ep-1's record is open. The sidecar must still say "first task",
  // both because the record took its task at the opening and because the refused opening may not
  // replace it.
  h.task->set(session::TaskContext{"second task", {}});
  h.run({open_ep("ep-2")});  // refused: ep-1 is live
  ASSERT_NE(h.reducer->open_record(), nullptr);
  EXPECT_EQ(h.reducer->open_record()->builder().episode_id, EpisodeId("ep-1"));
  // The first of these events comes after the refusal while ep-1 is still running. If the refused
  // opening had swapped or closed the record, it would be lost or written elsewhere.
  h.run({E::FirstGatedAction{}, terminate(Outcome::Success)});
  EXPECT_EQ(h.reducer->open_record(), nullptr);

  const auto files = files_in(h.dir->path());
  EXPECT_EQ(std::count(files.begin(), files.end(), "ep-2.mcap"), 0);
  const auto recording = read_recording(h.dir->path());
  ASSERT_TRUE(recording.ok) << recording.error;
  ASSERT_EQ(recording.entries.size(), 1u);
  // The outcome is kept in two places, the recording's entry line and the sidecar, and both have
  // to agree.
  EXPECT_EQ(recording.entries[0].line.at("outcome"), "TERMINAL_OUTCOME_SUCCESS");
  const auto& sc = recording.entries[0].sidecar;
  EXPECT_EQ(sc.episode_id(), "ep-1");
  EXPECT_EQ(sc.task(), "first task");
  EXPECT_EQ(sc.outcome(), pb::TERMINAL_OUTCOME_SUCCESS);
  // Every event of ep-1 is in its record, the ones after the refusal too.
  const auto topics = read_topics(h.dir->path() / "ep-1.mcap");
  ASSERT_TRUE(topics.ok) << topics.error;
  // The events are also written twice, as messages in the file and as a list in the sidecar. Equal
  // counts, together with the last one being the terminal state, show that the record stayed open
  // to the end.
  EXPECT_EQ(topics.messages<pb::EpisodeEvent>("/quodra/events").size(), static_cast<std::size_t>(sc.events_size()));
  EXPECT_EQ(sc.events(sc.events_size() - 1).state().to(), pb::EPISODE_STATE_TERMINAL);
}

TEST(ReducerVerbs, AReleasedClaimsQueuedSendsNeverRun) {
  Harness h;
  h.running("ep-1");
  h.run({grant("c1"), engage("c1")});
  // The bypass pump queued two steps of the claim; the first is executing
  // (held inside the send verb) when the claim is released.
  h.verb_log->block_sends();
  auto chunk = std::make_shared<const quodra_types::action::ActionChunk>();
  h.verb_dispatch->request(quodra_types::verb::VerbRequest::Send{chunk});
  // Waits until the first send is inside the verb. Without this the release could come while both
  // were still queued, both would be discarded, and the expected "send" would be missing.
  ASSERT_TRUE(h.verb_log->wait_calls(1));
  h.verb_dispatch->request(quodra_types::verb::VerbRequest::Send{chunk});
  // The release is stepped while the verb thread is still held in the first send, so the reducer
  // may not wait for that thread to discard the queue; otherwise the test would hang here.
  h.run({release("c1")});
  ASSERT_FALSE(h.status().claim_active);
  h.verb_log->release_send();
  // A later request shows the verb thread went past the stale step.
  h.verb_dispatch->request(quodra_types::verb::VerbRequest::Home{});
  // Two calls are the send that was already running and the home. Had the stale step run, it would
  // have been the second call, and the list below would read differently.
  ASSERT_TRUE(h.verb_log->wait_calls(2));
  EXPECT_EQ(h.verb_log->calls(), (std::vector<std::string>{"send", "home"}));
}

// A plane's revocation of send takes its steps buffered for the gate and
// for `send`, also those an intake pushed while the revocation was being
// applied (it read the status before the revocation showed), and also when
// the step fails once its transition is applied.
TEST(ReducerVerbs, ARevokedPlanesBufferedStepsAreDiscarded) {
  // The second row throws after the transition, when the revocation is already in the state
  // machine. Discarding the steps may not depend on the rest of the step completing.
  const std::vector<std::pair<std::string, bool>> rows = {
      {"the step completes", false},
      {"the step fails after its transition", true},
  };
  for (const auto& [name, fails] : rows) {
    SCOPED_TRACE(name);
    // The hook has to reach the harness that it is itself a constructor argument of. The pointer
    // is filled right after construction, before any grant change is injected, so the hook does
    // not see it null.
    Harness* harness = nullptr;
    Harness h({.tweak = [](SessionConfig& c) {
                 c.grants = {quodra_types::grants::Grant{Verb::Send, {}, std::nullopt, false}};
               },
               .after_transition = [&, fails](const ack::Injected& in) {
                 // The hook runs for each event that is stepped, so everything but the grant
                 // change is let through. The extra step is pushed in the middle of the
                 // revocation, after the transition, as a concurrent intake would do it.
                 if (!in.event.is<E::GrantChange>()) return;
                 EXPECT_TRUE(harness->intake.try_push(queued_step()));
                 if (fails) throw std::runtime_error("no memory");
               }});
    harness = &h;
    h.running("ep-1");
    // The claim carries the session "sess-1", the same one the grant change below names, so the
    // revocation concerns this claim's plane.
    h.run({E::ClaimGranted{"plane", actor(), ClaimId("c1"), 0, false, std::string("sess-1")}, engage("c1")});
    // One step is buffered before the revocation and one during it. Finding the intake empty at
    // the end covers both, so the clearing has to come after the second push.
    ASSERT_TRUE(h.intake.try_push(queued_step()));
    // The epoch stands for what is queued towards send. It is compared for being different, not
    // for a certain value, since the number of bumps is not part of the rule.
    const std::uint64_t epoch = h.verb_dispatch->send_epoch();
    h.run({E::GrantChange{{{"ops", quodra_fsm::granthealth::GrantStatus::Revoked, Verb::Send}}, 0,
                          std::string("sess-1")}});
    // The status keeps one flag for each configured grant. The configuration above has the send
    // grant alone, hence a list with a single true, and it shows up in the failing row as well.
    const auto revoked = h.status().grants_revoked;
    ASSERT_TRUE(revoked);
    EXPECT_EQ(*revoked, std::vector<bool>{true});
    EXPECT_FALSE(h.gate->pop_due(INT64_MAX / 2).has_value());
    EXPECT_NE(h.verb_dispatch->send_epoch(), epoch) << "what was queued for send is discarded";
  }
}

TEST(ReducerVerbs, VerbEffectsReachTheVerbThread) {
  Harness h({.handoff = HandoffPolicy::HoldFirst{}});
  h.running("ep-1");
  // Under this handoff the engage asks for a hold before the intervention takes over, so the first
  // verb call comes from the engage itself.
  h.run({grant("c1"), engage("c1")});  // hold first
  ASSERT_TRUE(h.verb_log->wait_calls(1));
  // The hold's outcome is injected by hand, and the emergency stop follows it. Waiting for the
  // hold call first keeps the order of the two calls certain.
  h.run({E::VerbOutcome{0, std::nullopt, true, Verb::Hold, false, {}}, E::EStop{}});
  ASSERT_TRUE(h.verb_log->wait_calls(2));
  EXPECT_EQ(h.verb_log->calls(), (std::vector<std::string>{"hold", "estop"}));
}

// A step refused where it would have left the SDK (a gate tick or a send) is
// said by the reducer's next pass like an intake limit refusal: warned and
// rejected to the state machine once per claim, however many follow.
TEST(ReducerVerbs, AStepRefusedWhereItWouldLeaveIsSaidOncePerClaim) {
  // Shared with the hook, which notes each rejection as the state machine is about to step it, in
  // the form "source: detail". This shows what the state machine is told, separately from what is
  // logged.
  auto rejected = std::make_shared<std::vector<std::string>>();
  Harness h({.before_step = [rejected](const ack::Injected& in) {
    if (const auto* r = in.event.get_if<E::InterventionRejected>()) {
      rejected->push_back(r->source + ": " + r->reason.detail());
    }
  }});
  h.running("ep-1");
  h.run({grant("c1"), engage("c1")});
  // The refusals name a joint whose last command is not finite: joints
  // named for the reason each stands for.
  const auto space = quodra_types::space::ActionSpace::from_pb(pb_text<quodra::v0::ActionSpace>(
      R"(joint_position { joints { name: "why" max_velocity: 1 } joints { name: "again" max_velocity: 1 }
                          joints { name: "later" max_velocity: 1 } joints { name: "c2" max_velocity: 1 }
                          joints { name: "jogged" max_velocity: 1 } }
         rate_hz: 100)"));
  ASSERT_TRUE(space.has_value());
  const auto track = quodra_gate::speed::CommandTrack::make(*space);
  // A refusal holds a joint's index and not its name. The gate needs this track to turn the index
  // into the name that the messages quote.
  h.gate->set_command_track(track);
  // Turns a joint name into a refusal for its index: "later" becomes 2. The list repeats the order
  // of the joints in the space above; a name that is not in it would give 5, one past the last
  // joint.
  const auto refusal = [](std::string_view joint) {
    const std::vector<std::string_view> names = {"why", "again", "later", "c2", "jogged"};
    const auto at = static_cast<std::uint32_t>(std::find(names.begin(), names.end(), joint) - names.begin());
    return quodra_gate::speed::Verdict{quodra_gate::speed::Verdict::Kind::NotFinite, 0, at};
  };
  const std::string unknown = " has no finite last command: the robot's position is unknown";
  struct Step {
    std::vector<E> events;           // first
    std::vector<std::string> whys;   // then refused, in this order
    std::vector<std::string> warned;
    std::vector<std::string> rejected;
  };
  // The first refusal under c1 is said, and "again" and "later" are swallowed, the latter in a
  // later pass, so the memory lasts across passes. A new claim starts afresh: c2 is said once
  // more, and so is the jog's claim, with the jog as source in place of agent-chunk.
  const std::vector<Step> steps = {
      {{},
       {"why", "again"},
       {"intervention chunk refused: joint why" + unknown +
        " (further limit refusals under this claim are not logged)"},
       {"agent-chunk: chunk refused: joint why" + unknown}},
      {{}, {"later"}, {}, {}},
      {{release("c1"), grant("c2")},
       {"c2"},
       {"intervention chunk refused: joint c2" + unknown + " (further limit refusals under this claim are not logged)"},
       {"agent-chunk: chunk refused: joint c2" + unknown}},
      // The local jog's step is the jog's.
      {{release("c2"), E::ClaimGranted{"local-ui-jog", actor(ActorKind::SiteOperator), ClaimId("ui-jog-1"), 0, true,
                                       std::nullopt}},
       {"jogged"},
       {"intervention chunk refused: joint jogged" + unknown +
        " (further limit refusals under this claim are not logged)"},
       {"local-ui-jog: chunk refused: joint jogged" + unknown}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& st = steps[i];
    for (const auto& e : st.events) h.inject(e);
    h.settle();
    // The row's own events have been stepped by now. Clearing here leaves the list to the
    // rejections caused by the refusals below.
    rejected->clear();
    auto capture = std::make_shared<quodra_platform::log::CaptureSink>();
    {
      quodra_platform::log::ScopedSink sink(capture);
      // Refusals are reported to the gate directly, in the place of a gate tick or a send. With
      // two before one pass, the first is the one that gets reported.
      for (const auto& why : st.whys) h.gate->refuse_played(refusal(why));
      h.pass();
      // The pass picks up the refusal; settling steps whatever it queued, so the rejection has
      // reached the hook before the lists are compared.
      h.settle();
    }
    std::vector<std::string> warned;
    for (const auto& rec : capture->records()) {
      // These warnings go out under the intake's log target although the reducer writes them, so
      // they read like the refusals of the intake itself.
      if (rec.target != pumps::INTAKE_LOG_TARGET) continue;
      EXPECT_EQ(rec.level, quodra_platform::log::Level::Warn);
      warned.push_back(rec.message);
    }
    EXPECT_EQ(warned, st.warned);
    EXPECT_EQ(*rejected, st.rejected);
    // The pending mark is cleared also in the second step, where nothing was said. A mark left
    // standing would be taken up again by a later pass, possibly under another claim.
    EXPECT_FALSE(h.gate->played_refusal_pending());
  }
}

}  // namespace
}  // namespace rtest
