// The gRPC transport of the control-plane client.
//
// Every connection attempt of the client worker gets its own thread,
// "quodra-controlplane-grpc", driving one completion queue: it checks the
// request metadata, connects, opens the GateActions and Heartbeat streams
// within the set-up limit, reports readiness, then serves the connection
// until the first failure of any kind. A second thread per live connection,
// "quodra-controlplane-grpc-tx", carries the worker's outgoing messages from
// its blocking queue to the completion queue.
//
// Every body received from the plane is decoded with
// quodra_types::pb::decode, and every call carries the connection's metadata
// (bearer token, connector binding, session nonce).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "quodra/v0/services.pb.h"
#include "quodra_controlplane/inflight.hpp"
#include "quodra_controlplane/transport.hpp"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace quodra_controlplane::grpc {

using inflight::InflightBudget;

// Method paths of quodra.v0.ControlPlane.
namespace method {
inline constexpr std::string_view REGISTER = "/quodra.v0.ControlPlane/Register";
inline constexpr std::string_view NEGOTIATE = "/quodra.v0.ControlPlane/Negotiate";
inline constexpr std::string_view STREAM_OBSERVATIONS = "/quodra.v0.ControlPlane/StreamObservations";
inline constexpr std::string_view GATE_ACTIONS = "/quodra.v0.ControlPlane/GateActions";
inline constexpr std::string_view CLAIM_EPISODE = "/quodra.v0.ControlPlane/ClaimEpisode";
inline constexpr std::string_view HANDOFF_LEASE = "/quodra.v0.ControlPlane/HandoffLease";
inline constexpr std::string_view REQUEST_RESET = "/quodra.v0.ControlPlane/RequestReset";
inline constexpr std::string_view HEARTBEAT = "/quodra.v0.ControlPlane/Heartbeat";
}  // namespace method

// Request metadata keys.
namespace key {
inline constexpr std::string_view AUTHORIZATION = "authorization";
inline constexpr std::string_view CUSTOMER_ID = "x-quodra-customer-id";
inline constexpr std::string_view PROJECT_ID = "x-quodra-project-id";
inline constexpr std::string_view WORKSPACE_ID = "x-quodra-workspace-id";
inline constexpr std::string_view SESSION_NONCE = "x-quodra-session-nonce";
inline constexpr std::string_view ERROR_CODE = "x-quodra-error-code";
inline constexpr std::string_view CONNECTOR_COMPATIBILITY = "x-quodra-connector-compatibility";
}  // namespace key

// Set-up of one connection (connecting and opening both streams) must end
// within this time.
inline constexpr std::chrono::seconds SETUP_TIMEOUT{5};
// A connection whose worker let go of its sending end writes what it was
// given, ends its request streams, and waits at most this long for the
// plane to end them before it cancels what is left.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{1};
// Heartbeats and stills waiting to be sent, per connection.
inline constexpr std::size_t INFLIGHT_LIMIT = 4;
// Longest connector-compatibility text kept from a refusal.
inline constexpr std::size_t COMPATIBILITY_MAX_BYTES = 2048;
// Plane messages kept back while the registration is unanswered.
inline constexpr std::size_t HELD_BEFORE_REGISTRATION_MAX = 4096;

// The transport's settings.
struct GrpcConfig {
  // Without a token.
  explicit GrpcConfig(std::string endpoint_url) : endpoint(std::move(endpoint_url)) {}

  // This configuration with `token` as its bearer token.
  GrpcConfig with_token(std::string token_text) const& {
    GrpcConfig c = *this;
    c.token = std::move(token_text);
    return c;
  }
  GrpcConfig with_token(std::string token_text) && {
    token = std::move(token_text);
    return std::move(*this);
  }

  // "https://host[:port]", "http://host[:port]" or "unix:PATH".
  std::string endpoint;
  std::optional<std::string> token;
};

// The platform this process runs on, as "<os>/<architecture>" (for example
// "linux/x86_64").
std::string platform();
// How the client identifies itself: "quodra-core", "0.1.0", `platform()`.
quodra::v0::ClientInfo client_info();

// Whether gRPC can carry `value` as the value of a text metadata entry:
// printable ASCII only (0x20 to 0x7E). Anything else would make every call
// of the connection fail.
bool is_valid_metadata_value(std::string_view value) noexcept;

// Where to connect.
struct Endpoint {
  // The URL as given.
  std::string url;
  // gRPC's target: "unix:...", "ipv4:a.b.c.d:port", "ipv6:[..]:port" or
  // "dns:///host:port".
  std::string target;
  // TLS, verified against the system's root certificates.
  bool tls = false;
  // A Unix socket or a loopback address: traffic never leaves the machine.
  bool local = false;
  // The host of a TCP endpoint (empty for a Unix socket).
  std::string host;
  std::uint16_t port = 0;
};

// Parses an endpoint URL. Schemes are compared without regard to case:
// "unix:" followed by a path (a "//" right after the colon is dropped),
// "http://" for plain text and "https://" for TLS, each followed by a host
// and an optional port (80 and 443 by default). Errors read
// "invalid endpoint {:?}: {}".
std::expected<Endpoint, std::string> build_endpoint(std::string_view url);

// The PEM root certificates of the operating system's trust store, or the
// reason there are none.
std::expected<std::string, std::string> system_root_certificates();

// The metadata every call of one connection carries.
struct RpcMetadata {
  std::optional<std::string> authorization;
  // All three present (the connector binding) or all absent.
  std::optional<std::string> customer_id;
  std::optional<std::string> project_id;
  std::optional<std::string> workspace_id;
  std::string session_nonce;

  // Runs the checks of one attempt in order (token, nonce, binding) and
  // makes the metadata.
  static std::expected<RpcMetadata, PlaneError> make(const GrpcConfig& config,
                                                     const quodra::v0::RegisterRequest& request);

