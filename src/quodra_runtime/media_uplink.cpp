/*
 * Carries camera frames from the threads that capture them to the media plane, and occasional JPEG
 * stills to a sender callback. Admission puts a frame into a short bounded queue, limited to the
 * stream's rate, and separately keeps the newest frame as the still candidate. One uplink thread
 * takes from both, encodes and sends, and keeps its encoders and failure counts in a state object
 * of its own. The queue, the still candidate and the track name each have their own mutex, so
 * taking a still does not hold up the queue.
 */
#include "quodra_runtime/media_uplink.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "quodra_platform/log.hpp"
#include "quodra_types/time.hpp"

namespace quodra_runtime::media_uplink {

namespace {

constexpr quodra_platform::log::Logger kLog{LOG_TARGET};
constexpr std::int64_t IDLE_SLEEP_NS = 1'000'000;

// Limits the side before narrowing it to 16 bits; without the limit a side of 70000 would wrap to
// 4464.
std::uint16_t encoder_side(std::uint32_t v) noexcept {
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, MAX_ENCODER_SIDE));
}

void warn(std::string_view message, const std::string& camera, const quodra_media::MediaError& error) {
  kLog.warn(message, {{"message", message}, {"camera", camera}, {"error", error}});
}

}  // namespace

std::int64_t spacing_ns(double rate) noexcept { return quodra_types::time::sat_from_f64(1e9 / rate); }

// Advances from the due time, not from the frame's time, so that small delays do not add up. With
// a spacing of 100 and a due time of 100, a frame at 110 makes the next one due at 200, not 210. A
// frame at 250 is 150 late, so the count restarts and the next is due at 300.
std::int64_t next_due_ns(std::optional<std::int64_t> due, std::int64_t t, std::int64_t spacing) noexcept {
  using quodra_types::time::sat_add;
  if (!due) return sat_add(t, spacing);
  if (quodra_types::time::sat_sub(t, *due) < spacing) return sat_add(*due, spacing);
  // A whole due time went by without a frame: start again from this one,
  // half a spacing on so that the next frame's jitter does not cost one.
  return sat_add(t, spacing / 2);
}

std::size_t CameraUplink::queued() const {
  std::lock_guard lk(queue_m_);
  return queue_.size();
}

std::optional<std::string> CameraUplink::published_track() const {
  std::lock_guard lk(track_m_);
  return track_;
}

bool CameraUplink::has_still_candidate() const {
  std::lock_guard lk(still_m_);
  return still_.has_value();
}

