// Video encoders: frames leave the session through one of these.
//
// An encoder is owned by one thread at a time (it may be handed to another);
// it is never called from two threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "quodra_media/error.hpp"
#include "quodra_media/media.hpp"

namespace quodra_media {

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // One frame of pixels at session time `t_ns` -> its encoded bytes.
  virtual std::expected<EncodedFrame, MediaError> encode(std::int64_t t_ns,
                                                         std::span<const std::uint8_t> pixels) = 0;
};

// Raw frames as they are: copies the bytes, every frame a key frame, no
// size check.
class PassthroughEncoder final : public VideoEncoder {
 public:
  std::expected<EncodedFrame, MediaError> encode(std::int64_t t_ns, std::span<const std::uint8_t> pixels) override;
};

namespace encode {

// What a track or still is encoded as.
enum class Encoding : std::uint8_t { Raw = 0, Jpeg = 1, H264 = 2 };

inline constexpr std::string_view H264_DEFERRED =
    "h264 encoding (the production codec integration is deferred; use Jpeg)";

// The byte order of a packed 3-byte pixel.
enum class PixelOrder : std::uint8_t { Rgb8 = 0, Bgr8 = 1 };

// "RGB8" or "BGR8".
std::string_view pixel_order_name(PixelOrder order) noexcept;

// Baseline JPEG (4:2:0) of tightly packed RGB8 (or BGR8) pixels, width x
// height x 3 bytes. Holds one TurboJPEG compressor, made on first use, and
// an output buffer reused from frame to frame.
class JpegEncoder final : public VideoEncoder {
 public:
  JpegEncoder(std::uint16_t width, std::uint16_t height, std::uint8_t quality,
              PixelOrder order = PixelOrder::Rgb8) noexcept
      : width_(width), height_(height), quality_(quality), order_(order) {}
  ~JpegEncoder() override;
  JpegEncoder(JpegEncoder&& o) noexcept;
  JpegEncoder& operator=(JpegEncoder&& o) noexcept;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  std::uint16_t width() const noexcept { return width_; }
  std::uint16_t height() const noexcept { return height_; }
  std::uint8_t quality() const noexcept { return quality_; }
  PixelOrder order() const noexcept { return order_; }

  // Fails with MediaError::FrameSize (format "RGB8" or "BGR8") when the byte count is
  // not width x height x 3 or the image has no pixels, and with
  // MediaError::Encode when the quality is outside 1 to 100 or the
  // compressor reports an error.
  std::expected<EncodedFrame, MediaError> encode(std::int64_t t_ns, std::span<const std::uint8_t> pixels) override;

 private:
  void release() noexcept;

  std::uint16_t width_;
  std::uint16_t height_;
  std::uint8_t quality_;
  PixelOrder order_;
  void* handle_ = nullptr;            // tjhandle
  unsigned char* out_ = nullptr;      // tjAlloc'ed output buffer
  unsigned long out_capacity_ = 0;
};

// Raw -> PassthroughEncoder; Jpeg -> JpegEncoder(width, height, quality);
// anything else -> MediaError::NotYetImplemented(H264_DEFERRED).
std::expected<std::unique_ptr<VideoEncoder>, MediaError> make_encoder(Encoding encoding, std::uint8_t quality,
                                                                      std::uint16_t width, std::uint16_t height);

}  // namespace encode
}  // namespace quodra_media
