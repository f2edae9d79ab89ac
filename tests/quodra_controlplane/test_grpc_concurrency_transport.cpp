// The gRPC transport against the project's test control plane, over a Unix
// socket and over loopback TCP: registration, request metadata on every
// call, the streams, the one-shot calls and how a connection ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "support_grpc_conn.hpp"
#include "support_grpc_plane.hpp"

namespace {

using namespace grpcplane;
using quodra_controlplane::grpc::GrpcConfig;
using quodra_controlplane::grpc::GrpcTransport;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs each GrpcTransportE2E test over both kinds of listener, against a plane that is started
// once per kind and reset before each test. A test scripts the plane with scenario(), push() or
// close(), sends ClientMsg values through the connection's out side, reads ServerMsg values with
// next(), and compares them with what the plane recorded. Tests that need an accepted connection
// begin with registered(); those that examine the registration answer itself call connect() and
// send Register by hand. The scenario has to be set before connecting where it governs how streams
// open or how registration is answered.
const char* const kAllMethods[] = {"Register",     "Negotiate",    "StreamObservations", "GateActions",
                                   "ClaimEpisode", "HandoffLease", "RequestReset",       "Heartbeat"};

class GrpcTransportE2E : public ::testing::TestWithParam<TestPlane::Listen> {
 protected:
  // Owns the running planes, at most one per listen kind. They stay up across tests and are
  // stopped in TearDownTestSuite rather than during static destruction at process exit.
  static std::map<TestPlane::Listen, std::unique_ptr<TestPlane>>& planes() {
    static std::map<TestPlane::Listen, std::unique_ptr<TestPlane>> p;
    return p;
  }
  static void TearDownTestSuite() { planes().clear(); }

  void SetUp() override {
    // The first lookup for a listen kind inserts an empty pointer, which is what makes the plane
    // start on first use. Taking the slot by reference stores the new plane in the map.
    auto& slot = planes()[GetParam()];
    if (!slot) slot = TestPlane::start(TestPlane::Options{GetParam(), false});
    plane = slot.get();
    plane->reset();
  }

  // Without a token, with_token is not called at all, so the tests can check that no authorization
  // metadata is sent.
  std::unique_ptr<GrpcTransport> transport(std::optional<std::string> token = std::nullopt) {
    GrpcConfig c(plane->endpoint());
    if (token) c = c.with_token(*token);
    return std::make_unique<GrpcTransport>(std::move(c));
  }

  // Connects and registers; the plane accepts.
  ControlConn registered(GrpcTransport& t, const quodra::v0::RegisterRequest& req) {
    // Failures throw because gtest's ASSERT macros need a function returning void; gtest reports
    // the exception as a failure of the calling test.
    auto conn = t.connect(req);
    if (!conn) throw std::runtime_error("connect failed: " + conn.error().message);
    if (!conn->out.send(ClientMsg::Register{req})) throw std::runtime_error("register put failed");
    auto answer = next(*conn);
    if (!answer || !answer->is<ServerMsg::Registered>()) throw std::runtime_error("no registration");
    // The connection is moved out to the caller, and its calls last only as long as the caller
    // keeps it.
    return std::move(*conn);
  }

