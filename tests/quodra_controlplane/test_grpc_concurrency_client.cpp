// The control-plane client worker over the gRPC transport against the test
// plane: registration, refusal, a lost stream followed by a reconnect after
// the backoff, and plane messages that come before the registration answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quodra_controlplane/client.hpp"
#include "support_grpc_conn.hpp"
#include "support_grpc_plane.hpp"

namespace {

using namespace grpcplane;
using quodra_controlplane::client::ClientConfig;
using quodra_controlplane::client::ControlPlaneClient;
using quodra_controlplane::client::PlaneEvent;
using quodra_controlplane::grpc::GrpcConfig;
using ::testing::ElementsAre;

constexpr auto kBackoff = std::chrono::milliseconds(300);

class GrpcClientE2E : public ::testing::TestWithParam<TestPlane::Listen> {
 protected:
  void SetUp() override { plane = TestPlane::start(TestPlane::Options{GetParam(), false}); }
  void TearDown() override {
    client.reset();  // joins the worker before the plane goes
    plane.reset();
  }

  void spawn(std::optional<std::string> token = std::nullopt) {
    GrpcConfig c(plane->endpoint());
    if (token) c = c.with_token(*token);
    quodra::v0::RegisterRequest tmpl;
    tmpl.set_project("proj-9");
    *tmpl.mutable_client() = quodra_controlplane::grpc::client_info();
    ClientConfig config(tmpl);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kBackoff).count();
    config.backoff_schedule_ns = {ns, 2 * ns};
    config.backoff_cap_ns = 2 * ns;
    client = ControlPlaneClient::spawn(quodra_controlplane::grpc::connect(std::move(c)), std::move(config));
  }

  // The next event; fails the test when none comes in time.
  PlaneEvent next_event() {
    auto e = client->recv_event_timeout(kPlanePatience);
    if (!e) throw std::runtime_error("no plane event");
    return std::move(*e);
  }
  std::vector<std::string> next_kinds(int n) {
    std::vector<std::string> kinds;
    for (int i = 0; i < n; ++i) kinds.push_back(std::string(next_event().kind_name()));
    return kinds;
  }

  std::unique_ptr<TestPlane> plane;
  std::unique_ptr<ControlPlaneClient> client;
};

TEST_P(GrpcClientE2E, ALostStreamIsFollowedByAFreshRegistrationAfterTheBackoff) {
  plane->scenario(R"("features": ["quodra.v0.plane.acks"])");
  spawn("tok");
  EXPECT_THAT(next_kinds(2), ElementsAre("Connected", "Registered"));

  const double closed_at = plane->close("gate", "OK");
  EXPECT_THAT(next_kinds(3), ElementsAre("Disconnected", "Connected", "Registered"));

  auto regs = plane->wait_calls("Register", 2);
  auto gates = plane->wait_calls("GateActions", 2);
  ASSERT_EQ(regs.size(), 2u);
  // The second attempt waited out the backoff after the stream was lost.
  EXPECT_GE(gates[1]["t"].number() - closed_at,
            std::chrono::duration<double>(kBackoff).count());
  const std::string n0 = request_field(regs[0], "session_nonce");
  const std::string n1 = request_field(regs[1], "session_nonce");
  EXPECT_NE(n0, n1);
  EXPECT_EQ(metadata(regs[0], "x-quodra-session-nonce"), n0);
  EXPECT_EQ(metadata(regs[1], "x-quodra-session-nonce"), n1);
  EXPECT_EQ(metadata(gates[1], "x-quodra-session-nonce"), n1);
  EXPECT_EQ(metadata(gates[1], "authorization"), "Bearer tok");
  // The client tells the plane where it runs.
  const auto& client_info = regs[0]["request"]["client"];
  EXPECT_EQ(text_field(client_info, "platform"), quodra_controlplane::grpc::platform());
  EXPECT_NE(text_field(client_info, "platform"), "macos");
}

