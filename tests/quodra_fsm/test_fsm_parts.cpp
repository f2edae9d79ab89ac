// The state machine's building blocks: episode-event builders, lease rules,
// grant-health hysteresis, the step context's gate bookkeeping, defaults and
// debug texts.
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "quodra_fsm/emit.hpp"
#include "quodra_fsm/session.hpp"
#include "support_driver.hpp"

namespace quodra_fsm {
namespace {

namespace pb = quodra::v0;
using claim::ActiveClaim;
using config::HandoffPolicy;
using config::LeaseEnforcement;
using config::SessionConfig;
using episode::InterventionStage;
using episode::Outcome;
using episode::Phase;
using episode::PhaseKind;
using granthealth::GrantHealthEntry;
using granthealth::GrantStatus;
using granthealth::ObserveResult;
using quodra_types::grants::Grant;
using quodra_types::grants::Verb;
using quodra_types::ids::ClaimId;
using quodra_types::ids::ClientId;
using quodra_types::ids::EpisodeId;
using quodra_types::ids::LeaseId;
using quodra_types::outcome::GateMode;
using quodra_types::provenance::ActorKind;
using quodra_types::provenance::ActorRef;
using quodra_types::provenance::Provenance;

// Nanoseconds in one millisecond. The grant bounds, proxy samples and handoff times in these tests
// are int64 nanoseconds, so 10 * MS is 10000000.
constexpr std::int64_t MS = 1'000'000;

// Turns a row's expected text into a message. The check is EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value. A text that does not parse, for instance
// after a field is renamed in the schema, therefore fails here with the text printed, and the
// caller still goes on to compare what came back.
pb::EpisodeEvent parse(const std::string& text) {
  pb::EpisodeEvent ev;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &ev)) << text;
  return ev;
}

// The claim behind the claim-event row. Its actor has an id and a display name, so the row can
// check that both reach the message next to the actor kind.
ActiveClaim teleop_claim() {
  return ActiveClaim{"teleop", ClaimId("c1"),
                     std::make_shared<const ActorRef>(ActorRef{"p-7", "Pat", ActorKind::Teleoperator}), false,
                     std::nullopt};
}

