// The plane pump over the real control-plane client and gRPC transport,
// against the test plane on a Unix socket. The test drives the pump's passes
// itself on a fake clock and reads what reaches the reducer's queue, the
// status, the inboxes, the intake and the hosted-run queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "plane_fixture.hpp"
#include "quodra_controlplane/client.hpp"
#include "quodra_gate/gate.hpp"
#include "quodra_runtime/plane_pump.hpp"

namespace {

using namespace planefix;
using quodra_controlplane::client::ClientConfig;
using quodra_controlplane::client::ControlPlaneClient;
using quodra_controlplane::client::PlaneEvent;
using quodra_runtime::clock::FakeClock;
using quodra_runtime::clock::RuntimeClock;
using quodra_runtime::pumps::HostedRunCommand;
using quodra_runtime::pumps::HostedRunResult;
using quodra_runtime::pumps::PlanePump;
using ::testing::ElementsAre;
using E = SessionEvent;

constexpr std::int64_t T0 = 10 * S;

struct RigOptions {
  std::vector<std::string> features = {};
  bool binding = false;
  std::string extra_scenario = {};  // more scenario fields, JSON
};

// A pump as the builder wires it, with the reducer, the hosted-run pump and
// the intake's consumer played by the test.
struct PumpRig {
  explicit PumpRig(RigOptions o = {}) {
    plane = TestPlane::start(TestPlane::Options{TestPlane::Listen::Unix, false});
    plane->scenario(R"("features": )" + features_json(o.features) + o.extra_scenario);
    auto domain = quodra_types::space::RobotDescription::try_from(robot());
    space = std::make_shared<const quodra_types::space::ActionSpace>(domain->action_space);
    auto [g, producer] = quodra_gate::gate::GateShared::make(quodra_gate::plan::GatePlan::Passthrough{}, 1024,
                                                             20 * MS, space->chunking.replan);
    gate = g;
    intake = std::make_shared<quodra_runtime::pumps::IntakeProducerLock>(std::move(producer));

    pb::RegisterRequest tmpl;
    tmpl.set_project("proj-1");
    *tmpl.mutable_client() = quodra_controlplane::grpc::client_info();
    if (o.binding) {
      tmpl.set_customer_id("cust-1");
      tmpl.set_workspace_id("ws-1");
    }
    ClientConfig config(tmpl);
    config.backoff_schedule_ns = {200 * MS, 400 * MS};
    config.backoff_cap_ns = 400 * MS;
    client = std::shared_ptr<const ControlPlaneClient>(ControlPlaneClient::spawn(
        quodra_controlplane::grpc::connect(quodra_controlplane::grpc::GrpcConfig(plane->endpoint())),
        std::move(config)));

    auto [itx, irx] = quodra_platform::channel::unbounded<Injected>();
    injections.emplace(std::move(irx));
    auto [ctx, crx] = quodra_platform::channel::unbounded<HostedRunCommand>();
    hosted.emplace(std::move(crx));
    auto [rtx, rrx] = quodra_platform::channel::unbounded<HostedRunResult>();
    results.emplace(std::move(rtx));
    quodra_runtime::pumps::PlanePumpInputs in{
        quodra_runtime::pumps::PlaneSinks{std::move(itx), mirror, intake, space, stream, chat, events, std::move(ctx),
                                          nullptr},
        RuntimeClock(fake), client, std::move(rrx), o.binding};
    pump.emplace(std::move(in));
  }
  ~PumpRig() {
    pump.reset();
    client.reset();
    plane.reset();
  }

  // Runs passes until `pred` holds (bounded).
  bool pass_until(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pump->pass();
    }
    return true;
  }
  bool until_registered() {
    return pass_until([&] { return mirror->read().plane_registered; });
  }
  // Until the reducer was told `n` times that the plane is back: each time a
  // registration, then an ack that answers one of its heartbeats.
  bool until_back(std::size_t n) {
    return pass_until([&] { return injections->count<E::ControlPlaneReconnected>() >= n; });
  }
  // Forgets what was injected so far, pushes `messages` then a sentinel
  // release, and passes until the sentinel arrived, so that everything
  // before it was handled.
  void push_then_settle(const std::vector<std::string>& messages) {
    injections->clear();
    for (const auto& m : messages) plane->push("gate", m);
    plane->push("gate", claim_msg("CLAIM_DIRECTIVE_KIND_RELEASE", "sentinel"));
    ASSERT_TRUE(pass_until([&] {
      for (const auto& in : injections->all()) {
        if (const auto* r = in.event.get_if<E::Release>(); r && r->claim_id == "sentinel") return true;
      }
      return false;
    }));
  }
  // The injections before the sentinel.
  std::vector<Injected> before_sentinel() {
    std::vector<Injected> out;
    for (const auto& in : injections->all()) {
      if (const auto* r = in.event.get_if<E::Release>(); r && r->claim_id == "sentinel") break;
      out.push_back(in);
    }
    return out;
  }
  // Everything filed for the gate, in playout order. Steps play no closer
  // together than planned, so each pop comes far (1000 s) after the last.
  std::vector<quodra_gate::gate::OwnedAction> drain_intake() {
    std::vector<quodra_gate::gate::OwnedAction> out;
    while (auto a = gate->pop_due(drain_now += 1000 * quodra_types::time::NS_PER_SEC)) out.push_back(std::move(*a));
    return out;
  }
  std::int64_t drain_now = quodra_types::time::I64_MAX / 4;
  void publish_claim(const std::string& claim, std::uint64_t generation) {
    mirror->update([&](Status& s) {
      s.claim_active = true;
      s.active_claim_id = quodra_types::ids::ClaimId(claim);
      s.claim_generation = generation;
    });
  }

