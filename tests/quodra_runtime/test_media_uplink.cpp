// The media uplink, one call at a time: which policies build which uplinks,
// which frames admission keeps, what reaches the media plane, which stills
// go to the control plane and when, and the warnings a failure leaves.
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media_fixture.hpp"
#include "quodra_platform/log.hpp"

namespace {

using namespace ivfix;
using quodra_runtime::media_uplink::admit_and_enqueue;
using quodra_runtime::media_uplink::Encoding;
using quodra_runtime::media_uplink::UplinkThreadState;

std::string outcome(const std::expected<std::shared_ptr<CameraUplink>, quodra_runtime::RuntimeError>& r) {
  if (!r) return r.error().display();
  const auto& u = **r;
  return u.name() + " fps=" + std::to_string(u.fps()) + " stills=" + std::to_string(u.still_fps()) +
         (u.encoding() == Encoding::Raw ? " raw" : " jpeg") + (u.streaming() ? " streaming" : " stills-only");
}

TEST(MediaUplink, PoliciesBuildUplinks) {
  struct Case {
    const char* name;
    std::string camera;
    std::string camera_uplink;  // streaming
    std::string stills_only;    // not streaming
    std::string depth;
  };
  const std::string fps0 = "camera \"wrist\" declares an uplink policy with fps 0 (must be > 0)";
  const std::vector<Case> cases = {
      {"no policy", "name: 'wrist'", "wrist fps=0.000000 stills=0.000000 raw streaming",
       "wrist fps=0.000000 stills=0.000000 raw stills-only", "wrist/depth fps=0.000000 stills=0.000000 raw streaming"},
      {"fps 15, stills 2", "name: 'wrist' stream { uplink { fps: 15 } still_fps: 2 }",
       "wrist fps=15.000000 stills=2.000000 raw streaming", "wrist fps=0.000000 stills=2.000000 raw stills-only",
       "wrist/depth fps=15.000000 stills=0.000000 raw streaming"},
      {"a JPEG policy yields a raw track", "name: 'wrist' stream { uplink { fps: 30 encoding: CAMERA_ENCODING_JPEG } }",
       "wrist fps=30.000000 stills=0.000000 raw streaming", "wrist fps=0.000000 stills=0.000000 raw stills-only",
       "wrist/depth fps=30.000000 stills=0.000000 raw streaming"},
      {"fps 0 is refused where the policy is read", "name: 'wrist' stream { uplink { fps: 0 } still_fps: 1 }", fps0,
       "wrist fps=0.000000 stills=1.000000 raw stills-only", fps0},
      {"a NaN fps is refused", "name: 'wrist' stream { uplink { fps: nan } }",
       "camera \"wrist\" declares an uplink policy with fps NaN (must be > 0)",
       "wrist fps=0.000000 stills=0.000000 raw stills-only",
       "camera \"wrist\" declares an uplink policy with fps NaN (must be > 0)"},
      {"H.264 is refused", "name: 'wrist' stream { uplink { fps: 30 encoding: CAMERA_ENCODING_H264 } }",
       "camera \"wrist\" declares uplink encoding H264 but that codec integration is not implemented yet \u2014 "
       "declare rgb8 (raw passthrough) or jpeg instead",
       "wrist fps=0.000000 stills=0.000000 raw stills-only",
       "camera \"wrist\" declares uplink encoding H264 but that codec integration is not implemented yet \u2014 "
       "declare rgb8 (raw passthrough) or jpeg instead"},
      {"a negative or NaN still rate means no stills", "name: 'wrist' stream { still_fps: -1 }",
       "wrist fps=0.000000 stills=0.000000 raw streaming", "wrist fps=0.000000 stills=0.000000 raw stills-only",
       "wrist/depth fps=0.000000 stills=0.000000 raw streaming"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cam = camera(c.camera);
    EXPECT_EQ(outcome(quodra_runtime::media_uplink::build_camera_uplink(cam, true)), c.camera_uplink);
    EXPECT_EQ(outcome(quodra_runtime::media_uplink::build_camera_uplink(cam, false)), c.stills_only);
    EXPECT_EQ(outcome(quodra_runtime::media_uplink::build_depth_uplink(cam)), c.depth);
  }
}

TEST(MediaUplink, TheRateGateAdmitsAFrameOncePerSpacing) {
  struct Case {
    const char* name;
    double fps;
    std::vector<std::int64_t> times_ms;
    std::vector<std::uint64_t> admitted;  // sequence numbers queued
  };
  const std::vector<Case> cases = {
      {"fps 30 with frames 20 ms apart: every second one", 30, {0, 20, 40, 60, 80, 100}, {1, 3, 5}},
      {"exactly one spacing apart is admitted", 1000, {0, 1, 2, 3}, {1, 2, 3, 4}},
      {"a frame older than the last admitted one is gated", 10, {1000, 900, 1100}, {1, 3}},
      {"no rate gate at fps 0", 0, {0, 0, 0, 0}, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CameraUplink u("wrist", c.fps, 0, Encoding::Raw, 0, true);
    std::vector<std::uint64_t> admitted;
    for (std::int64_t t : c.times_ms) {
      admit_and_enqueue(u, t * MS, rgb(2, 2));
      while (auto f = u.take_frame()) admitted.push_back(f->seq);
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(u.dropped(), 0u) << "rate gating is not counted";
    EXPECT_EQ(u.frames_seen(), c.times_ms.size());
  }
}

TEST(MediaUplink, AFullQueueDropsItsOldestFrameAndCountsIt) {
  CameraUplink u("wrist", 0, 0, Encoding::Raw, 0, true);
  for (int i = 0; i < 5; ++i) admit_and_enqueue(u, i, rgb(2, 2));
  EXPECT_EQ(u.queued(), 4u);
  EXPECT_EQ(u.dropped(), 1u);
  std::vector<std::uint64_t> left;
  while (auto f = u.take_frame()) left.push_back(f->seq);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

TEST(MediaUplink, WithoutStreamingOnlyTheStillCandidateIsKept) {
  CameraUplink u("wrist", 0, 1.0, Encoding::Raw, 0, false);
  admit_and_enqueue(u, 1, rgb(2, 2));
  admit_and_enqueue(u, 2, rgb(2, 2));
  EXPECT_EQ(u.queued(), 0u);
  EXPECT_TRUE(u.has_still_candidate());
  auto still = u.take_due_still();
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->seq, 2u) << "the latest frame";
}

// A camera publishing at 30 Hz with stills at 1 Hz, the uplink thread
// looking after every frame: at most one still per second of frame time,
// the latest frame at the moment it falls due, decodable at the frame's
// size.
TEST(MediaUplink, StillsFollowTheirRateInFrameTime) {
  CameraUplink u("wrist", 0, 1.0, Encoding::Raw, 0, false);
  UplinkThreadState state;
  std::vector<pb::ObservationUpdate> sent;
  const quodra_runtime::media_uplink::StillSender send = [&](pb::ObservationUpdate o) { sent.push_back(std::move(o)); };
  const std::int64_t period = S / 30;
  for (int i = 0; i < 95; ++i) {
    admit_and_enqueue(u, T0 + i * period, rgb(8, 6, static_cast<std::uint8_t>(i)));
    quodra_runtime::media_uplink::pump_still(u, send, state);
  }
  // Due when t - last still >= 1 s: 30 periods of 33,333,333 ns fall 10 ns
  // short of a second, so frames 0, 31, 62 and 93 go.
  const std::vector<std::int64_t> due = {0, 31, 62, 93};
  ASSERT_EQ(sent.size(), due.size());
  std::int64_t last = 0;
  for (std::size_t k = 0; k < sent.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& s = sent[k].still();
    EXPECT_EQ(sent[k].t_ns(), T0 + due[k] * period);
    EXPECT_EQ(s.frame_seq(), static_cast<std::uint64_t>(due[k]) + 1);
    EXPECT_EQ(s.camera(), "wrist");
    EXPECT_EQ(s.encoding(), pb::CAMERA_ENCODING_JPEG);
    EXPECT_EQ(s.width(), 8u);
    EXPECT_EQ(s.height(), 6u);
    EXPECT_EQ(jpeg_size(s.data()), (std::pair<int, int>{8, 6}));
    if (k > 0) {
      EXPECT_GE(sent[k].t_ns() - last, S);
    }
    last = sent[k].t_ns();
  }
  // A still that is not due yet stays the candidate, replaced by newer
  // frames, until it falls due.
  admit_and_enqueue(u, T0 + 95 * period, rgb(8, 6));
  EXPECT_FALSE(quodra_runtime::media_uplink::pump_still(u, send, state));
  EXPECT_TRUE(u.has_still_candidate());
}

TEST(MediaUplink, FramesGoOutOnTheirTrackPublishedWithTheFirstFrame) {
  auto [media, far] = quodra_media::LoopbackMedia::make();
  CameraUplink cam("wrist", 0, 0, Encoding::Raw, 0, true);
  CameraUplink depth("wrist/depth", 0, 0, Encoding::Raw, 0, true);
  UplinkThreadState state;
  EXPECT_FALSE(quodra_runtime::media_uplink::pump_media_frame(cam, media, state)) << "nothing queued";
  EXPECT_TRUE(far.published_tracks().empty());
  admit_and_enqueue(cam, 5, rgb(2, 1, 9));
  admit_and_enqueue(cam, 6, rgb(2, 1, 8));
  admit_and_enqueue(depth, 7, rgb(2, 1, 7));
  EXPECT_TRUE(quodra_runtime::media_uplink::pump_media_frame(cam, media, state));
  EXPECT_TRUE(quodra_runtime::media_uplink::pump_media_frame(depth, media, state));
  EXPECT_TRUE(quodra_runtime::media_uplink::pump_media_frame(cam, media, state));
  EXPECT_EQ(far.published_tracks(), (std::vector<std::string>{"wrist", "wrist/depth"}));
  const auto frames = far.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].first, "wrist");
  EXPECT_EQ(frames[0].second.t_ns, 5);
  EXPECT_EQ(*frames[0].second.bytes, quodra_media::Bytes(6, 9)) << "raw RGB8 as published";
  EXPECT_EQ(frames[1].first, "wrist/depth");
  EXPECT_EQ(frames[2].second.t_ns, 6);
  EXPECT_EQ(state.encoders.size(), 2u) << "one encoder per track, kept";
}

// Failures drop the frame or still with a warning carrying the camera and
// the error; the caller never hears of them.
TEST(MediaUplink, FailuresAreWarnedAndCounted) {
  auto sink = std::make_shared<quodra_platform::log::CaptureSink>();
  quodra_platform::log::ScopedSink scoped(sink);
  auto [loopback, far] = quodra_media::LoopbackMedia::make();
  FlakyMedia media(std::make_shared<quodra_media::LoopbackMedia>(loopback));
  CameraUplink u("wrist", 0, 1.0, Encoding::Raw, 0, true);
  UplinkThreadState state;

  media.fail_publish = true;
  admit_and_enqueue(u, 1, rgb(2, 2));
  EXPECT_TRUE(quodra_runtime::media_uplink::pump_media_frame(u, media, state));
  EXPECT_EQ(u.dropped(), 1u);
  EXPECT_EQ(u.published_track(), std::nullopt);
  media.fail_publish = false;
  media.fail_push = true;
  admit_and_enqueue(u, 2, rgb(2, 2));
  EXPECT_TRUE(quodra_runtime::media_uplink::pump_media_frame(u, media, state));
  EXPECT_EQ(u.dropped(), 2u);
  EXPECT_EQ(u.published_track(), "wrist") << "publication retried with the next frame";

  // A frame 70,000 pixels wide: its still encoder is built 65,535 wide and
  // refuses the buffer.
  CameraUplink wide("wide", 0, 1.0, Encoding::Raw, 0, false);
  admit_and_enqueue(wide, 3, rgb(70'000, 1));
  std::size_t stills = 0;
  const quodra_runtime::media_uplink::StillSender send = [&](pb::ObservationUpdate) { ++stills; };
  EXPECT_FALSE(quodra_runtime::media_uplink::pump_still(wide, send, state));
  EXPECT_EQ(stills, 0u);
  EXPECT_EQ(state.still_encoders.at("wide")->width(), 65'535);
  EXPECT_EQ(wide.dropped(), 0u) << "still failures are not counted";

  const auto records = sink->take();
  ASSERT_EQ(records.size(), 3u);
  const struct {
    const char* message;
    const char* camera;
    std::string error;
  } expected[] = {
      {"publish_track failed; dropping frame", "wrist", "media transport error: no route"},
      {"push_frame failed; dropping frame", "wrist", "media transport error: link down"},
      {"still encode failed; dropping still", "wide", "frame buffer is 210000 bytes; expected 196605 (RGB8)"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].level, quodra_platform::log::Level::Warn);
    EXPECT_EQ(records[i].target, "quodra_runtime::media_uplink");
    EXPECT_EQ(records[i].message, expected[i].message);
    EXPECT_EQ(records[i].field("message"), expected[i].message);
    EXPECT_EQ(records[i].field("camera"), expected[i].camera);
    EXPECT_EQ(records[i].field("error"), expected[i].error);
  }
}

}  // namespace