  // Not owned: points into planes() and is set again by SetUp for each test.
  TestPlane* plane = nullptr;
};

TEST_P(GrpcTransportE2E, EveryCallCarriesTheConnectionsMetadata) {
  // Distinctive values, so that finding them in the answer below shows they came from the plane's
  // response.
  plane->scenario(R"("features": ["quodra.v0.parts", "quodra.v0.plane.acks"], "session_id": "s-42")");
  auto t = transport("tok-1");
  auto req = fresh_request();
  // Setting customer and workspace completes the binding with the project already in the fresh
  // request. That is what makes the project travel as metadata too; without a binding it stays in
  // the request body only.
  req.set_customer_id("cust-1");
  req.set_workspace_id("ws-1");
  auto conn = t->connect(req);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(conn->out.send(ClientMsg::Register{req}));
  auto answer = next(*conn);
  ASSERT_TRUE(answer && answer->is<ServerMsg::Registered>());
  const auto& resp = answer->get_if<ServerMsg::Registered>()->msg;
  EXPECT_EQ(resp.session_id(), "s-42");
  EXPECT_THAT(resp.accepted_feature_flags(), ElementsAre("quodra.v0.parts", "quodra.v0.plane.acks"));

  quodra::v0::ObservationUpdate obs;
  obs.mutable_proprio();
  // These five sends cover Negotiate, StreamObservations, ClaimEpisode, HandoffLease and
  // RequestReset. With Register above, and GateActions and Heartbeat opened by connect(), each of
  // the eight entries in kAllMethods is called once.
  ASSERT_TRUE(conn->out.send(ClientMsg::Negotiate{}));
  ASSERT_TRUE(conn->out.send(ClientMsg::Observation{obs}));
  ASSERT_TRUE(conn->out.send(ClientMsg::ClaimEpisode{}));
  ASSERT_TRUE(conn->out.send(ClientMsg::HandoffLease{}));
  ASSERT_TRUE(conn->out.send(ClientMsg::Reset{}));
  // The three one-shot calls are independent and may be answered in any order, so the answers are
  // compared as a set.
  std::set<std::string> answers;
  for (int i = 0; i < 3; ++i) {
    auto m = next(*conn);
    ASSERT_TRUE(m.has_value());
    answers.insert(std::string(m->kind_name()));
  }
  EXPECT_EQ(answers, (std::set<std::string>{"Negotiated", "ClaimEpisode", "HandoffLease"}));

  for (const char* method : kAllMethods) {
    SCOPED_TRACE(method);
    // Waiting matters for the observation and reset streams: the three answers read above say
    // nothing about whether those calls have reached the plane yet.
    auto calls = plane->wait_calls(method, 1);
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(metadata(call, "authorization"), "Bearer tok-1");
    EXPECT_EQ(metadata(call, "x-quodra-customer-id"), "cust-1");
    EXPECT_EQ(metadata(call, "x-quodra-project-id"), "proj-1");
    EXPECT_EQ(metadata(call, "x-quodra-workspace-id"), "ws-1");
    EXPECT_EQ(metadata(call, "x-quodra-session-nonce"), req.session_nonce());
  }
  const auto reg = plane->calls("Register").at(0);
  // The nonce goes out twice, in the metadata of each call and in the Register body, and both must
  // be the same value.
  EXPECT_EQ(request_field(reg, "session_nonce"), req.session_nonce());
  EXPECT_TRUE(std::regex_match(req.session_nonce(), std::regex("[0-9a-f]{32}")));
}

TEST_P(GrpcTransportE2E, EachAttemptCarriesItsOwnNonceAndNoUnaskedMetadata) {
  auto t = transport();
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto req = fresh_request();
    nonces.push_back(req.session_nonce());
    // The connection is dropped at the end of each pass, so the second attempt is a new connection
    // on the same transport.
    auto conn = registered(*t, req);
  }
  ASSERT_NE(nonces[0], nonces[1]);
  auto regs = plane->wait_calls("Register", 2);
  auto gates = plane->wait_calls("GateActions", 2);
  auto beats = plane->wait_calls("Heartbeat", 2);
  // Pairs the calls by position: entry i of each list is taken to belong to attempt i, which the
  // nonce comparison then confirms.
  for (int i = 0; i < 2; ++i) {
    for (const auto* call : {&regs[i], &gates[i], &beats[i]}) {
      EXPECT_EQ(metadata(*call, "x-quodra-session-nonce"), nonces[i]);
      // No token, no binding: the project is not sent as metadata.
      for (const char* k : {"authorization", "x-quodra-customer-id", "x-quodra-project-id", "x-quodra-workspace-id"}) {
        EXPECT_FALSE(metadata(*call, k).has_value()) << k;
      }
    }
    EXPECT_EQ(request_field(regs[i], "session_nonce"), nonces[i]);
    // The body still names the project, although the metadata checked above does not.
    EXPECT_EQ(request_field(regs[i], "project"), "proj-1");
  }
}

// The scenario is a fragment added after "register": "reject", and the other two fields are what
// the client should report. An empty compatibility means that none is passed on.
struct RejectRow {
  std::string scenario;
  std::string code;
  std::string compatibility;
};

