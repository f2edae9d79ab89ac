// Media suites: camera descriptions, frames, a JPEG reader we did not
// write (TurboJPEG's decompressor), and a media plane whose operations fail
// on request (the loopback plane never fails).
#pragma once

#include <turbojpeg.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "interventions_fixture.hpp"
#include "quodra_media/media.hpp"
#include "quodra_runtime/media_uplink.hpp"

namespace ivfix {

using quodra_media::MediaError;
using quodra_runtime::media_uplink::CameraFrame;
using quodra_runtime::media_uplink::CameraUplink;

inline pb::CameraDescription camera(const std::string& text) { return pb_text<pb::CameraDescription>(text); }

// RGB8 frame whose every byte is `fill`.
inline CameraFrame rgb(std::uint32_t w, std::uint32_t h, std::uint8_t fill = 0x40) {
  return CameraFrame{std::make_shared<const quodra_media::Bytes>(std::size_t{w} * h * 3, fill), w, h};
}

struct DecodedJpeg {
  int width = -1;
  int height = -1;
  std::vector<std::uint8_t> rgb;  // RGB8, row after row
};

// A JPEG image decoded by TurboJPEG into RGB8; width and height -1 when it
// does not decode.
inline DecodedJpeg jpeg_decode(const std::string& data) {
  DecodedJpeg d;
  tjhandle h = tjInitDecompress();
  int subsamp = 0;
  int colorspace = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (tjDecompressHeader3(h, bytes, data.size(), &d.width, &d.height, &subsamp, &colorspace) != 0) {
    tjDestroy(h);
    return DecodedJpeg{};
  }
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  const int rc = tjDecompress2(h, bytes, data.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  tjDestroy(h);
  if (rc != 0) return DecodedJpeg{};
  return d;
}

// Width and height of a JPEG image, decoded by TurboJPEG; {-1, -1} when it
// does not decode.
inline std::pair<int, int> jpeg_size(const std::string& data) {
  const DecodedJpeg d = jpeg_decode(data);
  return {d.width, d.height};
}

// Its RGB8 pixels; empty when it does not decode.
inline std::vector<std::uint8_t> jpeg_decode_rgb(const std::string& data) { return jpeg_decode(data).rgb; }

// The loopback plane with failures switched on by the test.
class FlakyMedia final : public quodra_media::MediaPlane {
 public:
  explicit FlakyMedia(std::shared_ptr<quodra_media::MediaPlane> inner) : inner_(std::move(inner)) {}
  std::atomic<bool> fail_publish{false};
  std::atomic<bool> fail_push{false};
  std::atomic<bool> fail_open{false};

  std::expected<std::string, MediaError> publish_track(std::string_view name) override {
    if (fail_publish) return std::unexpected(MediaError::Transport{"no route"});
    return inner_->publish_track(name);
  }
  std::expected<void, MediaError> push_frame(std::string_view id, quodra_media::EncodedFrame f) override {
    if (fail_push) return std::unexpected(MediaError::Transport{"link down"});
    return inner_->push_frame(id, std::move(f));
  }
  std::expected<quodra_media::DataRx, MediaError> open_data_rx(quodra_media::DataTopic t) override {
    if (fail_open) return std::unexpected(MediaError::TopicNotOpen{std::string(quodra_media::topic_name(t))});
    return inner_->open_data_rx(t);
  }
  std::expected<quodra_media::DataTx, MediaError> open_data_tx(quodra_media::DataTopic t) override {
    return inner_->open_data_tx(t);
  }

 private:
  std::shared_ptr<quodra_media::MediaPlane> inner_;
};

}  // namespace ivfix
