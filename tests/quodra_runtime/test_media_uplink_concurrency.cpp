// The uplink thread "quodra-media-uplink" with the loopback media plane and
// a real control-plane client over a scripted transport: tracks appear with
// their first frame, frames reach the far end, stills reach the plane only
// once the plane accepted them, and the thread ends at shutdown.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "quodra_controlplane/support_fake.hpp"

namespace {

using namespace ivfix;
using quodra_controlplane::transport::ClientMsg;
using quodra_runtime::media_uplink::admit_and_enqueue;
using quodra_runtime::media_uplink::Encoding;

// A registered client whose plane accepted stills; the peer sees what it sends.
struct Plane {
  std::shared_ptr<cpfake::FakeTransport> transport = std::make_shared<cpfake::FakeTransport>();
  std::shared_ptr<quodra_controlplane::client::ControlPlaneClient> client;
  std::shared_ptr<cpfake::Peer> peer;

  Plane() {
    cpfake::Answer a;
    a.replies.push_back(cpfake::registered({"quodra.v0.obs.stills"}));
    transport->push(std::move(a));
    client = quodra_controlplane::client::ControlPlaneClient::spawn(
        transport, quodra_controlplane::client::ClientConfig(pb::RegisterRequest{}));
    EXPECT_EQ(cpfake::kinds_until(*client, "Registered").back(), "Registered");
    peer = transport->peer(0);
  }
  // The stills the plane received so far (the Register is skipped).
  std::vector<pb::FrameStill> stills() {
    for (auto& m : peer->drain()) {
      if (const auto* o = m.get_if<ClientMsg::Observation>(); o && o->msg.has_still()) seen_.push_back(o->msg.still());
    }
    return seen_;
  }

 private:
  std::vector<pb::FrameStill> seen_;
};

TEST(MediaUplinkThread, TracksFramesAndStillsOnceNegotiated) {
  auto [loopback, far] = quodra_media::LoopbackMedia::make();
  auto media = std::make_shared<quodra_media::LoopbackMedia>(loopback);
  Plane plane;
  auto mirror = Mirror::make();
  auto cam = std::make_shared<CameraUplink>("wrist", 0, 1.0, Encoding::Raw, 0, true);
  auto depth = std::make_shared<CameraUplink>("wrist/depth", 0, 0, Encoding::Raw, 0, true);
  auto thread = quodra_runtime::media_uplink::spawn_media_uplink(media, plane.client, {cam, depth}, mirror);
  EXPECT_TRUE(poll_until([] { return threads_named("quodra-media-uplink") == 1; }));
  EXPECT_TRUE(far.published_tracks().empty()) << "no track before its first frame";

  admit_and_enqueue(*cam, T0, rgb(4, 2, 1));
  ASSERT_TRUE(poll_until([&] { return far.frames().size() == 1; }));
  EXPECT_EQ(far.published_tracks(), std::vector<std::string>{"wrist"});
  admit_and_enqueue(*depth, T0, rgb(4, 2, 2));
  ASSERT_TRUE(poll_until([&] { return far.frames().size() == 2; }));
  EXPECT_EQ(far.published_tracks(), (std::vector<std::string>{"wrist", "wrist/depth"}));

  // The plane has not accepted stills (as the status says): the candidate
  // waits. Once accepted, the latest frame goes as a JPEG still.
  admit_and_enqueue(*cam, T0 + S, rgb(4, 2, 3));
  ASSERT_TRUE(poll_until([&] { return far.frames().size() == 3; }));
  EXPECT_TRUE(plane.stills().empty());
  EXPECT_TRUE(cam->has_still_candidate());
  mirror->update([](Status& s) { s.obs_stills_negotiated = true; });
  ASSERT_TRUE(poll_until([&] { return !plane.stills().empty(); }));
  const auto still = plane.stills().front();
  EXPECT_EQ(still.camera(), "wrist");
  EXPECT_EQ(still.frame_seq(), 2u);
  EXPECT_EQ(jpeg_size(still.data()), (std::pair<int, int>{4, 2}));

  mirror->update([](Status& s) { s.shutdown = true; });
  EXPECT_TRUE(poll_until([&] { return thread.exited(); }));
  thread.join();
  EXPECT_EQ(threads_named("quodra-media-uplink"), 0u);
}

// Without a media plane an uplink carries stills only: nothing is queued,
// no track is published, stills still flow.
TEST(MediaUplinkThread, WithoutAMediaPlaneStillsStillFlow) {
  Plane plane;
  auto mirror = Mirror::make();
  mirror->update([](Status& s) { s.obs_stills_negotiated = true; });
  auto cam = std::make_shared<CameraUplink>("overhead", 0, 2.0, Encoding::Raw, 0, false);
  auto thread = quodra_runtime::media_uplink::spawn_media_uplink(nullptr, plane.client, {cam}, mirror);
  for (int i = 0; i < 3; ++i) admit_and_enqueue(*cam, T0 + i * S, rgb(2, 2));
  EXPECT_EQ(cam->queued(), 0u);
  ASSERT_TRUE(poll_until([&] { return !plane.stills().empty(); }));
  EXPECT_EQ(plane.stills().back().camera(), "overhead");
  mirror->update([](Status& s) { s.shutdown = true; });
  thread.join();
}

// A thread asked to stop ends even while the status never says shutdown.
TEST(MediaUplinkThread, EndsWhenItsHandleAsksItToStop) {
  auto mirror = Mirror::make();
  auto thread = quodra_runtime::media_uplink::spawn_media_uplink(
      nullptr, std::shared_ptr<const quodra_controlplane::client::ControlPlaneClient>(), {}, mirror);
  thread.request_stop();
  EXPECT_TRUE(poll_until([&] { return thread.exited(); }));
}

}  // namespace
