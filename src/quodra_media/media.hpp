// The media plane: live video tracks out, data-channel payloads in and out.
//
// The session sees a media plane only through `MediaPlane`. The loopback
// plane is an in-process pair: `LoopbackMedia` is the session's half,
// `LoopbackFarEnd` plays the remote side for tests (pushes teleoperation
// payloads, reads the frames and payloads the session sent).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quodra_media/error.hpp"
#include "quodra_platform/channel.hpp"
#include "quodra_types/pb.hpp"

namespace quodra_media {

// One byte naming a data topic; the protocol fixes names and payloads.
enum class DataTopic : std::uint8_t {
  TeleopPose = 0,    // quodra.v0.TeleopStreamPacket, lossy, latest-wins
  TeleopClutch = 1,  // quodra.v0.ClutchTransition, reliable, ordered
  TeleopMark = 2,    // quodra.v0.MarkEventPacket, reliable, ordered
  Telemetry = 3,     // quodra.v0.OperatorTelemetry, lossy, latest-wins
};

inline constexpr std::array<DataTopic, 4> ALL_DATA_TOPICS = {DataTopic::TeleopPose, DataTopic::TeleopClutch,
                                                             DataTopic::TeleopMark, DataTopic::Telemetry};

// "quodra/v0/teleop/pose", "quodra/v0/teleop/clutch", "quodra/v0/teleop/mark",
// "quodra/v0/telemetry".
std::string_view topic_name(DataTopic topic) noexcept;

// The topic a name stands for, if any.
std::optional<DataTopic> topic_from_name(std::string_view name) noexcept;

// The track of a camera's depth previews: the camera name and "/depth".
std::string depth_track_name(std::string_view camera);

// A data-channel payload: the raw bytes of one message.
using Payload = std::string;

// Encoded video bytes, shared and never modified once made.
using Bytes = std::vector<std::uint8_t>;

struct EncodedFrame {
  std::shared_ptr<const Bytes> bytes;  // null reads as empty
  std::int64_t t_ns = 0;               // session-monotonic frame time
  bool key_frame = false;

  static EncodedFrame from_bytes(Bytes bytes, std::int64_t t_ns, bool key_frame) {
    return EncodedFrame{std::make_shared<const Bytes>(std::move(bytes)), t_ns, key_frame};
  }
  std::span<const std::uint8_t> data() const noexcept {
    return bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>();
  }
  std::size_t size() const noexcept { return bytes ? bytes->size() : 0; }
};

// The receiving end of one data topic.
class DataRx {
 public:
  DataRx(DataTopic topic, quodra_platform::channel::Receiver<Payload> rx) noexcept
      : topic_(topic), rx_(std::move(rx)) {}

  DataTopic topic() const noexcept { return topic_; }

  // The oldest waiting payload; empty when nothing waits or nothing more can
  // come (the sending end was replaced or is gone). Never blocks.
  std::optional<Payload> try_recv() const;

  // The next payload decoded as `T`: nothing waiting gives an empty
  // optional; bytes that do not decode give MediaError::Decode (the payload
  // is consumed either way).
  template <class T>
  std::expected<std::optional<T>, MediaError> try_recv_decoded() const {
    auto payload = try_recv();
    if (!payload) return std::optional<T>();
    auto msg = quodra_types::pb::decode<T>(*payload);
    if (!msg) return std::unexpected(MediaError(MediaError::Decode{std::move(msg.error())}));
    return std::optional<T>(std::move(*msg));
  }

  // A pose packet from the teleoperation pose topic.
  std::expected<std::optional<quodra::v0::TeleopStreamPacket>, MediaError> try_recv_pose() const {
    return try_recv_decoded<quodra::v0::TeleopStreamPacket>();
  }

 private:
  DataTopic topic_;
  quodra_platform::channel::Receiver<Payload> rx_;
};

// The sending end of one data topic. Copies share the same channel.
class DataTx {
 public:
  DataTx(DataTopic topic, quodra_platform::channel::Sender<Payload> tx) noexcept
      : topic_(topic), tx_(std::move(tx)) {}

  DataTopic topic() const noexcept { return topic_; }

  // Queues one payload; never blocks. Fails with MediaError::TopicNotOpen
  // once the far side no longer reads this channel (the topic was reopened
  // or the plane is gone): the payload was not delivered.
  std::expected<void, MediaError> send(Payload payload) const;

