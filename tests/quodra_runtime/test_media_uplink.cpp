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
      // Due at 0, 33.3, 66.7, 100 ms: 30 a second, not one frame in two.
      {"fps 30 with frames 20 ms apart: the first at or after each due time", 30, {0, 20, 40, 60, 80, 100},
       {1, 3, 5, 6}},
      // Due at 0, 100, 200, 300 ms; the frame at 99 ms is a little early and
      // the one at 133 ms goes in its place without moving the schedule.
      {"fps 10 beside 30 Hz frames, one early", 10, {0, 33, 66, 99, 133, 166, 200, 233, 266, 300}, {1, 5, 7, 10}},
      // After a gap the schedule starts again from the frame at hand: what
      // was missed is not made up.
      {"fps 10 after a gap of 900 ms", 10, {0, 100, 1000, 1033, 1066, 1100, 1133, 1166, 1200}, {1, 2, 3, 5, 8}},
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

// Over a second of frames at 30 Hz, whose times do not fall on the rate's
// due times, the rate is kept exactly.
TEST(MediaUplink, TheRateGateKeepsTheDeclaredRateBesideAnotherFrameRate) {
  const struct {
    double fps;
    std::size_t admitted;
  } cases[] = {{25, 25}, {10, 10}, {30, 30}, {7, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    CameraUplink u("wrist", c.fps, 0, Encoding::Raw, 0, true);
    std::size_t admitted = 0;
    for (std::int64_t k = 0; k < 30; ++k) {
      admit_and_enqueue(u, T0 + k * S / 30, rgb(2, 2));
      while (u.take_frame()) ++admitted;
    }
    EXPECT_EQ(admitted, c.admitted);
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
  // Due at whole seconds of frame time: 30 periods of 33,333,333 ns fall
  // 10 ns short of a second, so frames 0, 31, 61 and 91 go (the schedule
  // does not drift by the frame that came a little early).
  const std::vector<std::int64_t> due = {0, 31, 61, 91};
  ASSERT_EQ(sent.size(), due.size());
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
    EXPECT_GE(sent[k].t_ns(), T0 + static_cast<std::int64_t>(k) * S) << "never before its due time";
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
// the error; the caller never hears of them. A still that fails is warned
// of once per camera and its count told at the end.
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

  // A frame 70,000 pixels wide (a description refuses such a camera): its
  // still encoder is built 65,535 wide and refuses the buffer, at every
  // still alike.
  CameraUplink wide("wide", 0, 1.0, Encoding::Raw, 0, false);
  std::size_t stills = 0;
  const quodra_runtime::media_uplink::StillSender send = [&](pb::ObservationUpdate) { ++stills; };
  for (int k = 0; k < 3; ++k) {
    admit_and_enqueue(wide, 3 + k * S, rgb(70'000, 1));
    EXPECT_FALSE(quodra_runtime::media_uplink::pump_still(wide, send, state));
  }
  EXPECT_EQ(stills, 0u);
  EXPECT_EQ(state.still_encoders.at("wide")->width(), 65'535);
  EXPECT_EQ(wide.dropped(), 0u) << "still failures are not counted as dropped frames";
  quodra_runtime::media_uplink::report_still_failures(state);

  const auto records = sink->take();
  ASSERT_EQ(records.size(), 4u);
  const struct {
    const char* message;
    const char* camera;
    std::optional<std::string> error;
    std::optional<std::string> count;
  } expected[] = {
      {"publish_track failed; dropping frame", "wrist", "media transport error: no route", std::nullopt},
      {"push_frame failed; dropping frame", "wrist", "media transport error: link down", std::nullopt},
      {"still encode failed; dropping still", "wide", "frame buffer is 210000 bytes; expected 196605 (RGB8)",
       std::nullopt},
      {"stills failed and were dropped", "wide", std::nullopt, "3"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].level, quodra_platform::log::Level::Warn);
    EXPECT_EQ(records[i].target, "quodra_runtime::media_uplink");
    EXPECT_EQ(records[i].message, expected[i].message);
    EXPECT_EQ(records[i].field("message"), expected[i].message);
    EXPECT_EQ(records[i].field("camera"), expected[i].camera);
    EXPECT_EQ(records[i].field("error"), expected[i].error);
    EXPECT_EQ(records[i].field("count"), expected[i].count);
  }
}

// A BGR8 camera's stills are encoded from BGR8: a pure blue frame in that
// layout decodes blue.
TEST(MediaUplink, ABgr8CamerasStillsKeepTheirColours) {
  const auto cam = camera("name: 'bgr' width: 8 height: 8 encoding: CAMERA_ENCODING_BGR8 stream { still_fps: 1 }");
  auto u = quodra_runtime::media_uplink::build_camera_uplink(cam, false);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ((*u)->still_order(), quodra_media::encode::PixelOrder::Bgr8);
  quodra_media::Bytes blue_bgr(8 * 8 * 3);
  for (std::size_t i = 0; i < blue_bgr.size(); i += 3) blue_bgr[i] = 255;  // B, G, R
  admit_and_enqueue(**u, 0, CameraFrame{std::make_shared<const quodra_media::Bytes>(blue_bgr), 8, 8});
  UplinkThreadState state;
  std::vector<pb::ObservationUpdate> sent;
  ASSERT_TRUE(quodra_runtime::media_uplink::pump_still(**u, [&](pb::ObservationUpdate o) { sent.push_back(o); },
                                                        state));
  ASSERT_EQ(sent.size(), 1u);
  const auto rgb_px = jpeg_decode_rgb(sent[0].still().data());
  ASSERT_EQ(rgb_px.size(), blue_bgr.size());
  EXPECT_LT(rgb_px[0], 16);   // red
  EXPECT_LT(rgb_px[1], 16);   // green
  EXPECT_GT(rgb_px[2], 239);  // blue
}

}  // namespace
