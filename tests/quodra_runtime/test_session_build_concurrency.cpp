// Building sessions: every refusal with its exact text and nothing left
// running, the threads of a built session, the registration the control-plane
// client sends, and a build that fails after its threads started.
#include <gtest/gtest.h>

#include <algorithm>

#include "session_fixture.hpp"

namespace stest {
namespace {

// A media plane whose data topics cannot open (the clutch topic, or both).
class RefusingMedia final : public quodra_media::MediaPlane {
 public:
  // `pose_too` picks which open fails first: false lets the pose topic open and refuses the next
  // one, true refuses the pose topic as well.
  explicit RefusingMedia(bool pose_too) : pose_too_(pose_too) {}
  std::expected<std::string, quodra_media::MediaError> publish_track(std::string_view name) override {
    return std::string(name);
  }
  std::expected<void, quodra_media::MediaError> push_frame(std::string_view, quodra_media::EncodedFrame) override {
    return {};
  }
  std::expected<quodra_media::DataRx, quodra_media::MediaError> open_data_rx(quodra_media::DataTopic topic) override {
    // Counted before the decision, so a refused open counts too; the build-failure test reads from
    // this how far the build went.
    ++opened;
    if (topic == quodra_media::DataTopic::TeleopPose && !pose_too_) {
      // `tx` dies when this returns, so the receiver handed out can never deliver a payload. That
      // is enough here, because the build is meant to fail on a later topic.
      auto [tx, rx] = quodra_platform::channel::unbounded<quodra_media::Payload>();
      return quodra_media::DataRx(topic, std::move(rx));
    }
    return std::unexpected(quodra_media::MediaError(quodra_media::MediaError::Transport{"refused"}));
  }
  // Refusals here are not added to `opened`, so the counts a test expects cover receiving topics
  // only.
  std::expected<quodra_media::DataTx, quodra_media::MediaError> open_data_tx(quodra_media::DataTopic topic) override {
    return std::unexpected(quodra_media::MediaError(quodra_media::MediaError::Transport{"refused"}));
  }
  std::atomic<int> opened{0};

 private:
  bool pose_too_;
};

// A media plane on which every open succeeds. The refusal cases that wire media use it, so their
// error cannot come from the plane itself.
class OpenMedia final : public quodra_media::MediaPlane {
 public:
  std::expected<std::string, quodra_media::MediaError> publish_track(std::string_view name) override {
    return std::string(name);
  }
  std::expected<void, quodra_media::MediaError> push_frame(std::string_view, quodra_media::EncodedFrame) override {
    return {};
  }
  std::expected<quodra_media::DataRx, quodra_media::MediaError> open_data_rx(quodra_media::DataTopic topic) override {
    auto [tx, rx] = quodra_platform::channel::unbounded<quodra_media::Payload>();
    // Held for the life of the plane; otherwise the sender would die on return and leave the
    // receiver with no sending side.
    keep_.push_back(std::move(tx));
    return quodra_media::DataRx(topic, std::move(rx));
  }
  std::expected<quodra_media::DataTx, quodra_media::MediaError> open_data_tx(quodra_media::DataTopic topic) override {
    auto [tx, rx] = quodra_platform::channel::unbounded<quodra_media::Payload>();
    return quodra_media::DataTx(topic, std::move(tx));
  }

