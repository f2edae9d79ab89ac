// The loopback media plane: topic names, inbound and outbound data topics,
// reopening, published tracks and the frame log.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_media/encode.hpp"
#include "quodra_media/media.hpp"
#include "quodra_types/pb.hpp"

namespace {

namespace v0 = quodra::v0;
using quodra_media::DataTopic;
using quodra_media::EncodedFrame;
using quodra_media::LoopbackFarEnd;
using quodra_media::LoopbackMedia;
using quodra_media::MediaError;
using quodra_media::MediaPlane;

// Every varying field is derived from seq (2 gives a client time of 20 and x = 1.0), so a test can
// rebuild the packet it expects from the number alone.
v0::TeleopStreamPacket pose_packet(std::uint64_t seq) {
  v0::TeleopStreamPacket p;
  p.set_seq(seq);
  p.set_t_client_ns(static_cast<std::int64_t>(seq) * 10);
  auto* t = p.add_targets();
  t->mutable_twist()->mutable_linear()->set_x(0.5 * static_cast<double>(seq));
  t->mutable_twist()->mutable_angular()->set_z(-1.0);
  t->set_gripper(0.25);
  p.set_clutch_engaged(true);
  return p;
}

// Only the flag differs between two payloads, so comparing bytes is enough to tell engaged from
// released.
std::string clutch_bytes(bool engaged) {
  v0::ClutchTransition c;
  c.set_engaged(engaged);
  c.set_t_client_ns(77);
  return quodra_types::pb::encode_to_vec(c);
}

MediaError not_open(std::string_view name) { return MediaError::TopicNotOpen{std::string(name)}; }

TEST(DataTopicTest, NamesAndValues) {
  struct Case {
    DataTopic topic;
    int value;
    const char* name;
  };
  // Each row pins the number, the name and the way back from the name, so renumbering or renaming
  // a topic fails here.
  const std::vector<Case> cases = {
      {DataTopic::TeleopPose, 0, "quodra/v0/teleop/pose"},
      {DataTopic::TeleopClutch, 1, "quodra/v0/teleop/clutch"},
      {DataTopic::TeleopMark, 2, "quodra/v0/teleop/mark"},
      {DataTopic::Telemetry, 3, "quodra/v0/telemetry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<int>(c.topic), c.value);
    EXPECT_EQ(quodra_media::topic_name(c.topic), c.name);
    EXPECT_EQ(quodra_media::topic_from_name(c.name), c.topic);
  }
  // Names must match in full: a prefix shared by three topics is not a topic, and neither is the
  // empty string.
  EXPECT_EQ(quodra_media::topic_from_name("quodra/v0/teleop"), std::nullopt);
  EXPECT_EQ(quodra_media::topic_from_name(""), std::nullopt);
}

TEST(DataTopicTest, DepthTrackName) {
  EXPECT_EQ(quodra_media::depth_track_name("wrist"), "wrist/depth");
  // The suffix is simply appended: an empty track name is not refused, and slashes already in the
  // name are kept.
  EXPECT_EQ(quodra_media::depth_track_name(""), "/depth");
  EXPECT_EQ(quodra_media::depth_track_name("top/left"), "top/left/depth");
}

TEST(LoopbackTest, PushBeforeOpenFailsOnEveryTopic) {
  auto [media, far] = LoopbackMedia::make();
  // Covers Telemetry too: nothing here limits pushes to the teleop topics, they fail just because
  // no receiver was opened.
  for (DataTopic t : quodra_media::ALL_DATA_TOPICS) {
    SCOPED_TRACE(quodra_media::topic_name(t));
    EXPECT_FALSE(far.is_open(t));
    auto r = far.push(t, pose_packet(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), not_open(quodra_media::topic_name(t)));
    EXPECT_FALSE(far.push_bytes(t, "x").has_value());
  }
  auto r = far.push_bytes(DataTopic::TeleopClutch, clutch_bytes(true));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), R"(data topic "quodra/v0/teleop/clutch" is not open)");
}

TEST(LoopbackTest, PosePacketsArriveDecodedAndInOrder) {
  auto [media, far] = LoopbackMedia::make();
  auto rx = media.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(rx.has_value());
  EXPECT_EQ(rx->topic(), DataTopic::TeleopPose);
  EXPECT_TRUE(far.is_open(DataTopic::TeleopPose));
  EXPECT_FALSE(far.is_open(DataTopic::TeleopClutch));

  // The result has two layers: the outer one fails on a payload that cannot be decoded, and the
  // inner one is empty when nothing is waiting. An empty queue is therefore a success without a
  // packet.
  auto none = rx->try_recv_pose();
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  for (std::uint64_t s = 1; s <= 3; ++s) ASSERT_TRUE(far.push(DataTopic::TeleopPose, pose_packet(s)));
  for (std::uint64_t s = 1; s <= 3; ++s) {
    auto got = rx->try_recv_pose();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    // Comparing the serialized form covers the whole packet, including the nested twist, without
    // listing its fields.
    EXPECT_EQ((*got)->SerializeAsString(), pose_packet(s).SerializeAsString());
  }
  EXPECT_EQ(rx->try_recv(), std::nullopt);
}

