// Connection attempts leave nothing behind: after 20 of them, successful or
// refused, the process has no more threads and no more open descriptors than
// before.
#include <gtest/gtest.h>

#include <thread>

#include "support_grpc_conn.hpp"
#include "support_grpc_plane.hpp"

namespace {

using namespace grpcplane;
using quodra_controlplane::grpc::GrpcConfig;
using quodra_controlplane::grpc::GrpcTransport;

// Waits (bounded) until both counts are at most the given ones.
bool settles_to(int threads, int fds) {
  const auto deadline = std::chrono::steady_clock::now() + kPlanePatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (thread_count() <= threads && open_fd_count() <= fds) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits (bounded) until neither count has moved for a while.
void quiesce() {
  int t = thread_count();
  int f = open_fd_count();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto still_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - still_since < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (thread_count() != t || open_fd_count() != f) {
      t = thread_count();
      f = open_fd_count();
      still_since = std::chrono::steady_clock::now();
    }
  }
}

void one_attempt(GrpcTransport& t, TestPlane& plane, bool refused) {
  plane.reset();
  if (refused) plane.scenario(R"("heartbeat_refuse": "UNAVAILABLE")");
  auto req = fresh_request();
  auto conn = t.connect(req);
  if (refused) {
    ASSERT_FALSE(conn.has_value());
    return;
  }
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(conn->out.send(ClientMsg::Register{req}));
  quodra::v0::ObservationUpdate u;
  u.mutable_proprio();
  ASSERT_TRUE(conn->out.send(ClientMsg::Observation{u}));
  ASSERT_TRUE(conn->out.send(ClientMsg::Reset{}));
  quodra::v0::HeartbeatPing ping;
  ASSERT_TRUE(conn->out.send(ClientMsg::Heartbeat{ping}));
  auto registered = next(*conn);
  ASSERT_TRUE(registered && registered->is<ServerMsg::Registered>());
  plane.wait_received("observations", 1);
}

TEST(GrpcResources, AttemptsLeaveNoThreadOrDescriptorBehind) {
  for (auto listen : {TestPlane::Listen::Unix, TestPlane::Listen::Tcp}) {
    SCOPED_TRACE(listen == TestPlane::Listen::Unix ? "unix" : "tcp");
    auto plane = TestPlane::start(TestPlane::Options{listen, false});
    GrpcTransport t(GrpcConfig(plane->endpoint()));
    // gRPC starts its own threads on first use; count from there.
    one_attempt(t, *plane, false);
    quiesce();
    const int threads = thread_count();
    const int fds = open_fd_count();

    for (int i = 0; i < 20; ++i) one_attempt(t, *plane, i % 4 == 3);
    EXPECT_TRUE(settles_to(threads, fds)) << "threads " << thread_count() << " (were " << threads << "), fds "
                                          << open_fd_count() << " (were " << fds << ")";
  }
}

}  // namespace
