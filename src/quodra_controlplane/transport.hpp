// What the control-plane client, its transport and the session runtime
// share: the outgoing and incoming messages, one live connection, the
// factory of connections, and the two classifications of outgoing messages
// (connection-scoped, feature-gated) on which the client worker rests.
#pragma once

#include <algorithm>
#include <concepts>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra/v0/services.pb.h"
#include "quodra_platform/channel.hpp"
#include "quodra_platform/tagged.hpp"

namespace quodra_controlplane {

// Why a connection attempt failed. The worker reports every failed attempt
// to the runtime as a disconnection, and logs what the transport makes of
// the text (`ControlTransport::describe_failure`).
struct PlaneError {
  std::string message;

  const std::string& display() const noexcept { return message; }
};

namespace transport {

// Feature names whose acceptance opens a gate, plus the connector binding.
namespace feature {
inline constexpr std::string_view PARTS = "quodra.v0.parts";
inline constexpr std::string_view OBS_STILLS = "quodra.v0.obs.stills";
inline constexpr std::string_view PLANE_ACKS = "quodra.v0.plane.acks";
inline constexpr std::string_view AGENT_CHAT = "quodra.v0.agent.chat";
inline constexpr std::string_view TASK_SESSIONS = "quodra.v0.task.sessions";
inline constexpr std::string_view CALIBRATION_MEASUREMENTS = "quodra.v0.calibration.measurements";
inline constexpr std::string_view WORKSPACE_ARTIFACTS = "quodra.v0.workspace.artifacts";
inline constexpr std::string_view HOSTED_RUNS = "quodra.v0.hosted.runs";
inline constexpr std::string_view RESET_REMOTE = "quodra.v0.reset.remote";
inline constexpr std::string_view CONNECTOR_BINDING = "quodra.v0.connector.binding";
}  // namespace feature

// A refused registration.
struct RegistrationRejection {
  // "upgrade_required", "invalid_connector_version" or "registration_failed".
  std::string code;
  // The plane's connector-compatibility document for "upgrade_required"
  // (at most 2048 bytes); empty otherwise.
  std::string compatibility;

  bool operator==(const RegistrationRejection&) const = default;
};

// One outgoing message. Payloads are held by value and moved, never copied,
// on their way through the queues.
struct ClientMsgCases {
  struct Register {
    quodra::v0::RegisterRequest msg;
  };
  struct Negotiate {
    quodra::v0::NegotiateRequest msg;
  };
  struct Observation {
    quodra::v0::ObservationUpdate msg;
  };
  struct Gate {
    quodra::v0::GateClientMessage msg;
  };
  struct Heartbeat {
    quodra::v0::HeartbeatPing msg;
  };
  struct ClaimEpisode {
    quodra::v0::ClaimEpisodeRequest msg;
  };
  struct HandoffLease {
    quodra::v0::HandoffLeaseRequest msg;
  };
  struct Reset {
    quodra::v0::ResetRequest msg;
  };

  using Variant =
      std::variant<Register, Negotiate, Observation, Gate, Heartbeat, ClaimEpisode, HandoffLease, Reset>;
};

class ClientMsg : public quodra_platform::tagged::Tagged<ClientMsgCases> {
 public:
  using Tagged::Tagged;

  // The variant's name ("Gate", "Observation", ...).
  std::string_view kind_name() const noexcept {
    static constexpr std::string_view names[] = {"Register",  "Negotiate",    "Observation",  "Gate",
                                                 "Heartbeat", "ClaimEpisode", "HandoffLease", "Reset"};
    return names[v_.index()];
  }
};

// One incoming message, from a connection to the client worker.
struct ServerMsgCases {
  struct Registered {
    quodra::v0::RegisterResponse msg;
  };
  struct Rejected {
    RegistrationRejection msg;
  };
  struct Negotiated {
    quodra::v0::NegotiateResponse msg;
  };
  struct Gate {
    quodra::v0::GateServerMessage msg;
  };
  struct HeartbeatAck {
    quodra::v0::HeartbeatAck msg;
  };
  struct ClaimEpisode {
    quodra::v0::ClaimEpisodeResponse msg;
  };
  struct HandoffLease {
    quodra::v0::HandoffLeaseResponse msg;
  };
  struct ResetProgress {
    quodra::v0::ResetProgress msg;
  };

  using Variant =
      std::variant<Registered, Rejected, Negotiated, Gate, HeartbeatAck, ClaimEpisode, HandoffLease, ResetProgress>;
};

class ServerMsg : public quodra_platform::tagged::Tagged<ServerMsgCases> {
 public:
  using Tagged::Tagged;

