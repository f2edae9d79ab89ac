// How a gRPC connection attempt fails before it is ready: the checks that run
// before any input or output, a plane that cannot be reached, refuses a
// stream or never sends response headers, and TLS against a server the
// system does not trust.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support_grpc_conn.hpp"
#include "support_grpc_plane.hpp"

namespace {

using namespace grpcplane;
using quodra_controlplane::grpc::GrpcConfig;
using quodra_controlplane::grpc::GrpcTransport;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Makes one connection attempt at a time and checks the exact text of the outcome. The GrpcSetup
// tests share one plane for the whole suite; it is reset before each test, so the calls a test
// counts are its own. attempt() folds success and failure into one string, so "connected" and an
// error message are compared the same way, and the plane's record of calls then shows how far the
// attempt got. The GrpcUnix and GrpcTls tests start planes of their own, because they need an
// awkward socket name or a TLS listener.
class GrpcSetup : public ::testing::Test {
 protected:
  // release() hands ownership to the raw static pointer, so TearDownTestSuite has to delete the
  // plane.
  static void SetUpTestSuite() { plane_ = TestPlane::start().release(); }
  static void TearDownTestSuite() {
    delete plane_;
    plane_ = nullptr;
  }
  void SetUp() override { plane_->reset(); }

  // The connection and its transport are locals: by the time the string is returned, even a
  // successful attempt has been torn down. What the plane recorded can still be examined
  // afterwards.
  static std::string attempt(GrpcConfig config, const quodra::v0::RegisterRequest& req) {
    GrpcTransport t(std::move(config));
    auto conn = t.connect(req);
    return conn ? std::string("connected") : conn.error().message;
  }