  std::unique_ptr<TestPlane> plane;
  FakeClock fake{T0, 1'700'000'000 * S};
  std::shared_ptr<quodra_runtime::mirror::Mirror> mirror = quodra_runtime::mirror::Mirror::make();
  std::shared_ptr<quodra_runtime::chat::ChatInbox> chat = std::make_shared<quodra_runtime::chat::ChatInbox>();
  std::shared_ptr<quodra_runtime::plane_events::PlaneEvents> events =
      std::make_shared<quodra_runtime::plane_events::PlaneEvents>();
  std::shared_ptr<const quodra_types::space::ActionSpace> space;
  std::shared_ptr<quodra_gate::gate::GateShared> gate;
  std::shared_ptr<quodra_runtime::pumps::IntakeProducerLock> intake;
  std::shared_ptr<quodra_runtime::pumps::InterventionStreamState> stream =
      std::make_shared<quodra_runtime::pumps::InterventionStreamState>();
  std::shared_ptr<const ControlPlaneClient> client;
  std::optional<Injections> injections;
  std::optional<quodra_platform::channel::Receiver<HostedRunCommand>> hosted;
  std::optional<quodra_platform::channel::Sender<HostedRunResult>> results;
  std::optional<PlanePump> pump;
};

// ------------------------------------------------------------------ registration

struct FlagRow {
  std::vector<std::string> accepted;
  std::vector<std::string> published;  // the status booleans that read true
};

std::vector<std::string> published_flags(const Status& s) {
  std::vector<std::string> out;
  if (s.obs_stills_negotiated) out.push_back("stills");
  if (s.parts_negotiated) out.push_back("parts");
  if (s.motion_feedforward_negotiated) out.push_back("feedforward");
  if (s.chat_negotiated) out.push_back("chat");
  if (s.task_sessions_negotiated) out.push_back("tasks");
  if (s.calibration_measurements_negotiated) out.push_back("calibration");
  if (s.workspace_artifacts_negotiated) out.push_back("artifacts");
  if (s.hosted_runs_negotiated) out.push_back("hosted");
  if (s.connector_binding_negotiated) out.push_back("binding");
  return out;
}

TEST(PlanePumpRegistration, AcceptedFeaturesArePublishedByExactName) {
  const std::vector<FlagRow> rows = {
      {{}, {}},
      {kAllFeatures, {"stills", "parts", "feedforward", "chat", "tasks", "calibration", "artifacts", "hosted"}},
      {{"quodra.v0.parts", "quodra.v0.agent.chat"}, {"parts", "chat"}},
      // Compared as exact strings: near misses count for nothing.
      {{"QUODRA.V0.PARTS", "quodra.v0.parts ", "quodra.v0.agent"}, {}},
      {{"quodra.v0.connector.binding"}, {"binding"}},
  };
  for (const auto& row : rows) {
    PumpRig rig({row.accepted});
    ASSERT_TRUE(rig.until_registered());
    const Status st = rig.mirror->read();
    EXPECT_EQ(published_flags(st), row.published) << features_json(row.accepted);
    EXPECT_FALSE(st.connector_binding_refused);
    EXPECT_FALSE(st.connector_registration_error_code);
    EXPECT_EQ(rig.pump->state().heartbeat_session_id, "sess-1");
    EXPECT_EQ(rig.pump->state().generation, 1u);
    const bool acks = std::count(row.accepted.begin(), row.accepted.end(), "quodra.v0.plane.acks") > 0;
    EXPECT_EQ(rig.pump->state().acks_accepted, acks);
    // A first registration tells the reducer nothing.
    EXPECT_TRUE(rig.injections->names().empty());
  }
}

TEST(PlanePumpRegistration, TheDetailIsCutOnACharacterBoundary) {
  // 2047 bytes, then a three-byte character over byte 2048, then more.
  const std::string detail = std::string(2047, 'a') + "\xe2\x82\xac" + std::string(950, 'b');
  ASSERT_EQ(detail.size(), 3000u);
  PumpRig rig({{}, false, R"(, "register_detail": )" + q(detail)});
  ASSERT_TRUE(rig.until_registered());
  EXPECT_EQ(rig.mirror->read().connector_registration_detail, std::string(2047, 'a'));
}

// The plane's texts kept in the status are cut as the registration detail
// is: every pump copies the status on every pass.
TEST(PlanePumpDirectives, StatusTextsAreCutOnACharacterBoundary) {
  const std::string long_text = std::string(2047, 'a') + "\xe2\x82\xac" + std::string(950, 'b');
  const std::string cut(2047, 'a');
  PumpRig rig({{}, false,
               R"(, "reset_items": [{"phase": "RESET_PHASE_EXECUTING", "strategy": )" + q(long_text) +
                   R"(, "detail": )" + q(long_text) + "}]"});
  ASSERT_TRUE(rig.until_registered());
  rig.push_then_settle({R"({"agent_update": {"episode_id": )" + q(long_text) +
                        R"(, "kind": "AGENT_TASK_UPDATE_KIND_COMPLETED", )"
                        R"("detail": )" + q(long_text) + R"(, "recording_ref": )" + q(long_text) + "}}"});
  (void)rig.before_sentinel();
  EXPECT_EQ(rig.mirror->read().agent_task, (quodra_runtime::mirror::AgentTaskStatus{cut, cut, cut, 3}));
  rig.client->send(quodra_controlplane::transport::ClientMsg::Reset{pb::ResetRequest{}});
  ASSERT_TRUE(rig.pass_until([&] { return rig.mirror->read().reset_progress.has_value(); }));
  EXPECT_EQ(rig.mirror->read().reset_progress, (quodra_runtime::mirror::ResetProgressStatus{cut, cut, 2}));

  // A refused registration's code, as any transport may give it (the gRPC
  // one gives only its three known codes).
  rig.pump->handle(PlaneEvent(PlaneEvent::Rejected{{long_text, long_text}}), rig.fake.now());
  EXPECT_EQ(rig.mirror->read().connector_registration_error_code, cut);
  EXPECT_EQ(rig.mirror->read().connector_registration_detail, cut);
}

TEST(PlanePumpRegistration, ARefusedBindingIsPublishedAndSendsNoHeartbeat) {
  PumpRig rig({{"quodra.v0.plane.acks"}, true});
  ASSERT_TRUE(rig.pass_until([&] { return rig.mirror->read().connector_binding_refused; }));
  Status st = rig.mirror->read();
  EXPECT_FALSE(st.plane_registered);
  EXPECT_FALSE(st.connector_binding_negotiated);
  EXPECT_FALSE(st.connector_registration_error_code);
  EXPECT_FALSE(rig.pump->state().heartbeat_session_id);
  EXPECT_FALSE(rig.pump->state().acks_accepted);
  EXPECT_EQ(rig.injections->count<E::ControlPlaneLost>(), 1u);
  rig.fake.advance(2 * S);
  for (int i = 0; i < 5; ++i) rig.pump->pass();
  EXPECT_TRUE(rig.plane->received("heartbeat").empty());

  // The plane accepts the binding on a later connection.
  rig.plane->scenario(R"("features": ["quodra.v0.connector.binding"])");
  ASSERT_TRUE(rig.until_registered());
  st = rig.mirror->read();
  EXPECT_TRUE(st.connector_binding_negotiated);
  EXPECT_FALSE(st.connector_binding_refused);
  ASSERT_TRUE(rig.until_back(1));
  EXPECT_EQ(rig.injections->count<E::ControlPlaneLost>(), 1u);
  EXPECT_EQ(rig.injections->count<E::ControlPlaneReconnected>(), 1u);
}

TEST(PlanePumpRegistration, ARejectionKeepsItsCodeUntilTheNextRegistration) {
  PumpRig rig({{}, false,
               R"(, "register": "reject", "reject_code": "FAILED_PRECONDITION", "reject_metadata": )"
               R"({"x-quodra-error-code": "upgrade_required", "x-quodra-connector-compatibility": "{\"min\": \"0.2\"}"})"});
  ASSERT_TRUE(rig.pass_until([&] { return rig.mirror->read().connector_registration_error_code.has_value(); }));
  EXPECT_EQ(rig.mirror->read().connector_registration_error_code, "upgrade_required");
  EXPECT_EQ(rig.mirror->read().connector_registration_detail, R"({"min": "0.2"})");
  // Later failed attempts (plain disconnections) leave both published.
  rig.plane->scenario(R"("register": "accept", "gate_refuse": "UNAVAILABLE")");
  const auto attempts = rig.plane->calls("GateActions").size();
  ASSERT_TRUE(rig.pass_until([&] { return rig.plane->calls("GateActions").size() >= attempts + 2; }));
  for (int i = 0; i < 5; ++i) rig.pump->pass();
  EXPECT_EQ(rig.mirror->read().connector_registration_error_code, "upgrade_required");
  EXPECT_EQ(rig.mirror->read().connector_registration_detail, R"({"min": "0.2"})");
  EXPECT_EQ(rig.injections->count<E::ControlPlaneLost>(), 1u);

  rig.plane->scenario(R"("gate_refuse": null, "register_detail": "welcome")");
  ASSERT_TRUE(rig.until_registered());
  EXPECT_FALSE(rig.mirror->read().connector_registration_error_code);
  EXPECT_EQ(rig.mirror->read().connector_registration_detail, "welcome");
  ASSERT_TRUE(rig.until_back(1));
  EXPECT_EQ(rig.injections->count<E::ControlPlaneReconnected>(), 1u);
}

TEST(PlanePumpRegistration, OneLostPerOutageAndOneReconnectedPerRecovery) {
  // The first attempts fail: one Lost, however many attempts.
  PumpRig rig({{}, false, R"(, "gate_refuse": "UNAVAILABLE")"});
  ASSERT_TRUE(rig.pass_until([&] { return rig.plane->calls("GateActions").size() >= 3; }));
  EXPECT_THAT(rig.injections->names(), ElementsAre("ControlPlaneLost"));

  rig.plane->scenario(R"("gate_refuse": null)");
  ASSERT_TRUE(rig.until_back(1));
  EXPECT_THAT(rig.injections->names(), ElementsAre("ControlPlaneLost", "ControlPlaneReconnected"));

  // An outage (the stream ends, the next attempts are refused) and a recovery.
  rig.plane->scenario(R"("gate_refuse": "UNAVAILABLE")");
  rig.plane->close("gate", "OK");
  const auto attempts = rig.plane->calls("GateActions").size();
  ASSERT_TRUE(rig.pass_until([&] { return rig.plane->calls("GateActions").size() >= attempts + 2; }));
  EXPECT_FALSE(rig.mirror->read().plane_registered);
  rig.plane->scenario(R"("gate_refuse": null)");
  ASSERT_TRUE(rig.until_back(2));
  EXPECT_THAT(rig.injections->names(), ElementsAre("ControlPlaneLost", "ControlPlaneReconnected", "ControlPlaneLost",
                                                   "ControlPlaneReconnected"));
  // Every event carries the time it was handled at.
  for (const auto& in : rig.injections->all()) EXPECT_EQ(in.event.time(), T0);
  EXPECT_EQ(rig.pump->state().generation, 2u);
}

// The pings of a registration the plane never answered are forgotten with
// it: an ack on the next connection that echoes one of them is no answer.
TEST(PlanePumpRegistration, AnAckEchoingAPingOfAnEarlierRegistrationIsNoAnswer) {
  PumpRig rig;
  ASSERT_TRUE(rig.until_registered());
  rig.plane->scenario(R"("heartbeat_ack": false)");
  rig.plane->close("gate", "OK");
  ASSERT_TRUE(rig.pass_until([&] { return rig.injections->count<E::ControlPlaneLost>() == 1; }));
  const auto has_ping = [&](std::int64_t t) {
    for (const auto& p : rig.plane->received("heartbeat")) {
      if (p["t_ns"].str() == std::to_string(t)) return true;
    }
    return false;
  };
  // Registered again; its first ping goes out at T0 + 1 s, unanswered.
  rig.fake.advance(1 * S);
  ASSERT_TRUE(rig.pass_until([&] { return has_ping(T0 + 1 * S); }));
  // That connection ends too; the next one pings from T0 + 2 s on.
  const auto registers = rig.plane->calls("Register").size();
  rig.fake.advance(1 * S);
  rig.plane->close("gate", "OK");
  ASSERT_TRUE(rig.pass_until([&] {
    return rig.plane->calls("Register").size() > registers && rig.mirror->read().plane_registered;
  }));
  const auto pings = rig.plane->received("heartbeat").size();
  ASSERT_TRUE(rig.pass_until([&] { return rig.plane->received("heartbeat").size() > pings; }));

  // The grant change rides on the same ack: once it is in, the echo was handled.
  rig.plane->push("heartbeat", R"({"echo_t_ns": ")" + std::to_string(T0 + 1 * S) +
                                   R"(", "grant_changes": [{"verb": "VERB_HOLD", "to": "GRANT_STATUS_DEMOTED"}]})");
  ASSERT_TRUE(rig.pass_until([&] { return rig.injections->count<E::GrantChange>() == 1; }));
  EXPECT_EQ(rig.injections->count<E::ControlPlaneReconnected>(), 0u);
  // An answer to a ping of this connection brings the plane back.
  rig.plane->push("heartbeat", R"({"echo_t_ns": ")" + std::to_string(T0 + 2 * S) + R"("})");
  ASSERT_TRUE(rig.until_back(1));
}