TEST_P(GrpcTransportE2E, RefusedRegistrationsAreReadFromTheStatus) {
  // The status code and the error code count as a pair. FAILED_PRECONDITION with upgrade_required
  // keeps the code and the compatibility text; INVALID_ARGUMENT with invalid_connector_version
  // keeps the code but drops the text "ignored". The third row sends upgrade_required under
  // INVALID_ARGUMENT, a pair that is not recognised, so it becomes registration_failed, as does a
  // status with no metadata at all.
  const std::vector<RejectRow> rows = {
      {R"("reject_code": "FAILED_PRECONDITION", "reject_metadata": {"x-quodra-error-code": "upgrade_required",
          "x-quodra-connector-compatibility": "{\"min\": \"0.2.0\"}"})",
       "upgrade_required", R"({"min": "0.2.0"})"},
      {R"("reject_code": "INVALID_ARGUMENT", "reject_metadata": {"x-quodra-error-code": "invalid_connector_version",
          "x-quodra-connector-compatibility": "ignored"})",
       "invalid_connector_version", ""},
      {R"("reject_code": "INVALID_ARGUMENT", "reject_metadata": {"x-quodra-error-code": "upgrade_required"})",
       "registration_failed", ""},
      {R"("reject_code": "UNAUTHENTICATED", "reject_metadata": {})", "registration_failed", ""},
  };
  auto t = transport();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code + " / " + row.scenario);
    plane->reset();
    plane->scenario(R"("register": "reject", )" + row.scenario);
    auto req = fresh_request();
    auto conn = t->connect(req);
    // connect() succeeds even though the plane will refuse: it only opens the streams, and
    // registration is a message sent afterwards.
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE(conn->out.send(ClientMsg::Register{req}));
    auto answer = next(*conn);
    ASSERT_TRUE(answer && answer->is<ServerMsg::Rejected>()) << (answer ? answer->kind_name() : "nothing");
    EXPECT_EQ(answer->get_if<ServerMsg::Rejected>()->msg.code, row.code);
    EXPECT_EQ(answer->get_if<ServerMsg::Rejected>()->msg.compatibility, row.compatibility);
    // The connection ends right after the refusal.
    EXPECT_TRUE(ends_within(*conn));
  }
}

TEST_P(GrpcTransportE2E, PlaneMessagesBeforeTheRegistrationAnswerWaitForIt) {
  // register_hold keeps the Register call unanswered until the "release" operation, while
  // gate_on_open sends a claim as soon as GateActions opens, before Register has even been sent.
  plane->scenario(R"("register_hold": true, "features": ["f"],
      "gate_on_open": [{"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "claim": {"claim_id": "c-early"}}}])");
  auto t = transport();
  auto req = fresh_request();
  auto conn = t->connect(req);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(conn->out.send(ClientMsg::Register{req}));
  // Makes sure the plane is holding the Register call before anything else is sent.
  plane->wait_calls("Register", 1);
  quodra::v0::HeartbeatPing ping;
  ping.set_t_ns(77);
  // Only the inbound direction waits for the answer: this ping must reach the plane while
  // registration is still pending.
  ASSERT_TRUE(conn->out.send(ClientMsg::Heartbeat{ping}));
  plane->wait_received("heartbeat", 1);
  plane->push("gate", R"({"episode": {"episode_id": "ep-x"}})");
  // Nothing reaches the worker before the answer.
  EXPECT_FALSE(next(*conn, std::chrono::milliseconds(300)).has_value());
  plane->ok(R"({"op": "release"})");

  std::vector<std::string> kinds;
  std::vector<ServerMsg> got;
  // Four messages are due: the registration answer, the claim "c-early", the episode "ep-x" and
  // one heartbeat acknowledgement.
  for (int i = 0; i < 4; ++i) {
    auto m = next(*conn);
    ASSERT_TRUE(m.has_value()) << "after " << ::testing::PrintToString(kinds);
    kinds.push_back(std::string(m->kind_name()));
    got.push_back(std::move(*m));
  }
  EXPECT_EQ(kinds[0], "Registered");
  // The rest in the order they arrived; the two streams are independent.
  std::vector<std::string> gate;
  // The acknowledgement may fall before, between or after the gate messages, so only the gate
  // messages are checked for order. Each is reduced to one id, the claim's or the episode's.
  for (auto& m : got) {
    if (auto* g = m.get_if<ServerMsg::Gate>()) {
      gate.push_back(g->msg.has_claim() ? g->msg.claim().claim().claim_id() : g->msg.episode().episode_id());
    }
    if (auto* h = m.get_if<ServerMsg::HeartbeatAck>()) {
      EXPECT_EQ(h->msg.echo_t_ns(), 77);
    }
  }
  EXPECT_THAT(gate, ElementsAre("c-early", "ep-x"));
}

TEST_P(GrpcTransportE2E, GateMessagesArriveInOrderAndClientMessagesReachThePlane) {
  auto t = transport();
  auto conn = registered(*t, fresh_request());
  plane->push("gate", R"({"claim": {"kind": "CLAIM_DIRECTIVE_KIND_GRANT", "claim": {"claim_id": "c-1"},
                          "directive_id": "d-1"}})");
  plane->push("gate", R"({"intervention_chunk": {"seq": 7, "actions": [{"joint_position": {"values": [0.5, 1.5]}}]}})");
  plane->push("gate", R"({"episode": {"episode_id": "ep-1"}})");
  // A message with no variant set. It must still be delivered and not be dropped as empty.
  plane->push("gate", R"({})");
  std::vector<quodra::v0::GateServerMessage> got;
  for (int i = 0; i < 4; ++i) {
    auto m = next(conn);
    ASSERT_TRUE(m && m->is<ServerMsg::Gate>());
    got.push_back(m->get_if<ServerMsg::Gate>()->msg);
  }
  EXPECT_EQ(got[0].claim().claim().claim_id(), "c-1");
  EXPECT_EQ(got[0].claim().directive_id(), "d-1");
  EXPECT_EQ(got[1].intervention_chunk().seq(), 7u);
  EXPECT_EQ(got[2].episode().episode_id(), "ep-1");
  EXPECT_EQ(got[3].msg_case(), quodra::v0::GateServerMessage::MSG_NOT_SET);  // forwarded as it came

  for (int i = 0; i < 3; ++i) {
    quodra::v0::GateClientMessage g;
    // The values 100, 101 and 102 mark the order of sending, which the plane's record must keep.
    g.mutable_event()->set_t_ns(100 + i);
    ASSERT_TRUE(conn.out.send(ClientMsg::Gate{g}));
  }
  auto sent = plane->wait_received("gate", 3);
  ASSERT_EQ(sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(text_field(sent[i]["event"], "t_ns"), std::to_string(100 + i));
  }
}