  std::string_view kind_name() const noexcept {
    static constexpr std::string_view names[] = {"Registered",   "Rejected",     "Negotiated",   "Gate",
                                                 "HeartbeatAck", "ClaimEpisode", "HandoffLease", "ResetProgress"};
    return names[v_.index()];
  }
};

// The first reason a connection gives for its end; written by the
// connection's thread, read by the worker once `in` is disconnected.
class EndReason {
 public:
  // Keeps the first reason only.
  void set(std::string text) {
    std::lock_guard lk(m_);
    if (!text_) text_ = std::move(text);
  }
  std::optional<std::string> get() const {
    std::lock_guard lk(m_);
    return text_;
  }

 private:
  mutable std::mutex m_;
  std::optional<std::string> text_;
};

// One live connection as the client worker sees it.
//
// What the worker relies on:
// 1. messages put into `out` are carried in the order they were put;
// 2. a Register put into `out` yields exactly one Registered or Rejected in
//    `in`; after Rejected the connection ends;
// 3. once the connection has ended, a put into `out` fails and hands the
//    message back: the connection closes its end of `out` (see
//    `Receiver::closer`) as the first step of ending, before it lets go of
//    `in`;
// 4. when the connection ends, every sender of `in` goes away, so the worker
//    reads `in` as disconnected once it is empty;
// 5. dropping the ControlConn ends the connection.
// Whatever the connection had not yet taken out of `out` when it ended is
// taken back by the worker (`Sender::close_and_take`) and kept for replay
// like any other message put while offline.
struct ControlConn {
  quodra_platform::channel::Sender<ClientMsg> out;
  quodra_platform::channel::Receiver<ServerMsg> in;
  // Why the connection ended, in words for an operator, when the connection
  // knows: set before the connection lets go of `in`. Absent for a
  // connection that never says.
  std::shared_ptr<EndReason> why{};
};

// The message of the worker's failure for a connection whose plane did not
// answer the registration in time: this prefix, then the time waited
// ("10 s").
inline constexpr std::string_view REGISTRATION_UNANSWERED = "registration not answered within ";

// The factory of connections; shared by reference counting and safe to call
// from any thread.
class ControlTransport {
 public:
  virtual ~ControlTransport() = default;

  // Makes a new physical connection for this registration attempt (the
  // request carries the attempt's session nonce). Blocks until the
  // connection is ready to carry calls, or has failed.
  virtual std::expected<ControlConn, PlaneError> connect(const quodra::v0::RegisterRequest& request) = 0;

  // Makes every `connect` still setting up its connection fail soon (its
  // client is closing); connections already handed out and later attempts
  // are left alone. Safe from any thread.
  virtual void abandon_setups() noexcept {}

  // What a failed `connect` means, in words an operator can act on; the
  // worker logs it. Failures that read the same are the same failure. The
  // worker also gives its own failure of an attempt here: a registration
  // left unanswered (REGISTRATION_UNANSWERED).
  virtual std::string describe_failure(const PlaneError& error) const {
    return "control plane connection failed: " + error.message;
  }
};

// The feature the plane must have accepted on this connection before `m`
// may be sent; none for messages that are never gated.
inline std::optional<std::string_view> required_feature(const ClientMsg& m) noexcept {
  using quodra::v0::GateClientMessage;
  using quodra::v0::ObservationUpdate;
  if (const auto* o = m.get_if<ClientMsg::Observation>()) {
    switch (o->msg.payload_case()) {
      case ObservationUpdate::kProprio:
        if (!o->msg.proprio().part().empty()) return feature::PARTS;
        return std::nullopt;
      case ObservationUpdate::kStill:
        return feature::OBS_STILLS;
      default:
        return std::nullopt;
    }
  }
  if (const auto* g = m.get_if<ClientMsg::Gate>()) {
    switch (g->msg.msg_case()) {
      case GateClientMessage::kAck:
        return feature::PLANE_ACKS;
      case GateClientMessage::kChatRequest:
        return feature::AGENT_CHAT;
      case GateClientMessage::kTaskSessionRequest:
        return feature::TASK_SESSIONS;
      case GateClientMessage::kCalibrationMeasurement:
        return feature::CALIBRATION_MEASUREMENTS;
      case GateClientMessage::kWorkspaceArtifactRequest:
        return feature::WORKSPACE_ARTIFACTS;
      case GateClientMessage::kHostedRunStatus:
        return feature::HOSTED_RUNS;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Connection-scoped messages belong to the connection they are sent on and
// are never kept for a later one: heartbeats and every gated message.
inline bool is_connection_scoped(const ClientMsg& m) noexcept {
  return m.is<ClientMsg::Heartbeat>() || required_feature(m).has_value();
}

// Whether `m` may go out on a connection whose registration accepted
// `accepted` (names compared exactly).
inline bool gate_open(const ClientMsg& m, std::span<const std::string> accepted) noexcept {
  const auto need = required_feature(m);
  if (!need) return true;
  return std::any_of(accepted.begin(), accepted.end(), [&](const std::string& f) { return f == *need; });
}

}  // namespace transport
}  // namespace quodra_controlplane