  // The entries in the order they are set on a call.
  std::vector<std::pair<std::string_view, std::string_view>> entries() const;
  // Sets every entry on `ctx`.
  void attach(::grpc::ClientContext& ctx) const;
};

// Whether `nonce` is a UUID version 4 written as 32 lowercase hexadecimal
// digits.
bool is_valid_session_nonce(std::string_view nonce) noexcept;

// Checks what does not change from one attempt to the next (the token, the
// connector binding of the registration template, the endpoint and whether
// the token may travel to it), so that a configuration that can never
// connect is refused at once. Every attempt runs the same checks again.
std::expected<Endpoint, PlaneError> check_config(const GrpcConfig& config,
                                                 const quodra::v0::RegisterRequest& registration);

// A failed call: its status and the plane's trailing metadata.
struct CallError {
  ::grpc::StatusCode code = ::grpc::StatusCode::UNKNOWN;
  std::string message;
  std::vector<std::pair<std::string, std::string>> metadata;
  // The plane's message could not be decoded (`message` says why).
  bool malformed = false;

  // The first value under `key`.
  const std::string* find(std::string_view key) const;
  // "<CODE>: <message>".
  std::string display() const;
};

// Why a stream `what` ("GateActions", ...) of a ready connection ended, in
// words for an operator.
std::string stream_end_reason(std::string_view what, const CallError& error);

// What a failed connection attempt to `url` means, in words for an
// operator: nothing listening, a missing socket, a name that does not
// resolve, a host that cannot be reached, a TLS handshake that failed, a
// stream the plane refused. `error` is the attempt's failure text.
std::string describe_connect_failure(std::string_view url, std::string_view error);

// The name of a status code ("UNAVAILABLE").
std::string_view status_code_name(::grpc::StatusCode code) noexcept;

// Reads a refused registration: the code comes from "x-quodra-error-code"
// when it agrees with the status code, the compatibility text from
// "x-quodra-connector-compatibility" for "upgrade_required" only.
transport::RegistrationRejection registration_rejection(const CallError& error);

// What dispatch needs of its connection: starting a call task, and opening
// the observation stream.
class CallHost {
 public:
  virtual ~CallHost() = default;
  // Starts the call task of a Register, Negotiate, ClaimEpisode,
  // HandoffLease or Reset message; the task runs on its own.
  virtual void start_call(transport::ClientMsg msg) = 0;
  // Opens StreamObservations and returns its request queue.
  virtual std::shared_ptr<inflight::RequestQueue<quodra::v0::ObservationUpdate>> open_observations() = 0;
};

// One connection's outgoing streams. Dispatch alone changes it.
struct Outbound {
  Outbound(std::shared_ptr<inflight::RequestQueue<quodra::v0::GateClientMessage>> gate_queue,
           std::shared_ptr<inflight::RequestQueue<quodra::v0::HeartbeatPing>> heartbeat_queue);
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  std::shared_ptr<inflight::RequestQueue<quodra::v0::GateClientMessage>> gate;
  std::shared_ptr<inflight::RequestQueue<quodra::v0::HeartbeatPing>> heartbeat;
  std::shared_ptr<InflightBudget> heartbeat_inflight;
  // Absent until the connection's first observation.
  std::shared_ptr<inflight::RequestQueue<quodra::v0::ObservationUpdate>> observations;
  std::shared_ptr<InflightBudget> observations_inflight;
};

// Routes one message to its place on the connection: a call task for the
// one-shot calls, a request queue for the three streams. Heartbeats and
// stills over their budget are dropped. Returns false when the message's
// stream has ended (the connection must end); never waits.
bool dispatch(transport::ClientMsg msg, Outbound& outbound, CallHost& host);

class AttemptControl;

// Consulted with a thread's name ("quodra-controlplane-grpc" or
// "quodra-controlplane-grpc-tx") right before an attempt starts it; a
// non-zero error code is taken as the system's refusal to start it. Lets
// tests play a refusal; empty in service.
using SpawnFault = std::function<std::error_code(std::string_view thread_name)>;

// The gRPC implementation of ControlTransport. Keeps no state between
// attempts besides the threads of attempts still running, which it joins
// (after asking them to end) when it is destroyed.
//
// A thread of an attempt that the system refuses to start fails that
// attempt like any other connect failure, with
// "connect: spawn <thread name>: <os error>".
class GrpcTransport final : public transport::ControlTransport {
 public:
  explicit GrpcTransport(GrpcConfig config);
  GrpcTransport(GrpcConfig config, SpawnFault spawn_fault);
  ~GrpcTransport() override;
  GrpcTransport(const GrpcTransport&) = delete;
  GrpcTransport& operator=(const GrpcTransport&) = delete;

  std::expected<transport::ControlConn, PlaneError> connect(const quodra::v0::RegisterRequest& request) override;
  std::string describe_failure(const PlaneError& error) const override;
  void abandon_setups() noexcept override;

  const GrpcConfig& config() const noexcept { return config_; }

 private:
  struct Attempt {
    std::thread thread;
    std::shared_ptr<AttemptControl> control;
  };

  GrpcConfig config_;
  SpawnFault spawn_fault_;
  std::mutex mutex_;
  std::vector<Attempt> attempts_;
};

// The process that started gRPC here, when that is not this process: this
// one is a fork of it. gRPC's threads stayed behind in that process, and its
// fork support (which only the environment turns on) is not used, so no
// connection can be made here: a transport made here refuses every attempt
// and touches nothing of gRPC.
std::optional<pid_t> parent_with_grpc();

// Makes the transport; no input or output, no failure.
std::shared_ptr<transport::ControlTransport> connect(GrpcConfig config);

}  // namespace quodra_controlplane::grpc
