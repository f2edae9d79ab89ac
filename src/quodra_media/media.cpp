#include "quodra_media/media.hpp"

#include <absl/strings/str_cat.h>

namespace quodra_media {

namespace ch = quodra_platform::channel;

std::string_view topic_name(DataTopic topic) noexcept {
  switch (topic) {
    case DataTopic::TeleopPose:
      return "quodra/v0/teleop/pose";
    case DataTopic::TeleopClutch:
      return "quodra/v0/teleop/clutch";
    case DataTopic::TeleopMark:
      return "quodra/v0/teleop/mark";
    case DataTopic::Telemetry:
      return "quodra/v0/telemetry";
  }
  return "";
}

std::optional<DataTopic> topic_from_name(std::string_view name) noexcept {
  for (DataTopic t : ALL_DATA_TOPICS) {
    if (topic_name(t) == name) return t;
  }
  return std::nullopt;
}

std::string depth_track_name(std::string_view camera) {
  return absl::StrCat(absl::string_view(camera.data(), camera.size()), "/depth");
}

std::optional<Payload> DataRx::try_recv() const {
  auto v = rx_.try_recv();
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::expected<void, MediaError> DataTx::send(Payload payload) const {
  if (!tx_.send(std::move(payload))) {
    return std::unexpected(MediaError(MediaError::TopicNotOpen{std::string(topic_name(topic_))}));
  }
  return {};
}

std::pair<LoopbackMedia, LoopbackFarEnd> LoopbackMedia::make() {
  auto st = std::make_shared<LoopbackState>();
  return {LoopbackMedia(st), LoopbackFarEnd(st)};
}

std::expected<std::string, MediaError> LoopbackMedia::publish_track(std::string_view name) {
  std::string id(name);
  std::lock_guard lk(st_->mu);
  st_->published.push_back(id);
  return id;
}

std::expected<void, MediaError> LoopbackMedia::push_frame(std::string_view track_id, EncodedFrame frame) {
  std::lock_guard lk(st_->mu);
  st_->frames.emplace_back(std::string(track_id), std::move(frame));
  return {};
}

std::expected<DataRx, MediaError> LoopbackMedia::open_data_rx(DataTopic topic) {
  auto [tx, rx] = ch::unbounded<Payload>();
  {
    std::lock_guard lk(st_->mu);
    const std::string name(topic_name(topic));
    auto it = st_->inbound.find(name);
    if (it == st_->inbound.end()) {
      st_->inbound.emplace(name, std::move(tx));
    } else {
      std::swap(it->second, tx);
    }
  }
  // `tx` now holds the replaced sender, if any, and releases it outside the
  // state lock: the earlier receiver keeps what it was already sent and then
  // sees its channel end.
  return DataRx(topic, std::move(rx));
}

std::expected<DataTx, MediaError> LoopbackMedia::open_data_tx(DataTopic topic) {
  auto [tx, rx] = ch::unbounded<Payload>();
  LoopbackState::Outbound channel{tx, std::move(rx)};
  {
    std::lock_guard lk(st_->mu);
    const std::string name(topic_name(topic));
    auto it = st_->outbound.find(name);
    if (it == st_->outbound.end()) {
      st_->outbound.emplace(name, std::move(channel));
    } else {
      // Close the old channel and keep what the far end has not read yet, in
      // one step: from here on the replaced sender's sends fail instead of
      // landing in a channel nobody reads.
      auto& backlog = st_->outbound_backlog[name];
      for (auto& v : it->second.tx.close_and_take()) backlog.push_back(std::move(v));
      std::swap(it->second, channel);
    }
  }
  // `channel` now holds the replaced one, if any, released outside the lock.
  return DataTx(topic, std::move(tx));
}

std::expected<void, MediaError> LoopbackFarEnd::push(DataTopic topic,
                                                     const quodra::v0::TeleopStreamPacket& packet) const {
  return push_bytes(topic, quodra_types::pb::encode_to_vec(packet));
}

std::expected<void, MediaError> LoopbackFarEnd::push_bytes(DataTopic topic, Payload payload) const {
  const std::string_view name = topic_name(topic);
  decltype(LoopbackState::inbound)::node_type stale;  // released after the state lock
  {
    std::lock_guard lk(st_->mu);
    auto it = st_->inbound.find(name);
    if (it != st_->inbound.end()) {
      if (it->second.send(std::move(payload))) return {};
      // The session's receiver is gone: the payload cannot be delivered, so
      // the push fails rather than claiming success.
      stale = st_->inbound.extract(it);
    }
  }
  return std::unexpected(MediaError(MediaError::TopicNotOpen{std::string(name)}));
}

bool LoopbackFarEnd::is_open(DataTopic topic) const {
  std::lock_guard lk(st_->mu);
  auto it = st_->inbound.find(topic_name(topic));
  return it != st_->inbound.end() && !it->second.is_disconnected();
}

std::vector<std::pair<std::string, EncodedFrame>> LoopbackFarEnd::frames() const {
  std::lock_guard lk(st_->mu);
  return st_->frames;
}

std::vector<std::string> LoopbackFarEnd::published_tracks() const {
  std::lock_guard lk(st_->mu);
  return st_->published;
}

std::vector<Payload> LoopbackFarEnd::drain_sent(DataTopic topic) const {
  const std::string_view name = topic_name(topic);
  std::vector<Payload> out;
  std::lock_guard lk(st_->mu);
  if (auto b = st_->outbound_backlog.find(name); b != st_->outbound_backlog.end()) {
    out = std::move(b->second);
    st_->outbound_backlog.erase(b);
  }
  if (auto it = st_->outbound.find(name); it != st_->outbound.end()) {
    while (auto v = it->second.rx.try_recv()) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace quodra_media