  static TestPlane* plane_;
};
TestPlane* GrpcSetup::plane_ = nullptr;

// An absent token leaves the config without one, and a null edit leaves the fresh request as it
// is. The error is the whole message, not a prefix.
struct CheckRow {
  std::string name;
  std::optional<std::string> token;
  std::function<void(quodra::v0::RegisterRequest&)> edit;
  std::string error;
};

// The endpoint is that of a running plane, so a check that failed to fire would show up twice: as
// "connected" instead of the error, and as a call recorded by the plane.
TEST_F(GrpcSetup, RefusalsComeBeforeAnyConnection) {
  const std::string binding = "exact connector binding metadata values must be all present and non-empty";
  const std::string nonce = "invalid x-quodra-session-nonce: expected UUID-v4 lowercase hex";
  // The inner lambda copies n, since it runs long after set_nonce has returned.
  auto set_nonce = [](std::string n) { return [n](quodra::v0::RegisterRequest& r) { r.set_session_nonce(n); }; };
  // A valid nonce is 32 lower-case hex digits with '4' at index 12 and one of 8, 9, a or b at
  // index 16, as in 0123456789ab4def8123456789abcdef. The version row puts 3 at index 12 and the
  // variant row puts 0 at index 16; the rest of each value is valid, so only that digit can cause
  // the refusal.
  const std::vector<CheckRow> rows = {
      {"token with a line feed", "abc\ndef", nullptr, "invalid bearer token: failed to parse metadata value"},
      {"token with non-ASCII text", "t\xc3\xa9", nullptr, "invalid bearer token: failed to parse metadata value"},
      {"upper-case nonce", std::nullopt, set_nonce("0123456789AB4def8123456789abcdef"), nonce},
      {"hyphenated nonce", std::nullopt, set_nonce("01234567-89ab-4def-8123-456789abcdef"), nonce},
      {"version digit", std::nullopt, set_nonce("0123456789ab3def8123456789abcdef"), nonce},
      {"variant digit", std::nullopt, set_nonce("0123456789ab4def0123456789abcdef"), nonce},
      {"customer without workspace", std::nullopt, [](auto& r) { r.set_customer_id("c"); }, binding},
      {"authorization only without customer", std::nullopt, [](auto& r) { r.set_authorization_only(true); }, binding},
      {"workspace id with a control byte", std::nullopt,
       [](auto& r) {
         // Customer and workspace are both present and non-empty, so this row passes the binding
         // check and gets as far as the encoding of the value, where the control byte is refused.
         r.set_customer_id("c");
         r.set_workspace_id("w\x1b");
       },
       "invalid x-quodra-workspace-id metadata value: failed to parse metadata value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GrpcConfig config(plane_->endpoint());
    if (row.token) config = config.with_token(*row.token);
    // Each row edits a request of its own, so no edit carries over to the next row.
    auto req = fresh_request();
    if (row.edit) row.edit(req);
    EXPECT_EQ(attempt(config, req), row.error);
  }
  // Nothing reached the plane.
  EXPECT_TRUE(plane_->calls().empty());
}

// The refusal depends on scheme and address together: plain http to a remote address is refused,
// while the same token over http to loopback is sent. Comparing the whole message also pins that
// it quotes the endpoint and not the token.
TEST_F(GrpcSetup, ATokenIsNeverSentInPlainTextOffTheMachine) {
  // 192.0.2.0/24 is reserved for documentation: nothing would answer there,
  // and nothing is tried.
  EXPECT_EQ(attempt(GrpcConfig("http://192.0.2.7:50051").with_token("secret"), fresh_request()),
            "bearer token refused for \"http://192.0.2.7:50051\": a token travels only over https://, a unix: "
            "socket or a loopback address");
  EXPECT_EQ(attempt(GrpcConfig("bogus"), fresh_request()),
            R"(invalid endpoint "bogus": expected http://HOST[:PORT], https://HOST[:PORT] or unix:PATH)");
  // Over loopback it goes.
  EXPECT_EQ(attempt(GrpcConfig(plane_->endpoint()).with_token("secret"), fresh_request()), "connected");
  EXPECT_EQ(metadata(plane_->wait_calls("GateActions", 1).at(0), "authorization"), "Bearer secret");
}

TEST_F(GrpcSetup, UnreachablePlanesFailToConnect) {
  // mkdtemp writes the generated name over the X's, so this must be a writable array. The
  // directory is new and empty, which guarantees that none.sock does not exist in it.
  char dir[] = "/tmp/quodra-nosock-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string missing_socket = std::string("unix:") + dir + "/none.sock";
  EXPECT_THAT(attempt(GrpcConfig(missing_socket), fresh_request()), StartsWith("connect: UNAVAILABLE: "));
  ::rmdir(dir);

  // A loopback port nobody listens on: bind one, then let it go.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind() picks a free one; getsockname() then reads back
  // which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  // sin_port is in network byte order. Without ntohs, port 50000 (0xC350) would read as 20675
  // (0x50C3) on a little-endian machine.
  EXPECT_THAT(attempt(GrpcConfig("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port))), fresh_request()),
              StartsWith("connect: UNAVAILABLE: "));
}

TEST_F(GrpcSetup, RefusedStreamsFailTheAttempt) {
  plane_->scenario(R"("gate_refuse": "UNAUTHENTICATED")");
  EXPECT_EQ(attempt(GrpcConfig(plane_->endpoint()), fresh_request()),
            "GateActions open: UNAUTHENTICATED: gate refused by scenario");
  // Drops the first scenario and its recorded calls. Otherwise gate_refuse would still stop the
  // attempt before Heartbeat, and GateActions would be counted twice below.
  plane_->reset();
  plane_->scenario(R"("heartbeat_refuse": "PERMISSION_DENIED")");
  EXPECT_EQ(attempt(GrpcConfig(plane_->endpoint()), fresh_request()),
            "Heartbeat open: PERMISSION_DENIED: heartbeat refused by scenario");
  // GateActions was opened first, then Heartbeat.
  EXPECT_EQ(plane_->calls("GateActions").size(), 1u);
  EXPECT_EQ(plane_->calls("Heartbeat").size(), 1u);
}

TEST_F(GrpcSetup, MissingResponseHeadersEndTheAttemptAtTheSetUpLimit) {
  // The plane takes the call but withholds its response headers, so nothing fails and only the
  // set-up limit can end the attempt.
  plane_->scenario(R"("gate_headers": false)");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(attempt(GrpcConfig(plane_->endpoint()), fresh_request()), "connection setup timed out after 5s");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, quodra_controlplane::grpc::SETUP_TIMEOUT);
  // Heartbeat is opened only once GateActions has its headers, so the plane must not have seen it.
  EXPECT_TRUE(plane_->calls("Heartbeat").empty());
  // The abandoned call is cancelled: the plane sees it end.
  const auto deadline = std::chrono::steady_clock::now() + kPlanePatience;
  // Cancellation reaches the plane some time after connect() has returned, hence the bounded
  // polling. The check after the loop reads the count again, so running out of time shows as a
  // failure.
  while (plane_->live("gate") > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(plane_->live("gate"), 0);
}

TEST_F(GrpcSetup, SchemesAreComparedWithoutRegardToCase) {
  const std::string hostport = "127.0.0.1:" + std::to_string(plane_->port());
  EXPECT_EQ(attempt(GrpcConfig("Http://" + hostport), fresh_request()), "connected");
  // "HTTPS" means TLS: a plain-text plane cannot complete the handshake.
  EXPECT_THAT(attempt(GrpcConfig("HTTPS://" + hostport).with_token("t"), fresh_request()), StartsWith("connect: "));
  EXPECT_EQ(plane_->calls("GateActions").size(), 1u);
}

TEST(GrpcUnix, EveryFormOfASocketPathReachesIt) {
  // The name holds characters that URL parsing could alter. If "%41" were decoded to "A", for
  // instance, the client would look for a different file and fail to connect.
  auto plane = TestPlane::start(TestPlane::Options{TestPlane::Listen::Unix, false, "plane 1%41[x]:\xc3\xa9.sock"});
  const std::string path = plane->socket_path();
  for (const std::string& url : {"unix:" + path, "unix://" + path, "UNIX:" + path}) {
    SCOPED_TRACE(url);
    // Braces are needed here: with parentheses, GrpcTransport t(GrpcConfig(url)) would declare a
    // function taking a parameter named url.
    GrpcTransport t{GrpcConfig(url)};
    auto conn = t.connect(fresh_request());
    EXPECT_TRUE(conn.has_value()) << conn.error().message;
  }
  EXPECT_EQ(plane->calls("GateActions").size(), 3u);
}

TEST(GrpcTls, AServerTheSystemDoesNotTrustIsRefused) {
  auto plane = TestPlane::start(TestPlane::Options{TestPlane::Listen::Tcp, true});
  for (const std::string scheme : {"https://", "HTTPS://"}) {
    SCOPED_TRACE(scheme);
    // A token is allowed over https, so the attempt passes the token check and fails in the
    // handshake instead.
    GrpcTransport t(GrpcConfig(scheme + "127.0.0.1:" + std::to_string(plane->port())).with_token("secret"));
    auto conn = t.connect(fresh_request());
    ASSERT_FALSE(conn.has_value());
    EXPECT_THAT(conn.error().message, StartsWith("connect: UNAVAILABLE: "));
    // Without its first letter the word matches both "Handshake" and "handshake".
    EXPECT_THAT(conn.error().message, HasSubstr("andshake"));
  }
  // The token never reached it: no call got through.
  EXPECT_TRUE(plane->calls().empty());
}

}  // namespace
