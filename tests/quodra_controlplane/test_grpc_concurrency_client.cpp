// The control-plane client worker over the gRPC transport against the test
// plane: registration, refusal, a lost stream followed by a reconnect after
// the backoff, plane messages that come before the registration answer, a
// plane that stops answering heartbeats, and what the worker logs about
// failures and losses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "quodra_controlplane/client.hpp"
#include "quodra_platform/log.hpp"
#include "support_grpc_conn.hpp"
#include "support_grpc_plane.hpp"

namespace {

using namespace grpcplane;
using quodra_controlplane::client::ClientConfig;
using quodra_controlplane::client::ControlPlaneClient;
using quodra_controlplane::client::PlaneEvent;
using quodra_controlplane::grpc::GrpcConfig;
using ::testing::ElementsAre;

// The fixture uses this as the worker's first backoff step, and the lost-stream test uses it again
// as the least time before the second attempt. Changing it moves both together.
constexpr auto kBackoff = std::chrono::milliseconds(300);

// Runs each test once per listen kind, with a plane of its own. A test sets the scenario first and
// then calls spawn, because the worker starts connecting on its own thread and its first attempt
// must already meet that scenario.
class GrpcClientE2E : public ::testing::TestWithParam<TestPlane::Listen> {
 protected:
  void SetUp() override { plane = TestPlane::start(TestPlane::Options{GetParam(), false}); }
  void TearDown() override {
    client.reset();  // joins the worker before the plane goes
    plane.reset();
  }

  // Starts the worker with a registration template and, when given, a token. The template carries
  // no session nonce; the tests expect the worker to put a different one into each registration.
  void spawn(std::optional<std::string> token = std::nullopt) {
    GrpcConfig c(plane->endpoint());
    if (token) c = c.with_token(*token);
    quodra::v0::RegisterRequest tmpl;
    tmpl.set_project("proj-9");
    *tmpl.mutable_client() = quodra_controlplane::grpc::client_info();
    ClientConfig config(tmpl);
    // The schedule takes plain nanosecond counts: 300 ms becomes 300'000'000, so the steps are 300
    // ms and 600 ms, and the cap equals the last step.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(kBackoff).count();
    config.backoff_schedule_ns = {ns, 2 * ns};
    config.backoff_cap_ns = 2 * ns;
    client = ControlPlaneClient::spawn(quodra_controlplane::grpc::connect(std::move(c)), std::move(config));
  }

  // The next event; fails the test when none comes in time.
  PlaneEvent next_event() {
    auto e = client->recv_event_timeout(kPlanePatience);
    // Throws because the gtest ASSERT macros need a function returning void. GoogleTest reports
    // the uncaught exception as a failure of the running test.
    if (!e) throw std::runtime_error("no plane event");
    return std::move(*e);
  }
  // Takes exactly n events and skips none, so an unexpected event in between shows up as a
  // mismatch. Each kind name is copied into a string because the event it comes from is a
  // temporary.
  std::vector<std::string> next_kinds(int n) {
    std::vector<std::string> kinds;
    for (int i = 0; i < n; ++i) kinds.push_back(std::string(next_event().kind_name()));
    return kinds;
  }