 private:
  std::vector<quodra_platform::channel::Sender<quodra_media::Payload>> keep_;
};

TEST(SessionBuild, RefusalsLeaveNothingBehind) {
  auto log = std::make_shared<CallLog>();
  quodra_test::TempDir tmp;
  // A plain file where a directory is expected. The cases use it both as the recording directory
  // itself and as the parent of one, and both must give the same "Not a directory" text.
  const fs::path a_file = tmp / "occupied";
  std::ofstream(a_file) << "x";

  // Each bad description starts from a fresh `arm7()` and changes one thing, so a refusal can be
  // traced to that change.
  auto no_action_space = arm7();
  no_action_space.clear_action_space();
  auto fps_zero = arm7();
  fps_zero.mutable_cameras(0)->mutable_stream()->mutable_uplink()->set_fps(0);
  auto h264 = arm7();
  h264.mutable_cameras(0)->mutable_stream()->mutable_uplink()->set_encoding(pb::CAMERA_ENCODING_H264);
  // A camera named like the depth preview of "wrist", declared before it.
  auto depth_clash = arm7();
  // Copied while camera 0 is still called "wrist". The copy is appended and camera 0 renamed
  // afterwards, which leaves "wrist/depth" at index 0 and "wrist" last; renaming first would give
  // both the same name.
  const pb::CameraDescription wrist = depth_clash.cameras(0);
  *depth_clash.add_cameras() = wrist;
  depth_clash.mutable_cameras(0)->set_name("wrist/depth");

  // Two half-filled registries for the wiring refusals: `send` alone fails the default hold-first
  // handoff, `hold` alone fails for want of `send`.
  verbs::ControlRegistry send_only;
  send_only.send = std::make_shared<FakeSend>(log);
  verbs::ControlRegistry hold_only;
  hold_only.hold = std::make_shared<FakeUnit>(log, "hold");

  struct Case {
    const char* name;
    std::optional<pb::RobotDescription> robot;
    verbs::ControlRegistry control;
    bool media;
    // Replaces the default handoff policy with Immediate, so the case shows that a registered
    // `hold` needs `send` even when the handoff is not hold-first.
    bool immediate;
    fs::path dir;
    std::string display;  // exact, or a prefix when it ends with "*"
    bool dir_created;
  };
  // `dir_created` also tells how far each build got: robot, declaration and directory refusals
  // come before the directory is made, the two verb-wiring refusals after it.
  const std::vector<Case> cases = {
      {"no robot", std::nullopt, fake_robot(log), false, false, tmp / "d1", "a RobotDescription is required", false},
      {"invalid declaration", no_action_space, fake_robot(log), false, false, tmp / "d2", "invalid declaration: *",
       false},
      {"recording dir is a file", arm7(), fake_robot(log), false, false, a_file,
       "recording_dir \"" + a_file.string() +
           "\" cannot hold this session's archive: Not a directory (os error 20) \u2014 point it at a writable "
           "directory (a missing one is created)",
       false},
      {"recording dir under a file", arm7(), fake_robot(log), false, false, a_file / "sub",
       "recording_dir \"" + (a_file / "sub").string() +
           "\" cannot hold this session's archive: Not a directory (os error 20) \u2014 point it at a writable "
           "directory (a missing one is created)",
       false},
      // Cameras that cannot work are refused with the description, media
      // plane or not.
      {"uplink fps 0 with media", fps_zero, fake_robot(log), true, false, tmp / "d3",
       "invalid declaration: invalid stream.uplink.fps of camera \"wrist\": must be a finite number above 0", false},
      {"uplink fps 0 without media", fps_zero, fake_robot(log), false, false, tmp / "d8",
       "invalid declaration: invalid stream.uplink.fps of camera \"wrist\": must be a finite number above 0", false},
      {"H.264 uplink with media", h264, fake_robot(log), true, false, tmp / "d4",
       "invalid declaration: invalid stream.uplink.encoding of camera \"wrist\": CAMERA_ENCODING_H264 cannot be "
       "served by this build (no H.264 encoder); declare CAMERA_ENCODING_RGB8 or CAMERA_ENCODING_JPEG",
       false},
      {"camera named like a depth preview, without media", depth_clash, fake_robot(log), false, false, tmp / "d7",
       "invalid declaration: invalid name of camera \"wrist/depth\": is the track of the depth previews of the "
       "camera named without \"/depth\"; rename one of them",
       false},
      {"hold-first without hold", arm7(), send_only, false, false, tmp / "d5",
       "handoff HOLD_FIRST requires a registered `hold` verb \u2014 register one in your Control, or choose a "
       "different handoff policy",
       true},
      {"hold without send", arm7(), hold_only, false, true, tmp / "d6",
       "a wired media plane or a registered `hold` verb (bypass/intervention dispatch) requires a registered `send` "
       "verb \u2014 register one in your Control, or remove that wiring",
       true},
  };
  for (const auto& c : cases) {
    SessionBuilder b("refused");
    if (c.robot) b.robot(*c.robot);
    b.control(c.control).recording_dir(c.dir);
    if (c.media) b.media(std::make_shared<OpenMedia>());
    if (c.immediate) b.handoff = quodra_fsm::config::HandoffPolicy::Immediate{0};
    // `build` is called on an rvalue, which uses the builder up, so each case makes its own.
    auto r = std::move(b).build();
    ASSERT_FALSE(r.has_value()) << c.name;
    const std::string got = r.error().display();
    // For "invalid declaration: *" the first 21 characters are compared. A shorter error does not
    // throw in `substr`; it just compares unequal.
    if (c.display.back() == '*') {
      EXPECT_EQ(got.substr(0, c.display.size() - 1), c.display.substr(0, c.display.size() - 1)) << c.name;
    } else {
      EXPECT_EQ(got, c.display) << c.name;
    }
    // A directory made before the failing step stays, with its manifest.
    EXPECT_EQ(fs::is_directory(c.dir), c.dir_created) << c.name;
    if (c.dir_created) { EXPECT_TRUE(fs::exists(c.dir / "manifest.jsonl")) << c.name; }
    // Looked at once, without polling: a refused build must have no runtime thread left at the
    // moment it returns.
    EXPECT_TRUE(quodra_threads().empty()) << c.name;
  }
}

TEST(SessionBuild, ABuiltSessionRunsItsThreadsAndRegisters) {
  auto log = std::make_shared<CallLog>();
  auto transport = std::make_shared<CountingTransport>();
  std::optional<Session> s;
  {
    SessionBuilder b("proj");
    b.robot(arm7()).control(fake_robot(log)).transport(transport);
    // The binding's project differs from the "proj" given to the builder, so the registration
    // check below shows which of the two is sent.
    b.connector_binding([] {
      auto c = ConnectorBinding::make("cust", "bound-proj", "ws");
      c.authorization_only = true;
      return c;
    }());
    auto r = std::move(b).build();
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The builder and the result die at the end of this block, so the session has to keep running
    // through this copy of the handle alone.
    s = *r;
  }
  // Each thread names itself as it starts.
  for (const char* want : {"quodra-verbs", "quodra-controlplane", "quodra-reducer", "quodra-verb-outcomes",
                           "quodra-reset-hooks"}) {
    EXPECT_TRUE(poll_until([&] {
      const auto names = quodra_threads();
      // Names are compared in their `os_name` form. Linux holds at most 15 bytes of a thread name,
      // and "quodra-verb-outcomes" has 20.
      return std::find(names.begin(), names.end(), quodra_platform::thread::os_name(want)) != names.end();
    })) << want;
  }
  const auto st = s->status();
  EXPECT_FALSE(st.estop_unregistered);
  EXPECT_FALSE(st.shutdown);
  EXPECT_EQ(s->inner()->jog_claim.str().substr(0, 7), "ui-jog-");
  EXPECT_EQ(s->inner()->jog_claim.str().size(), 7u + 32u);
  EXPECT_EQ(s->id().size(), 36u);
  EXPECT_FALSE(s->inner()->missing_verb.has_value());

  // The registration may arrive after `build` has returned, so wait for it; the assertion also
  // keeps `front()` off an empty list.
  ASSERT_TRUE(poll_until([&] { return !transport->requests().empty(); }));
  const auto reg = transport->requests().front();
  EXPECT_EQ(reg.project(), "bound-proj");
  EXPECT_EQ(reg.customer_id(), "cust");
  EXPECT_TRUE(reg.authorization_only());
  const std::vector<std::string> flags(reg.feature_flags().begin(), reg.feature_flags().end());
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "quodra.v0.hosted.runs"), 0);
  // A count of exactly 1 also fails if the flag is sent twice.
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "quodra.v0.connector.binding"), 1);
  EXPECT_EQ(std::count(flags.begin(), flags.end(), "quodra.v0.obs.stills"), 1);
  // The control plane must get the same anchor the session's own clock uses, or its times could
  // not be matched to the session's.
  EXPECT_EQ(reg.clock_anchor().unix_ns(), s->inner()->clock.anchor_unix_ns());

  s->shutdown();
  // Drops the test's last handle before the threads are counted.
  s.reset();
  EXPECT_TRUE(no_quodra_threads_left()) << ::testing::PrintToString(quodra_threads());
}

