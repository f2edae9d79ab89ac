// Reports and frames from the integrator's loop: what is accepted, what is
// refused with which text, and that a refused request changes nothing.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interventions_fixture.hpp"
#include "quodra_runtime/jog.hpp"
#include "quodra_runtime/media_uplink.hpp"
#include "quodra_runtime/reports.hpp"

namespace {

using namespace ivfix;
using quodra_runtime::jog::LatestJoints;
using quodra_runtime::media_uplink::CameraFrame;
using quodra_runtime::media_uplink::CameraUplink;
using quodra_runtime::reports::CameraDims;
using quodra_runtime::session::ProprioReport;
using quodra_runtime::session::StampedProprioReport;

// Flattens a result to one string, so a table row can state acceptance and the exact refusal text
// in the same column. error() is read only when the result holds no success.
std::string outcome(const quodra_runtime::reports::Result& r) { return r ? "ok" : r.error().display(); }

// Builds a report from the fields these tests vary. Passing nullopt for the positions gives a
// report that carries no joint positions at all, which is different from an empty vector.
ProprioReport report(std::string part, std::optional<std::vector<double>> positions,
                     std::optional<std::vector<double>> velocities = std::nullopt) {
  ProprioReport r;
  r.part = std::move(part);
  r.joint_positions = std::move(positions);
  r.joint_velocities = std::move(velocities);
  return r;
}

// Each row runs one report through report_proprio and then looks at both places it can land: the
// queue to the reducer and the latest joints. A refusal must leave both as they were.
TEST(Reports, ProprioReportsArePartCheckedStampedPublishedAndQueued) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // declared
    ProprioReport report;
    std::string outcome;
  };
  // An empty part name is the default part and needs no declaration. Refusal texts quote the part
  // with inner quotes escaped, so le"ft appears as "le\"ft".
  const std::vector<Case> cases = {
      {"the default part on a robot without parts", {}, report("", std::vector<double>{1, 2}), "ok"},
      {"a declared part", {"left", "right"}, report("right", std::vector<double>{3}), "ok"},
      {"a named part on a robot without parts", {}, report("left", std::vector<double>{1}),
       "invalid declaration: action references unknown part \"left\""},
      {"an undeclared part", {"left", "right"}, report("le\"ft", std::vector<double>{1}),
       "invalid declaration: action references unknown part \"le\\\"ft\""},
      {"without joint positions it still reaches the reducer", {}, report("", std::nullopt, std::vector<double>{0.5}),
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock fake(T0, UNIX0);
    LatestJoints latest;
    // Seeds the same part with a known value under an early stamp. A refused report must leave the
    // 9 in place, and so must an accepted one without positions; an accepted one with positions
    // replaces it, since T0 is not earlier than 1.
    latest.publish(c.report.part, 1, {9});
    auto [tx, rx] = quodra_platform::channel::unbounded<StampedProprioReport>();
    const auto r = quodra_runtime::reports::report_proprio(c.report, c.parts, RuntimeClock(fake), latest, tx);
    EXPECT_EQ(outcome(r), c.outcome);
    // No wait is needed: an accepted report is sent before report_proprio returns, on this same
    // thread.
    const auto queued = rx.try_recv();
    if (!r) {
      EXPECT_FALSE(queued.has_value()) << "nothing queued";
      EXPECT_EQ(latest.read(c.report.part), std::vector<double>{9}) << "nothing published";
      continue;
    }
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(queued->t_ns, T0);
    // The fake clock's second argument is the offset from its monotonic reading to Unix time, so
    // both stamps come from one reading.
    EXPECT_EQ(queued->t_unix_ns, T0 + UNIX0);
    EXPECT_EQ(queued->report.part, c.report.part);
    EXPECT_EQ(queued->report.joint_velocities, c.report.joint_velocities);
    // With positions {3} the read gives {3}; with none, the fallback is the seeded {9}, because a
    // report of velocities alone does not touch the latest joints.
    EXPECT_EQ(latest.read(c.report.part), c.report.joint_positions.value_or(std::vector<double>{9}));
  }
}

// Calls arrive with stamps 20, 10, 10, 20 and values 20, 10, 11, 21. The two stamped 10 are older
// than the stored one and do not replace it; the last ties with it and does. The queue has no such
// filter and keeps all four.
TEST(Reports, ALaterStampedReportIsKeptOverAnEarlierOne) {
  FakeClock fake(20, UNIX0);
  LatestJoints latest;
  auto [tx, rx] = quodra_platform::channel::unbounded<StampedProprioReport>();
  // The clock is wrapped anew in each call, so every report is stamped with whatever reading was
  // last set on the fake.
  auto send = [&](double v) {
    return quodra_runtime::reports::report_proprio(report("", std::vector<double>{v}), {}, RuntimeClock(fake), latest,
                                                   tx);
  };
  ASSERT_TRUE(send(20));
  fake.set(10);
  ASSERT_TRUE(send(10));
  EXPECT_EQ(latest.read(""), std::vector<double>{20});
  ASSERT_TRUE(send(11));
  fake.set(20);
  ASSERT_TRUE(send(21));
  EXPECT_EQ(latest.read(""), std::vector<double>{21}) << "an equal stamp replaces";
  EXPECT_EQ(rx.size(), 4u) << "every report reaches the reducer";
}

TEST(Reports, AReportToAStoppedReducerIsDroppedQuietly) {
  FakeClock fake(T0);
  LatestJoints latest;
  // The receiver is moved into a block that ends at once, which destroys it and leaves the sender
  // with nobody to deliver to. The call must still report success and publish the joints.
  auto [tx, rx] = quodra_platform::channel::unbounded<StampedProprioReport>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(
      quodra_runtime::reports::report_proprio(report("", std::vector<double>{1}), {}, RuntimeClock(fake), latest, tx));
  EXPECT_EQ(latest.read(""), std::vector<double>{1});
}