  std::unique_ptr<TestPlane> plane;
  // Declared after the plane, so it is also destroyed first should TearDown not have reset it.
  std::unique_ptr<ControlPlaneClient> client;
};

TEST_P(GrpcClientE2E, ALostStreamIsFollowedByAFreshRegistrationAfterTheBackoff) {
  // A scenario is a fragment of JSON members without the enclosing braces.
  plane->scenario(R"("features": ["quodra.v0.plane.acks"])");
  spawn("tok");
  EXPECT_THAT(next_kinds(2), ElementsAre("Connected", "Registered"));

  // The returned time is in seconds on the same clock as the "t" of the recorded calls, which is
  // what makes the subtraction below meaningful.
  const double closed_at = plane->close("gate", "OK");
  EXPECT_THAT(next_kinds(3), ElementsAre("Disconnected", "Connected", "Registered"));

  auto regs = plane->wait_calls("Register", 2);
  auto gates = plane->wait_calls("GateActions", 2);
  ASSERT_EQ(regs.size(), 2u);
  // The second attempt waited out the backoff after the stream was lost.
  EXPECT_GE(gates[1]["t"].number() - closed_at,
            std::chrono::duration<double>(kBackoff).count());
  // Each registration must carry a new nonce, in the request body and in the call metadata alike.
  // The gate stream of the second connection has to show the second nonce, which ties it to the
  // new registration rather than the lost one.
  const std::string n0 = request_field(regs[0], "session_nonce");
  const std::string n1 = request_field(regs[1], "session_nonce");
  EXPECT_NE(n0, n1);
  EXPECT_EQ(metadata(regs[0], "x-quodra-session-nonce"), n0);
  EXPECT_EQ(metadata(regs[1], "x-quodra-session-nonce"), n1);
  EXPECT_EQ(metadata(gates[1], "x-quodra-session-nonce"), n1);
  // The token given at spawn is sent on the reconnect too, as a bearer credential.
  EXPECT_EQ(metadata(gates[1], "authorization"), "Bearer tok");
  // The client tells the plane where it runs.
  const auto& client_info = regs[0]["request"]["client"];
  EXPECT_EQ(text_field(client_info, "platform"), quodra_controlplane::grpc::platform());
  EXPECT_NE(text_field(client_info, "platform"), "macos");
}

// The plane refuses with a gRPC status plus metadata. The reported code must be the
// "upgrade_required" from the metadata, not the broader FAILED_PRECONDITION, and the rejection
// comes before the Disconnected event.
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
  // Connected alone would only show a new connection; the second Register call shows that the
  // registration itself was retried.
  plane->wait_calls("Register", 2);
}

// The claim is pushed as soon as the gate stream opens, while the Register answer is held back for
// 300 ms. It must be neither lost nor delivered early: the expected order is Connected,
// Registered, then the claim as a Server event.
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
  // A single Register call proves that the heartbeat was answered on the first connection and not
  // after a silent reconnect.
  EXPECT_EQ(plane->calls("Register").size(), 1u);
}

TEST_P(GrpcClientE2E, MessagesFlowBothWaysWhileRegistered) {
  plane->scenario(R"("features": ["quodra.v0.obs.stills"])");
  spawn();
  EXPECT_THAT(next_kinds(2), ElementsAre("Connected", "Registered"));
  // The observation stream is opened on demand: there is no call after registration, and exactly
  // one once the first observation has been sent.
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

  // The other direction: a gate message written as JSON on the plane's side arrives as a Server
  // event wrapping the gate message.
  plane->push("gate", R"({"intervention_chunk": {"seq": 3}})");
  auto e = next_event();
  ASSERT_TRUE(e.is<PlaneEvent::Server>()) << e.kind_name();
  const auto* gm = e.get_if<PlaneEvent::Server>()->msg.get_if<ServerMsg::Gate>();
  ASSERT_NE(gm, nullptr);
  EXPECT_EQ(gm->msg.intervention_chunk().seq(), 3u);
}

TEST_P(GrpcClientE2E, CloseSendsWhatWasQueuedThenEndsTheStreamsWithoutAWord) {
  // Installed before the worker starts, so a warning from any point of its life is captured.
  auto sink = std::make_shared<quodra_platform::log::CaptureSink>(quodra_platform::log::Level::Warn);
  quodra_platform::log::ScopedSink scope(sink);
  plane->scenario(R"("features": ["quodra.v0.obs.stills"])");
  spawn();
  EXPECT_THAT(next_kinds(2), ElementsAre("Connected", "Registered"));
  quodra::v0::ObservationUpdate still;
  still.mutable_still()->set_camera("wrist");
  client->send(ClientMsg::Observation{still});
  // Without this wait the observation stream might not be open yet, and the check below that none
  // is live would prove nothing.
  plane->wait_live("observations", 1);
  // A burst queued right before the close: all of it goes out first.
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) {
    quodra::v0::GateClientMessage g;
    g.mutable_event()->set_episode_id("ep-" + std::to_string(i));
    client->send(ClientMsg::Gate{g});
  }
  // The checks that follow read the plane's state at once, without waiting, so close may return
  // only after the queue has been sent and the streams have ended.
  client->close(kPlanePatience);
  // The plane ended every stream once the client had ended its side, and
  // had everything by then.
  EXPECT_EQ(plane->live("gate"), 0);
  EXPECT_EQ(plane->live("heartbeat"), 0);
  EXPECT_EQ(plane->live("observations"), 0);
  const auto got = plane->received("gate");
  // Exactly 200, so a message sent twice fails as well as one lost; the last must be ep-199.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kEvents));
  EXPECT_EQ(text_field(got.back()["event"], "episode_id"), "ep-" + std::to_string(kEvents - 1));
  // The worker is gone: the plane going away now is nobody's concern.
  plane.reset();
  // Gives a worker that was still running time to notice the lost plane and warn about it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& r : sink->records()) EXPECT_NE(r.target, quodra_controlplane::client::LOG_TARGET) << r.message;
  // An orderly close leaves no Disconnected event behind, and reading events from a closed client
  // just yields nothing.
  EXPECT_FALSE(client->recv_event_timeout(std::chrono::milliseconds(0)).has_value());
}