  template <class T>
  std::expected<void, MediaError> send_message(const T& msg) const {
    return send(quodra_types::pb::encode_to_vec(msg));
  }

 private:
  DataTopic topic_;
  quodra_platform::channel::Sender<Payload> tx_;
};

// The session's view of a media plane; shared, callable from any thread.
class MediaPlane {
 public:
  virtual ~MediaPlane() = default;
  // Publishes a video track; the returned id names it in push_frame.
  virtual std::expected<std::string, MediaError> publish_track(std::string_view name) = 0;
  virtual std::expected<void, MediaError> push_frame(std::string_view track_id, EncodedFrame frame) = 0;
  // Opens a topic for receiving; reopening replaces the earlier receiver.
  virtual std::expected<DataRx, MediaError> open_data_rx(DataTopic topic) = 0;
  // Opens a topic for sending; reopening replaces the earlier sender.
  virtual std::expected<DataTx, MediaError> open_data_tx(DataTopic topic) = 0;
};

// What the two loopback halves share, under one mutex.
struct LoopbackState {
  std::mutex mu;
  std::vector<std::pair<std::string, EncodedFrame>> frames;  // (track id, frame) in push order
  std::vector<std::string> published;                        // track names in publish order
  // topic name -> sending end towards the session's receiver
  std::map<std::string, quodra_platform::channel::Sender<Payload>, std::less<>> inbound;
  // What the session sends on one topic: the far end reads `rx`; `tx` is a
  // spare sending end kept so that a reopen can close the channel and take
  // back what was not read in one step.
  struct Outbound {
    quodra_platform::channel::Sender<Payload> tx;
    quodra_platform::channel::Receiver<Payload> rx;
  };
  // topic name -> the channel of what the session sends
  std::map<std::string, Outbound, std::less<>> outbound;
  // Payloads the session sent on a channel that was later replaced and the
  // far end had not read yet; read before the current channel's.
  std::map<std::string, std::vector<Payload>, std::less<>> outbound_backlog;
};

class LoopbackFarEnd;

// The session's half of the loopback plane. Copies share one state.
class LoopbackMedia final : public MediaPlane {
 public:
  // A new state and both halves over it.
  static std::pair<LoopbackMedia, LoopbackFarEnd> make();

  std::expected<std::string, MediaError> publish_track(std::string_view name) override;
  std::expected<void, MediaError> push_frame(std::string_view track_id, EncodedFrame frame) override;
  std::expected<DataRx, MediaError> open_data_rx(DataTopic topic) override;
  std::expected<DataTx, MediaError> open_data_tx(DataTopic topic) override;

 private:
  explicit LoopbackMedia(std::shared_ptr<LoopbackState> st) noexcept : st_(std::move(st)) {}
  std::shared_ptr<LoopbackState> st_;
};

// The remote side of the loopback plane, for tests. Copies share one state.
class LoopbackFarEnd {
 public:
  // Sends one pose packet, encoded, to the session's receiver of `topic`.
  // Fails with MediaError::TopicNotOpen when the session has not opened
  // that topic, or its receiver is gone.
  std::expected<void, MediaError> push(DataTopic topic, const quodra::v0::TeleopStreamPacket& packet) const;
  // The same with payload bytes as they are (a clutch transition, a mark,
  // or deliberately malformed bytes).
  std::expected<void, MediaError> push_bytes(DataTopic topic, Payload payload) const;

  // Whether the session currently has a receiver open on `topic`.
  bool is_open(DataTopic topic) const;

  // A copy of the whole frame log, (track id, frame) in push order.
  std::vector<std::pair<std::string, EncodedFrame>> frames() const;
  // Names of the published tracks, in publish order.
  std::vector<std::string> published_tracks() const;
  // Everything the session sent on `topic` that was not read yet, oldest
  // first; empty when nothing waits or the topic was never opened.
  std::vector<Payload> drain_sent(DataTopic topic) const;

 private:
  friend class LoopbackMedia;
  explicit LoopbackFarEnd(std::shared_ptr<LoopbackState> st) noexcept : st_(std::move(st)) {}
  std::shared_ptr<LoopbackState> st_;
};

}  // namespace quodra_media
