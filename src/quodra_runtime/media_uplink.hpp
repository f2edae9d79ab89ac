// Camera frames on their way out: video frames on a media-plane track (one
// per camera, one per depth preview) at the camera's uplink rate, and
// low-rate JPEG stills to the control plane for agent perception.
//
// Each camera has a CameraUplink that admits frames on the caller's thread
// without blocking (rate gate, 4-deep queue dropping the oldest, latest
// still candidate); one thread, "quodra-media-uplink", serves all uplinks.
//
// Frames and stills are due on a fixed schedule (the next due time is the
// previous one plus the spacing), so a frame a little early or late does
// not cost one; after a gap of a whole spacing or more the schedule starts
// again from the frame at hand, so what was missed is never made up with a
// burst.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quodra/v0/descriptors.pb.h"
#include "quodra/v0/services.pb.h"
#include "quodra_controlplane/client.hpp"
#include "quodra_media/encode.hpp"
#include "quodra_media/media.hpp"
#include "quodra_platform/thread.hpp"
#include "quodra_runtime/error.hpp"
#include "quodra_runtime/mirror.hpp"

namespace quodra_runtime::media_uplink {

using quodra_media::encode::Encoding;
using quodra_media::encode::PixelOrder;

// RGB8 pixels, row after row, shared and never modified once handed over.
using Pixels = std::shared_ptr<const quodra_media::Bytes>;

// A camera image as the integrator publishes it.
struct CameraFrame {
  Pixels pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::size_t size() const noexcept { return pixels ? pixels->size() : 0; }
};

struct QueuedFrame {
  Pixels pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t t_ns = 0;  // frame time, session-monotonic
  std::uint64_t seq = 0;  // per-uplink frame sequence number
};

inline constexpr std::size_t FRAME_QUEUE_DEPTH = 4;
inline constexpr std::uint8_t STILL_QUALITY = 80;
inline constexpr std::uint32_t MAX_ENCODER_SIDE = 65'535;
inline constexpr std::string_view LOG_TARGET = "quodra_runtime::media_uplink";

// Spacing in ns of a rate: 10^9 / rate truncated into the signed 64-bit
// range (NaN gives 0).
std::int64_t spacing_ns(double rate) noexcept;

// The due time after a frame taken at `t` (at or after `due`; none for the
// first frame): `due` + `spacing` while `t` is less than a spacing late;
// else `t` + `spacing` / 2, so a gap is not made up. Saturating.
std::int64_t next_due_ns(std::optional<std::int64_t> due, std::int64_t t, std::int64_t spacing) noexcept;

// Per camera or depth preview; shared between the API (admission) and the
// uplink thread (everything else).
class CameraUplink {
 public:
  CameraUplink(std::string name, double fps, double still_fps, Encoding encoding, std::uint8_t quality,
               bool streaming, PixelOrder still_order = PixelOrder::Rgb8)
      : name_(std::move(name)),
        fps_(fps),
        still_fps_(still_fps),
        encoding_(encoding),
        quality_(quality),
        streaming_(streaming),
        still_order_(still_order) {}
  CameraUplink(const CameraUplink&) = delete;
  CameraUplink& operator=(const CameraUplink&) = delete;

  // Track name, still camera name and log field.
  const std::string& name() const noexcept { return name_; }
  double fps() const noexcept { return fps_; }
  double still_fps() const noexcept { return still_fps_; }
  Encoding encoding() const noexcept { return encoding_; }
  std::uint8_t quality() const noexcept { return quality_; }
  bool streaming() const noexcept { return streaming_; }
  // The byte order of the camera's frames, for its stills.
  PixelOrder still_order() const noexcept { return still_order_; }

  // Frames lost to queue overflow or to publish, encode or push failures
  // (rate gating is not counted).
  std::uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t frames_seen() const noexcept { return frame_counter_.load(std::memory_order_relaxed); }
  std::size_t queued() const;
  std::optional<std::string> published_track() const;
  bool has_still_candidate() const;

  // Admission, on the caller's thread; see admit_and_enqueue.
  void admit(std::int64_t t_ns, Pixels pixels, std::uint32_t width, std::uint32_t height);

  // The uplink thread's side.
  std::optional<QueuedFrame> take_frame();
  // The still candidate when it is due (taking it out), else nothing.
  std::optional<QueuedFrame> take_due_still();
  void count_dropped() noexcept { dropped_.fetch_add(1, std::memory_order_relaxed); }
  // The track id, publishing the track through `publish` on first use.
  template <class F>
  std::expected<std::string, quodra_media::MediaError> track_id(F&& publish) {
    std::lock_guard lk(track_m_);
    if (track_) return *track_;
    std::expected<std::string, quodra_media::MediaError> id = publish(name_);
    if (id) track_ = *id;
    return id;
  }

