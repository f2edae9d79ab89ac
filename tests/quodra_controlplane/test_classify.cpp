// Which outgoing messages belong to one connection, and which wait for a
// feature the plane must accept.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quodra_controlplane/transport.hpp"

namespace {

using quodra_controlplane::transport::ClientMsg;
using quodra_controlplane::transport::gate_open;
using quodra_controlplane::transport::is_connection_scoped;
using quodra_controlplane::transport::required_feature;
using quodra::v0::GateClientMessage;
using quodra::v0::ObservationUpdate;

// The message starts with no arm set, so a `fill` that does nothing gives the "gate no arm" row.
// Calling a `mutable_...()` accessor is enough to mark that arm present, even though its
// sub-message stays empty.
ClientMsg gate(const std::function<void(GateClientMessage&)>& fill) {
  GateClientMessage g;
  fill(g);
  return ClientMsg::Gate{std::move(g)};
}

// Built the same way as `gate`, but presence is not always enough here: the proprio rows also
// depend on the `part` text inside the sub-message.
ClientMsg obs(const std::function<void(ObservationUpdate&)>& fill) {
  ObservationUpdate o;
  fill(o);
  return ClientMsg::Observation{std::move(o)};
}

struct Row {
  std::string name;
  // A factory rather than a stored message, so each test that walks the table builds its own.
  std::function<ClientMsg()> make;
  bool scoped;
  // `nullopt` means `required_feature` must return nothing at all; an empty name would not match
  // it.
  std::optional<std::string> feature;
};

// Both table tests walk these rows, so a new row is checked against its own expectations and
// against the gated-implies-scoped rule. The two proprio rows show that the kind alone does not
// decide: with part "left" the message is scoped and needs "quodra.v0.parts", with no part set it
// is neither.
std::vector<Row> rows() {
  return {
      {"heartbeat", [] { return ClientMsg{ClientMsg::Heartbeat{}}; }, true, std::nullopt},
      {"gate ack", [] { return gate([](auto& g) { g.mutable_ack(); }); }, true, "quodra.v0.plane.acks"},
      {"gate chat", [] { return gate([](auto& g) { g.mutable_chat_request(); }); }, true, "quodra.v0.agent.chat"},
      {"gate task session", [] { return gate([](auto& g) { g.mutable_task_session_request(); }); }, true,
       "quodra.v0.task.sessions"},
      {"gate calibration", [] { return gate([](auto& g) { g.mutable_calibration_measurement(); }); }, true,
       "quodra.v0.calibration.measurements"},
      {"gate workspace artifact", [] { return gate([](auto& g) { g.mutable_workspace_artifact_request(); }); },
       true, "quodra.v0.workspace.artifacts"},
      {"gate hosted run", [] { return gate([](auto& g) { g.mutable_hosted_run_status(); }); }, true,
       "quodra.v0.hosted.runs"},
      {"gate event", [] { return gate([](auto& g) { g.mutable_event(); }); }, false, std::nullopt},
      {"gate verb result", [] { return gate([](auto& g) { g.mutable_verb_result(); }); }, false, std::nullopt},
      {"gate status", [] { return gate([](auto& g) { g.mutable_status(); }); }, false, std::nullopt},
      {"gate no arm", [] { return gate([](auto&) {}); }, false, std::nullopt},
      {"still", [] { return obs([](auto& o) { o.mutable_still(); }); }, true, "quodra.v0.obs.stills"},
      {"proprio named part", [] { return obs([](auto& o) { o.mutable_proprio()->set_part("left"); }); }, true,
       "quodra.v0.parts"},
      {"proprio default part", [] { return obs([](auto& o) { o.mutable_proprio(); }); }, false, std::nullopt},
      {"series", [] { return obs([](auto& o) { o.mutable_series(); }); }, false, std::nullopt},
      {"frame notice", [] { return obs([](auto& o) { o.mutable_frame(); }); }, false, std::nullopt},
      {"observation no payload", [] { return obs([](auto&) {}); }, false, std::nullopt},
      {"register", [] { return ClientMsg{ClientMsg::Register{}}; }, false, std::nullopt},
      {"negotiate", [] { return ClientMsg{ClientMsg::Negotiate{}}; }, false, std::nullopt},
      {"claim episode", [] { return ClientMsg{ClientMsg::ClaimEpisode{}}; }, false, std::nullopt},
      {"handoff lease", [] { return ClientMsg{ClientMsg::HandoffLease{}}; }, false, std::nullopt},
      {"reset", [] { return ClientMsg{ClientMsg::Reset{}}; }, false, std::nullopt},
  };
}

TEST(Classify, ScopeAndFeatureTable) {
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.name);
    const ClientMsg m = r.make();
    EXPECT_EQ(is_connection_scoped(m), r.scoped);
    const auto need = required_feature(m);
    // EXPECT does not stop the test, so the names are compared only when both sides hold one; a
    // one-sided mismatch is already reported here.
    EXPECT_EQ(need.has_value(), r.feature.has_value());
    if (need && r.feature) { EXPECT_EQ(std::string(*need), *r.feature); }
  }
}