TEST_P(GrpcClientE2E, CloseAbandonsAConnectionStillSettingUp) {
  auto sink = std::make_shared<quodra_platform::log::CaptureSink>(quodra_platform::log::Level::Warn);
  quodra_platform::log::ScopedSink scope(sink);
  plane->scenario(R"("gate_headers": false)");  // the set-up waits for headers that never come
  spawn();
  // Once the plane has seen the gate call, the attempt is under way, so close meets a half-made
  // connection and not a worker that has yet to start.
  plane->wait_calls("GateActions", 1);
  const auto started = std::chrono::steady_clock::now();
  client->close(kPlanePatience);
  // Not waited out: the set-up limit had not passed when close returned.
  EXPECT_LT(std::chrono::steady_clock::now() - started, quodra_controlplane::grpc::SETUP_TIMEOUT);
  // An attempt the client gave up on itself is nothing to warn about.
  for (const auto& r : sink->records()) EXPECT_NE(r.target, quodra_controlplane::client::LOG_TARGET) << r.message;
}

// The generator gives the test names a readable suffix, Unix or Tcp, in place of an index.
INSTANTIATE_TEST_SUITE_P(Listen, GrpcClientE2E, ::testing::Values(TestPlane::Listen::Unix, TestPlane::Listen::Tcp),
                         [](const auto& info) { return info.param == TestPlane::Listen::Unix ? "Unix" : "Tcp"; });

// ------------------------------------------------------------------ faults and what is said

namespace qlog = quodra_platform::log;

// A worker over gRPC with short waits, and the warnings it logs.
struct Watched {
  // The edit callback runs after the short defaults are set and before the worker is spawned, so a
  // test can override any setting but cannot change one under a running worker.
  explicit Watched(const std::string& url, std::function<void(ClientConfig&)> edit = {})
      : sink(std::make_shared<qlog::CaptureSink>(qlog::Level::Warn)), scope(sink) {
    quodra::v0::RegisterRequest tmpl;
    tmpl.set_project("proj-9");
    *tmpl.mutable_client() = quodra_controlplane::grpc::client_info();
    ClientConfig config(tmpl);
    config.backoff_schedule_ns = {20'000'000};
    config.backoff_cap_ns = 20'000'000;
    config.heartbeat_ack_timeout = std::chrono::milliseconds(400);
    if (edit) edit(config);
    client = ControlPlaneClient::spawn(quodra_controlplane::grpc::connect(GrpcConfig(url)), std::move(config));
  }
  // Ends the worker while the sink is still installed, so its last messages are captured too.
  ~Watched() { client.reset(); }

  // Waits for the next event of `kind`, skipping others; sends a heartbeat
  // ping every 50 ms meanwhile when `pinging`.
  bool await(std::string_view kind, bool pinging = false) {
    const auto deadline = std::chrono::steady_clock::now() + kPlanePatience;
    while (std::chrono::steady_clock::now() < deadline) {
      // One ping goes out per round. A round lasts up to 50 ms but ends early when an event
      // arrives, so answered pings follow each other faster.
      if (pinging) {
        quodra::v0::HeartbeatPing ping;
        ping.set_session_id("sess-1");
        // Counts on across calls, so each ping of this worker has its own timestamp: 1, 2, 3 and
        // so on. The row where the plane echoes the first ping relies on this, as a repeated 1 can
        // then be told from an answer to a newer ping.
        ping.set_t_ns(++pings);
        client->send(ClientMsg::Heartbeat{ping});
      }
      auto e = client->recv_event_timeout(std::chrono::milliseconds(50));
      // Events of other kinds are consumed here and cannot be awaited later, so tests must wait
      // for kinds in the order they occur.
      if (e && e->kind_name() == kind) return true;
    }
    return false;
  }