void CameraUplink::admit(std::int64_t t_ns, Pixels pixels, std::uint32_t width, std::uint32_t height) {
  // Counts each frame offered, also those the rate gate rejects below, so a receiver sees gaps in
  // the numbers. The first frame gets 1. Relaxed order is enough because only the uniqueness of
  // the number matters.
  const std::uint64_t seq = frame_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (still_fps_ > 0) {
    // Declared outside the locked block so that the replaced frame is destroyed after the mutex is
    // released.
    std::optional<QueuedFrame> old;
    {
      std::lock_guard lk(still_m_);
      old = std::exchange(still_, QueuedFrame{pixels, width, height, t_ns, seq});
    }
  }
  // The still candidate is stored before this test and before the rate gate, so stills work for a
  // camera that does not stream and may use frames the stream skips.
  if (!streaming_) return;
  if (fps_ > 0) {
    const std::int64_t spacing = spacing_ns(fps_);
    std::int64_t due = next_admit_.load(std::memory_order_acquire);
    // Claims the due slot without a lock. When another thread moves the due time first, the
    // exchange fails and loads the new value into `due`, and the gate is tested again, so two
    // frames competing for one slot do not both pass.
    for (;;) {
      if (due != NONE && t_ns < due) return;  // rate-gated
      const std::int64_t next = next_due_ns(due == NONE ? std::nullopt : std::optional(due), t_ns, spacing);
      if (next_admit_.compare_exchange_weak(due, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
        break;
      }
    }
  }
  std::optional<QueuedFrame> evicted;
  {
    std::lock_guard lk(queue_m_);
    // A full queue gives up its oldest frame, not the new one, so a slow uplink falls behind by a
    // bounded number of frames. The evicted frame has already used its rate slot.
    if (queue_.size() >= FRAME_QUEUE_DEPTH) {
      evicted = std::move(queue_.front());
      queue_.pop_front();
      count_dropped();
    }
    queue_.push_back(QueuedFrame{std::move(pixels), width, height, t_ns, seq});
  }
  // `evicted` releases its pixels here, outside the lock.
}

std::optional<QueuedFrame> CameraUplink::take_frame() {
  std::lock_guard lk(queue_m_);
  if (queue_.empty()) return std::nullopt;
  QueuedFrame f = std::move(queue_.front());
  queue_.pop_front();
  return f;
}

// A candidate that is not yet due stays in place. At 2 stills per second the spacing is 500 ms: a
// first frame at 0 is taken, one at 480 waits, one at 510 is taken and the next is due at 1000.
// The due time is updated under the same lock as the candidate.
std::optional<QueuedFrame> CameraUplink::take_due_still() {
  std::lock_guard lk(still_m_);
  if (!still_) return std::nullopt;
  if (next_still_ns_ && still_->t_ns < *next_still_ns_) return std::nullopt;  // a newer frame may replace it
  next_still_ns_ = next_due_ns(next_still_ns_, still_->t_ns, spacing_ns(still_fps_));
  return std::exchange(still_, std::nullopt);
}

std::expected<std::pair<double, Encoding>, RuntimeError> resolve_policy(
    std::string_view camera, const quodra::v0::StreamPolicy::UplinkPolicy* policy) {
  // Without a policy the rate is 0, which admit() reads as no rate limit.
  if (policy == nullptr) return std::pair{0.0, Encoding::Raw};
  // Written as a negated comparison so that NaN is refused along with zero and negative rates.
  if (!(policy->fps() > 0)) {
    return std::unexpected(RuntimeError::InvalidUplinkFps{policy->fps(), std::string(camera)});
  }
  if (policy->encoding() == quodra::v0::CAMERA_ENCODING_H264) {
    return std::unexpected(RuntimeError::UnsupportedEncoding{"H264", std::string(camera)});
  }
  // Every accepted policy is carried as raw RGB8 frames.
  return std::pair{policy->fps(), Encoding::Raw};
}

namespace {

double still_rate(const quodra::v0::CameraDescription& camera) {
  const auto& stream = camera.stream();
  // A missing, zero, negative or NaN rate becomes 0, and admit() then keeps no still candidate.
  return stream.has_still_fps() && stream.still_fps() > 0 ? stream.still_fps() : 0.0;
}

const quodra::v0::StreamPolicy::UplinkPolicy* uplink_policy(const quodra::v0::CameraDescription& camera) {
  return camera.stream().has_uplink() ? &camera.stream().uplink() : nullptr;
}

}  // namespace

std::expected<std::shared_ptr<CameraUplink>, RuntimeError> build_camera_uplink(
    const quodra::v0::CameraDescription& camera, bool streaming) {
  double fps = 0;
  Encoding encoding = Encoding::Raw;
  // The policy is resolved only for a streaming camera, so one used just for stills is not refused
  // over an uplink policy it does not use.
  if (streaming) {
    auto resolved = resolve_policy(camera.name(), uplink_policy(camera));
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::tie(fps, encoding) = *resolved;
  }
  const PixelOrder order =
      camera.encoding() == quodra::v0::CAMERA_ENCODING_BGR8 ? PixelOrder::Bgr8 : PixelOrder::Rgb8;
  return std::make_shared<CameraUplink>(camera.name(), fps, still_rate(camera), encoding, 0, streaming, order);
}

std::expected<std::shared_ptr<CameraUplink>, RuntimeError> build_depth_uplink(
    const quodra::v0::CameraDescription& camera) {
  auto resolved = resolve_policy(camera.name(), uplink_policy(camera));
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Depth has a still rate of 0, so it yields no stills, and it is built as streaming.
  return std::make_shared<CameraUplink>(quodra_media::depth_track_name(camera.name()), resolved->first, 0.0,
                                        resolved->second, 0, true);
}

void admit_and_enqueue(CameraUplink& uplink, std::int64_t t_ns, const CameraFrame& frame) {
  uplink.admit(t_ns, frame.pixels, frame.width, frame.height);
}

// Returns true whenever a frame was taken, even if it was then dropped, so the thread looks for
// the next one at once instead of sleeping. Each failure costs that one frame and raises the drop
// count.
bool pump_media_frame(CameraUplink& uplink, quodra_media::MediaPlane& media, UplinkThreadState& state) {
  std::optional<QueuedFrame> frame = uplink.take_frame();
  if (!frame) return false;
  auto id = uplink.track_id([&](const std::string& name) { return media.publish_track(name); });
  if (!id) {
    uplink.count_dropped();
    warn("publish_track failed; dropping frame", uplink.name(), id.error());
    return true;
  }
  auto it = state.encoders.find(*id);
  if (it == state.encoders.end()) {
    // Kept for the thread's life, also when the frame size changes later.
    auto made = quodra_media::encode::make_encoder(uplink.encoding(), uplink.quality(), encoder_side(frame->width),
                                                   encoder_side(frame->height));
    // When no encoder can be made, a passthrough encoder takes its place and is kept for this
    // track, so creation is not tried again on later frames.
    std::unique_ptr<quodra_media::VideoEncoder> encoder =
        made ? std::move(*made) : std::make_unique<quodra_media::PassthroughEncoder>();
    it = state.encoders.emplace(*id, std::move(encoder)).first;
  }
  // A frame without pixels reaches the encoder as an empty span instead of dereferencing null.
  const std::span<const std::uint8_t> pixels =
      frame->pixels ? std::span<const std::uint8_t>(*frame->pixels) : std::span<const std::uint8_t>();
  auto encoded = it->second->encode(frame->t_ns, pixels);
  if (!encoded) {
    uplink.count_dropped();
    warn("frame encode failed; dropping frame", uplink.name(), encoded.error());
    return true;
  }
  if (auto pushed = media.push_frame(*id, std::move(*encoded)); !pushed) {
    uplink.count_dropped();
    warn("push_frame failed; dropping frame", uplink.name(), pushed.error());
  }
  return true;
}

// Sends at most one still. A failed encode returns false, unlike a failed stream frame, so it does
// not by itself keep the thread from sleeping.
bool pump_still(CameraUplink& uplink, const StillSender& send, UplinkThreadState& state) {
  std::optional<QueuedFrame> still = uplink.take_due_still();
  if (!still) return false;
  auto it = state.still_encoders.find(uplink.name());
  if (it == state.still_encoders.end()) {
    it = state.still_encoders
             .emplace(uplink.name(), std::make_unique<quodra_media::encode::JpegEncoder>(
                                         encoder_side(still->width), encoder_side(still->height), STILL_QUALITY,
                                         uplink.still_order()))
             .first;
  }
  const std::span<const std::uint8_t> pixels =
      still->pixels ? std::span<const std::uint8_t>(*still->pixels) : std::span<const std::uint8_t>();
  auto jpeg = it->second->encode(still->t_ns, pixels);
  if (!jpeg) {
    // A still that fails once fails for every frame alike: said once, then
    // counted (report_still_failures tells the count).
    if (++state.still_failures[uplink.name()] == 1) {
      warn("still encode failed; dropping still", uplink.name(), jpeg.error());
    }
    return false;
  }
  quodra::v0::ObservationUpdate update;
  update.set_t_ns(still->t_ns);
  auto* s = update.mutable_still();
  s->set_camera(uplink.name());
  // The number given at admission, shared with the streamed frames, so a still can be matched to
  // the frame it came from.
  s->set_frame_seq(still->seq);
  s->set_encoding(quodra::v0::CAMERA_ENCODING_JPEG);
  s->set_width(still->width);
  s->set_height(still->height);
  const auto data = jpeg->data();
  s->set_data(reinterpret_cast<const char*>(data.data()), data.size());
  send(std::move(update));
  return true;
}

void report_still_failures(const UplinkThreadState& state) {
  for (const auto& [camera, failed] : state.still_failures) {
    // A single failure was already logged when it happened, so only repeated ones are summed up
    // here.
    if (failed < 2) continue;
    constexpr std::string_view message = "stills failed and were dropped";
    kLog.warn(message, {{"message", message}, {"camera", camera}, {"count", failed}});
  }
}

quodra_platform::thread::JoinHandle spawn_media_uplink(std::shared_ptr<quodra_media::MediaPlane> media,
                                                       StillSender stills,
                                                       std::vector<std::shared_ptr<CameraUplink>> uplinks,
                                                       std::shared_ptr<const mirror::Mirror> mirror) {
  auto body = [media = std::move(media), stills = std::move(stills), uplinks = std::move(uplinks),
               mirror = std::move(mirror)](quodra_platform::thread::StopToken stop) {
    UplinkThreadState state;
    const auto idle = [] { std::this_thread::sleep_for(std::chrono::nanoseconds(IDLE_SLEEP_NS)); };
    // One pass; false once the status shows shutdown.
    auto pass = [&]() -> bool {
      const mirror::Status status = mirror->read();
      if (status.shutdown) return false;
      // With nothing to carry, the thread still wakes regularly to notice a shutdown.
      if (uplinks.empty()) {
        idle();
        return true;
      }
      const bool stills_wanted = status.obs_stills_negotiated && static_cast<bool>(stills);
      bool worked = false;
      for (const auto& uplink : uplinks) {
        // The compound assignment runs the call even when `worked` is already true, so each uplink
        // gets its turn for one frame and one still per pass. A null media plane leaves frames in
        // their queues but does not stop stills.
        if (uplink->streaming() && media) worked |= pump_media_frame(*uplink, *media, state);
        if (stills_wanted) worked |= pump_still(*uplink, stills, state);
      }
      if (!worked) idle();
      return true;
    };
    while (!stop.stop_requested()) {
      bool go_on = true;
      // A failed pass (no memory) loses what it held, not the uplink.
      if (!quodra_platform::thread::run_guarded([&] { go_on = pass(); })) idle();
      // Leaves the loop without returning, so the failure summary below is logged after a shutdown
      // as well as after a stop request.
      if (!go_on) break;
    }
    (void)quodra_platform::thread::run_guarded([&] { report_still_failures(state); });
  };
  return quodra_platform::thread::spawn_joinable("quodra-media-uplink", "spawn media uplink", std::move(body));
}

quodra_platform::thread::JoinHandle spawn_media_uplink(
    std::shared_ptr<quodra_media::MediaPlane> media,
    std::shared_ptr<const quodra_controlplane::client::ControlPlaneClient> client,
    std::vector<std::shared_ptr<CameraUplink>> uplinks, std::shared_ptr<const mirror::Mirror> mirror) {
  // Without a client the sender stays empty, which the thread reads as stills not wanted.
  // Otherwise the lambda shares ownership of the client, keeping it alive as long as the sender
  // exists.
  StillSender stills;
  if (client) {
    stills = [client = std::move(client)](quodra::v0::ObservationUpdate update) {
      client->send(quodra_controlplane::transport::ClientMsg(
          quodra_controlplane::transport::ClientMsg::Observation{std::move(update)}));
    };
  }
  return spawn_media_uplink(std::move(media), std::move(stills), std::move(uplinks), std::move(mirror));
}

}  // namespace quodra_runtime::media_uplink