// ------------------------------------------------------------------ heartbeats

TEST(PlanePumpHeartbeat, EveryHalfSecondWhileRegisteredOnly) {
  PumpRig rig;
  ASSERT_TRUE(rig.until_registered());
  rig.pump->pass();  // the first heartbeat goes out on the pass after the registration
  ASSERT_TRUE(rig.plane->wait_received("heartbeat", 1).size() >= 1);
  rig.fake.advance(499 * MS);
  rig.pump->pass();
  rig.pump->pass();
  rig.fake.advance(1 * MS);
  rig.pump->pass();
  auto beats = rig.plane->wait_received("heartbeat", 2);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0]["session_id"].str(), "sess-1");
  EXPECT_EQ(beats[0]["t_ns"].str(), std::to_string(T0));  // int64 reads as text in proto3 JSON
  EXPECT_EQ(beats[1]["t_ns"].str(), std::to_string(T0 + 500 * MS));

  // A new connection without a disconnection in between: no heartbeat, no
  // flags until the next registration.
  rig.pump->handle(PlaneEvent(PlaneEvent::Connected{}), rig.fake.now());
  EXPECT_FALSE(rig.pump->state().heartbeat_session_id);
  EXPECT_FALSE(rig.mirror->read().plane_registered);
  EXPECT_EQ(rig.pump->state().generation, 2u);
  auto lost = rig.hosted->try_recv();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->get_if<HostedRunCommand::ConnectionLost>()->generation, 1u);
  rig.fake.advance(5 * S);
  for (int i = 0; i < 5; ++i) rig.pump->pass();
  EXPECT_EQ(rig.plane->received("heartbeat").size(), 2u);
}