TEST_P(GrpcClientE2E, ARefusedRegistrationIsReportedThenRetried) {
  plane->scenario(R"("register": "reject", "reject_code": "FAILED_PRECONDITION",
      "reject_metadata": {"x-quodra-error-code": "upgrade_required", "x-quodra-connector-compatibility": "{}"})");
  spawn();
  EXPECT_EQ(next_event().kind_name(), "Connected");
  auto rejected = next_event();
  ASSERT_TRUE(rejected.is<PlaneEvent::Rejected>()) << rejected.kind_name();
  EXPECT_EQ(rejected.get_if<PlaneEvent::Rejected>()->msg.code, "upgrade_required");
  EXPECT_EQ(rejected.get_if<PlaneEvent::Rejected>()->msg.compatibility, "{}");
  EXPECT_THAT(next_kinds(2), ElementsAre("Disconnected", "Connected"));
  plane->wait_calls("Register", 2);
}

TEST_P(GrpcClientE2E, PlaneMessagesBeforeTheRegistrationAnswerDoNotAbandonTheAttempt) {
  plane->scenario(R"("register_delay_ms": 300,
      "gate_on_open": [{"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "claim": {"claim_id": "c-first"}}}])");
  spawn();
  EXPECT_THAT(next_kinds(2), ElementsAre("Connected", "Registered"));
  auto server = next_event();
  ASSERT_TRUE(server.is<PlaneEvent::Server>()) << server.kind_name();
  const auto* gate = server.get_if<PlaneEvent::Server>()->msg.get_if<quodra_controlplane::transport::ServerMsg::Gate>();
  ASSERT_NE(gate, nullptr);
  EXPECT_EQ(gate->msg.claim().claim().claim_id(), "c-first");

  // Still the same connection.
  quodra::v0::HeartbeatPing ping;
  ping.set_t_ns(9);
  client->send(ClientMsg::Heartbeat{ping});
  auto ack = next_event();
  ASSERT_TRUE(ack.is<PlaneEvent::Server>()) << ack.kind_name();
  EXPECT_TRUE(ack.get_if<PlaneEvent::Server>()->msg.is<ServerMsg::HeartbeatAck>());
  EXPECT_EQ(plane->calls("Register").size(), 1u);
}

TEST_P(GrpcClientE2E, MessagesFlowBothWaysWhileRegistered) {
  plane->scenario(R"("features": ["quodra.v0.obs.stills"])");
  spawn();
  EXPECT_THAT(next_kinds(2), ElementsAre("Connected", "Registered"));
  EXPECT_TRUE(plane->calls("StreamObservations").empty());

  quodra::v0::GateClientMessage g;
  g.mutable_event()->set_episode_id("ep-1");
  client->send(ClientMsg::Gate{g});
  quodra::v0::ObservationUpdate still;
  still.mutable_still()->set_camera("wrist");
  client->send(ClientMsg::Observation{still});
  auto got = plane->wait_received("gate", 1);
  EXPECT_EQ(text_field(got[0]["event"], "episode_id"), "ep-1");
  auto obs = plane->wait_received("observations", 1);
  EXPECT_EQ(text_field(obs[0]["still"], "camera"), "wrist");
  EXPECT_EQ(plane->calls("StreamObservations").size(), 1u);

  plane->push("gate", R"({"intervention_chunk": {"seq": 3}})");
  auto e = next_event();
  ASSERT_TRUE(e.is<PlaneEvent::Server>()) << e.kind_name();
  const auto* gm = e.get_if<PlaneEvent::Server>()->msg.get_if<ServerMsg::Gate>();
  ASSERT_NE(gm, nullptr);
  EXPECT_EQ(gm->msg.intervention_chunk().seq(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Listen, GrpcClientE2E, ::testing::Values(TestPlane::Listen::Unix, TestPlane::Listen::Tcp),
                         [](const auto& info) { return info.param == TestPlane::Listen::Unix ? "Unix" : "Tcp"; });

}  // namespace
