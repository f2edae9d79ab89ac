// Helpers for tests that drive a gRPC connection directly (no client worker):
// registration requests with fresh nonces, and bounded waits on the
// connection's incoming queue.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "quodra_controlplane/grpc.hpp"
#include "quodra_controlplane/transport.hpp"
#include "quodra_platform/uuid.hpp"
#include "support_grpc_plane.hpp"

namespace grpcplane {

using quodra_controlplane::transport::ClientMsg;
using quodra_controlplane::transport::ControlConn;
using quodra_controlplane::transport::ServerMsg;

inline quodra::v0::RegisterRequest fresh_request() {
  quodra::v0::RegisterRequest r;
  r.set_project("proj-1");
  *r.mutable_client() = quodra_controlplane::grpc::client_info();
  r.add_feature_flags("quodra.v0.core");
  r.set_session_nonce(quodra_platform::uuid::Uuid::new_v4().simple());
  return r;
}

// The next message of the connection, waiting at most `timeout`.
inline std::optional<ServerMsg> next(ControlConn& conn, std::chrono::milliseconds timeout = kPlanePatience) {
  auto m = conn.in.recv_timeout(timeout);
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Whether the connection ends (its incoming queue disconnects) within
// `timeout`; messages still arriving are skipped.
inline bool ends_within(ControlConn& conn, std::chrono::milliseconds timeout = kPlanePatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return false;
    auto m = conn.in.recv_timeout(left);
    if (!m && m.error() == quodra_platform::channel::RecvTimeoutError::Disconnected) return true;
    if (!m) return false;
  }
}

}  // namespace grpcplane
