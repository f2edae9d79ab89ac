// A thread of a connection attempt that the system refuses to start fails
// that attempt like any other connect failure: connect returns the error,
// nothing of the attempt stays behind, and the client worker reports the
// disconnection and connects again after its backoff.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quodra_controlplane/client.hpp"
#include "support_grpc_conn.hpp"
#include "support_grpc_plane.hpp"

namespace {

using namespace grpcplane;
using quodra_controlplane::client::ClientConfig;
using quodra_controlplane::client::ControlPlaneClient;
using quodra_controlplane::grpc::GrpcConfig;
using quodra_controlplane::grpc::GrpcTransport;
using quodra_controlplane::grpc::SpawnFault;
using ::testing::ElementsAre;

// Refuses the first `times` starts of the thread named `name`, as a system
// out of threads does (EAGAIN).
SpawnFault refuse(std::string name, int times, std::shared_ptr<std::atomic<int>> refused) {
  return [name = std::move(name), times, refused](std::string_view thread) -> std::error_code {
    if (thread != name) return {};
    if (refused->fetch_add(1) >= times) return {};
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  };
}

struct Row {
  std::string thread;
  // Whether the plane saw the refused attempt's streams opened.
  bool streams_opened;
};

const Row kRows[] = {
    {"quodra-controlplane-grpc", false},
    {"quodra-controlplane-grpc-tx", true},
};

bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kPlanePatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(GrpcSpawn, ARefusedThreadFailsTheAttemptAndTheNextOneConnects) {
  auto plane = TestPlane::start(TestPlane::Options{TestPlane::Listen::Unix, false});
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.thread);
    plane->reset();
    auto refused = std::make_shared<std::atomic<int>>(0);
    GrpcTransport t(GrpcConfig(plane->endpoint()), refuse(row.thread, 1, refused));

    auto req = fresh_request();
    auto failed = t.connect(req);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message,
              "connect: spawn " + row.thread + ": Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(refused->load(), 1);
    if (row.streams_opened) {
      // The set-up got that far; the failed attempt closes what it opened.
      EXPECT_TRUE(eventually([&] { return plane->live("gate") == 0 && plane->live("heartbeat") == 0; }));
    } else {
      EXPECT_TRUE(plane->calls().empty());
    }
    EXPECT_TRUE(plane->calls("Register").empty());

    auto req2 = fresh_request();
    auto conn = t.connect(req2);
    ASSERT_TRUE(conn.has_value()) << conn.error().message;
    ASSERT_TRUE(conn->out.send(ClientMsg::Register{req2}));
    auto answer = next(*conn);
    ASSERT_TRUE(answer && answer->is<ServerMsg::Registered>());
  }
}

TEST(GrpcSpawn, TheClientReportsTheRefusalAndRetriesAfterItsBackoff) {
  auto plane = TestPlane::start(TestPlane::Options{TestPlane::Listen::Unix, false});
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.thread);
    plane->reset();
    auto refused = std::make_shared<std::atomic<int>>(0);
    auto transport = std::make_shared<GrpcTransport>(GrpcConfig(plane->endpoint()), refuse(row.thread, 2, refused));
    quodra::v0::RegisterRequest tmpl;
    tmpl.set_project("proj-s");
    ClientConfig config(tmpl);
    config.backoff_schedule_ns = {20'000'000};
    config.backoff_cap_ns = 20'000'000;
    auto client = ControlPlaneClient::spawn(transport, std::move(config));

    // Sent while no connection can be made: kept for the one that comes.
    quodra::v0::GateClientMessage g;
    g.mutable_event()->set_episode_id("ep-kept");
    client->send(ClientMsg::Gate{g});

    std::vector<std::string> kinds;
    for (int i = 0; i < 4; ++i) {
      auto e = client->recv_event_timeout(kPlanePatience);
      kinds.push_back(e ? std::string(e->kind_name()) : "none");
    }
    EXPECT_THAT(kinds, ElementsAre("Disconnected", "Disconnected", "Connected", "Registered"));
    EXPECT_EQ(refused->load(), 3);  // two refusals, then the start that worked
    auto got = plane->wait_received("gate", 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(text_field(got[0]["event"], "episode_id"), "ep-kept");
    EXPECT_EQ(plane->calls("Register").size(), 1u);
    client.reset();
  }
}

}  // namespace
