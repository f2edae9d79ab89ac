// The gRPC transport's rules that need no network: endpoints, request
// metadata, the reading of a refused registration, the platform name, and
// how dispatch routes messages and keeps the in-flight budgets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "quodra_controlplane/grpc.hpp"

namespace {

using namespace quodra_controlplane::grpc;
namespace inflight = quodra_controlplane::inflight;
using quodra_controlplane::transport::ClientMsg;
using ::testing::ElementsAre;
using ::testing::Pair;

// 32 lower-case hex digits without hyphens. Index 12 holds the version digit 4 and index 16 the
// variant digit 8; the rows of SessionNonceForm each spoil one property of this form.
constexpr const char* kNonce = "0123456789ab4def8123456789abcdef";

// ---------------------------------------------------------------- endpoints

struct EndpointRow {
  std::string url;
  // The target also picks the branch of the loop: an empty one means the error text is compared,
  // any other means the four result fields are.
  std::string target;  // empty: an error is expected
  bool tls;
  // True for unix sockets, loopback addresses and the name localhost in either case; false for
  // every other host in the table, with or without TLS.
  bool local;
  // Compared in full, so a change to the wording of a message must be made here as well.
  std::string error;
};

// Each row goes through build_endpoint alone, with no lookup or connection, so hosts that do not
// exist are fine here.
TEST(GrpcEndpoint, Table) {
  const std::vector<EndpointRow> rows = {
      {"unix:///tmp/plane.sock", "unix:/tmp/plane.sock", false, true, ""},
      {"unix:/tmp/plane.sock", "unix:/tmp/plane.sock", false, true, ""},
      {"unix:relative/plane.sock", "unix:relative/plane.sock", false, true, ""},
      {"UNIX:/tmp/p.sock", "unix:/tmp/p.sock", false, true, ""},
      {"unix:/tmp/a b%41", "unix:/tmp/a b%41", false, true, ""},
      {"unix:/tmp/a?b", "", false, false,
       R"(invalid endpoint "unix:/tmp/a?b": gRPC cannot reach a socket path that contains '?' or '#')"},
      {"unix:/tmp/a#b", "", false, false,
       R"(invalid endpoint "unix:/tmp/a#b": gRPC cannot reach a socket path that contains '?' or '#')"},
      {"http://127.0.0.1:50051", "ipv4:127.0.0.1:50051", false, true, ""},
      {"http://127.8.9.10:1/some/path", "ipv4:127.8.9.10:1", false, true, ""},
      {"http://[::1]:7000", "ipv6:[::1]:7000", false, true, ""},
      {"http://localhost:7000", "dns:///localhost:7000", false, true, ""},
      {"http://LocalHost", "dns:///LocalHost:80", false, true, ""},
      {"http://10.0.0.1:7000", "ipv4:10.0.0.1:7000", false, false, ""},
      {"http://plane.example.com", "dns:///plane.example.com:80", false, false, ""},
      {"https://plane.example.com", "dns:///plane.example.com:443", true, false, ""},
      // The scheme is compared without regard to case: this is TLS too.
      {"HTTPS://plane.example.com:8443", "dns:///plane.example.com:8443", true, false, ""},
      {"Http://127.0.0.1:9", "ipv4:127.0.0.1:9", false, true, ""},
      {"https://[2001:db8::1]:443", "ipv6:[2001:db8::1]:443", true, false, ""},
      {"unix:", "", false, false, R"(invalid endpoint "unix:": empty socket path)"},
      {"unix://", "", false, false, R"(invalid endpoint "unix://": empty socket path)"},
      {"plane:443", "", false, false,
       R"(invalid endpoint "plane:443": expected http://HOST[:PORT], https://HOST[:PORT] or unix:PATH)"},
      {"ftp://plane", "", false, false,
       R"(invalid endpoint "ftp://plane": unsupported scheme "ftp" (expected http, https or unix))"},
      {"http://", "", false, false, R"(invalid endpoint "http://": empty host)"},
      {"http://host:", "", false, false, R"(invalid endpoint "http://host:": empty port)"},
      {"http://host:70000", "", false, false, R"(invalid endpoint "http://host:70000": invalid port "70000")"},
      {"http://host:0", "", false, false, R"(invalid endpoint "http://host:0": invalid port "0")"},
      {"http://user@host", "", false, false, R"(invalid endpoint "http://user@host": user information is not supported)"},
      {"http://[::1", "", false, false, R"(invalid endpoint "http://[::1": unclosed '[' in host)"},
      {"http://[zz]:1", "", false, false, R"(invalid endpoint "http://[zz]:1": invalid IPv6 address)"},
      {"http://ho st", "", false, false, R"(invalid endpoint "http://ho st": invalid host "ho st")"},
      {"http://\n", "", false, false, R"(invalid endpoint "http://\n": invalid host "\n")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto ep = build_endpoint(row.url);
    if (row.target.empty()) {
      // This must be an ASSERT: it leaves the test when a value came back, so that error() is not
      // read from a result that holds none.
      ASSERT_FALSE(ep.has_value());
      EXPECT_EQ(ep.error(), row.error);
      // A refused endpoint has no target, tls or local to compare.
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << ep.error();
    EXPECT_EQ(ep->target, row.target);
    EXPECT_EQ(ep->tls, row.tls);
    EXPECT_EQ(ep->local, row.local);
    // The URL is kept as the caller wrote it, while the target is normalised: "UNIX:/tmp/p.sock"
    // stays in upper case here although its target starts with "unix:".
    EXPECT_EQ(ep->url, row.url);
  }
}

// This reads the root certificates of the machine the test runs on, so it needs a system with a
// certificate bundle installed. Only the presence of a PEM header is checked, not how many
// certificates there are or which.
TEST(GrpcEndpoint, SystemRootsAreFound) {
  auto roots = system_root_certificates();
  ASSERT_TRUE(roots.has_value()) << roots.error();
  EXPECT_NE(roots->find("-----BEGIN CERTIFICATE-----"), std::string::npos);
}

// ----------------------------------------------------------------- metadata

TEST(GrpcMetadata, ValueCheckAcceptsPrintableAsciiOnly) {
  // An empty value is well formed. Whether a field may be empty is decided elsewhere, as by the
  // binding rule in ChecksInOrder.
  EXPECT_TRUE(is_valid_metadata_value(""));
  EXPECT_TRUE(is_valid_metadata_value("Bearer abc.DEF-123_~ !\"#/=+"));
  // The last string is given its length, 3, because the constructor without one would stop at the
  // NUL byte and yield "a", which is a valid value. The list covers control characters, DEL and
  // the bytes of a non-ASCII letter.
  for (const std::string& bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\tb"),
                                std::string("a\x7f"), std::string("caf\xc3\xa9"), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_metadata_value(bad));
  }
}

// The rules are exactly 32 digits, lower-case hex, a 4 at index 12 and one of 8, 9, a or b at
// index 16.
TEST(GrpcMetadata, SessionNonceForm) {
  EXPECT_TRUE(is_valid_session_nonce(kNonce));
  for (const char* n : {"0123456789AB4def8123456789abcdef",        // upper case
                        "01234567-89ab-4def-8123-456789abcdef",    // hyphens
                        "0123456789ab5def8123456789abcdef",        // version 5
                        "0123456789ab4def7123456789abcdef",        // variant 7
                        "0123456789ab4defc123456789abcdef",        // variant c
                        "0123456789ab4def8123456789abcde",         // 31 digits
                        "0123456789ab4def8123456789abcdefa",       // 33 digits
                        "0123456789ab4def8123456789abcdeg", ""}) {  // not hex
    SCOPED_TRACE(n);
    EXPECT_FALSE(is_valid_session_nonce(n));
  }
  // These are the four hex digits whose top two bits are 10, the variant that RFC 4122 UUIDs
  // carry. The digits 7 (0111) and c (1100) lie just outside and are refused above.
  for (char v : {'8', '9', 'a', 'b'}) {
    std::string n = kNonce;
    // Index 16 is the first digit after the twelve leading ones, the version digit and its three
    // followers: 12 + 1 + 3 = 16.
    n[16] = v;
    EXPECT_TRUE(is_valid_session_nonce(n)) << n;
  }
}

// Sets a project but neither customer nor workspace, so the request carries no binding until a
// test adds one. A project by itself does not count as a partial binding.
quodra::v0::RegisterRequest request(std::string nonce = kNonce) {
  quodra::v0::RegisterRequest r;
  r.set_project("proj");
  r.set_session_nonce(std::move(nonce));
  return r;
}

struct MetadataRow {
  std::string name;
  // No value means with_token is never called, while an empty string means it is called with "".
  // The two differ: an empty token still produces an authorization entry, as EntriesInOrder shows.
  std::optional<std::string> token;
  std::string nonce;
  std::string customer, project, workspace;
  // When set, it makes the binding compulsory: a request with neither customer nor workspace is
  // then refused instead of passing as unbound.
  bool authorization_only;
  std::string error;  // empty: accepted
};

// Some rows break two rules at once to pin down which one is reported. A bad token wins over a bad
// nonce, a bad nonce wins over an incomplete binding, and of two bad binding values the earlier in
// the order customer, project, workspace is named.
TEST(GrpcMetadata, ChecksInOrder) {
  // Expected when some but not all of customer, project and workspace are filled in, or when none
  // but the project is and authorization_only is set. A project alone without that flag is
  // accepted.
  const std::string binding = "exact connector binding metadata values must be all present and non-empty";
  const std::string nonce_err = "invalid x-quodra-session-nonce: expected UUID-v4 lowercase hex";
  const std::vector<MetadataRow> rows = {
      {"plain", std::nullopt, kNonce, "", "proj", "", false, ""},
      {"empty token", "", kNonce, "", "proj", "", false, ""},
      {"token with line feed", "a\nb", kNonce, "", "proj", "", false,
       "invalid bearer token: failed to parse metadata value"},
      // gRPC refuses non-ASCII text metadata on every call: refused here once.
      {"token with non-ASCII", "caf\xc3\xa9", kNonce, "", "proj", "", false,
       "invalid bearer token: failed to parse metadata value"},
      {"token before nonce", "a\nb", "bad", "", "proj", "", false,
       "invalid bearer token: failed to parse metadata value"},
      {"bad nonce", "t", "bad", "", "proj", "", false, nonce_err},
      {"nonce before binding", std::nullopt, "bad", "", "proj", "ws", false, nonce_err},
      {"full binding", "t", kNonce, "cust", "proj", "ws", false, ""},
      {"binding, authorization only", "t", kNonce, "cust", "proj", "ws", true, ""},
      {"customer without workspace", std::nullopt, kNonce, "cust", "proj", "", false, binding},
      {"customer without project", std::nullopt, kNonce, "cust", "", "ws", false, binding},
      {"workspace without customer", std::nullopt, kNonce, "", "proj", "ws", false, binding},
      {"authorization only without customer", std::nullopt, kNonce, "", "proj", "", true, binding},
      {"refused customer byte", std::nullopt, kNonce, "c\x01", "proj", "ws", false,
       "invalid x-quodra-customer-id metadata value: failed to parse metadata value"},
      {"refused project byte", std::nullopt, kNonce, "c", "p\x7f", "w\n", false,
       "invalid x-quodra-project-id metadata value: failed to parse metadata value"},
      {"refused workspace byte", std::nullopt, kNonce, "c", "p", "w\xff", false,
       "invalid x-quodra-workspace-id metadata value: failed to parse metadata value"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GrpcConfig config("unix:/tmp/x");
    // with_token returns a new config and leaves its own object alone, so the result has to be
    // assigned back.
    if (row.token) config = config.with_token(*row.token);
    auto req = request(row.nonce);
    req.set_customer_id(row.customer);
    // Overwrites the project that request() put in, which is how the row without a project gets an
    // empty one.
    req.set_project(row.project);
    req.set_workspace_id(row.workspace);
    req.set_authorization_only(row.authorization_only);
    auto md = RpcMetadata::make(config, req);
    if (!row.error.empty()) {
      // Stops the test here if the row was accepted, since there would be no error to read a
      // message from.
      ASSERT_FALSE(md.has_value());
      EXPECT_EQ(md.error().message, row.error);
    } else {
      ASSERT_TRUE(md.has_value()) << md.error().message;
    }
  }
}

// ElementsAre fixes both the order and the number of entries, so an extra entry fails the test
// just as a missing or misplaced one does. The token gets its "Bearer " prefix in RpcMetadata, not
// in the config.
TEST(GrpcMetadata, EntriesInOrder) {
  auto req = request();
  req.set_customer_id("cust");
  req.set_workspace_id("ws");
  auto md = RpcMetadata::make(GrpcConfig("unix:/x").with_token("tok"), req);
  ASSERT_TRUE(md.has_value());
  EXPECT_THAT(md->entries(), ElementsAre(Pair("authorization", "Bearer tok"), Pair("x-quodra-customer-id", "cust"),
                                         Pair("x-quodra-project-id", "proj"), Pair("x-quodra-workspace-id", "ws"),
                                         Pair("x-quodra-session-nonce", kNonce)));

  // The token is set but empty, so the authorization entry remains as "Bearer " with nothing after
  // it; it is not dropped as it would be for a config without a token.
  auto bare = RpcMetadata::make(GrpcConfig("unix:/x").with_token(""), request());
  ASSERT_TRUE(bare.has_value());
  // The project goes out as metadata only with a binding.
  EXPECT_THAT(bare->entries(), ElementsAre(Pair("authorization", "Bearer "), Pair("x-quodra-session-nonce", kNonce)));
}

// Configs derived from one another are independent: after b is made from a, a still holds "one",
// and b keeps the endpoint it inherited through both steps.
TEST(GrpcMetadata, WithTokenReplacesTheToken) {
  GrpcConfig c("https://plane");
  EXPECT_FALSE(c.token.has_value());
  const GrpcConfig a = c.with_token("one");
  const GrpcConfig b = a.with_token("two");
  EXPECT_EQ(a.token, "one");
  EXPECT_EQ(b.token, "two");
  EXPECT_EQ(b.endpoint, "https://plane");
}

// The error field is empty when the config must be accepted.
struct ConfigRow {
  std::string url;
  std::optional<std::string> token;
  std::string error;
};

TEST(GrpcMetadata, TokenTravelsOnlyWhereItStaysPrivate) {
  auto refused = [](const std::string& url) {
    return "bearer token refused for \"" + url +
           "\": a token travels only over https://, a unix: socket or a loopback address";
  };
  const std::vector<ConfigRow> rows = {
      {"https://plane.example.com", "t", ""},
      {"HTTPS://plane.example.com", "t", ""},
      {"unix:/run/plane.sock", "t", ""},
      {"http://127.0.0.1:5000", "t", ""},
      {"http://[::1]:5000", "t", ""},
      {"http://localhost:5000", "t", ""},
      {"http://10.1.2.3:5000", std::nullopt, ""},
      {"http://10.1.2.3:5000", "t", refused("http://10.1.2.3:5000")},
      {"http://plane.example.com", "", refused("http://plane.example.com")},
      {"HTTP://plane.example.com", "t", refused("HTTP://plane.example.com")},
      {"http://[::ffff:10.0.0.1]:1", "t", refused("http://[::ffff:10.0.0.1]:1")},
      {"http://[::ffff:127.0.0.1]:1", "t", ""},
      {"ftp://x", "t", R"(invalid endpoint "ftp://x": unsupported scheme "ftp" (expected http, https or unix))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    GrpcConfig config(row.url);
    if (row.token) config = config.with_token(*row.token);
    // The empty nonce is one that is_valid_session_nonce refuses, yet the rows without an error
    // pass. So check_config leaves the nonce alone, and RpcMetadata::make is where it is judged.
    auto r = check_config(config, request(""));
    if (row.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, row.error);
    }
  }
}

// ----------------------------------------------------- refused registration

struct RejectionRow {
  std::string name;
  ::grpc::StatusCode code;
  // A list of pairs and not a map, because the same key may occur twice; the last row relies on
  // that.
  std::vector<std::pair<std::string, std::string>> metadata;
  // Either the code the plane sent or the fallback "registration_failed".
  std::string want_code;
  // Empty in every row whose code is not upgrade_required, even where the plane sent a
  // compatibility value.
  std::string want_compat;
};

// A code is believed only together with its own status: upgrade_required with FAILED_PRECONDITION
// and invalid_connector_version with INVALID_ARGUMENT. Swapping the statuses, changing the case or
// the separator, or sending another code gives registration_failed. The compatibility text is kept
// for upgrade_required alone, and is dropped when it is not plain ASCII.
TEST(GrpcRejection, Table) {
  // Longer than the 2048 characters that are kept, so the first 2048 must survive and the other
  // 952 must go.
  const std::string big(3000, 'x');
  // Lengths on both sides of 64. Both rows expect registration_failed, since neither string is one
  // of the two codes that are recognised.
  const std::string code65(65, 'a');
  const std::string code64(64, 'a');
  using C = ::grpc::StatusCode;
  const std::vector<RejectionRow> rows = {
      {"upgrade", C::FAILED_PRECONDITION,
       {{"x-quodra-error-code", "upgrade_required"}, {"x-quodra-connector-compatibility", R"({"min":"0.2"})"}},
       "upgrade_required", R"({"min":"0.2"})"},
      {"upgrade, compatibility cut", C::FAILED_PRECONDITION,
       {{"x-quodra-error-code", "upgrade_required"}, {"x-quodra-connector-compatibility", big}},
       "upgrade_required", std::string(2048, 'x')},
      {"upgrade, no compatibility", C::FAILED_PRECONDITION, {{"x-quodra-error-code", "upgrade_required"}},
       "upgrade_required", ""},
      {"upgrade, unreadable compatibility", C::FAILED_PRECONDITION,
       {{"x-quodra-error-code", "upgrade_required"}, {"x-quodra-connector-compatibility", "caf\xc3\xa9"}},
       "upgrade_required", ""},
      {"upgrade code under the wrong status", C::INVALID_ARGUMENT,
       {{"x-quodra-error-code", "upgrade_required"}, {"x-quodra-connector-compatibility", "c"}},
       "registration_failed", ""},
      {"invalid version", C::INVALID_ARGUMENT,
       {{"x-quodra-error-code", "invalid_connector_version"}, {"x-quodra-connector-compatibility", "c"}},
       "invalid_connector_version", ""},
      {"invalid version under the wrong status", C::FAILED_PRECONDITION,
       {{"x-quodra-error-code", "invalid_connector_version"}}, "registration_failed", ""},
      {"no code", C::FAILED_PRECONDITION, {}, "registration_failed", ""},
      {"unknown code", C::PERMISSION_DENIED, {{"x-quodra-error-code", "denied"}}, "registration_failed", ""},
      {"upper case", C::FAILED_PRECONDITION, {{"x-quodra-error-code", "Upgrade_required"}}, "registration_failed", ""},
      {"hyphen", C::FAILED_PRECONDITION, {{"x-quodra-error-code", "upgrade-required"}}, "registration_failed", ""},
      {"65 characters", C::FAILED_PRECONDITION, {{"x-quodra-error-code", code65}}, "registration_failed", ""},
      {"64 characters", C::FAILED_PRECONDITION, {{"x-quodra-error-code", code64}}, "registration_failed", ""},
      {"first value counts", C::FAILED_PRECONDITION,
       {{"x-quodra-error-code", "upgrade_required"}, {"x-quodra-error-code", "other"}}, "upgrade_required", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The message is the same for every row, so only the status and the metadata can make the
    // results differ.
    auto r = registration_rejection(CallError{row.code, "refused", row.metadata});
    EXPECT_EQ(r.code, row.want_code);
    EXPECT_EQ(r.compatibility, row.want_compat);
  }
}

// ----------------------------------------------------------------- identity

TEST(GrpcIdentity, ReportsThePlatformItRunsOn) {
  const std::string p = platform();
  // regex_match must cover the whole string, so anything before or after the one slash-separated
  // pair fails. Upper case is allowed in the second part only.
  EXPECT_TRUE(std::regex_match(p, std::regex("[a-z0-9_]+/[A-Za-z0-9_]+"))) << p;
#if defined(__linux__) && defined(__x86_64__)
  // The exact value is pinned for two Linux targets; on other platforms only the shape above is
  // checked.
  EXPECT_EQ(p, "linux/x86_64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(p, "linux/aarch64");
#endif
  const auto info = client_info();
  // The implementation name and version are literals here, so a version bump has to change this
  // test too.
  EXPECT_EQ(info.implementation(), "quodra-core");
  EXPECT_EQ(info.version(), "0.1.0");
  EXPECT_EQ(info.platform(), p);
}

// ------------------------------------------------------------------ dispatch

// Records what dispatch asks of its connection.
class RecordingHost final : public CallHost {
 public:
  // Keeps just the kind's name, copied into a string of its own so that it outlives msg.
  void start_call(ClientMsg msg) override { started.push_back(std::string(msg.kind_name())); }
  // Hands out the same queue on every call and counts the calls, so a stream opened twice shows up
  // in opened and not as a second queue.
  std::shared_ptr<inflight::RequestQueue<quodra::v0::ObservationUpdate>> open_observations() override {
    ++opened;
    return observations;
  }
  std::vector<std::string> started;
  int opened = 0;
  std::shared_ptr<inflight::RequestQueue<quodra::v0::ObservationUpdate>> observations =
      std::make_shared<inflight::RequestQueue<quodra::v0::ObservationUpdate>>();
};

// The fixture keeps its own pointers to the queues that out writes into, so a test can take from a
// queue or close it the way a stream would.
struct DispatchFixture : ::testing::Test {
  std::shared_ptr<inflight::RequestQueue<quodra::v0::GateClientMessage>> gate =
      std::make_shared<inflight::RequestQueue<quodra::v0::GateClientMessage>>();
  std::shared_ptr<inflight::RequestQueue<quodra::v0::HeartbeatPing>> heartbeat =
      std::make_shared<inflight::RequestQueue<quodra::v0::HeartbeatPing>>();
  // Declared after gate and heartbeat because members are initialised in the order of declaration
  // and this one copies both pointers.
  Outbound out{gate, heartbeat};
  RecordingHost host;

  // An update of the kind that is held to the in-flight budget.
  static ClientMsg still() {
    quodra::v0::ObservationUpdate u;
    u.mutable_still()->set_camera("cam");
    return ClientMsg::Observation{u};
  }
  static ClientMsg proprio() {
    quodra::v0::ObservationUpdate u;
    // Calling the mutable accessor is enough to mark the field as present; no reading needs to be
    // filled in.
    u.mutable_proprio();
    return ClientMsg::Observation{u};
  }
  // The number serves as a mark, so that a test can tell which pings got through.
  static ClientMsg ping(int t) {
    quodra::v0::HeartbeatPing p;
    p.set_t_ns(t);
    return ClientMsg::Heartbeat{p};
  }
};

// A true result means the connection goes on. These five kinds go to start_call in the order they
// were dispatched and touch neither the gate queue nor the observation stream.
TEST_F(DispatchFixture, OneShotCallsStartTasks) {
  EXPECT_TRUE(dispatch(ClientMsg::Register{}, out, host));
  EXPECT_TRUE(dispatch(ClientMsg::Negotiate{}, out, host));
  EXPECT_TRUE(dispatch(ClientMsg::ClaimEpisode{}, out, host));
  EXPECT_TRUE(dispatch(ClientMsg::HandoffLease{}, out, host));
  EXPECT_TRUE(dispatch(ClientMsg::Reset{}, out, host));
  EXPECT_THAT(host.started, ElementsAre("Register", "Negotiate", "ClaimEpisode", "HandoffLease", "Reset"));
  EXPECT_EQ(host.opened, 0);
  EXPECT_TRUE(gate->empty());
}

// The stream is opened lazily: out.observations is null until the first observation, and the
// second one reuses the queue that the first one obtained.
TEST_F(DispatchFixture, ObservationStreamOpensOnFirstObservationOnly) {
  EXPECT_EQ(out.observations, nullptr);
  EXPECT_TRUE(dispatch(proprio(), out, host));
  EXPECT_TRUE(dispatch(proprio(), out, host));
  EXPECT_EQ(host.opened, 1);
  EXPECT_EQ(host.observations->size(), 2u);
}

TEST_F(DispatchFixture, StillsOverTheBudgetAreDroppedUntilOneIsTaken) {
  // The budget is 4, so the fifth still is dropped. Dispatch returns true for it too, because a
  // dropped message does not end the connection.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(dispatch(still(), out, host));
  EXPECT_EQ(host.observations->size(), 4u);
  EXPECT_EQ(out.observations_inflight->in_flight(), 4u);
  // Proprioceptive updates are never limited.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(dispatch(proprio(), out, host));
  // 4 stills and 10 proprioceptive updates, none of the latter dropped.
  EXPECT_EQ(host.observations->size(), 14u);
  // The stream takes one still: its slot is free again.
  ASSERT_TRUE(host.observations->take().has_value());
  // The queue gives out its oldest entry, a still, which leaves 3 slots taken and 13 entries
  // queued.
  EXPECT_EQ(out.observations_inflight->in_flight(), 3u);
  EXPECT_TRUE(dispatch(still(), out, host));
  // The still before this one took the freed slot, so this one is dropped.
  EXPECT_TRUE(dispatch(still(), out, host));
  EXPECT_EQ(out.observations_inflight->in_flight(), 4u);
  // 13 entries plus the one still that was accepted.
  EXPECT_EQ(host.observations->size(), 14u);
}

TEST_F(DispatchFixture, HeartbeatsOverTheBudgetAreDropped) {
  // Pings 0 to 3 fill the budget of 4 and ping 4 is dropped: the newest gives way, and those
  // already queued stay.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(dispatch(ping(i), out, host));
  EXPECT_EQ(heartbeat->size(), 4u);
  std::vector<std::int64_t> sent;
  while (auto p = heartbeat->take()) sent.push_back(p->t_ns());
  EXPECT_THAT(sent, ElementsAre(0, 1, 2, 3));
  // Taking a ping from the queue is what frees its slot, so an emptied queue has none left in
  // flight.
  EXPECT_EQ(out.heartbeat_inflight->in_flight(), 0u);
}

TEST_F(DispatchFixture, GateMessagesKeepTheirOrderAndHoldNoSlot) {
  // Ten messages, well over the 4 that stills and heartbeats are held to, so a budget on this path
  // would show as missing numbers.
  for (int i = 0; i < 10; ++i) {
    quodra::v0::GateClientMessage g;
    g.mutable_event()->set_t_ns(i);
    EXPECT_TRUE(dispatch(ClientMsg::Gate{g}, out, host));
  }
  std::vector<std::int64_t> seqs;
  while (auto g = gate->take()) seqs.push_back(g->event().t_ns());
  EXPECT_THAT(seqs, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
}

// False from dispatch means that the stream the message belongs to is closed, unlike a message
// dropped over budget, for which the result is true.
TEST_F(DispatchFixture, AnEndedStreamEndsTheConnection) {
  gate->close();
  EXPECT_FALSE(dispatch(ClientMsg::Gate{}, out, host));
  heartbeat->close();
  EXPECT_FALSE(dispatch(ping(1), out, host));
  EXPECT_EQ(out.heartbeat_inflight->in_flight(), 0u);  // the dropped ping's slot is back
  // This opens the stream, so that the close below hits a queue that dispatch already holds. It
  // also leaves one still queued with a slot taken.
  ASSERT_TRUE(dispatch(still(), out, host));
  host.observations->close();
  EXPECT_FALSE(dispatch(still(), out, host));
  EXPECT_FALSE(dispatch(proprio(), out, host));
  // Zero covers both stills: the refused one gave its slot back, and so did the one that was
  // queued when the stream closed.
  EXPECT_EQ(out.observations_inflight->in_flight(), 0u);
}

}  // namespace