// ------------------------------------------------------------------ directives

struct DirectiveRow {
  std::string name;
  std::string message;                    // gate message (JSON)
  std::vector<std::string> events;        // event names injected, in order
  std::optional<std::string> directive;   // the group's directive id (none: no group)
  std::uint32_t group = 0;                // events the group waits for
};

TEST(PlanePumpDirectives, EachArmOfTheForwardTable) {
  const std::vector<DirectiveRow> rows = {
      {"grant", claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1", "d-grant"), {"ClaimGranted", "Engage"}, "d-grant", 2},
      {"grant without id", claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1"), {"ClaimGranted", "Engage"}, {}, 0},
      {"release", claim_msg("CLAIM_DIRECTIVE_KIND_RELEASE", "c1", "d-rel"), {"Release"}, "d-rel", 1},
      {"retake", claim_msg("CLAIM_DIRECTIVE_KIND_RETAKE", "c1", "d-re"), {"Retake"}, "d-re", 1},
      {"claim unspecified", claim_msg("CLAIM_DIRECTIVE_KIND_UNSPECIFIED", "c1", "d-x"), {}, {}, 0},
      {"claim of unknown kind", R"({"claim": {"kind": 9, "claim": {"claim_id": "c1"}, "directive_id": "d-x"}})", {}, {}, 0},
      {"claim without claim", R"({"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "directive_id": "d-x"}})", {}, {}, 0},
      {"episode", episode_msg("TERMINAL_OUTCOME_SUCCESS", "", "d-ep"), {"Terminate"}, "d-ep", 1},
      {"reset engage",
       R"({"reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_ENGAGE", "claim": )" + claim_obj("r1") +
           R"(, "directive_id": "d-rw"}})",
       {"ClaimGranted", "ResetWindowEngage"}, "d-rw", 2},
      {"reset complete",
       R"({"reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_COMPLETE", "claim": )" + claim_obj("r1") +
           R"(, "result": {"ok": true, "verification": {"verified": true}}, "directive_id": "d-rc"}})",
       {"ResetWindowComplete"}, "d-rc", 1},
      {"reset complete without result",
       R"({"reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_COMPLETE", "claim": )" + claim_obj("r1") +
           R"(, "directive_id": "d-x"}})",
       {}, {}, 0},
      {"reset cancel",
       R"({"reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_CANCEL", "claim": )" + claim_obj("r1") + R"(}})",
       {"ResetWindowComplete"}, {}, 0},
      {"reset without claim", R"({"reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_CANCEL"}})", {}, {}, 0},
      {"reset of unknown kind",
       R"({"reset_window": {"kind": 7, "claim": )" + claim_obj("r1") + R"(}})", {}, {}, 0},
      {"verb", R"({"verb": {}})", {}, {}, 0},
      {"grant change", R"({"grant_change": {"verb": "VERB_SEND", "to": "GRANT_STATUS_REVOKED"}})", {}, {}, 0},
      {"no arm", R"({})", {}, {}, 0},
  };
  PumpRig rig({{"quodra.v0.plane.acks"}});
  ASSERT_TRUE(rig.until_registered());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig.injections->clear();
    rig.push_then_settle({row.message});
    const auto got = rig.before_sentinel();
    std::vector<std::string> names;
    for (const auto& in : got) names.emplace_back(in.event.name());
    EXPECT_EQ(names, row.events);
    for (const auto& in : got) {
      EXPECT_EQ(in.event.time(), T0);
      if (!row.directive) {
        EXPECT_EQ(in.ack, nullptr);
        continue;
      }
      ASSERT_NE(in.ack, nullptr);
      EXPECT_EQ(in.ack->directive_id(), *row.directive);
      EXPECT_EQ(in.ack.get(), got.front().ack.get());  // one group for the directive
    }
    if (row.directive && !got.empty()) {
      // The group answers once, after its last event.
      for (std::uint32_t i = 1; i < row.group; ++i) EXPECT_FALSE(got.front().ack->settle(std::nullopt));
      EXPECT_TRUE(got.front().ack->settle(std::nullopt));
    }
  }
}