TEST_P(GrpcTransportE2E, HeartbeatsAreAnswered) {
  auto t = transport();
  auto conn = registered(*t, fresh_request());
  // Each ping is answered before the next is sent, so an acknowledgement echoing the wrong time
  // cannot be put down to reordering.
  for (int i = 1; i <= 3; ++i) {
    quodra::v0::HeartbeatPing p;
    p.set_t_ns(i);
    ASSERT_TRUE(conn.out.send(ClientMsg::Heartbeat{p}));
    auto m = next(conn);
    ASSERT_TRUE(m && m->is<ServerMsg::HeartbeatAck>());
    EXPECT_EQ(m->get_if<ServerMsg::HeartbeatAck>()->msg.echo_t_ns(), i);
  }
}

TEST_P(GrpcTransportE2E, ObservationStreamOpensWithTheFirstObservation) {
  auto t = transport();
  auto conn = registered(*t, fresh_request());
  quodra::v0::HeartbeatPing p;
  // The ping serves as a barrier: once its answer is back, an observation stream opened by
  // connecting or registering would have had its chance to appear.
  ASSERT_TRUE(conn.out.send(ClientMsg::Heartbeat{p}));
  ASSERT_TRUE(next(conn).has_value());  // everything before it went through
  EXPECT_TRUE(plane->calls("StreamObservations").empty());

  for (int i = 0; i < 3; ++i) {
    quodra::v0::ObservationUpdate u;
    u.set_t_ns(i + 1);
    u.mutable_proprio()->add_joint_pos(0.25 * i);
    ASSERT_TRUE(conn.out.send(ClientMsg::Observation{u}));
  }
  // Waits for three messages on the stream; the call count below then shows that they shared one
  // StreamObservations call.
  auto got = plane->wait_received("observations", 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(text_field(got[2], "t_ns"), "3");
  EXPECT_EQ(plane->calls("StreamObservations").size(), 1u);

  // The plane ending the observation stream, even cleanly, ends the connection.
  plane->close("observations", "OK");
  EXPECT_TRUE(ends_within(conn));
}

TEST_P(GrpcTransportE2E, AResetStreamEndingNormallyLeavesTheConnectionUp) {
  // The plane sends two progress items and then ends the stream normally. Unlike the observation,
  // gate and heartbeat streams, a reset stream is expected to finish.
  plane->scenario(R"("reset_items": [{"phase": "RESET_PHASE_EXECUTING", "strategy": "s"},
                                     {"phase": "RESET_PHASE_DONE"}])");
  auto t = transport();
  auto conn = registered(*t, fresh_request());
  ASSERT_TRUE(conn.out.send(ClientMsg::Reset{}));
  for (auto phase : {quodra::v0::RESET_PHASE_EXECUTING, quodra::v0::RESET_PHASE_DONE}) {
    auto m = next(conn);
    ASSERT_TRUE(m && m->is<ServerMsg::ResetProgress>());
    EXPECT_EQ(m->get_if<ServerMsg::ResetProgress>()->msg.phase(), phase);
  }
  // A heartbeat that is still answered shows the connection outlived the end of the reset stream.
  quodra::v0::HeartbeatPing p;
  ASSERT_TRUE(conn.out.send(ClientMsg::Heartbeat{p}));
  auto m = next(conn);
  ASSERT_TRUE(m && m->is<ServerMsg::HeartbeatAck>());
}