// The byte count is independent of the width and height, so a frame can contradict its own
// dimensions.
CameraFrame frame(std::uint32_t w, std::uint32_t h, std::size_t bytes) {
  return CameraFrame{std::make_shared<const quodra_media::Bytes>(bytes, std::uint8_t{7}), w, h};
}

TEST(Reports, FramesAreValidatedAgainstTheDeclaredCamera) {
  const CameraDims dims = {{"wrist", {640, 480}}, {"overhead", {4, 2}}};
  struct Case {
    const char* name;
    std::string camera;
    CameraFrame frame;
    std::string outcome;
  };
  // RGB8 takes three bytes a pixel: 640 x 480 x 3 = 921600 and 4 x 2 x 3 = 24. The transposed
  // frame has the right byte count, so only comparing width and height catches it. Null pixels
  // count as 0 bytes.
  const std::vector<Case> cases = {
      {"the declared size", "wrist", frame(640, 480, 921'600), "ok"},
      {"transposed: same byte count, both named", "wrist", frame(480, 640, 921'600),
       "camera \"wrist\": frame is 921600 bytes (480x640 RGB8); expected 921600 bytes: 640x480 RGB8 at "
       "its declared resolution"},
      {"one byte short", "wrist", frame(640, 480, 921'599),
       "camera \"wrist\": frame is 921599 bytes (640x480 RGB8); expected 921600 bytes: 640x480 RGB8 at "
       "its declared resolution"},
      {"another camera's resolution", "overhead", frame(640, 480, 921'600),
       "camera \"overhead\": frame is 921600 bytes (640x480 RGB8); expected 24 bytes: 4x2 RGB8 at its "
       "declared resolution"},
      {"no pixels at all", "overhead", CameraFrame{nullptr, 4, 2},
       "camera \"overhead\": frame is 0 bytes (4x2 RGB8); expected 24 bytes: 4x2 RGB8 at its declared "
       "resolution"},
      {"an undeclared camera, quoted", "wr\"ist", frame(640, 480, 921'600),
       "unknown camera \"wr\\\"ist\" (not declared in the robot's cameras)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(quodra_runtime::reports::validate_camera_frame(c.camera, c.frame, dims)), c.outcome);
  }
}

TEST(Reports, PublishHandsTheFrameToTheCameraUplinkWithoutCopyingIt) {
  // Both cameras are declared, but only "wrist" gets an entry in the uplink map below.
  const CameraDims dims = {{"wrist", {4, 2}}, {"bare", {4, 2}}};
  auto uplink = std::make_shared<CameraUplink>("wrist", 0.0, 0.0, quodra_media::encode::Encoding::Raw, 0, true);
  const quodra_runtime::media_uplink::UplinkMap uplinks = {{"wrist", uplink}};
  FakeClock fake(T0);
  const CameraFrame f = frame(4, 2, 24);
  ASSERT_TRUE(quodra_runtime::reports::publish_frame("wrist", f, dims, uplinks, RuntimeClock(fake)));
  auto queued = uplink->take_frame();
  ASSERT_TRUE(queued.has_value());
  // f still holds its own reference to the pixels, so equal addresses can only mean the same
  // buffer.
  EXPECT_EQ(queued->pixels.get(), f.pixels.get()) << "the same bytes, not a copy";
  EXPECT_EQ(queued->t_ns, T0);
  // A camera without an uplink: accepted and released.
  EXPECT_TRUE(quodra_runtime::reports::publish_frame("bare", frame(4, 2, 24), dims, uplinks, RuntimeClock(fake)));
  // A refused frame reaches no uplink.
  EXPECT_FALSE(quodra_runtime::reports::publish_frame("wrist", frame(2, 4, 24), dims, uplinks, RuntimeClock(fake)));
  // take_frame already emptied the queue, so 0 means the refused 2x4 frame was not added. It has
  // the right 24 bytes and fails on its dimensions alone. The count of one seen frame shows it was
  // not offered and then discarded either.
  EXPECT_EQ(uplink->queued(), 0u);
  EXPECT_EQ(uplink->frames_seen(), 1u);
}

TEST(Reports, HoldReasonBounds) {
  struct Case {
    const char* name;
    std::string reason;
    bool valid;
  };
  // The limit counts bytes, not characters, and is applied before any trimming: 1022 + 2 = 1024
  // passes, while 1 + 1023 + 1 = 1025 fails although the text without its spaces would fit.
  // Blankness is judged by Unicode white space, so a reason needs at least one character outside
  // that set.
  const std::vector<Case> cases = {
      {"short", "operator asked", true},
      {"1024 bytes", std::string(1024, 'x'), true},
      {"1025 bytes", std::string(1025, 'x'), false},
      {"1024 bytes of which the last is a multi-byte character's end", std::string(1022, 'x').append("\xC3\xA9"), true},
      {"1025 bytes with white space around", std::string(" ").append(1023, 'x').append(" "), false},
      {"empty", "", false},
      {"ASCII white space only", " \t\r\n\v\f ", false},
      {"Unicode white space only (NBSP, ideographic space, line separator)", "\xC2\xA0\xE3\x80\x80\xE2\x80\xA8",
       false},
      {"white space around a word", "\xE3\x80\x80 stop \xC2\xA0", true},
      {"a zero-width space is not white space", "\xE2\x80\x8B", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quodra_runtime::reports::valid_hold_reason(c.reason), c.valid);
  }
}

}  // namespace