TEST(PlanePumpDirectives, EventFieldsFollowTheDirective) {
  PumpRig rig({{"quodra.v0.plane.acks"}});
  ASSERT_TRUE(rig.until_registered());
  rig.push_then_settle({
      R"({"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "claim": {"claim_id": "c9", "source_name": "leader", )"
      R"("self_initiated": true, "actor": {"kind": "ACTOR_KIND_AGENT", "id": "ag-1", "display_name": "Agent"}}}})",
      // An actor of an unknown kind becomes an anonymous teleoperator.
      R"({"claim": {"kind": "CLAIM_DIRECTIVE_KIND_RETAKE", "claim": {"claim_id": "c9", "actor": {"kind": 42}}}})",
      episode_msg("TERMINAL_OUTCOME_UNSPECIFIED", "", std::nullopt, "why"),
      episode_msg("TERMINAL_OUTCOME_ABORTED_RETAKE", ""),
      R"({"reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_COMPLETE", "claim": {"claim_id": "r2"}, )"
      R"("result": {"ok": false}}})",
      R"({"reset_window": {"kind": "RESET_WINDOW_DIRECTIVE_KIND_CANCEL", "claim": {"claim_id": "r3"}}})",
  });
  auto granted = rig.injections->of<E::ClaimGranted>();
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].claim_id, "c9");
  EXPECT_EQ(granted[0].source_name, "leader");
  EXPECT_TRUE(granted[0].self_initiated);
  ASSERT_NE(granted[0].actor, nullptr);
  EXPECT_EQ(granted[0].actor->kind, quodra_types::provenance::ActorKind::Agent);
  EXPECT_EQ(granted[0].actor->id, "ag-1");

  auto retakes = rig.injections->of<E::Retake>();
  ASSERT_EQ(retakes.size(), 1u);
  EXPECT_EQ(retakes[0].actor_kind, quodra_types::provenance::ActorKind::Teleoperator);
  const std::string successor(retakes[0].successor_episode_id.view());
  ASSERT_EQ(successor.size(), 35u);
  EXPECT_EQ(successor.substr(0, 3), "ep-");
  EXPECT_EQ(successor.find_first_not_of("0123456789abcdef", 3), std::string::npos);

  auto terms = rig.injections->of<E::Terminate>();
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].outcome, quodra_fsm::episode::Outcome::Abort);
  EXPECT_EQ(terms[0].reason, "why");
  EXPECT_EQ(terms[1].outcome, quodra_fsm::episode::Outcome::AbortedRetake);

  auto completes = rig.injections->of<E::ResetWindowComplete>();
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_EQ(completes[0].claim_id, "r2");
  EXPECT_FALSE(completes[0].ok);
  EXPECT_FALSE(completes[0].verified);
  EXPECT_EQ(completes[1].claim_id, "r3");
  EXPECT_FALSE(completes[1].ok);
  EXPECT_FALSE(completes[1].verified);
}