TEST(LoopbackTest, UndecodablePayloadIsADecodeErrorAndIsConsumed) {
  auto [media, far] = LoopbackMedia::make();
  auto rx = media.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(rx.has_value());
  // The bytes are a tag for a length-delimited field, a declared length of 5 and then a single
  // byte of content, so parsing runs out of input.
  ASSERT_TRUE(far.push_bytes(DataTopic::TeleopPose, std::string("\x0a\x05\x01", 3)));  // length past the end
  ASSERT_TRUE(far.push(DataTopic::TeleopPose, pose_packet(9)));

  auto bad = rx->try_recv_pose();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), MediaError::Kind::Decode);
  // Only the start of the text is pinned; the detail after it is left open.
  EXPECT_TRUE(bad.error().display().starts_with("payload decode failed: failed to decode Protobuf message: "))
      << bad.error().display();

  // Packet 9 comes out next, which shows the bad payload was removed from the queue when it failed
  // and does not block those behind it.
  auto next = rx->try_recv_pose();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->seq(), 9u);
}

TEST(LoopbackTest, ClutchPayloadsPassAsBytes) {
  auto [media, far] = LoopbackMedia::make();
  auto rx = media.open_data_rx(DataTopic::TeleopClutch);
  ASSERT_TRUE(rx.has_value());
  ASSERT_TRUE(far.push_bytes(DataTopic::TeleopClutch, clutch_bytes(true)));
  ASSERT_TRUE(far.push_bytes(DataTopic::TeleopClutch, clutch_bytes(false)));
  // Another topic's receiver sees none of it.
  auto pose = media.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(pose.has_value());

  // The decoded and raw reads draw from the same queue: this one takes the engaged payload, and
  // try_recv below gets the released one.
  auto first = rx->try_recv_decoded<v0::ClutchTransition>();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->engaged());
  auto raw = rx->try_recv();
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, clutch_bytes(false));
  EXPECT_EQ(pose->try_recv(), std::nullopt);
}

TEST(LoopbackTest, ReopenedTopicFeedsOnlyTheNewReceiver) {
  auto [media, far] = LoopbackMedia::make();
  auto first = media.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(first.has_value());
  // Sent while the first receiver is current, and deliberately left unread until after the topic
  // has been opened again.
  ASSERT_TRUE(far.push(DataTopic::TeleopPose, pose_packet(1)));
  auto second = media.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(far.push(DataTopic::TeleopPose, pose_packet(2)));
  ASSERT_TRUE(far.push(DataTopic::TeleopPose, pose_packet(3)));

  // What the first was sent before the reopen stays with it; nothing after.
  auto kept = first->try_recv_pose();
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  EXPECT_EQ((*kept)->seq(), 1u);
  EXPECT_EQ(first->try_recv(), std::nullopt);

  std::vector<std::uint64_t> seqs;
  // An empty queue still counts as success in the loop condition, so the inner check is what
  // normally ends the loop. The condition itself only stops it on a decode error.
  while (auto p = second->try_recv_pose()) {
    if (!p->has_value()) break;
    seqs.push_back((*p)->seq());
  }
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{2, 3}));
}

TEST(LoopbackTest, PushToADroppedReceiverFails) {
  // The payload cannot be delivered, so the push must not report success.
  auto [media, far] = LoopbackMedia::make();
  {
    // The inner scope destroys the receiver with packet 1 still unread. There is no explicit
    // close: the topic stops being open once its receiver is gone.
    auto rx = media.open_data_rx(DataTopic::TeleopPose);
    ASSERT_TRUE(rx.has_value());
    ASSERT_TRUE(far.push(DataTopic::TeleopPose, pose_packet(1)));
  }
  EXPECT_FALSE(far.is_open(DataTopic::TeleopPose));
  auto r = far.push(DataTopic::TeleopPose, pose_packet(2));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), not_open("quodra/v0/teleop/pose"));

  // A dropped receiver does not use up the topic: opening it again makes pushes succeed.
  auto again = media.open_data_rx(DataTopic::TeleopPose);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(far.push(DataTopic::TeleopPose, pose_packet(3)).has_value());
}