  // The worker's warnings so far.
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& r : sink->records()) {
      if (r.target == quodra_controlplane::client::LOG_TARGET) out.push_back(r.message);
    }
    return out;
  }
  // The same selection as warnings(), but with whole records, for tests that check the structured
  // fields.
  std::vector<qlog::Record> records() const {
    std::vector<qlog::Record> out;
    for (auto& r : sink->records()) {
      if (r.target == quodra_controlplane::client::LOG_TARGET) out.push_back(std::move(r));
    }
    return out;
  }

  // The order of these members matters: the sink must exist before the scope that installs it, and
  // destruction runs the other way round, with the client going before both.
  std::shared_ptr<qlog::CaptureSink> sink;
  qlog::ScopedSink scope;
  std::unique_ptr<ControlPlaneClient> client;
  std::int64_t pings = 0;
};

// One plane for the suite, behind a byte forwarder that can stall.
class GrpcClientFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    plane_ = TestPlane::start(TestPlane::Options{TestPlane::Listen::Tcp, false, "", true}).release();
  }
  static void TearDownTestSuite() {
    delete plane_;
    plane_ = nullptr;
  }
  // The plane outlives each test, so its scenario must be cleared or one test's behaviour would
  // leak into the next. Tests that loop over rows call reset again themselves, since SetUp runs
  // once per test and not per row.
  void SetUp() override { plane_->reset(); }

  // Owns the plane through a raw pointer: released from its unique_ptr in SetUpTestSuite and
  // deleted in TearDownTestSuite.
  static TestPlane* plane_;
};
TestPlane* GrpcClientFaults::plane_ = nullptr;

// One way to make heartbeats go unanswered, paired with the step that undoes it.
struct SilenceRow {
  std::string name;
  std::function<void(TestPlane&)> silence;
  std::function<void(TestPlane&)> restore;
};