TEST(PlanePumpDirectives, NoAcknowledgementGroupWithoutTheAcksFeature) {
  PumpRig rig;  // acks not accepted
  ASSERT_TRUE(rig.until_registered());
  rig.push_then_settle({claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1", "d1"), episode_msg("TERMINAL_OUTCOME_ABORT", "", "d2")});
  const auto got = rig.before_sentinel();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& in : got) EXPECT_EQ(in.ack, nullptr);
}

TEST(PlanePumpDirectives, AnEpisodeDirectiveThatNamesItsEpisodeIsMeantForItOnly) {
  PumpRig rig({{"quodra.v0.plane.acks"}});
  ASSERT_TRUE(rig.until_registered());
  rig.push_then_settle({episode_msg("TERMINAL_OUTCOME_FAILURE", "ep-abc", "d-named"),
                        episode_msg("TERMINAL_OUTCOME_FAILURE", "", "d-plain")});
  const auto got = rig.before_sentinel();
  ASSERT_EQ(got.size(), 2u);
  // The reducer applies the first only while "ep-abc" is the live episode;
  // both carry their directive's own group.
  EXPECT_EQ(got[0].for_episode, quodra_types::ids::EpisodeId("ep-abc"));
  ASSERT_NE(got[0].ack, nullptr);
  EXPECT_EQ(got[0].ack->directive_id(), "d-named");
  EXPECT_FALSE(got[1].for_episode.has_value());
  ASSERT_NE(got[1].ack, nullptr);
  EXPECT_EQ(got[1].ack->directive_id(), "d-plain");
}

TEST(PlanePumpDirectives, AgentUpdatesAndResetProgressAndGrantChanges) {
  PumpRig rig({{"quodra.v0.plane.acks"}, false,
               R"(, "reset_items": [{"phase": "RESET_PHASE_EXECUTING", "strategy": "s1", "detail": "going"}, )"
               R"({"phase": 9}, {"phase": "RESET_PHASE_DONE", "strategy": "s1", "result": {"ok": true}}])"});
  ASSERT_TRUE(rig.until_registered());
  rig.mirror->update([](Status& s) { s.episode_id = quodra_types::ids::EpisodeId("ep-live"); });
  rig.push_then_settle({
      R"({"agent_update": {"episode_id": "ep-other", "kind": "AGENT_TASK_UPDATE_KIND_DENIED", "detail": "no"}})",
      R"({"agent_update": {"episode_id": "ep-live", "kind": "AGENT_TASK_UPDATE_KIND_DENIED", "detail": "busy", )"
      R"("directive_id": "d-ag"}})",
      R"({"agent_update": {"episode_id": "ep-live", "kind": 8, "detail": "odd", "recording_ref": "rec-1"}})",
  });
  const auto got = rig.before_sentinel();
  ASSERT_EQ(got.size(), 1u);  // only the denial of the live episode
  EXPECT_EQ(got[0].event.get_if<E::AgentUpdateDenied>()->reason, "busy");
  ASSERT_NE(got[0].ack, nullptr);
  EXPECT_EQ(got[0].ack->directive_id(), "d-ag");
  const auto task = rig.mirror->read().agent_task;
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(*task, (quodra_runtime::mirror::AgentTaskStatus{"ep-live", "odd", "rec-1", 0}));

  // Reset progress comes on a RequestReset call the test makes itself.
  rig.client->send(quodra_controlplane::transport::ClientMsg::Reset{pb::ResetRequest{}});
  ASSERT_TRUE(rig.pass_until([&] { return rig.injections->count<E::ResetResult>() == 1; }));
  const auto progress = rig.mirror->read().reset_progress;
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->phase, 4);
  auto results = rig.injections->of<E::ResetResult>();
  EXPECT_TRUE(results[0].ok);
  EXPECT_FALSE(results[0].verified);  // no verification given

  // Grant changes ride on heartbeat acks; only usable verbs count, and one
  // without a status passes on without one (it changes nothing).
  rig.injections->clear();
  rig.plane->push("heartbeat", R"({"grant_changes": [{"verb": "VERB_UNSPECIFIED", "to": "GRANT_STATUS_REVOKED"}]})");
  rig.plane->push("heartbeat",
                  R"({"grant_changes": [{"verb": "VERB_HOLD", "to": "GRANT_STATUS_DEMOTED", "reason": "slow"}, )"
                  R"({"verb": 11}, {"verb": "VERB_ESTOP", "to": "GRANT_STATUS_UNSPECIFIED"}]})");
  ASSERT_TRUE(rig.pass_until([&] { return rig.injections->count<E::GrantChange>() == 1; }));
  const auto changes = rig.injections->of<E::GrantChange>()[0].directives;
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0], (quodra_fsm::event::GrantChangeDirective{"slow", quodra_fsm::granthealth::GrantStatus::Demoted,
                                                                 quodra_types::grants::Verb::Hold}));
  EXPECT_EQ(changes[1].verb, quodra_types::grants::Verb::Estop);
  EXPECT_EQ(changes[1].status, std::nullopt);
}

