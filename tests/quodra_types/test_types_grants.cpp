// Grants, actors and provenance: conversions from and to the protocol, display
// texts and debug names.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_types/grants.hpp"
#include "quodra_types/outcome.hpp"
#include "quodra_types/provenance.hpp"
#include "quodra_types/space.hpp"
#include "quodra_types/verb.hpp"
#include "types_fixtures.hpp"

namespace {

using quodra_test::outcome;
using quodra_test::pb_text;
using quodra_types::grants::Grant;
using quodra_types::grants::Verb;
using quodra_types::provenance::ActorKind;
using quodra_types::provenance::ActorRef;
using quodra_types::provenance::Provenance;
using quodra_types::provenance::ProvenanceTag;
using quodra_types::space::SpaceKind;

// Checks that grants, actors and provenance tags survive the trip between protocol messages and
// domain types. Each table row holds a message in protobuf text form, which is parsed, converted
// with try_from and reduced to "ok" or an error text. Accepted rows are then compared with the
// expected value and converted back to compare the serialized bytes. The remaining tests cover
// display texts, the numbering and debug names of the enumerations, and the verb that a request
// reports.
struct GrantCase {
  const char* name;
  std::string text;    // quodra.v0.Grant
  std::string result;  // "ok" or the error's display
  // Left at its default in failing rows, where the loop moves on before reading it.
  Grant want = {};     // when ok
};

TEST(GrantTest, Conversion) {
  // An empty text parses to a message of defaults, so its verb is 0 and is refused. The verb is
  // checked before the interfaces, and interfaces in list order: [1, 8, 0] reports 8, not 0. A
  // latency bound of 0 is a real value and differs from an absent one. Interfaces are kept for
  // verbs other than send, repeats included.
  const std::vector<GrantCase> cases = {
      {"verb_0", "", "invalid enum value 0 for Verb"},
      {"verb_6", "verb: 6", "invalid enum value 6 for Verb"},
      {"verb_negative", "verb: -1", "invalid enum value -1 for Verb"},
      {"verb_checked_before_interfaces", "verb: 0 send_interfaces: 9",
       "invalid enum value 0 for Verb"},
      {"first_offending_interface", "verb: VERB_SEND send_interfaces: [1, 8, 0]",
       "invalid enum value 8 for SpaceKind"},
      {"interface_0", "verb: VERB_SEND send_interfaces: [0]", "invalid enum value 0 for SpaceKind"},
      {"send_all_kinds", "verb: VERB_SEND send_interfaces: [1, 2, 3, 4, 5, 6, 7]", "ok",
       Grant{Verb::Send,
             {SpaceKind::JointPosition, SpaceKind::JointVelocity, SpaceKind::EePoseDelta,
              SpaceKind::EePoseAbs, SpaceKind::BaseTwist, SpaceKind::Composite,
              SpaceKind::Opaque},
             std::nullopt,
             false}},
      {"interfaces_on_hold_kept_with_repeats", "verb: VERB_HOLD send_interfaces: [1, 1]", "ok",
       Grant{Verb::Hold, {SpaceKind::JointPosition, SpaceKind::JointPosition}, std::nullopt,
             false}},
      {"bound_absent", "verb: VERB_RESUME", "ok", Grant{Verb::Resume, {}, std::nullopt, false}},
      {"bound_zero_present", "verb: VERB_HOME declared_latency_bound_ns: 0", "ok",
       Grant{Verb::Home, {}, 0, false}},
      {"estop_hardware", "verb: VERB_ESTOP declared_latency_bound_ns: 5000000 hardware: true",
       "ok", Grant{Verb::Estop, {}, 5'000'000, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pb = pb_text<quodra::v0::Grant>(c.text);
    const auto r = Grant::try_from(pb);
    // Stops the test on a wrong outcome, so the value is not read from a failed conversion below.
    ASSERT_EQ(outcome(r), c.result);
    if (!r) continue;
    EXPECT_EQ(*r, c.want);
    // Bytes show what the domain comparison may not: a bound of 0 must be written back as present,
    // and repeated interfaces must keep their number and order.
    EXPECT_EQ(r->to_pb().SerializeAsString(), pb.SerializeAsString());
  }
}

struct ActorCase {
  const char* name;
  std::string text;  // quodra.v0.ActorRef
  std::string result;
  ActorRef want = {};
};

TEST(ActorRefTest, Conversion) {
  // Only the kind is validated. Empty ids, blank names and line breaks pass through unchanged. In
  // the custom row the C++ literal holds a backslash and an n, which the text parser turns into
  // the newline expected in the result.
  const std::vector<ActorCase> cases = {
      {"kind_0", "id: 'u1'", "invalid enum value 0 for ActorKind"},
      {"kind_7", "kind: 7", "invalid enum value 7 for ActorKind"},
      {"kind_negative", "kind: -2", "invalid enum value -2 for ActorKind"},
      {"teleoperator", "kind: ACTOR_KIND_TELEOPERATOR id: 'p-17' display_name: 'Ana'", "ok",
       ActorRef{"p-17", "Ana", ActorKind::Teleoperator}},
      {"site_operator_empty_texts", "kind: ACTOR_KIND_SITE_OPERATOR", "ok",
       ActorRef{"", "", ActorKind::SiteOperator}},
      {"agent", "kind: ACTOR_KIND_AGENT id: 'a'", "ok", ActorRef{"a", "", ActorKind::Agent}},
      {"policy", "kind: ACTOR_KIND_POLICY display_name: 'pi'", "ok",
       ActorRef{"", "pi", ActorKind::Policy}},
      {"system", "kind: ACTOR_KIND_SYSTEM id: 'watchdog'", "ok",
       ActorRef{"watchdog", "", ActorKind::System}},
      {"custom_unchecked_texts", "kind: ACTOR_KIND_CUSTOM id: 'leader\\narm' display_name: ' '",
       "ok", ActorRef{"leader\narm", " ", ActorKind::Custom}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pb = pb_text<quodra::v0::ActorRef>(c.text);
    const auto r = ActorRef::try_from(pb);
    ASSERT_EQ(outcome(r), c.result);
    if (!r) continue;
    EXPECT_EQ(*r, c.want);
    // Empty texts must come back as unset fields, or the bytes would differ.
    EXPECT_EQ(r->to_pb().SerializeAsString(), pb.SerializeAsString());
  }
}

struct TagCase {
  const char* name;
  std::string text;  // quodra.v0.ProvenanceTag
  std::string result;
  std::string display = {};      // of the provenance, when ok
  // The empty string doubles as the mark for "no actor", so a row that expects an actor must give
  // it a non-empty id.
  std::string actor_id = {};     // empty: no actor expected
  bool bypass = false;
  // False where the conversion drops data on purpose, as with a custom name on a kind that is not
  // custom.
  bool round_trip_same = true;   // to_pb gives back the same bytes
};

TEST(ProvenanceTagTest, Conversion) {
  // The rows fix the order of the checks: kind, then custom name, then actor. With kind 5 and
  // actor kind 9 the error names the 5; a custom kind without a name is reported before its bad
  // actor.
  const std::vector<TagCase> cases = {
      {"kind_0", "", "invalid enum value 0 for ProvenanceKind"},
      {"kind_5_before_bad_actor", "kind: 5 actor { kind: 9 }",
       "invalid enum value 5 for ProvenanceKind"},
      {"kind_negative", "kind: -1", "invalid enum value -1 for ProvenanceKind"},
      {"custom_without_name", "kind: PROVENANCE_KIND_CUSTOM",
       "missing required field: ProvenanceTag.custom_name"},
      {"custom_name_checked_before_actor", "kind: PROVENANCE_KIND_CUSTOM actor { kind: 0 }",
       "missing required field: ProvenanceTag.custom_name"},
      {"actor_kind_7", "kind: PROVENANCE_KIND_POLICY actor { kind: 7 }",
       "invalid enum value 7 for ActorKind"},
      {"policy", "kind: PROVENANCE_KIND_POLICY", "ok", "policy"},
      {"teleop_drops_custom_name", "kind: PROVENANCE_KIND_TELEOP custom_name: 'stale'", "ok",
       "teleop", "", false, false},
      {"agent_with_actor", "kind: PROVENANCE_KIND_AGENT actor { kind: ACTOR_KIND_AGENT id: 'ag' }",
       "ok", "agent", "ag"},
      {"custom_with_bypass",
       "kind: PROVENANCE_KIND_CUSTOM custom_name: 'leader_arm' bypass_approval: true "
       "actor { kind: ACTOR_KIND_CUSTOM id: 'la-1' display_name: 'Leader' }",
       "ok", "custom:leader_arm", "la-1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pb = pb_text<quodra::v0::ProvenanceTag>(c.text);
    const auto r = ProvenanceTag::try_from(pb);
    ASSERT_EQ(outcome(r), c.result);
    if (!r) continue;
    EXPECT_EQ(r->provenance.display(), c.display);
    EXPECT_EQ(r->actor ? r->actor->id : std::string(), c.actor_id);
    // Checked apart from the id, because a null actor and an actor with an empty id look the same
    // in the line above.
    EXPECT_EQ(r->actor != nullptr, !c.actor_id.empty());
    EXPECT_EQ(r->bypass_approval, c.bypass);
    // Compares the equality itself with the expectation, so a row that should lose data fails if
    // the bytes do match.
    EXPECT_EQ(r->to_pb().SerializeAsString() == pb.SerializeAsString(), c.round_trip_same);
    // Protocol form and back gives the same tag.
    const auto back = ProvenanceTag::try_from(r->to_pb());
    ASSERT_TRUE(back.has_value());
    // A dropped custom name is already gone from r, so this second trip must lose nothing more.
    // The two tags hold separately built actors, so equality has to look at their contents and not
    // at the pointers.
    EXPECT_EQ(*back, *r);
  }
}

TEST(ProvenanceTagTest, ToProtocol) {
  ProvenanceTag tag;  // Policy, no actor, no bypass
  EXPECT_EQ(tag.to_pb().kind(), quodra::v0::PROVENANCE_KIND_POLICY);
  // A missing actor must leave the field unset. An actor message of defaults would have kind 0,
  // and try_from would refuse the tag.
  EXPECT_FALSE(tag.to_pb().has_actor());

  tag.provenance = Provenance::custom("leader_arm");
  tag.actor = std::make_shared<const ActorRef>(ActorRef{"id", "Name", ActorKind::SiteOperator});
  tag.bypass_approval = true;
  const auto pb = tag.to_pb();
  EXPECT_EQ(pb.kind(), quodra::v0::PROVENANCE_KIND_CUSTOM);
  EXPECT_EQ(pb.custom_name(), "leader_arm");
  EXPECT_EQ(pb.actor().kind(), quodra::v0::ACTOR_KIND_SITE_OPERATOR);
  EXPECT_TRUE(pb.bypass_approval());

  // Copies share the actor.
  const ProvenanceTag copy = tag;
  // Compares addresses, not contents: copying a tag must not copy its actor. The actor is const,
  // so no holder can change it through this pointer for the others.
  EXPECT_EQ(copy.actor.get(), tag.actor.get());

  // A custom tag with an empty name does not come back.
  ProvenanceTag unnamed;
  // Writing such a tag succeeds, but the protocol cannot tell an empty name from a missing one, so
  // reading it back fails.
  unnamed.provenance = Provenance::custom("");
  EXPECT_EQ(outcome(ProvenanceTag::try_from(unnamed.to_pb())),
            "missing required field: ProvenanceTag.custom_name");
}

TEST(ProvenanceTest, ForClaimAndDisplay) {
  struct Row {
    ActorKind kind;
    std::string display;
  };
  // Teleoperator, agent and policy have a provenance of their own and ignore the given name. The
  // other three kinds become a custom provenance that carries it.
  const std::vector<Row> rows = {
      {ActorKind::Teleoperator, "teleop"},       {ActorKind::SiteOperator, "custom:teleop-clutch"},
      {ActorKind::Agent, "agent"},               {ActorKind::Policy, "policy"},
      {ActorKind::System, "custom:teleop-clutch"}, {ActorKind::Custom, "custom:teleop-clutch"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(quodra_types::provenance::debug_name(r.kind));
    const Provenance p = Provenance::for_claim(r.kind, "teleop-clutch");
    EXPECT_EQ(p.display(), r.display);
    // The stream operator must give the same text as display().
    std::ostringstream os;
    os << p;
    EXPECT_EQ(os.str(), r.display);
  }
  // The custom name is shown unchanged, whatever it holds.
  EXPECT_EQ(Provenance::custom("a\"b\n").display(), "custom:a\"b\n");
  // The prefix stays even when the name is empty, so this is still recognizable as custom.
  EXPECT_EQ(Provenance::custom("").display(), "custom:");
  // Policy is the default, which a freshly built tag relies on as well.
  EXPECT_EQ(Provenance(), Provenance::policy());
}

// Every domain enumeration is its protocol value minus 1, and shows its
// member name as its debug form.
TEST(DebugNamesTest, NamesAndProtocolValues) {
  using quodra_types::outcome::GateMode;
  namespace space = quodra_types::space;
  // List order matters here and in the lists below: index i is matched with the member at i and
  // with protocol value i + 1. JointPosition at 0 maps to 1 and Opaque at 6 maps to 7, so
  // inserting a name in the middle shifts all that follow.
  const std::vector<std::string> kinds = {"JointPosition", "JointVelocity", "EePoseDelta",
                                          "EePoseAbs",     "BaseTwist",     "Composite",
                                          "Opaque"};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const auto k = space::ALL_SPACE_KINDS[i];
    EXPECT_EQ(space::debug_name(k), kinds[i]);
    EXPECT_EQ(static_cast<int>(space::to_pb(k)), static_cast<int>(i) + 1);
    // The reverse direction is checked too, so the two mappings cannot drift apart.
    EXPECT_EQ(space::space_kind_from_pb(static_cast<int>(i) + 1).value(), k);
  }
  const std::vector<std::string> modes = {"Passthrough", "Intervention", "Bypass", "Reset"};
  for (std::size_t i = 0; i < modes.size(); ++i) {
    const auto m = quodra_types::outcome::ALL_GATE_MODES[i];
    EXPECT_EQ(quodra_types::outcome::debug_name(m), modes[i]);
    std::ostringstream os;
    os << m;
    EXPECT_EQ(os.str(), modes[i]);
    EXPECT_EQ(static_cast<int>(quodra_types::outcome::to_pb(m)), static_cast<int>(i) + 1);
    EXPECT_EQ(quodra_types::outcome::gate_mode_from_pb(static_cast<int>(i) + 1).value(), m);
  }
  // The values just outside the range: 0 is below the first mode and 5 is one past the fourth.
  EXPECT_FALSE(quodra_types::outcome::gate_mode_from_pb(0).has_value());
  EXPECT_FALSE(quodra_types::outcome::gate_mode_from_pb(5).has_value());
  const std::vector<std::string> verbs = {"Send", "Hold", "Resume", "Home", "Estop"};
  for (std::size_t i = 0; i < verbs.size(); ++i) {
    const auto v = quodra_types::grants::ALL_VERBS[i];
    EXPECT_EQ(quodra_types::grants::debug_name(v), verbs[i]);
    // Only the direction to the protocol is checked for verbs and actors here; the conversion
    // tests above read them back.
    EXPECT_EQ(static_cast<int>(quodra_types::grants::to_pb(v)), static_cast<int>(i) + 1);
  }
  const std::vector<std::string> actors = {"Teleoperator", "SiteOperator", "Agent",
                                           "Policy",       "System",       "Custom"};
  for (std::size_t i = 0; i < actors.size(); ++i) {
    const auto a = quodra_types::provenance::ALL_ACTOR_KINDS[i];
    EXPECT_EQ(quodra_types::provenance::debug_name(a), actors[i]);
    EXPECT_EQ(static_cast<int>(quodra_types::provenance::to_pb(a)), static_cast<int>(i) + 1);
  }
  using space::DeltaFrame;
  using space::RotationEncoding;
  // Pairs each encoding with its name directly, so the order of these rows does not matter.
  const std::vector<std::pair<RotationEncoding, std::string>> rotations = {
      {RotationEncoding::AxisAngle, "AxisAngle"}, {RotationEncoding::RotVec, "RotVec"},
      {RotationEncoding::EulerRpy, "EulerRpy"},   {RotationEncoding::EulerXyz, "EulerXyz"},
      {RotationEncoding::QuatXyzw, "QuatXyzw"},   {RotationEncoding::QuatWxyz, "QuatWxyz"}};
  for (const auto& [r, name] : rotations) EXPECT_EQ(space::debug_name(r), name);
  EXPECT_EQ(space::debug_name(DeltaFrame::Base), "Base");
  EXPECT_EQ(space::debug_name(DeltaFrame::Body), "Body");
}

TEST(VerbRequestTest, NamesItsVerb) {
  using quodra_types::verb::VerbRequest;
  EXPECT_EQ(VerbRequest(VerbRequest::Hold{}).verb(), Verb::Hold);
  EXPECT_EQ(VerbRequest(VerbRequest::Resume{}).verb(), Verb::Resume);
  EXPECT_EQ(VerbRequest(VerbRequest::Home{}).verb(), Verb::Home);
  EXPECT_EQ(VerbRequest(VerbRequest::Estop{}).verb(), Verb::Estop);
  // An empty chunk is enough, because only the identity of the pointer is compared.
  auto chunk = std::make_shared<const quodra_types::action::ActionChunk>();
  const VerbRequest send = VerbRequest::Send{chunk};
  EXPECT_EQ(send.verb(), Verb::Send);
  // The request must hold the very chunk it was given, not a copy of its steps.
  EXPECT_EQ(send.get_if<VerbRequest::Send>()->chunk.get(), chunk.get());
}

}  // namespace