// Compares what each emit builder returns with a whole message written as protobuf text. The
// builders run while the table is initialised, before the loop starts, so a crash inside one is
// not labelled with its row's name.
TEST(FsmParts, EpisodeEventBuilders) {
  const EpisodeId ep("ep-1");
  struct Row {
    const char* name;
    pb::EpisodeEvent built;
    const char* expect;
  };
  // Only the detail is set, so ok stays at its default of false. The expected text spells out ok:
  // false and still matches. A judgment's passed is different: there absent and false are two
  // separate results, and two rows below tell them apart.
  pb::ResetResult timed_out;
  timed_out.set_detail("reset window timed out");
  // Time 5 is passed to every builder. Some payloads repeat it inside, such as t_acquired_ns of a
  // lease or t_ns of a fault, while effective_t_ns of a grant change is its own argument, 9. A
  // nullopt episode must leave episode_id out. In the dual-write row the caller's text lands in
  // trace_ref, because detail is fixed. The metadata row passes b before a to show that order does
  // not matter, as map entries are matched by key.
  const std::vector<Row> rows = {
      {"first transition has no from phase",
       emit::state_transition(5, ep, std::nullopt, PhaseKind::Intervention, "engage", std::nullopt),
       R"(t_ns: 5 episode_id: "ep-1" state { to: EPISODE_STATE_INTERVENTION reason: "engage" })"},
      {"transition to PostReset carries the pinned outcome",
       emit::state_transition(5, ep, PhaseKind::Running, PhaseKind::PostReset, "mark", Outcome::Failure),
       R"(t_ns: 5 episode_id: "ep-1" state { from: EPISODE_STATE_RUNNING to: EPISODE_STATE_POST_RESET
          reason: "mark" outcome: TERMINAL_OUTCOME_FAILURE })"},
      {"claim event repeats the episode id and carries no grant time",
       emit::claim_event(5, ep, pb::CLAIM_EVENT_KIND_GRANTED, teleop_claim(), "d"),
       R"(t_ns: 5 episode_id: "ep-1" claim { kind: CLAIM_EVENT_KIND_GRANTED detail: "d"
          claim { claim_id: "c1" episode_id: "ep-1" source_name: "teleop"
                  actor { kind: ACTOR_KIND_TELEOPERATOR id: "p-7" display_name: "Pat" } } })"},
      {"lease event with a lease stamps the acquisition time",
       emit::lease_event(5, ep, pb::LEASE_EVENT_KIND_HANDED_OFF, emit::LeaseRef{LeaseId("l-2"), ClientId("src")},
                         LeaseEnforcement::Advisory, "from l-1"),
       R"(t_ns: 5 episode_id: "ep-1" lease { kind: LEASE_EVENT_KIND_HANDED_OFF detail: "from l-1"
          lease { lease_id: "l-2" holder_client_id: "src" enforcement: LEASE_ENFORCEMENT_ADVISORY t_acquired_ns: 5 } })"},
      {"denied lease without an episode carries no lease",
       emit::lease_event(5, std::nullopt, pb::LEASE_EVENT_KIND_DENIED, std::nullopt, LeaseEnforcement::Enforced,
                         "held by another client"),
       R"(t_ns: 5 lease { kind: LEASE_EVENT_KIND_DENIED detail: "held by another client" })"},
      {"intervention", emit::intervention(5, ep, InterventionStage::Retake, ClaimId("c1")),
       R"(t_ns: 5 episode_id: "ep-1" intervention { phase: INTERVENTION_PHASE_RETAKE claim_id: "c1" })"},
      {"tripwire without an episode", emit::tripwire(5, std::nullopt, "hb", Verb::Hold, "stale"),
       R"(t_ns: 5 tripwire { name: "hb" detail: "stale" requested_verb: VERB_HOLD })"},
      {"fault without an episode", emit::fault(5, std::nullopt, pb::FAULT_KIND_ESTOP, "estop", "emergency stop"),
       R"(t_ns: 5 fault { kind: FAULT_KIND_ESTOP source: "estop" detail: "emergency stop" t_ns: 5 })"},
      {"gate mode change", emit::gate_mode_change(5, ep, GateMode::Bypass, GateMode::Passthrough, "r"),
       R"(t_ns: 5 episode_id: "ep-1" gate { from: GATE_MODE_BYPASS to: GATE_MODE_PASSTHROUGH reason: "r" })"},
      {"dual write always writes its fixed detail", emit::dual_write(5, ep, 40, "my own detail", 0.5, Verb::Hold),
       R"(t_ns: 5 episode_id: "ep-1" dual_write { detail: "commanded-vs-proprioception divergence during advisory-lease bypass"
          divergence_metric: 0.5 window_ns: 40 trace_ref: "my own detail" action_taken: VERB_HOLD })"},
      {"grant change without an episode",
       emit::grant_change(5, std::nullopt, Verb::Send, GrantStatus::Active, GrantStatus::Revoked, "ops", 9),
       R"(t_ns: 5 grant { verb: VERB_SEND from: GRANT_STATUS_ACTIVE to: GRANT_STATUS_REVOKED reason: "ops"
          effective_t_ns: 9 })"},
      {"reset verification",
       emit::reset_verification(5, ep, episode::VerificationMode::OptimisticAsync, false, true),
       R"(t_ns: 5 episode_id: "ep-1" reset_verification { mode: RESET_VERIFICATION_MODE_OPTIMISTIC_ASYNC
          verified: false invalidated_async: true t_ns: 5 })"},
      {"judgment without a verdict leaves passed absent", emit::judgment(5, ep, "j", std::nullopt),
       R"(t_ns: 5 episode_id: "ep-1" judgment { judgment { judge_id: "j" t_ns: 5 } })"},
      {"judgment with a failed verdict", emit::judgment(5, ep, "j", false),
       R"(t_ns: 5 episode_id: "ep-1" judgment { judgment { judge_id: "j" passed: false t_ns: 5 } })"},
      {"mark", emit::mark(5, ep, pb::MARK_KIND_RETAKE), R"(t_ns: 5 episode_id: "ep-1" mark { kind: MARK_KIND_RETAKE })"},
      {"post-reset result", emit::post_reset(5, ep, false, "stuck", Outcome::AbortedRetake),
       R"(t_ns: 5 episode_id: "ep-1" post_reset { result { ok: false detail: "stuck" }
          pinned_outcome: TERMINAL_OUTCOME_ABORTED_RETAKE })"},
      {"opened window has no claim and no result",
       emit::reset_window(5, ep, pb::RESET_WINDOW_EVENT_KIND_OPENED, episode::ResetKind::Post, "p", ActorKind::Agent, "",
                          std::nullopt),
       R"(t_ns: 5 episode_id: "ep-1" reset_window { kind: RESET_WINDOW_EVENT_KIND_OPENED reset: RESET_KIND_POST
          prompt: "p" expected_actor: ACTOR_KIND_AGENT })"},
      {"timed-out window carries its result",
       emit::reset_window(5, ep, pb::RESET_WINDOW_EVENT_KIND_TIMED_OUT, episode::ResetKind::Pre, "p",
                          ActorKind::SiteOperator, "c1", timed_out),
       R"(t_ns: 5 episode_id: "ep-1" reset_window { kind: RESET_WINDOW_EVENT_KIND_TIMED_OUT reset: RESET_KIND_PRE
          prompt: "p" expected_actor: ACTOR_KIND_SITE_OPERATOR claim_id: "c1"
          result { ok: false detail: "reset window timed out" } })"},
      {"agent invite with empty metadata", emit::agent_invite(5, ep, "task", 30, {}),
       R"(t_ns: 5 episode_id: "ep-1" agent_invite { prompt: "task" timeout_ns: 30 })"},
      {"agent invite with metadata", emit::agent_invite(5, ep, "task", 30, {{"b", "2"}, {"a", "1"}}),
       R"(t_ns: 5 episode_id: "ep-1" agent_invite { prompt: "task" timeout_ns: 30
          task_metadata { key: "a" value: "1" } task_metadata { key: "b" value: "2" } })"},
  };
  // A mismatch does not stop the loop, so one run reports every row that differs.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto want = parse(r.expect);
    std::string diff;
    // A new differencer and a new string for each row keep one row's report out of the next. The
    // string has to be attached before Compare, which writes into it.
    google::protobuf::util::MessageDifferencer d;
    d.ReportDifferencesToString(&diff);
    // The comparison covers the full message in both directions, so a field the builder sets
    // beyond the expected text fails the row just as a missing one does. With the expected message
    // first, the report calls a missing field deleted and an extra one added.
    EXPECT_TRUE(d.Compare(want, r.built)) << diff;
  }
}