// ------------------------------------------------------------------ intervention chunks

TEST(PlanePumpChunks, ChunksRightBehindAGrantWaitForTheClaimToShow) {
  PumpRig rig;
  ASSERT_TRUE(rig.until_registered());
  // Without a claim and without a grant ahead of it, a chunk is dropped.
  rig.push_then_settle({chunk_msg({{0.5, 0.5, 0.5}})});
  EXPECT_TRUE(rig.drain_intake().empty());

  // GRANT and chunks at once; the reducer has not published the claim yet.
  rig.injections->clear();
  rig.push_then_settle({claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c1"), chunk_msg({{1, 1, 1}, {2, 2, 2}, {3, 3, 3}}, 1)});
  EXPECT_TRUE(rig.drain_intake().empty());
  EXPECT_EQ(rig.pump->state().followers.held(), 1u);

  // The claim shows: the held chunks go in, in order.
  rig.publish_claim("c1", 1);
  rig.pump->pass();
  auto steps = rig.drain_intake();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].values[0], 1.0);
  EXPECT_EQ(steps[1].values[0], 2.0);
  EXPECT_EQ(steps[2].values[0], 3.0);
  EXPECT_FALSE(rig.pump->state().followers.pending());

  // Later chunks go straight in under the active claim.
  rig.fake.advance(100 * MS);
  rig.push_then_settle({chunk_msg({{4, 4, 4}}, 3)});
  steps = rig.drain_intake();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].values[0], 4.0);
}

