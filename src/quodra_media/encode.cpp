/*
 * Turns pixel frames into encoded frames, either by copying the bytes or by compressing them with
 * TurboJPEG, and builds the encoder that fits a requested encoding. The JPEG path checks size and
 * quality first, then creates its compressor and output buffer on demand and keeps both for later
 * frames. Failures come back as a MediaError, and the encoder can be called again after one.
 * Destruction and move assignment share one release step, so each TurboJPEG resource has a single
 * owner.
 */
#include "quodra_media/encode.hpp"

#include <turbojpeg.h>

#include <limits>
#include <string>
#include <utility>

#include <absl/strings/str_cat.h>

namespace quodra_media {

std::expected<EncodedFrame, MediaError> PassthroughEncoder::encode(std::int64_t t_ns,
                                                                   std::span<const std::uint8_t> pixels) {
  return EncodedFrame::from_bytes(Bytes(pixels.begin(), pixels.end()), t_ns, true);
}

namespace encode {
namespace {

// Used for both the buffer size and the compression call. The two must agree, because the
// worst-case size depends on the subsampling and the compressor may not grow the buffer.
constexpr int kSubsampling = TJSAMP_420;

MediaError encode_error(std::string message) { return MediaError(MediaError::Encode{std::move(message)}); }

}  // namespace

std::string_view pixel_order_name(PixelOrder order) noexcept {
  // A value other than Bgr8 counts as RGB, the same test encode() uses to pick the TurboJPEG
  // format, so error texts match the layout used.
  return order == PixelOrder::Bgr8 ? "BGR8" : "RGB8";
}

JpegEncoder::~JpegEncoder() { release(); }

// The source keeps its settings but gives up the handle and buffer, so its destructor frees
// nothing.
JpegEncoder::JpegEncoder(JpegEncoder&& o) noexcept
    : width_(o.width_),
      height_(o.height_),
      quality_(o.quality_),
      order_(o.order_),
      handle_(std::exchange(o.handle_, nullptr)),
      out_(std::exchange(o.out_, nullptr)),
      out_capacity_(std::exchange(o.out_capacity_, 0)) {}

JpegEncoder& JpegEncoder::operator=(JpegEncoder&& o) noexcept {
  // Without this check, self-assignment would free the compressor and buffer.
  if (this != &o) {
    release();
    width_ = o.width_;
    height_ = o.height_;
    quality_ = o.quality_;
    order_ = o.order_;
    handle_ = std::exchange(o.handle_, nullptr);
    out_ = std::exchange(o.out_, nullptr);
    out_capacity_ = std::exchange(o.out_capacity_, 0);
  }
  return *this;
}

void JpegEncoder::release() noexcept {
  if (handle_ != nullptr) tjDestroy(static_cast<tjhandle>(handle_));
  handle_ = nullptr;
  if (out_ != nullptr) tjFree(out_);
  out_ = nullptr;
  out_capacity_ = 0;
}

std::expected<EncodedFrame, MediaError> JpegEncoder::encode(std::int64_t t_ns, std::span<const std::uint8_t> pixels) {
  // Widening the first factor keeps the product in 64 bits: 65535 x 65535 x 3 is 12884508675, too
  // large for 32.
  const std::uint64_t expected = std::uint64_t{width_} * height_ * 3;
  const std::string_view format = pixel_order_name(order_);
  if (pixels.size() != expected) {
    return std::unexpected(MediaError(MediaError::FrameSize{pixels.size(), expected, std::string(format)}));
  }
  if (expected == 0) {
    // TurboJPEG refuses an empty image with a bare "Invalid argument".
    return std::unexpected(MediaError(MediaError::FrameSize{
        0, 0, absl::StrCat(absl::string_view(format.data(), format.size()), "; a ", width_, "x", height_,
                           " image has no pixels")}));
  }
  if (quality_ < 1 || quality_ > 100) {
    return std::unexpected(encode_error(absl::StrCat("JPEG quality ", quality_, " is outside 1 to 100")));
  }
  if (handle_ == nullptr) {
    handle_ = tjInitCompress();
    if (handle_ == nullptr) return std::unexpected(encode_error(tjGetErrorStr2(nullptr)));
  }
  // A buffer of the worst-case size lets TurboJPEG write without ever
  // reallocating it behind our back.
  const unsigned long need = tjBufSize(width_, height_, kSubsampling);
  if (need == static_cast<unsigned long>(-1)) {
    return std::unexpected(encode_error(tjGetErrorStr2(nullptr)));
  }
  // tjAlloc takes an int, so a larger size would be changed by the cast below.
  if (need > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
    return std::unexpected(
        encode_error(absl::StrCat("a ", width_, "x", height_, " image is too large for the JPEG encoder")));
  }
  if (out_capacity_ < need) {
    if (out_ != nullptr) tjFree(out_);
    // Cleared before allocating, so a failed allocation leaves a null buffer with zero capacity
    // and the next call tries again.
    out_capacity_ = 0;
    out_ = tjAlloc(static_cast<int>(need));
    if (out_ == nullptr) {
      return std::unexpected(encode_error(absl::StrCat("cannot allocate ", need, " bytes for the JPEG output")));
    }
    out_capacity_ = need;
  }
  unsigned long size = out_capacity_;
  const int pixel_format = order_ == PixelOrder::Bgr8 ? TJPF_BGR : TJPF_RGB;
  // A pitch of 0 means rows without padding, as the size check requires. `size` goes in as the
  // capacity and comes back as the JPEG's length.
  const int rc = tjCompress2(static_cast<tjhandle>(handle_), pixels.data(), width_, 0, height_, pixel_format, &out_,
                             &size, kSubsampling, quality_, TJFLAG_NOREALLOC);
  if (rc != 0) {
    // Copied first, since the text belongs to the handle destroyed below.
    std::string message = tjGetErrorStr2(static_cast<tjhandle>(handle_));
    // Start the next frame from a fresh compressor rather than one left
    // mid-failure.
    tjDestroy(static_cast<tjhandle>(handle_));
    handle_ = nullptr;
    return std::unexpected(encode_error(std::move(message)));
  }
  return EncodedFrame::from_bytes(Bytes(out_, out_ + size), t_ns, true);
}

// Size and quality are not checked here: a quality of 0 still yields an encoder, whose encode()
// then fails.
std::expected<std::unique_ptr<VideoEncoder>, MediaError> make_encoder(Encoding encoding, std::uint8_t quality,
                                                                      std::uint16_t width, std::uint16_t height) {
  switch (encoding) {
    case Encoding::Raw:
      return std::make_unique<PassthroughEncoder>();
    case Encoding::Jpeg:
      return std::make_unique<JpegEncoder>(width, height, quality);
    default:
      return std::unexpected(MediaError(MediaError::NotYetImplemented{H264_DEFERRED}));
  }
}

}  // namespace encode
}  // namespace quodra_media