TEST(SessionBuild, NothingWiredIsKeptAsTheMissingVerb) {
  SessionBuilder b("bare");
  b.robot(arm7());
  auto s = std::move(b).build();
  ASSERT_TRUE(s.has_value());
  // With no verb at all the build succeeds and only records "hold" as missing, whereas the
  // send-only registry above is refused.
  EXPECT_EQ(s->inner()->missing_verb, "hold");
  EXPECT_TRUE(s->status().estop_unregistered);
  s->shutdown();
}

TEST(SessionBuild, AFailureAfterThreadsStartedStopsThemAll) {
  auto log = std::make_shared<CallLog>();
  for (bool pose_too : {false, true}) {
    auto transport = std::make_shared<CountingTransport>();
    auto media = std::make_shared<RefusingMedia>(pose_too);
    quodra_test::TempDir tmp;
    SessionBuilder b("media");
    // The transport is wired so that there is a control-plane worker to stop when the media plane
    // fails.
    b.robot(arm7()).control(fake_robot(log)).transport(transport).media(media).recording_dir(tmp / "rec");
    auto r = std::move(b).build();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "media plane: media transport error: refused");
    // With `pose_too` false the pose topic opens (1) and the next is refused (2); with true the
    // first open is already refused (1). Either way the build stops at the first refusal.
    EXPECT_EQ(media->opened.load(), pose_too ? 1 : 2);
    // Nothing runs and nothing keeps connecting: the control-plane worker is
    // gone with the others.
    EXPECT_TRUE(no_quodra_threads_left()) << ::testing::PrintToString(quodra_threads());
    const auto attempts = transport->requests().size();
    // The worker may or may not have sent its registration before it was stopped, so both 0 and 1
    // are right.
    EXPECT_LE(attempts, 1u);
    EXPECT_TRUE(fs::exists(tmp / "rec" / "manifest.jsonl"));
  }
}

}  // namespace
}  // namespace stest