TEST(LoopbackTest, OutboundPayloadsReachTheFarEndAcrossReopens) {
  auto [media, far] = LoopbackMedia::make();
  EXPECT_TRUE(far.drain_sent(DataTopic::Telemetry).empty());  // never opened

  auto tx = media.open_data_tx(DataTopic::Telemetry);
  ASSERT_TRUE(tx.has_value());
  EXPECT_EQ(tx->topic(), DataTopic::Telemetry);
  v0::OperatorTelemetry t;
  t.set_t_ns(5);
  // One payload goes out as a message and the next as raw bytes; both land in the same queue, in
  // order, and the message arrives as its encoded form.
  ASSERT_TRUE(tx->send_message(t));
  ASSERT_TRUE(tx->send("b"));
  EXPECT_EQ(far.drain_sent(DataTopic::Telemetry), (std::vector<std::string>{quodra_types::pb::encode_to_vec(t), "b"}));
  // Draining takes the payloads out, so a second call finds nothing.
  EXPECT_TRUE(far.drain_sent(DataTopic::Telemetry).empty());

  // Left undrained on purpose, so that the reopen below happens with a payload still waiting.
  ASSERT_TRUE(tx->send("c"));
  auto tx2 = media.open_data_tx(DataTopic::Telemetry);
  ASSERT_TRUE(tx2.has_value());
  // The replaced sender can no longer deliver, and says so.
  auto stale = tx->send("lost");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), not_open("quodra/v0/telemetry"));
  ASSERT_TRUE(tx2->send("d"));
  // "c" was sent before the reopen and not read yet: it is not lost.
  EXPECT_EQ(far.drain_sent(DataTopic::Telemetry), (std::vector<std::string>{"c", "d"}));
  // Outbound and inbound maps are separate.
  EXPECT_FALSE(far.is_open(DataTopic::Telemetry));
  EXPECT_TRUE(far.drain_sent(DataTopic::TeleopMark).empty());
}

TEST(LoopbackTest, TracksAndFramesAreLoggedInPushOrder) {
  auto [media_half, far] = LoopbackMedia::make();
  // The copy shares its state with the original half and with far, and it is used through the
  // MediaPlane interface from here on.
  std::shared_ptr<MediaPlane> media = std::make_shared<LoopbackMedia>(media_half);

  auto id = media->publish_track("wrist");
  ASSERT_TRUE(id.has_value());
  // In the loopback plane the track id is the name it was published under, which is why frames
  // below are pushed by plain name.
  EXPECT_EQ(*id, "wrist");
  auto depth = media->publish_track(quodra_media::depth_track_name("wrist"));
  ASSERT_TRUE(depth.has_value());
  EXPECT_EQ(*depth, "wrist/depth");

  ASSERT_TRUE(media->push_frame("wrist", EncodedFrame::from_bytes({1, 2, 3}, 10, true)));
  // A frame for an unpublished track is accepted and logged, yet the push does not add the name to
  // published_tracks().
  ASSERT_TRUE(media->push_frame("never-published", EncodedFrame::from_bytes({4}, 11, false)));
  // A default frame has no bytes and time 0, and it still takes its place in the log.
  ASSERT_TRUE(media->push_frame("wrist/depth", EncodedFrame{}));
  ASSERT_TRUE(media->push_frame("wrist", EncodedFrame::from_bytes({5, 6}, 12, true)));

  EXPECT_EQ(far.published_tracks(), (std::vector<std::string>{"wrist", "wrist/depth"}));
  const auto frames = far.frames();
  ASSERT_EQ(frames.size(), 4u);
  // The three lists run in parallel, one entry for each push above. The two "wrist" frames keep
  // their places around the others, so the log is one sequence and not grouped by track.
  const std::vector<std::string> ids = {"wrist", "never-published", "wrist/depth", "wrist"};
  const std::vector<std::vector<std::uint8_t>> bytes = {{1, 2, 3}, {4}, {}, {5, 6}};
  const std::vector<std::int64_t> times = {10, 11, 0, 12};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].first, ids[i]);
    EXPECT_EQ(std::vector<std::uint8_t>(frames[i].second.data().begin(), frames[i].second.data().end()), bytes[i]);
    EXPECT_EQ(frames[i].second.t_ns, times[i]);
  }

  // The state lives while either half is held.
  media.reset();
  // Still four after the earlier read: frames() returns the log without emptying it, unlike
  // drain_sent().
  EXPECT_EQ(far.frames().size(), 4u);
}

TEST(LoopbackTest, SenderOutlivingBothHalvesFails) {
  // Declared outside the block so that the sender is still there after both halves have been
  // destroyed.
  std::optional<quodra_media::DataTx> tx;
  {
    auto [media, far] = LoopbackMedia::make();
    auto opened = media.open_data_tx(DataTopic::TeleopMark);
    ASSERT_TRUE(opened.has_value());
    tx.emplace(*opened);
  }
  // Holding a sender does not keep the topic open. The send reports the same error as for a topic
  // that is not open.
  auto r = tx->send("x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), not_open("quodra/v0/teleop/mark"));
}

}  // namespace
