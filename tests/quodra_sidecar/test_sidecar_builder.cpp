// The sidecar builder's fold: each row is a script of builder calls and the
// spans of the finished record, written compactly:
//   claims   <claim id> <start>..<end>
//   leases   <lease id> <start>..<end>
//   prov     <KIND>[:custom name][@actor id][+bypass] <start>..<end>
//   iv       <claim id> <start>..<end> {<PHASE> <start>..<end>, ...}
//   prb      post-reset bounds, pr post-reset result ("ok"/"failed"), events
//   the event times in order.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quodra_sidecar/builder.hpp"

namespace {

namespace v0 = quodra::v0;
using quodra_sidecar::builder::SidecarBuilder;
using quodra_types::ids::EpisodeId;

// ---- event builders

v0::EpisodeEvent at(std::int64_t t) {
  // Carries a time and an episode id but selects no payload arm. The other event builders start
  // from it, directly or through claim(), and one fold row pushes it bare to show that such an
  // event is kept without further effect.
  v0::EpisodeEvent e;
  e.set_t_ns(t);
  e.set_episode_id("ep");
  return e;
}

// Both ends of the transition matter to the fold: INTERVENTION to INTERVENTION at 18 leaves an
// open intervention running, while INTERVENTION to RUNNING at 20 ends it.
v0::EpisodeEvent state(std::int64_t t, v0::EpisodeState from, v0::EpisodeState to) {
  auto e = at(t);
  e.mutable_state()->set_from(from);
  e.mutable_state()->set_to(to);
  return e;
}

struct ClaimSpec {
  std::string id;
  // Held as an int so that a row can give a raw number such as 0, which claim() casts to the enum.
  // Empty and 0 differ: 0 still yields an actor with an id, so its tag prints "@a-z".
  std::optional<int> actor_kind;  // absent: no actor
  std::string source;
  bool self_initiated;
};

// With the defaults a bare spec("a") is a claim from source "src" with no actor, which suits rows
// that look at claim spans and not at provenance tags.
ClaimSpec spec(std::string id, std::optional<int> actor_kind = std::nullopt,
               std::string source = "src", bool self_initiated = false) {
  return ClaimSpec{std::move(id), actor_kind, std::move(source), self_initiated};
}

// Fills the claim arm for any event kind. The actor id is derived from the claim id, so claim "c2"
// has actor "a-c2", and that is the text expected after "@" in a provenance tag.
v0::EpisodeEvent claim(std::int64_t t, v0::ClaimEventKind kind, const ClaimSpec& c) {
  auto e = at(t);
  e.mutable_claim()->set_kind(kind);
  auto* cl = e.mutable_claim()->mutable_claim();
  cl->set_claim_id(c.id);
  cl->set_source_name(c.source);
  cl->set_self_initiated(c.self_initiated);
  // Calling mutable_actor() creates the message even if nothing is set in it, and tag() would then
  // print "@". It must stay behind this test for a claim without an actor to be possible.
  if (c.actor_kind) {
    cl->mutable_actor()->set_kind(static_cast<v0::ActorKind>(*c.actor_kind));
    cl->mutable_actor()->set_id("a-" + c.id);
  }
  return e;
}
v0::EpisodeEvent granted(std::int64_t t, const ClaimSpec& c) {
  return claim(t, v0::CLAIM_EVENT_KIND_GRANTED, c);
}
// A release needs just the id to find the open span. The other claim fields get the defaults of
// spec(), whatever the grant said.
v0::EpisodeEvent released(std::int64_t t, const std::string& id) {
  return claim(t, v0::CLAIM_EVENT_KIND_RELEASED, spec(id));
}
// Selects the claim arm but leaves its inner claim unset, so there is no id to match. The fold row
// sends this as a RELEASED at 4 and expects both open claims to stay open.
v0::EpisodeEvent claim_without_claim(std::int64_t t, v0::ClaimEventKind kind) {
  auto e = at(t);
  e.mutable_claim()->set_kind(kind);
  return e;
}

v0::EpisodeEvent lease(std::int64_t t, v0::LeaseEventKind kind, const std::string& id = "") {
  auto e = at(t);
  e.mutable_lease()->set_kind(kind);
  // An empty id leaves the inner lease unset instead of setting a lease with an empty id. The fold
  // tells these apart: ACQUIRED at 7 without a lease ends L3 at 7 and opens nothing.
  if (!id.empty()) e.mutable_lease()->mutable_lease()->set_lease_id(id);
  return e;
}

// The claim id is a plain text, so leaving it out is the same as sending an empty one. In the rows
// the id of an intervention comes from its ENGAGE event; the later phases omit it.
v0::EpisodeEvent iv(std::int64_t t, v0::InterventionPhase phase, const std::string& claim_id = "") {
  auto e = at(t);
  e.mutable_intervention()->set_phase(phase);
  e.mutable_intervention()->set_claim_id(claim_id);
  return e;
}

// Just the target mode is filled in; the previous mode stays at its default because the expected
// provenance follows from the target and the open claims.
v0::EpisodeEvent gate(std::int64_t t, v0::GateMode to) {
  auto e = at(t);
  e.mutable_gate()->set_to(to);
  return e;
}

// Three inputs are possible: passed, failed, and an event that has no result at all. The last must
// stay distinct from failed, since it is expected to erase an earlier result.
v0::EpisodeEvent post_reset(std::int64_t t, std::optional<bool> ok) {
  auto e = at(t);
  auto* pr = e.mutable_post_reset();
  if (ok) pr->mutable_result()->set_ok(*ok);
  return e;
}

// mutable_mark() is called for its effect of selecting the arm; the message in it stays empty.
v0::EpisodeEvent mark(std::int64_t t) {
  auto e = at(t);
  e.mutable_mark();
  return e;
}

// ---- script

struct Open {
  // The first number is the time on the axis the spans use, the second is wall-clock time. They
  // end up in separate fields of the record, and summary() prints neither, so most rows can pass 0
  // for the second.
  std::int64_t t, unix_ns;
};
struct Close {
  std::int64_t t, unix_ns;
};
using Op = std::variant<Open, Close, v0::EpisodeEvent>;

// An end that was not set reads as 0, so "110..0" means a span still open at finish. A span that
// really ended at time 0 would print the same, and for that reason the rows close at later times.
std::string span(const v0::Span& s) {
  return std::to_string(s.t_start_ns()) + ".." + std::to_string(s.t_end_ns());
}

std::string tag(const v0::ProvenanceTag& t) {
  // Strips the enum prefix, so PROVENANCE_KIND_POLICY becomes POLICY. The kind must be one the
  // schema names: for another number the name is empty and substr throws.
  std::string k = v0::ProvenanceKind_Name(t.kind()).substr(std::string("PROVENANCE_KIND_").size());
  if (!t.custom_name().empty()) k += ":" + t.custom_name();
  if (t.has_actor()) k += "@" + t.actor().id();
  if (t.bypass_approval()) k += "+bypass";
  return k;
}

// Joins the items with ", " inside "name=[...]". An empty list still prints its brackets, so a row
// has to state that nothing was recorded.
template <class List, class F>
std::string list(const char* name, const List& items, F f) {
  std::string out = std::string(name) + "=[";
  bool first = true;
  for (const auto& x : items) {
    if (!first) out += ", ";
    first = false;
    out += f(x);
  }
  return out + "]";
}

// Leaves out the bounds, the wall-clock times, the digest and the outcome fields; the test that
// fills every field covers those. The post-reset parts appear when present, so their absence from
// an expected text asserts that they are unset.
std::string summary(const v0::Sidecar& s) {
  std::string out;
  out += list("claims", s.claims(),
              [](const v0::ClaimSpan& c) { return c.claim().claim_id() + " " + span(c.span()); });
  out += " " + list("leases", s.leases(), [](const v0::LeaseSpan& l) {
    return l.lease().lease_id() + " " + span(l.span());
  });
  out += " " + list("prov", s.provenance(),
                    [](const v0::ProvenanceSpan& p) { return tag(p.tag()) + " " + span(p.span()); });
  out += " " + list("iv", s.interventions(), [](const v0::InterventionSpan& i) {
    // The empty name makes list() return "=[...]", which is trimmed before use.
    const std::string phases = list("", i.phases(), [](const v0::InterventionSpan::PhaseSpan& p) {
      return v0::InterventionPhase_Name(p.phase()).substr(std::string("INTERVENTION_PHASE_").size()) +
             " " + span(p.span());
    });
    // Drops the leading "=[" and the final "]". For "=[ENGAGE 14..0]", 15 characters, this takes
    // 12 from index 2 and gives "ENGAGE 14..0".
    return i.claim_id() + " " + span(i.span()) + " {" + phases.substr(2, phases.size() - 3) + "}";
  });
  if (s.has_post_reset_bounds()) out += " prb=" + span(s.post_reset_bounds());
  // Presence is tested first because ok() is false for a missing result too, which would read as
  // "failed".
  if (s.has_post_reset_result()) out += std::string(" pr=") + (s.post_reset_result().ok() ? "ok" : "failed");
  out += " " + list("events", s.events(), [](const v0::EpisodeEvent& e) { return std::to_string(e.t_ns()); });
  return out;
}

// The operations are applied in the order written, and nothing sorts them by time, so the order in
// a row is part of its meaning. The label is printed when the row fails.
struct Row {
  const char* label;
  std::vector<Op> ops;
  const char* want;
};

// Short names keep the table rows readable; the gate and lease kinds are spelled out where used.
constexpr auto INTERVENTION = v0::EPISODE_STATE_INTERVENTION;
constexpr auto RUNNING = v0::EPISODE_STATE_RUNNING;
constexpr auto POST_RESET = v0::EPISODE_STATE_POST_RESET;
constexpr auto TERMINAL = v0::EPISODE_STATE_TERMINAL;
constexpr auto GRANTED = v0::CLAIM_EVENT_KIND_GRANTED;
constexpr auto ENGAGE = v0::INTERVENTION_PHASE_ENGAGE;
constexpr auto SETTLE = v0::INTERVENTION_PHASE_SETTLE;
constexpr auto RELEASE = v0::INTERVENTION_PHASE_RELEASE;
constexpr auto RETAKE = v0::INTERVENTION_PHASE_RETAKE;

// Spans are listed in the order they were closed, then those still open in the order they were
// opened. That is why c2, released at 7, precedes the older c1, which stays open. When two open
// claims share an id, a release closes the first: "a 1..6, a 2..0". Modes that lead to the same
// tag do not split a span, so PASSTHROUGH at 15, RESET at 16 and UNSPECIFIED at 17 give one POLICY
// 15..20.
TEST(SidecarBuilder, FoldTable) {
  // In these rows a tag is taken from the newest open claim when the gate changes, so a grant at 3
  // shows up in provenance at the gate event of 4. "+bypass" needs more than the BYPASS mode: c2,
  // granted as self-initiated, has it, while "n", which is not, lacks it under the same mode.
  // Closing the bounds ends the provenance and lease spans but leaves claims and interventions at
  // 0. Entering post-reset again moves its start, so entries at 5 and 6 with a terminal transition
  // at 8 give 6..8.
  const Row rows[] = {
      {"no events: one policy span from open to close",
       {Open{100, 1100}, Close{200, 1200}},
       "claims=[] leases=[] prov=[POLICY 100..200] iv=[] events=[]"},
      {"finish without close: open spans end at 0",
       {Open{100, 1100}, lease(110, v0::LEASE_EVENT_KIND_ACQUIRED, "L1")},
       "claims=[] leases=[L1 110..0] prov=[POLICY 100..0] iv=[] events=[110]"},
      {"intervention mode without an open claim: unattributed teleoperation",
       {Open{0, 0}, gate(10, v0::GATE_MODE_INTERVENTION), Close{30, 0}},
       "claims=[] leases=[] prov=[POLICY 0..10, TELEOP 10..30] iv=[] events=[10]"},
      {"two granted claims then bypass: the newer claim's tag",
       {Open{0, 0}, granted(5, spec("c1", v0::ACTOR_KIND_TELEOPERATOR)),
        granted(6, spec("c2", v0::ACTOR_KIND_AGENT, "src", true)),
        gate(10, v0::GATE_MODE_BYPASS), Close{20, 0}},
       "claims=[c1 5..0, c2 6..0] leases=[] prov=[POLICY 0..10, AGENT@a-c2+bypass 10..20] iv=[] "
       "events=[5, 6, 10]"},
      {"the newest claim still open, after the newer one was released",
       {Open{0, 0}, granted(5, spec("c1", v0::ACTOR_KIND_POLICY)),
        granted(6, spec("c2", v0::ACTOR_KIND_AGENT)), released(7, "c2"),
        gate(10, v0::GATE_MODE_INTERVENTION), gate(15, v0::GATE_MODE_PASSTHROUGH),
        gate(16, v0::GATE_MODE_RESET), gate(17, v0::GATE_MODE_UNSPECIFIED), Close{20, 0}},
       "claims=[c2 6..7, c1 5..0] leases=[] prov=[POLICY 0..10, POLICY@a-c1 10..15, POLICY 15..20] "
       "iv=[] events=[5, 6, 7, 10, 15, 16, 17]"},
      {"claim tags: site operator, no actor and an out-of-range kind give the source name",
       {Open{0, 0}, granted(1, spec("s", v0::ACTOR_KIND_SITE_OPERATOR, "leader")),
        gate(2, v0::GATE_MODE_INTERVENTION), granted(3, spec("n", std::nullopt, "pedal")),
        gate(4, v0::GATE_MODE_BYPASS), granted(5, spec("z", 0, "x")),
        gate(6, v0::GATE_MODE_INTERVENTION), Close{9, 0}},
       "claims=[s 1..0, n 3..0, z 5..0] leases=[] prov=[POLICY 0..2, CUSTOM:leader@a-s 2..4, "
       "CUSTOM:pedal 4..6, CUSTOM:x@a-z 6..9] iv=[] events=[1, 2, 3, 4, 5, 6]"},
      {"claims: release of an unknown id, events without a claim, other kinds",
       {Open{0, 0}, granted(1, spec("a")), granted(2, spec("a")), released(3, "b"),
        claim_without_claim(4, v0::CLAIM_EVENT_KIND_RELEASED),
        claim(5, v0::CLAIM_EVENT_KIND_DENIED, spec("a")), released(6, "a"), Close{9, 0}},
       "claims=[a 1..6, a 2..0] leases=[] prov=[POLICY 0..9] iv=[] events=[1, 2, 3, 4, 5, 6]"},
      {"leases: handed off ends one and starts the next at the same time",
       {Open{0, 0}, lease(1, v0::LEASE_EVENT_KIND_RELEASED), lease(2, v0::LEASE_EVENT_KIND_ACQUIRED, "L1"),
        lease(3, v0::LEASE_EVENT_KIND_DENIED, "L9"), lease(4, v0::LEASE_EVENT_KIND_HANDED_OFF, "L2"),
        lease(5, v0::LEASE_EVENT_KIND_REVOKED_ALL), lease(6, v0::LEASE_EVENT_KIND_ACQUIRED, "L3"),
        lease(7, v0::LEASE_EVENT_KIND_ACQUIRED), lease(8, v0::LEASE_EVENT_KIND_UNSPECIFIED, "L4"),
        Close{9, 0}},
       "claims=[] leases=[L1 2..4, L2 4..5, L3 6..7] prov=[POLICY 0..9] iv=[] "
       "events=[1, 2, 3, 4, 5, 6, 7, 8]"},
      {"intervention phases, closed by leaving the intervention state",
       {Open{0, 0}, iv(1, SETTLE, "x"), iv(10, ENGAGE, "c1"), iv(12, SETTLE), iv(15, RELEASE),
        state(18, INTERVENTION, INTERVENTION), state(20, INTERVENTION, RUNNING),
        iv(22, RETAKE), Close{30, 0}},
       "claims=[] leases=[] prov=[POLICY 0..30] iv=[c1 10..20 {ENGAGE 10..12, SETTLE 12..15, "
       "RELEASE 15..20}] events=[1, 10, 12, 15, 18, 20, 22]"},
      {"ENGAGE while an intervention is open closes it at that time",
       {Open{0, 0}, iv(10, ENGAGE, "c1"), iv(12, SETTLE), iv(14, ENGAGE, "c2"), Close{30, 0}},
       "claims=[] leases=[] prov=[POLICY 0..30] iv=[c1 10..14 {ENGAGE 10..12, SETTLE 12..14}, "
       "c2 14..0 {ENGAGE 14..0}] "
       "events=[10, 12, 14]"},
      {"an intervention still open at finish ends at 0, its phase too",
       {Open{0, 0}, iv(10, ENGAGE, "c1"), iv(12, RETAKE), Close{30, 0}},
       "claims=[] leases=[] prov=[POLICY 0..30] iv=[c1 10..0 {ENGAGE 10..12, RETAKE 12..0}] "
       "events=[10, 12]"},
      {"post-reset without a terminal transition",
       {Open{0, 0}, state(5, RUNNING, POST_RESET), Close{9, 0}},
       "claims=[] leases=[] prov=[POLICY 0..9] iv=[] prb=5..0 events=[5]"},
      {"post-reset entered twice, then terminal; the last result wins",
       {Open{0, 0}, state(4, RUNNING, TERMINAL), state(5, RUNNING, POST_RESET),
        state(6, RUNNING, POST_RESET), post_reset(7, false), post_reset(7, true),
        state(8, POST_RESET, TERMINAL), Close{9, 0}},
       "claims=[] leases=[] prov=[POLICY 0..9] iv=[] prb=6..8 pr=ok events=[4, 5, 6, 7, 7, 8]"},
      {"a terminal transition without post-reset sets no bounds; a result-less event clears the result",
       {Open{0, 0}, post_reset(3, false), post_reset(4, std::nullopt), state(5, RUNNING, TERMINAL),
        Close{9, 0}},
       "claims=[] leases=[] prov=[POLICY 0..9] iv=[] events=[3, 4, 5]"},
      {"other arms and events without an arm are only kept",
       {Open{0, 0}, mark(1), at(2), Close{9, 0}},
       "claims=[] leases=[] prov=[POLICY 0..9] iv=[] events=[1, 2]"},
      {"a span opened before open_bounds is kept; open_bounds opens none",
       {gate(5, v0::GATE_MODE_INTERVENTION), Open{10, 0}, Close{20, 0}},
       "claims=[] leases=[] prov=[TELEOP 5..20] iv=[] events=[5]"},
      {"close_bounds leaves claims and the intervention open",
       {Open{0, 0}, granted(1, spec("c")), iv(2, ENGAGE, "c"), lease(3, v0::LEASE_EVENT_KIND_ACQUIRED, "L"),
        Close{9, 0}},
       "claims=[c 1..0] leases=[L 3..9] prov=[POLICY 0..9] iv=[c 2..0 {ENGAGE 2..0}] events=[1, 2, 3]"},
  };
  for (const auto& row : rows) {
    // A new builder for each row, because open spans and a previous mode would otherwise leak into
    // the next one.
    SidecarBuilder b;
    for (const auto& op : row.ops) {
      // A variant holds one alternative at a time, so exactly one of these three tests matches for
      // each operation.
      if (const auto* o = std::get_if<Open>(&op)) b.open_bounds(o->t, o->unix_ns);
      if (const auto* c = std::get_if<Close>(&op)) b.close_bounds(c->t, c->unix_ns);
      if (const auto* e = std::get_if<v0::EpisodeEvent>(&op)) b.push_event(*e);
    }
    // finish() is called on an rvalue and uses the builder up; b must not be read afterwards.
    auto s = std::move(b).finish("digest");
    // Stops the whole test, since the checks below dereference the result. The later rows do not
    // run then, whereas a mismatch in the text lets them continue.
    ASSERT_TRUE(s.has_value()) << row.label;
    EXPECT_EQ(summary(*s), row.want) << row.label;
    // Every pushed event must survive in the record, including those the fold ignores, such as a
    // release of an unknown claim.
    EXPECT_EQ(s->events_size(), static_cast<int>(std::count_if(row.ops.begin(), row.ops.end(), [](const Op& op) {
                return std::holds_alternative<v0::EpisodeEvent>(op);
              })))
        << row.label;
  }
}

// Gives each builder input a value other than its default and compares the whole message, so a
// field that finish() forgets, swaps or adds shows up as a difference.
TEST(SidecarBuilder, FinishFillsEveryField) {
  SidecarBuilder b;
  b.project = "proj";
  b.task = "stack";
  b.outcome_detail = "done";
  b.episode_id = EpisodeId("ep-2");
  b.session_id = quodra_types::ids::SessionId("s-1");
  b.robot_id = quodra_types::ids::RobotId("r-1");
  b.cell_id = quodra_types::ids::CellId("c-1");
  b.task_metadata = {{"k", "v"}};
  // The monotonic half is 0, the default, so the expected record sets just the wall-clock half of
  // the anchor.
  b.clock_anchor = {quodra_types::time::MonoNs{0}, 1'700'000'000'000'000'000};
  b.recording_mode = v0::RECORDING_MODE_LOCAL;
  b.outcome = v0::TERMINAL_OUTCOME_SUCCESS;
  // This flag has two results in the record: the field of the same name and the metrics class,
  // which has no input of its own here.
  b.born_claimed = true;
  b.reset_unverified = true;
  b.post_reset_declared = true;
  b.post_reset_failed = true;
  b.open_bounds(10, 1010);
  // The second call must replace both ids. If either "old" or "ignored" remained, the comparison
  // at the end would fail.
  b.set_retake(EpisodeId("old"), EpisodeId("ignored"));
  b.set_retake(EpisodeId("ep-1"), EpisodeId("ep-3"));
  b.close_bounds(20, 1020);
  auto got = std::move(b).finish("sha256:abc");
  ASSERT_TRUE(got.has_value());

  v0::Sidecar want;
  // The version is supplied by finish(); the test does not set it on the builder.
  want.set_sidecar_version(1);
  want.set_episode_id("ep-2");
  want.set_project("proj");
  want.set_session_id("s-1");
  want.set_robot_id("r-1");
  want.set_cell_id("c-1");
  want.set_task("stack");
  (*want.mutable_task_metadata())["k"] = "v";
  want.mutable_clock_anchor()->set_unix_ns(1'700'000'000'000'000'000);
  want.mutable_bounds()->set_t_start_ns(10);
  want.mutable_bounds()->set_t_end_ns(20);
  want.set_t_start_unix_ns(1010);
  want.set_t_end_unix_ns(1020);
  want.set_outcome(v0::TERMINAL_OUTCOME_SUCCESS);
  want.set_outcome_detail("done");
  want.set_born_claimed(true);
  want.mutable_retake()->set_parent_episode_id("ep-1");
  want.mutable_retake()->set_successor_episode_id("ep-3");
  want.set_metrics_class(v0::METRICS_CLASS_BORN_CLAIMED);
  // No event was pushed, so the single policy span comes from opening and closing the bounds and
  // covers 10 to 20.
  auto* p = want.add_provenance();
  p->mutable_span()->set_t_start_ns(10);
  p->mutable_span()->set_t_end_ns(20);
  p->mutable_tag()->set_kind(v0::PROVENANCE_KIND_POLICY);
  want.set_reset_unverified(true);
  want.set_recording_mode(v0::RECORDING_MODE_LOCAL);
  want.set_robot_description_digest("sha256:abc");
  want.set_post_reset_declared(true);
  want.set_post_reset_failed(true);
  std::string diff;
  google::protobuf::util::MessageDifferencer d;
  // Has to be set before Compare(), which writes the differences into the text as it goes.
  d.ReportDifferencesToString(&diff);
  EXPECT_TRUE(d.Compare(*got, want)) << diff;
  EXPECT_TRUE(got->has_clock_anchor());
}

// Covers a record with nothing but an opening, then the error finish() returns. It comes back as a
// value, not as an exception.
TEST(SidecarBuilder, DefaultsAndTheOneError) {
  SidecarBuilder b;
  // Zero is a valid opening time, so the builder cannot treat a start of 0 as "not opened yet".
  b.open_bounds(0, 0);
  auto s = std::move(b).finish("");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->metrics_class(), v0::METRICS_CLASS_STANDARD);
  // The anchor and the bounds are present although all their fields are at the default, while the
  // optional parts below stay unset. A reader can therefore rely on the first two.
  EXPECT_TRUE(s->has_clock_anchor());
  EXPECT_TRUE(s->has_bounds());
  EXPECT_FALSE(s->has_retake());
  EXPECT_FALSE(s->has_post_reset_bounds());
  EXPECT_FALSE(s->has_post_reset_result());
  EXPECT_FALSE(s->has_reset_verification());
  EXPECT_FALSE(s->has_audit());

  SidecarBuilder never_opened;
  // A pushed event does not count as opening, even though it is accepted before open_bounds. The
  // same order succeeds in the fold table because the opening follows there.
  never_opened.push_event(mark(1));
  auto err = std::move(never_opened).finish("d");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().display(),
            "invalid sidecar record: SidecarBuilder::finish called before open_bounds");
}

}  // namespace