// Every gated message is connection-scoped; heartbeats are scoped but never
// gated; nothing else is scoped.
TEST(Classify, GatedImpliesScoped) {
  // Only `make` and the name are used, not the expected columns, so the rule is tested on the
  // classifier's own answers. "heartbeat" takes the second check, "gate ack" the first, and "gate
  // event" neither.
  for (const auto& r : rows()) {
    SCOPED_TRACE(r.name);
    const ClientMsg m = r.make();
    if (required_feature(m)) { EXPECT_TRUE(is_connection_scoped(m)); }
    if (is_connection_scoped(m) && !required_feature(m)) { EXPECT_TRUE(m.is<ClientMsg::Heartbeat>()); }
  }
}

TEST(Classify, GateOpensOnlyOnExactName) {
  struct Case {
    std::vector<std::string> accepted;
    bool open;
  };
  // The name may stand anywhere in the list, as after "other", but must match whole: a change of
  // case, a blank at either end or a missing last letter keeps the gate shut.
  const std::vector<Case> cases = {
      {{}, false},
      {{"quodra.v0.parts"}, true},
      {{"other", "quodra.v0.parts"}, true},
      {{"Quodra.v0.parts"}, false},
      {{"QUODRA.V0.PARTS"}, false},
      {{"quodra.v0.parts "}, false},
      {{" quodra.v0.parts"}, false},
      {{"quodra.v0.part"}, false},
      {{"quodra.v0.obs.stills"}, false},
  };
  const ClientMsg named = obs([](auto& o) { o.mutable_proprio()->set_part("arm"); });
  const ClientMsg unnamed = obs([](auto& o) { o.mutable_proprio(); });
  // Scoped to its connection yet needing no feature, so it must pass even with an empty accepted
  // list.
  const ClientMsg heartbeat = ClientMsg::Heartbeat{};
  for (const auto& c : cases) {
    // `front()` on an empty vector is undefined, hence the placeholder for the first case.
    SCOPED_TRACE(c.accepted.empty() ? std::string("<none>") : c.accepted.front());
    EXPECT_EQ(gate_open(named, c.accepted), c.open);
    EXPECT_TRUE(gate_open(unnamed, c.accepted));
    EXPECT_TRUE(gate_open(heartbeat, c.accepted));
  }
}

TEST(Classify, KindNamesFollowVariantOrder) {
  EXPECT_EQ(ClientMsg{ClientMsg::Register{}}.kind_name(), "Register");
  EXPECT_EQ(ClientMsg{ClientMsg::Reset{}}.kind_name(), "Reset");
  // Variant indexes count from zero, so an alternative inserted ahead of Observation would shift
  // these two to 3 and 4 and fail here.
  EXPECT_EQ(ClientMsg::Variant(ClientMsg::Observation{}).index(), 2u);
  EXPECT_EQ(ClientMsg::Variant(ClientMsg::Gate{}).index(), 3u);
}

}  // namespace