TEST_F(GrpcClientFaults, APlaneThatStopsAnsweringHeartbeatsIsLeftAndRegainedOnceItAnswers) {
  TestPlane* plane = plane_;
  const std::vector<SilenceRow> rows = {
      {"acks off", [](TestPlane& p) { p.scenario(R"("heartbeat_ack": false)"); },
       [](TestPlane& p) { p.scenario(R"("heartbeat_ack": true)"); }},
      {"stalled", [](TestPlane& p) { p.stall(); }, [](TestPlane& p) { p.unstall(); }},
      // Acks keep coming, but all echo the first ping: they answer nothing.
      {"acks age", [](TestPlane& p) { p.scenario(R"("heartbeat_echo": "first")"); },
       [](TestPlane& p) { p.scenario(R"("heartbeat_echo": "ping")"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    plane->reset();
    Watched w(plane->endpoint());
    ASSERT_TRUE(w.await("Registered"));
    // Pings that are answered keep the connection.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.await("Server", true));
    row.silence(*plane);
    // Pinging goes on during the wait. In the row with stale acks Server events keep arriving as
    // well, and await skips them.
    ASSERT_TRUE(w.await("Disconnected", true));
    EXPECT_THAT(w.warnings(), ElementsAre("control plane connection lost: no heartbeat ack for 2 s"));
    // Handled as any lost connection: a fresh registration once it answers.
    row.restore(*plane);
    ASSERT_TRUE(w.await("Registered", true));
    // A lower bound, because the worker may lose and regain the connection more than once before
    // the plane answers again.
    EXPECT_GE(plane->calls("Register").size(), 2u);
  }
}

TEST_F(GrpcClientFaults, APlaneThatNeverAnswersTheRegistrationIsLeftAndTriedAgain) {
  TestPlane* plane = plane_;
  plane->scenario(R"("register": "hang")");
  // Shortened so that the hanging registration is given up after 300 ms.
  Watched w(plane->endpoint(), [](ClientConfig& c) { c.registration_timeout = std::chrono::milliseconds(300); });
  ASSERT_TRUE(w.await("Connected"));
  ASSERT_TRUE(w.await("Disconnected"));
  // Read right after the first loss. The next attempt needs another 300 ms before it can time out,
  // so only one warning is expected by now.
  EXPECT_THAT(w.warnings(), ElementsAre("the control plane at " + plane->endpoint() +
                                        " did not answer the registration within 300 ms: it accepted the "
                                        "connection but is stuck or overloaded"));
  // Tried again after the backoff, and registered once the plane answers.
  const auto first = plane->wait_calls("Register", 2);
  ASSERT_GE(first.size(), 2u);
  // The times are in seconds. The first attempt waits 0.3 s for its answer and the backoff adds 20
  // ms, so the calls lie about 0.32 s apart; the check asks only for the timeout part.
  EXPECT_GE(first[1]["t"].number() - first[0]["t"].number(), 0.3);
  // An attempt already hanging may still run into its timeout. The wait skips that Disconnected
  // and goes on to a later attempt that is answered.
  plane->scenario(R"("register": "accept")");
  ASSERT_TRUE(w.await("Registered"));
}

struct BadMessageRow {
  std::string name;
  // The raw message bytes, two digits per byte. The oversized row has 2 * 4'194'305 = 8'388'610
  // digits, which makes 4'194'305 bytes.
  std::string hex;
  std::string said;
};

TEST_F(GrpcClientFaults, AConnectionDroppedForABadPlaneMessageSaysWhy) {
  TestPlane* plane = plane_;
  const std::vector<BadMessageRow> rows = {
      // Field 1 with wire type 7, which does not exist.
      {"malformed", "0f", "control plane connection lost: the plane sent a malformed message on GateActions: "},
      // One byte over gRPC's default 4 MiB receive limit.
      {"oversized", std::string(2 * (4 * 1024 * 1024 + 1), '0'),
       "control plane connection lost: the plane sent a message larger than the receive limit on GateActions ("},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    plane->reset();
    Watched w(plane->endpoint());
    ASSERT_TRUE(w.await("Registered"));
    plane->push_raw("gate", row.hex);
    ASSERT_TRUE(w.await("Disconnected"));
    ASSERT_TRUE(w.await("Registered"));  // and it comes back
    const auto said = w.warnings();
    ASSERT_EQ(said.size(), 1u);
    // Only the start is compared, as the rest of the message carries details that the test does
    // not pin down.
    EXPECT_THAT(said[0], ::testing::StartsWith(row.said));
  }
}

TEST_F(GrpcClientFaults, AFailureThatPersistsIsSaidOnce) {
  // A loopback port nobody listens on: bind one, then let it go.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind lets the system pick a free one; getsockname then
  // reads back which it was. The port is in network byte order, hence the ntohs below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Watched w(url);
  // Four failed attempts for the same reason must leave a single warning, not four.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.await("Disconnected"));
  EXPECT_THAT(w.warnings(), ElementsAre("no control plane listening at " + url));
}

// With room for 4 messages and 10 sent during the outage, the oldest six, ep-0 to ep-5, are
// dropped and ep-6 to ep-9 are kept.
TEST_F(GrpcClientFaults, AnOutageLongerThanTheOfflineBufferSaysWhatItDroppedOnce) {
  TestPlane* plane = plane_;
  plane->scenario(R"("gate_refuse": "UNAVAILABLE")");
  Watched w(plane->endpoint(), [](ClientConfig& c) { c.offline_capacity = 4; });
  // Makes sure the outage has begun before anything is sent, so the messages go to the offline
  // buffer.
  ASSERT_TRUE(w.await("Disconnected"));
  for (int i = 0; i < 10; ++i) {
    quodra::v0::GateClientMessage g;
    g.mutable_event()->set_episode_id("ep-" + std::to_string(i));
    w.client->send(ClientMsg::Gate{g});
  }
  plane->scenario(R"("gate_refuse": null)");
  ASSERT_TRUE(w.await("Registered"));
  // The newest four reach the plane.
  auto got = plane->wait_received("gate", 4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(text_field(got[0]["event"], "episode_id"), "ep-6");
  std::vector<qlog::Record> dropped;
  for (auto& r : w.records()) {
    // Picks out the loss report by its prefix, because the refused connection itself may also have
    // been warned about.
    if (r.message.starts_with("control plane outage")) dropped.push_back(std::move(r));
  }
  // One record sums up the whole outage: 10 sent less 4 kept gives 6 dropped. No observation was
  // sent, so that count stays 0.
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("dropped"), "6");
  EXPECT_EQ(dropped[0].field("observation_samples"), "0");
  EXPECT_EQ(dropped[0].field("capacity"), "4");
}

}  // namespace