// Each row: a scenario, what to send, then the connection must end.
struct EndRow {
  std::string name;
  std::string scenario;  // may be empty
  // Runs once the connection is registered. It either makes the plane end or corrupt a stream, or
  // sends the message that meets the failure set up by the scenario.
  std::function<void(TestPlane&, ControlConn&)> act;
};

TEST_P(GrpcTransportE2E, AnyFailureEndsTheWholeConnection) {
  const std::vector<EndRow> rows = {
      {"plane ends GateActions cleanly", "", [](TestPlane& p, ControlConn&) { p.close("gate", "OK"); }},
      {"plane fails GateActions", "", [](TestPlane& p, ControlConn&) { p.close("gate", "INTERNAL"); }},
      {"plane ends Heartbeat cleanly", "", [](TestPlane& p, ControlConn&) { p.close("heartbeat", "OK"); }},
      {"plane fails Heartbeat", "", [](TestPlane& p, ControlConn&) { p.close("heartbeat", "UNAVAILABLE"); }},
      {"failed reset stream", R"("reset_end": "ABORTED")",
       [](TestPlane&, ControlConn& c) { ASSERT_TRUE(c.out.send(ClientMsg::Reset{})); }},
      {"failed unary call", R"("unary_result": "UNAVAILABLE")",
       [](TestPlane&, ControlConn& c) { ASSERT_TRUE(c.out.send(ClientMsg::Negotiate{})); }},
      // A GateServerMessage whose claim (a message) comes as a varint.
      {"gate message that does not decode", "", [](TestPlane& p, ControlConn&) { p.push_raw("gate", "0801"); }},
      {"heartbeat ack that does not decode", "", [](TestPlane& p, ControlConn&) { p.push_raw("heartbeat", "ff"); }},
  };
  auto t = transport();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    plane->reset();
    if (!row.scenario.empty()) plane->scenario(row.scenario);
    // Each row ends its connection, so each needs a new one. It is made after the scenario is set,
    // and over the same transport, which must go on working after every kind of failure.
    auto conn = registered(*t, fresh_request());
    row.act(*plane, conn);
    EXPECT_TRUE(ends_within(conn));
    // Once ended, a put fails and hands the message back.
    quodra::v0::GateClientMessage g;
    // The value 5 identifies the message, so the check below can tell that the one handed back is
    // the one sent.
    g.mutable_event()->set_t_ns(5);
    auto put = conn.out.send(ClientMsg::Gate{g});
    ASSERT_FALSE(put.has_value());
    // The error of a failed put is the message itself, which lets a caller keep it and send it on
    // a later connection.
    EXPECT_EQ(put.error().get_if<ClientMsg::Gate>()->msg.event().t_ns(), 5);
  }
}

// The connection lives in an inner scope while the transport stays alive outside it, so it is the
// release of the connection alone that must end the calls.
TEST_P(GrpcTransportE2E, ReleasingTheConnectionEndsItsCalls) {
  auto t = transport();
  {
    auto conn = registered(*t, fresh_request());
    quodra::v0::ObservationUpdate u;
    u.mutable_proprio();
    ASSERT_TRUE(conn.out.send(ClientMsg::Observation{u}));
    // Without this wait the block could end before the observation stream had opened, and the
    // later check for zero would prove nothing about it.
    plane->wait_live("observations", 1);
    EXPECT_EQ(plane->live("gate"), 1);
    EXPECT_EQ(plane->live("heartbeat"), 1);
  }
  plane->ok(R"({"op": "wait_calls", "method": "GateActions", "count": 1})");
  const auto deadline = std::chrono::steady_clock::now() + kPlanePatience;
  // The plane notices the ended calls some time after the release, so the three counts are polled
  // together until all are zero or time runs out. They are then checked one by one, so a failure
  // names the stream that stayed open.
  while ((plane->live("gate") + plane->live("heartbeat") + plane->live("observations")) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(plane->live("gate"), 0);
  EXPECT_EQ(plane->live("heartbeat"), 0);
  EXPECT_EQ(plane->live("observations"), 0);
}

// The last argument names each run, giving test names that end in /Unix or /Tcp instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Listen, GrpcTransportE2E,
                         ::testing::Values(TestPlane::Listen::Unix, TestPlane::Listen::Tcp),
                         [](const auto& info) { return info.param == TestPlane::Listen::Unix ? "Unix" : "Tcp"; });

}  // namespace