 private:
  const std::string name_;
  const double fps_;
  const double still_fps_;
  const Encoding encoding_;
  const std::uint8_t quality_;
  const bool streaming_;
  const PixelOrder still_order_;

  // When the next frame is due; NONE stands for "no frame admitted yet".
  std::atomic<std::int64_t> next_admit_{NONE};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> frame_counter_{0};

  mutable std::mutex queue_m_;
  std::deque<QueuedFrame> queue_;

  mutable std::mutex track_m_;
  std::optional<std::string> track_;

  mutable std::mutex still_m_;
  std::optional<QueuedFrame> still_;
  // When the next still is due; none before the first.
  std::optional<std::int64_t> next_still_ns_;

 public:
  static constexpr std::int64_t NONE = INT64_MIN;
};

using UplinkMap = std::map<std::string, std::shared_ptr<CameraUplink>, std::less<>>;

// (fps, encoding) of a camera's uplink policy: none -> (0, raw); fps not
// above 0 (NaN included) -> InvalidUplinkFps; H.264 -> UnsupportedEncoding;
// otherwise the policy's fps and raw.
std::expected<std::pair<double, Encoding>, RuntimeError> resolve_policy(
    std::string_view camera, const quodra::v0::StreamPolicy::UplinkPolicy* policy);

// The camera's uplink. Without streaming: no rate gate, raw, the policy not
// inspected. The still rate is the stream's still_fps when above 0; a BGR8
// camera's stills are encoded from BGR8.
std::expected<std::shared_ptr<CameraUplink>, RuntimeError> build_camera_uplink(
    const quodra::v0::CameraDescription& camera, bool streaming);
// The camera's depth-preview uplink ("<name>/depth"; streaming, no stills).
std::expected<std::shared_ptr<CameraUplink>, RuntimeError> build_depth_uplink(
    const quodra::v0::CameraDescription& camera);

// Admits one frame at `t_ns` without blocking: it becomes the still
// candidate (when the uplink has stills) and, when streaming and past the
// rate gate, joins the queue (a full queue drops its oldest frame). The
// pixels are shared, never copied.
void admit_and_enqueue(CameraUplink& uplink, std::int64_t t_ns, const CameraFrame& frame);

// What the uplink thread keeps for its life: an encoder per track, a still
// encoder per uplink, and per uplink how many of its stills failed (the
// first is warned of, the rest counted and told once at the end).
struct UplinkThreadState {
  std::map<std::string, std::unique_ptr<quodra_media::VideoEncoder>, std::less<>> encoders;
  std::map<std::string, std::unique_ptr<quodra_media::encode::JpegEncoder>, std::less<>> still_encoders;
  std::map<std::string, std::uint64_t, std::less<>> still_failures;
};

// Sends one still observation; empty when no control-plane client exists.
using StillSender = std::function<void(quodra::v0::ObservationUpdate)>;

// One frame of `uplink` to the media plane; true when a frame was taken.
bool pump_media_frame(CameraUplink& uplink, quodra_media::MediaPlane& media, UplinkThreadState& state);
// The due still of `uplink` to the plane; true when a still was sent.
bool pump_still(CameraUplink& uplink, const StillSender& send, UplinkThreadState& state);
// Warns once per uplink whose stills failed more than once, with the count.
void report_still_failures(const UplinkThreadState& state);

// Starts "quodra-media-uplink" over every uplink (build order); it ends
// when the status shows shutdown or the handle asks it to stop. Stills go
// out only while the status says the plane accepted them and a client
// exists. Throws std::system_error ("spawn media uplink: ...") when the
// thread cannot start.
quodra_platform::thread::JoinHandle spawn_media_uplink(
    std::shared_ptr<quodra_media::MediaPlane> media,
    std::shared_ptr<const quodra_controlplane::client::ControlPlaneClient> client,
    std::vector<std::shared_ptr<CameraUplink>> uplinks, std::shared_ptr<const mirror::Mirror> mirror);

// The same with the still path given as a callable (empty: no client).
quodra_platform::thread::JoinHandle spawn_media_uplink(std::shared_ptr<quodra_media::MediaPlane> media,
                                                       StillSender stills,
                                                       std::vector<std::shared_ptr<CameraUplink>> uplinks,
                                                       std::shared_ptr<const mirror::Mirror> mirror);

}  // namespace quodra_runtime::media_uplink