namespace stest {
namespace {

TEST(TripwireAdapters, SinkAsksForTheVerbAndSourceCopiesTheLatest) {
  auto log = std::make_shared<CallLog>();
  auto [tx, rx] = quodra_platform::channel::unbounded<verbs::VerbOutcome>();
  std::shared_ptr<verbs::VerbDispatch> dispatch(
      verbs::VerbDispatch::spawn(fake_robot(log), clock::RuntimeClock(quodra_ingest::clock::FakeClock(0)), tx));
  Sink sink(dispatch);
  using quodra_types::grants::Verb;
  // By the fire's verb; its name and message are not used.
  const std::vector<std::pair<Verb, std::string>> table = {
      {Verb::Estop, "estop"}, {Verb::Hold, "hold"}, {Verb::Send, "hold"}, {Verb::Resume, "resume"}, {Verb::Home, "home"}};
  // Running totals per called verb. Hold and Send both end in "hold", so the Send fire must wait
  // for a second "hold" call and not be satisfied by the first.
  std::map<std::string, std::size_t> want;
  for (const auto& [verb, called] : table) {
    sink.request(quodra_tripwire::TripwireFire{"rule", verb, "message", 0});
    ++want[called];
    // Waiting before the next fire keeps the two holds apart: a hold requested while one is still
    // pending adds no call, and the total would stop at 1.
    ASSERT_TRUE(log->wait_count(called, want[called])) << called;
  }
  // The e-stop has a thread of its own, so that it never waits behind
  // another verb.
  for (const auto& c : log->calls()) EXPECT_EQ(c.thread, c.what == "estop" ? "quodra-estop" : "quodra-verbs");

  auto slot = std::make_shared<quodra_ingest::ring::LatestSlot<quodra_tripwire::ObsSnapshot>>();
  RecordObsSource source(slot);
  // Before anything is published the source answers with no value, not with a default snapshot.
  EXPECT_FALSE(source.latest().has_value());
  quodra_tripwire::ObsSnapshot snap;
  snap.t_ns = 42;
  snap.joints = {0.5, -0.5};
  slot->publish(snap);
  // Comparing the optional with `snap` passes only if it holds a value and that value is equal.
  EXPECT_EQ(source.latest(), snap);
}

}  // namespace
}  // namespace stest