// Runs the lease step as a function from a state and a command to a new state and an outcome. Each
// row starts from its own state, so rows can be added or moved freely. Both results are checked: a
// denied command must leave the state as it was, and a granted one must name the same lease in the
// state and in the outcome.
TEST(FsmParts, LeaseRules) {
  using lease::HeldLease;
  using lease::LeaseCmd;
  using lease::LeaseOutcome;
  // The two starting points: loop holds L1, or, with a default-constructed state, nobody holds a
  // lease.
  const lease::LeaseState held = HeldLease{LeaseId("L1"), ClientId("loop")};
  const lease::LeaseState none;
  struct Row {
    const char* name;
    lease::LeaseState state;
    LeaseCmd cmd;
    lease::LeaseState want_state;
    LeaseOutcome want;
  };
  // T is the token offered for a new lease. It is used when a free lease is acquired or the
  // current one is handed off, and ignored when the holder acquires again: loop keeps L1. A
  // handoff to the holder itself does replace L1 with T, so the old token goes stale. Release and
  // handoff must name the current id, L1; L0 is refused even though a lease is held. Revoking
  // everything succeeds with nothing held and then reports no id.
  const std::vector<Row> rows = {
      {"re-acquire by the holder keeps its lease and ignores the token", held,
       LeaseCmd::Acquire{ClientId("loop"), LeaseId("T")}, held, LeaseOutcome::Granted{LeaseId("L1"), ClientId("loop")}},
      {"acquire by another client", held, LeaseCmd::Acquire{ClientId("other"), LeaseId("T")}, held,
       LeaseOutcome::Denied{"held by another client"}},
      {"acquire when free", none, LeaseCmd::Acquire{ClientId("other"), LeaseId("T")},
       HeldLease{LeaseId("T"), ClientId("other")}, LeaseOutcome::Granted{LeaseId("T"), ClientId("other")}},
      {"release of the current id", held, LeaseCmd::Release{LeaseId("L1")}, none, LeaseOutcome::Released{LeaseId("L1")}},
      {"release of another id", held, LeaseCmd::Release{LeaseId("L0")}, held,
       LeaseOutcome::Denied{"stale or wrong lease token"}},
      {"release when free", none, LeaseCmd::Release{LeaseId("L1")}, none, LeaseOutcome::Denied{"no lease held"}},
      {"handoff from the current id", held, LeaseCmd::Handoff{LeaseId("L1"), ClientId("src"), LeaseId("T")},
       HeldLease{LeaseId("T"), ClientId("src")}, LeaseOutcome::HandedOff{LeaseId("L1"), LeaseId("T"), ClientId("src")}},
      {"handoff to the holder yields a fresh token", held,
       LeaseCmd::Handoff{LeaseId("L1"), ClientId("loop"), LeaseId("T")}, HeldLease{LeaseId("T"), ClientId("loop")},
       LeaseOutcome::HandedOff{LeaseId("L1"), LeaseId("T"), ClientId("loop")}},
      {"handoff from an older id", held, LeaseCmd::Handoff{LeaseId("L0"), ClientId("src"), LeaseId("T")}, held,
       LeaseOutcome::Denied{"handoff from a token that is not the current holder"}},
      {"handoff when free", none, LeaseCmd::Handoff{LeaseId("L1"), ClientId("src"), LeaseId("T")}, none,
       LeaseOutcome::Denied{"no lease to hand off"}},
      {"revoke all when held", held, LeaseCmd::RevokeAll{}, none, LeaseOutcome::RevokedAll{LeaseId("L1")}},
      {"revoke all when free", none, LeaseCmd::RevokeAll{}, none, LeaseOutcome::RevokedAll{std::nullopt}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = lease::step(r.state, r.cmd);
    EXPECT_EQ(got.state, r.want_state);
    // The outcome is checked with its own equality, so a failure here shows only the row name and
    // not the two values.
    EXPECT_TRUE(got.outcome == r.want);
  }
}

// Feeds proxy samples to grant entries and checks the result after each one. The first entry is
// carried through several stages, so the order of the feeds matters: counters and status left by
// one are the starting point of the next.
TEST(FsmParts, GrantHealthHysteresis) {
  // N = 1, M = 3, r = 0.8, bound 10 ms: threshold 8 ms.
  struct Sample {
    std::int64_t a, b;
    ObserveResult want;
  };
  GrantHealthEntry e = GrantHealthEntry::for_grant(Grant{Verb::Send, {}, 10 * MS, false});
  // Passes the same limits with every sample: one sample over the bound to ask for a demotion,
  // three under the threshold to undo one, and a ratio of 0.8. The trace message names the sample
  // that failed.
  auto feed = [&](std::initializer_list<Sample> samples) {
    for (const auto& s : samples) {
      SCOPED_TRACE(::testing::Message() << s.a << "," << s.b);
      EXPECT_EQ(e.observe({s.a, s.b}, 1, 3, 0.8), s.want);
    }
  };
  // Over the bound means strictly over: 10 ms against a bound of 10 ms changes nothing. The next
  // sample, 12 ms and 3 ms, asks for a demotion at once because one is enough. The third is worse
  // still but must not ask again while the first request is pending.
  feed({{10 * MS, 0, ObserveResult::NoChange},  // equal to the bound is not over it
        {12 * MS, 3 * MS, ObserveResult::DemotionPending},
        {13 * MS, 0, ObserveResult::NoChange}});  // already pending
  // The text still names 12 ms, so the 13 ms sample did not overwrite the first reason. It also
  // shows that a sample's two values are not added, which would have given 15 ms.
  EXPECT_EQ(e.pending_demotion, "proxy signal 12000000ns exceeded declared bound 10000000ns");
  // Samples of 9 ms and 8 ms lie between the threshold and the bound. They neither cancel the
  // pending demotion nor count as recovery, since 8 ms is not strictly under the threshold.
  feed({{9 * MS, 0, ObserveResult::NoChange}, {8 * MS, 0, ObserveResult::NoChange}});  // band, threshold included
  EXPECT_TRUE(e.pending_demotion.has_value());
  EXPECT_EQ(e.over_bound, 0u);
  EXPECT_EQ(e.status, GrantStatus::Active);  // observe never demotes by itself
  // The test now acts for the caller, which has to carry out a demotion itself: it clears the
  // request and sets the status.
  e.pending_demotion.reset();
  e.status = GrantStatus::Demoted;
  // Three samples in a row under 8 ms are needed, so the first two report no change and the third
  // re-promotes. Unlike a demotion, this status change is made by observe itself, and the counter
  // starts again from 0.
  feed({{7 * MS, 0, ObserveResult::NoChange}, {0, 7 * MS, ObserveResult::NoChange}, {1, 1, ObserveResult::Repromoted}});
  EXPECT_EQ(e.status, GrantStatus::Active);
  EXPECT_EQ(e.under_band, 0u);

  // A partition-demoted entry is not re-promoted by samples.
  e.status = GrantStatus::Demoted;
  // The three samples that follow are far under the threshold and would re-promote an ordinary
  // demoted entry. The flag alone holds this one back.
  e.partition_demoted = true;
  feed({{1, 1, ObserveResult::NoChange}, {1, 1, ObserveResult::NoChange}, {1, 1, ObserveResult::NoChange}});
  EXPECT_EQ(e.status, GrantStatus::Demoted);

  // Without a declared bound nothing changes, however bad the sample.
  GrantHealthEntry unbounded = GrantHealthEntry::for_grant(Grant{Verb::Send, {}, std::nullopt, false});
  // The largest possible value would be over any bound, yet the entry has none to compare it with,
  // so not even the counter moves.
  EXPECT_EQ(unbounded.observe({std::numeric_limits<std::int64_t>::max(), 0}, 1, 3, 0.8), ObserveResult::NoChange);
  EXPECT_EQ(unbounded.over_bound, 0u);

  // Counters wrap; a NaN ratio gives threshold 0, a huge one saturates.
  GrantHealthEntry w = GrantHealthEntry::for_grant(Grant{Verb::Hold, {}, 10, false});
  // With the counter at 4294967295, the sample of 11 over the bound of 10 takes it to 0. Unsigned
  // arithmetic makes this wrap well defined.
  w.over_bound = std::numeric_limits<std::uint32_t>::max();
  w.status = GrantStatus::Demoted;
  EXPECT_EQ(w.observe({11, 0}, 1, 3, 0.8), ObserveResult::NoChange);
  EXPECT_EQ(w.over_bound, 0u);
  // With a threshold of 0, only a negative signal is strictly under it, hence the sample of -1 and
  // -5. One sample is enough here because the re-promotion count passed is 1.
  EXPECT_EQ(w.observe({-1, -5}, 1, 1, std::numeric_limits<double>::quiet_NaN()), ObserveResult::Repromoted);
  w.status = GrantStatus::Demoted;
  // 10 times 1e300 does not fit in an int64, and converting such a double directly is undefined in
  // C++, so the threshold has to be clamped. The sample of 10 equals the bound, so it is not over,
  // and it lies under the clamped threshold.
  EXPECT_EQ(w.observe({10, 0}, 1, 1, 1e300), ObserveResult::Repromoted);
}

// Pins values that other code and the golden traces rely on: the defaults of a minimal
// configuration, the state made from it, the debug spellings and the tag numbers. A change to one
// of them should be deliberate and made here too.
TEST(FsmParts, DefaultsAndDebugTexts) {
  const auto c = SessionConfig::minimal("customer-loop", HandoffPolicy::HoldFirst{}, LeaseEnforcement::Advisory);
  EXPECT_EQ(c.local_actor_id, "customer-loop");
  EXPECT_EQ(c.handoff, HandoffPolicy(HandoffPolicy::HoldFirst{}));
  EXPECT_EQ(c.lease_enforcement, LeaseEnforcement::Advisory);
  // Both times are in nanoseconds: 2 seconds for the heartbeat and 10 seconds for settling. The
  // settle default also fixes the deadline used in the engage test at the end.
  EXPECT_EQ(c.heartbeat_ns, 2'000'000'000);
  EXPECT_EQ(c.settle_ns, 10'000'000'000);
  EXPECT_EQ(c.hysteresis_ratio, 0.8);
  EXPECT_EQ(c.demote_after, 1u);
  EXPECT_EQ(c.repromote_after, 3u);
  EXPECT_EQ(c.clutch_source_name, "custom");
  EXPECT_EQ(c.clutch_actor_kind, ActorKind::SiteOperator);
  EXPECT_EQ(c.session_id, "session-1");
  EXPECT_EQ(c.robot_id, "robot-1");
  EXPECT_EQ(c.cell_id, "cell-1");
  EXPECT_TRUE(c.grants.empty());
  EXPECT_FALSE(c.space_has_delta);

  auto three = c;
  // The three grants differ in verb and bound so that a mix-up of entries would show. The e-stop
  // grant has no latency bound.
  three.grants = {Grant{Verb::Send, {}, 5, false}, Grant{Verb::Estop, {}, std::nullopt, true},
                  Grant{Verb::Hold, {}, 7, false}};
  // Health entries keep the order and number of the configured grants, so index 1 is the e-stop
  // and index 2 the hold with its bound of 7.
  const auto s = session::SessionFsm::make(three);
  ASSERT_EQ(s.grant_health.size(), 3u);
  EXPECT_EQ(s.grant_health[1].verb, Verb::Estop);
  EXPECT_EQ(s.grant_health[2].declared_latency_bound_ns, 7);
  for (const auto& e : s.grant_health) EXPECT_EQ(e.status, GrantStatus::Active);
  EXPECT_TRUE(s.plane_connected);
  // A new session has no phase until an episode is opened, so callers must check before reading
  // it.
  EXPECT_FALSE(s.phase().has_value());
  EXPECT_EQ(s.gate_mode, GateMode::Passthrough);
  EXPECT_EQ(s.engage_wait, claim::EngageWait::Idle);

  // An intervention shows its stage and a terminal phase its outcome; the other phases are bare
  // names. Golden traces compare this text, so a new spelling breaks them as well.
  const std::vector<std::pair<Phase, std::string>> phases = {
      {Phase::Resetting{}, "Resetting"},
      {Phase::Ready{}, "Ready"},
      {Phase::Running{}, "Running"},
      {Phase::Intervention{InterventionStage::Engage}, "Intervention(Engage)"},
      {Phase::Intervention{InterventionStage::Settle}, "Intervention(Settle)"},
      {Phase::Intervention{InterventionStage::Release}, "Intervention(Release)"},
      {Phase::Terminal{Outcome::Success}, "Terminal(Success)"},
      {Phase::Terminal{Outcome::Failure}, "Terminal(Failure)"},
      {Phase::Terminal{Outcome::Abort}, "Terminal(Abort)"},
      {Phase::Terminal{Outcome::AbortedRetake}, "Terminal(AbortedRetake)"},
      {Phase::PostReset{}, "PostReset"},
  };
  for (const auto& [p, text] : phases) EXPECT_EQ(p.debug(), text);
  EXPECT_EQ(episode::to_pb(PhaseKind::PostReset), pb::EPISODE_STATE_POST_RESET);

  // 33 event types take tags 0 to 32. Tag 33 is therefore the first one past the end, and its name
  // must come back as a question mark instead of an out-of-range read. Adding, removing or
  // reordering event types shifts these numbers.
  EXPECT_EQ(event::SessionEvent::COUNT, 33u);
  const event::SessionEvent boundary = event::SessionEvent::ChunkBoundaryReached{};
  EXPECT_EQ(boundary.tag(), 9);
  // This event was made without a time and reports none. In scripts the driver stamps it when it
  // is injected.
  EXPECT_FALSE(boundary.time().has_value());
  EXPECT_EQ(event::tag_name(31), "AgentUpdateDenied");
  EXPECT_EQ(event::tag_name(32), "PlaneSessionChanged");
  EXPECT_EQ(event::tag_name(33), "?");

  // An effect is identified by its tag together with its sub number. Both effects here have sub 4,
  // one for the deadline kind and one for the verb, and only the tag tells them apart.
  const effect::Effect arm = effect::Effect::ArmDeadline{effect::DeadlineKind::AgentInvite, 5};
  EXPECT_EQ(arm.tag(), 2);
  EXPECT_EQ(arm.sub(), 4);
  const effect::Effect verb = effect::Effect::VerbCommand{Verb::Estop};
  EXPECT_EQ(verb.tag(), 1);
  EXPECT_EQ(verb.sub(), 4);
  // The null event is enough because the tag depends on which kind of effect is held, not on the
  // event it points to.
  EXPECT_EQ(effect::Effect(effect::Effect::Emit{nullptr}).tag(), 10);
}

// Checks how a claim's actor kind decides the provenance stamped on its actions. Teleoperator,
// agent and policy have fixed values and ignore the source name, while site operator and system
// become custom and carry it.
TEST(FsmParts, ClaimProvenance) {
  struct Row {
    ActorKind kind;
    bool self;
    Provenance want;
  };
  const std::vector<Row> rows = {
      {ActorKind::Teleoperator, false, Provenance::teleop()},
      {ActorKind::Agent, false, Provenance::agent()},
      {ActorKind::Policy, false, Provenance::policy()},
      {ActorKind::SiteOperator, true, Provenance::custom("leader-arm")},
      {ActorKind::System, false, Provenance::custom("leader-arm")},
  };
  for (const auto& r : rows) {
    // Comparing shared pointers compares addresses, so the check on the tag's actor below passes
    // only if it is the very same object. An equal copy would fail.
    auto actor = std::make_shared<const ActorRef>(ActorRef{"", "", r.kind});
    const ActiveClaim c{"leader-arm", ClaimId("x"), actor, r.self, std::nullopt};
    const auto tag = c.provenance();
    EXPECT_EQ(tag.provenance, r.want) << quodra_types::provenance::debug_name(r.kind);
    EXPECT_EQ(tag.actor, actor);  // shared, not copied
    EXPECT_EQ(tag.bypass_approval, r.self);
  }
}

// The gate bookkeeping of one step, on a context made directly.
TEST(FsmParts, StepContextGateBookkeeping) {
  // Builds a running episode by hand, without the driver, so that each block sees the effects of a
  // single step and nothing from opening or starting the episode.
  const auto cfg = SessionConfig::minimal("loop", HandoffPolicy::Immediate{0}, LeaseEnforcement::Enforced);
  session::SessionFsm s = session::SessionFsm::make(cfg);
  s.episode = episode::EpisodeState{};
  s.episode->episode_id = EpisodeId("ep-1");
  s.episode->phase = Phase::Running{};

  // Reduces a step's effects to those about the gate, in order: the mode name for a gate command
  // and the word change for an emitted gate record. Other effects, such as the event of a phase
  // transition, are dropped, so the blocks do not depend on them.
  auto gate_effects = [](const std::vector<effect::Effect>& fx) {
    std::vector<std::string> out;
    for (const auto& e : fx) {
      if (auto* m = e.get_if<effect::Effect::SetGateMode>()) out.emplace_back(quodra_types::outcome::debug_name(m->mode));
      if (auto* em = e.get_if<effect::Effect::Emit>(); em && em->event->has_gate()) out.emplace_back("change");
    }
    return out;
  };
  using V = std::vector<std::string>;

  {  // same mode: nothing at all
    session::Ctx c(cfg, s);
    c.set_gate(1, GateMode::Passthrough, "x");
    // finish is called on a moved context because it ends the step and hands its effects over. It
    // must come last, and the context is not used afterwards.
    EXPECT_TRUE(std::move(c).finish().effects.empty());
  }
  {  // two changes: two records and effects, finish adds none
    // Works on a copy so that the later blocks still start from s with its Passthrough gate.
    auto start = s;
    start.gate_mode = GateMode::Intervention;
    session::Ctx c(cfg, start);
    c.set_gate(1, GateMode::Passthrough, "a");
    c.set_gate(1, GateMode::Reset, "b");
    // Each change gives its record first and then the command. The last command already says
    // Reset, so finish has nothing to add.
    EXPECT_EQ(gate_effects(std::move(c).finish().effects), (V{"change", "Passthrough", "change", "Reset"}));
  }
  {  // a change and back within the step: the last word is re-announced only if it differs
    session::Ctx c(cfg, s);
    c.set_gate(1, GateMode::Bypass, "a");
    c.set_gate(1, GateMode::Passthrough, "b");
    // The step ends in the mode it began with, yet both changes stay visible. They are not folded
    // into nothing, because each was recorded and commanded when it was made.
    EXPECT_EQ(gate_effects(std::move(c).finish().effects), (V{"change", "Bypass", "change", "Passthrough"}));
  }
  {  // the agent no-op condition alone changes: one bare re-announcement
    auto start = s;
    start.episode->agent_invited = true;
    session::Ctx c(cfg, start);
    // The gate mode stays Passthrough, but ending an episode with an invited agent changes whether
    // the agent's actions count. The mode is therefore announced again by finish, without a change
    // record, since no mode changed.
    c.transition(1, Phase::Terminal{Outcome::Abort}, "x", Outcome::Abort);
    EXPECT_EQ(gate_effects(std::move(c).finish().effects), (V{"Passthrough"}));
  }
  {  // a transition to the same phase is still recorded
    session::Ctx c(cfg, s);
    c.transition(1, Phase::Running{}, "again", std::nullopt);
    auto out = std::move(c).finish();
    // Exactly one effect: the transition's event. Running to Running alters neither the gate mode
    // nor the agent condition, so no gate command follows.
    ASSERT_EQ(out.effects.size(), 1u);
    EXPECT_EQ(out.effects[0].get_if<effect::Effect::Emit>()->event->state().from(), pb::EPISODE_STATE_RUNNING);
  }
}

// An engage that holds first keeps the robot held (the reducer publishes
// the hold plan) from its start until it settles or leaves its engage
// stage; a failed hold keeps it there.
TEST(FsmParts, EngageHoldsUntilSettledOrEnded) {
  using namespace fsmtest;
  // The driver's clock starts at 1000 and the default settle time is 10000000000 ns, which gives
  // 10000001000.
  const std::int64_t settle_due = 10'000'001'000;  // settle_ns after the engage at 1000
  struct Case {
    const char* name;
    HandoffPolicy handoff;
    bool delta;
    std::vector<SessionEvent> script;  // after a running episode's grant and engage
    std::string phase;
    bool holds;
  };
  // The hold-first rows follow one engage further and further. A successful hold moves it to
  // Settle and ends the holding, although the lease has yet to settle. A failed hold leaves it in
  // Engage and still holding, even after the settle deadline, until a retake, a terminate or an
  // e-stop ends that stage. The last three rows show that Immediate holds only over a delta space,
  // and that ChunkBoundary waits in Engage without holding, so the stage alone does not decide it.
  const std::vector<Case> cases = {
      {"hold-first: waiting for the hold", HandoffPolicy::HoldFirst{}, false, {}, "Intervention(Engage)", true},
      {"hold-first: the hold returned, the lease settles", HandoffPolicy::HoldFirst{}, false,
       {verb_outcome(Verb::Hold, true)}, "Intervention(Settle)", false},
      {"hold-first: a failed hold keeps it held", HandoffPolicy::HoldFirst{}, false,
       {verb_outcome(Verb::Hold, false)}, "Intervention(Engage)", true},
      {"hold-first: still held past the settle deadline", HandoffPolicy::HoldFirst{}, false,
       {verb_outcome(Verb::Hold, false), deadline(DeadlineKind::Settle, settle_due)}, "Intervention(Engage)", true},
      {"hold-first: the retake after the settle deadline ends it", HandoffPolicy::HoldFirst{}, false,
       {verb_outcome(Verb::Hold, false), deadline(DeadlineKind::Settle, settle_due), retake("c1", "ep-2")},
       "Resetting", false},
      {"hold-first: a terminate ends it", HandoffPolicy::HoldFirst{}, false,
       {verb_outcome(Verb::Hold, false), terminate(Outcome::Abort)}, "Terminal(Abort)", false},
      {"hold-first: an e-stop ends it", HandoffPolicy::HoldFirst{}, false, {estop()}, "Terminal(Abort)", false},
      {"immediate over a delta space holds first", HandoffPolicy::Immediate{5 * MS}, true, {},
       "Intervention(Engage)", true},
      {"immediate without a delta space does not", HandoffPolicy::Immediate{5 * MS}, false, {},
       "Intervention(Settle)", false},
      {"chunk boundary does not, delta or not", HandoffPolicy::ChunkBoundary{250 * MS}, true, {},
       "Intervention(Engage)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = SessionConfig::minimal("loop", c.handoff, LeaseEnforcement::Enforced);
    cfg.space_has_delta = c.delta;
    Driver d(cfg);
    // The five events are queued together before one pump. The driver's own answers, such as lease
    // results, therefore go in behind the engage and are stepped before the case's script begins.
    for (const auto& ev : {open_ep("ep-1"), reset_result(true), start(), grant("c1"), engage("c1")}) d.inject(ev);
    d.pump();
    for (const auto& ev : c.script) {
      // Pumping after each event lets its answers be stepped before the next one. The clock is not
      // moved here; a scripted settle deadline is injected directly and keeps its own due time.
      d.inject(ev);
      d.pump();
    }
    // This stops the test when there is no episode, because the next line reads through it.
    ASSERT_TRUE(d.state.episode);
    EXPECT_EQ(d.state.episode->phase.debug(), c.phase);
    // The answer comes from the state and the configuration together: with the same Immediate
    // handoff, the delta setting alone turns it from false to true.
    EXPECT_EQ(d.state.engage_holds(d.cfg), c.holds);
  }
}

}  // namespace
}  // namespace quodra_fsm