TEST(PlanePumpChunks, HeldChunksAreDroppedWhenTheGrantNeverShows) {
  PumpRig rig;
  ASSERT_TRUE(rig.until_registered());
  // Another claim is active; the grant of "c2" is refused by the reducer.
  rig.publish_claim("c1", 1);
  rig.push_then_settle({claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c2"), chunk_msg({{1, 1, 1}})});
  EXPECT_TRUE(rig.drain_intake().empty());  // held for "c2", not given to "c1"
  rig.fake.advance(quodra_runtime::pumps::GrantFollowers::MAX_HOLD_NS);
  rig.pump->pass();
  EXPECT_FALSE(rig.pump->state().followers.pending());
  EXPECT_EQ(rig.pump->state().followers.dropped(), 1u);
  rig.publish_claim("c2", 2);
  rig.pump->pass();
  EXPECT_TRUE(rig.drain_intake().empty());

  // A lost connection forgets what was held.
  rig.push_then_settle({claim_msg("CLAIM_DIRECTIVE_KIND_GRANT", "c3"), chunk_msg({{1, 1, 1}})});
  EXPECT_EQ(rig.pump->state().followers.held(), 1u);
  rig.plane->close("gate", "OK");
  ASSERT_TRUE(rig.pass_until([&] { return !rig.mirror->read().plane_registered; }));
  EXPECT_FALSE(rig.pump->state().followers.pending());
}

// ------------------------------------------------------------------ hosted runs and inboxes

TEST(PlanePumpHosted, RequestsAndAnswersFollowTheConnection) {
  PumpRig rig({{"quodra.v0.hosted.runs", "quodra.v0.calibration.measurements"}});
  ASSERT_TRUE(rig.until_registered());
  rig.push_then_settle({R"({"hosted_run_request": {"request_id": "h1", "timeout_ns": 5000000000}})"});
  auto cmd = rig.hosted->try_recv();
  ASSERT_TRUE(cmd.has_value());
  const auto* req = cmd->get_if<HostedRunCommand::Request>();
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->request.request_id(), "h1");
  EXPECT_EQ(req->generation, 1u);

  // Answers of this connection go out; one of another generation does not.
  pb::HostedRunStatus st;
  st.set_request_id("h-old");
  (void)rig.results->send(HostedRunResult{st, 0});
  st.set_request_id("h1");
  (void)rig.results->send(HostedRunResult{st, 1});
  rig.pump->pass();
  ASSERT_TRUE(wait_arm(*rig.plane, "hosted_run_status", 1));
  rig.push_then_settle({});
  auto sent = received_arm(*rig.plane, "hosted_run_status");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["request_id"].str(), "h1");

  // Measurement requests pass only while calibration is negotiated.
  rig.push_then_settle({R"({"calibration_measurement_request": {"calibration_id": "k", "sample_id": "s", "camera": "c"}})"});
  EXPECT_EQ(rig.events->request_cursor(), 1u);
  rig.mirror->update([](Status& s) { s.calibration_measurements_negotiated = false; });
  rig.push_then_settle({R"({"calibration_measurement_request": {"calibration_id": "k", "sample_id": "s2", "camera": "c"}})"});
  EXPECT_EQ(rig.events->request_cursor(), 1u);

  // After a disconnection hosted runs are not accepted until negotiated again.
  rig.plane->close("gate", "OK");
  ASSERT_TRUE(rig.pass_until([&] { return !rig.mirror->read().plane_registered; }));
  auto lost = rig.hosted->try_recv();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->get_if<HostedRunCommand::ConnectionLost>()->generation, 1u);
  (void)rig.results->send(HostedRunResult{st, 1});
  ASSERT_TRUE(rig.until_registered());
  rig.push_then_settle({R"({"hosted_run_request": {"request_id": "h2", "timeout_ns": 1}})"});
  // The generation-1 answer was dropped; the new connection first declares
  // generation 1 lost again, then the new request carries generation 2.
  EXPECT_EQ(received_arm(*rig.plane, "hosted_run_status").size(), 1u);
  cmd = rig.hosted->try_recv();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->get_if<HostedRunCommand::ConnectionLost>()->generation, 1u);
  cmd = rig.hosted->try_recv();
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(cmd->get_if<HostedRunCommand::Request>()->generation, 2u);
}

TEST(PlanePumpHosted, HostedRunRequestsAreDroppedUnlessAccepted) {
  PumpRig rig;
  ASSERT_TRUE(rig.until_registered());
  rig.push_then_settle({R"({"hosted_run_request": {"request_id": "h1", "timeout_ns": 5000000000}})"});
  EXPECT_FALSE(rig.hosted->try_recv().has_value());
  pb::HostedRunStatus st;
  st.set_request_id("h1");
  (void)rig.results->send(HostedRunResult{st, 1});
  rig.pump->pass();
  rig.push_then_settle({});
  EXPECT_TRUE(received_arm(*rig.plane, "hosted_run_status").empty());
}

}  // namespace
