// The session builder's rules and the episode bookkeeping that needs no
// thread: announced features, the verb-wiring rule, the description digest,
// task-metadata bounds, the registration template, the phase text, the
// opening watch, the effective reset spec.
#include <gtest/gtest.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "quodra_controlplane/grpc.hpp"
#include "quodra_fsm/session.hpp"
#include "quodra_runtime/record.hpp"
#include "quodra_runtime/reset_pump.hpp"
#include "session_fixture.hpp"

namespace stest {
namespace {

using quodra_fsm::config::HandoffPolicy;
using quodra_fsm::episode::EpisodeState;
using quodra_fsm::episode::InterventionStage;
using quodra_fsm::session::SessionFsm;
using quodra_types::ids::EpisodeId;

// Expected prefix of every announced list, in this exact order: the cases below compare whole
// vectors, so a feature put in another position fails as surely as a missing one.
const std::vector<std::string> kAlways = {
    "quodra.v0.core",          "quodra.v0.reset",
    "quodra.v0.plane.acks",    "quodra.v0.agent",
    "quodra.v0.agent.chat",    "quodra.v0.task.sessions",
    "quodra.v0.calibration.measurements", "quodra.v0.workspace.artifacts",
    "quodra.v0.motion.feedforward"};

// Edits the first camera of a fresh arm7. An empty argument clears the field, so "no still rate
// declared" and "declared as 0.0" stay two distinct inputs; neither is to announce stills.
pb::RobotDescription robot_with_still(std::optional<double> still_fps) {
  pb::RobotDescription r = arm7();
  auto* stream = r.mutable_cameras(0)->mutable_stream();
  if (still_fps) {
    stream->set_still_fps(*still_fps);
  } else {
    stream->clear_still_fps();
  }
  return r;
}

// The three ids come back in the registration test below, which expects them in the project,
// customer and workspace fields; change them in both places.
ConnectorBinding binding(bool authorization_only) {
  auto b = ConnectorBinding::make("cust-1", "proj-9", "ws-3");
  b.authorization_only = authorization_only;
  return b;
}

// ------------------------------------------------------------------ features

TEST(AnnouncedFeatures, EachFeatureFollowsItsCondition) {
  auto log = std::make_shared<CallLog>();
  // One hook spec and one window spec serve both the pre and the post position, so a difference
  // between those rows comes from the position alone.
  const auto hook = hook_spec(log, "pre", {true, true});
  const auto window = window_spec(5 * S);
  struct Case {
    const char* name;
    std::optional<ConnectorBinding> binding;
    std::optional<ResetSpec> pre, post;
    std::optional<double> still_fps;
    bool parts;
    std::vector<std::string> after_always;
  };
  // Each row turns on one condition, and the last turns on nearly all to pin their relative order.
  // The pairs to watch: an authorization-only binding loses hosted.runs while keeping
  // connector.binding; a hook adds reset.phases after the episode but nothing before it; a window
  // adds reset.remote in either position.
  const std::vector<Case> cases = {
      {"nothing optional", {}, {}, {}, {}, false, {"quodra.v0.hosted.runs"}},
      {"binding", binding(false), {}, {}, {}, false, {"quodra.v0.hosted.runs", "quodra.v0.connector.binding"}},
      {"authorization-only binding", binding(true), {}, {}, {}, false, {"quodra.v0.connector.binding"}},
      {"post-reset hook", {}, {}, hook, {}, false, {"quodra.v0.hosted.runs", "quodra.v0.reset.phases"}},
      {"post-reset window", {}, {}, window, {}, false,
       {"quodra.v0.hosted.runs", "quodra.v0.reset.phases", "quodra.v0.reset.remote"}},
      {"pre-reset window", {}, window, {}, {}, false, {"quodra.v0.hosted.runs", "quodra.v0.reset.remote"}},
      {"pre-reset hook", {}, hook, {}, {}, false, {"quodra.v0.hosted.runs"}},
      {"still 2.0", {}, {}, {}, 2.0, false, {"quodra.v0.hosted.runs", "quodra.v0.obs.stills"}},
      {"still 0", {}, {}, {}, 0.0, false, {"quodra.v0.hosted.runs"}},
      {"parts", {}, {}, {}, {}, true, {"quodra.v0.hosted.runs", "quodra.v0.parts"}},
      {"everything", binding(false), window, hook, 1.0, true,
       {"quodra.v0.hosted.runs", "quodra.v0.connector.binding", "quodra.v0.reset.phases", "quodra.v0.reset.remote",
        "quodra.v0.obs.stills", "quodra.v0.parts"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want = kAlways;
    want.insert(want.end(), c.after_always.begin(), c.after_always.end());
    EXPECT_EQ(announced_features(c.binding, c.pre, c.post, robot_with_still(c.still_fps), c.parts), want) << c.name;
  }
}

// ------------------------------------------------------------------ registration

TEST(RegistrationTemplate, CarriesTheSessionAndTheBinding) {
  const pb::RobotDescription robot = arm7();
  const std::vector<std::string> features = {"quodra.v0.core", "quodra.v0.reset"};
  {
    // Without a binding the project argument is used as given, and the customer and workspace
    // fields read back as empty strings.
    const auto r = registration_template("my-project", std::nullopt, robot, 1234, features, "sid-1");
    EXPECT_EQ(r.project(), "my-project");
    EXPECT_EQ(r.client().implementation(), "quodra-core");
    EXPECT_EQ(r.client().version(), "0.1.0");
    // The real platform, as the connection metadata reports it.
    EXPECT_EQ(r.client().platform(), quodra_controlplane::grpc::platform());
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(r.robot(), robot));
    // The caller passes in just the Unix time (1234); the template leaves the monotonic half of
    // the anchor at zero.
    EXPECT_EQ(r.clock_anchor().monotonic_ns(), 0);
    EXPECT_EQ(r.clock_anchor().unix_ns(), 1234);
    EXPECT_EQ(std::vector<std::string>(r.feature_flags().begin(), r.feature_flags().end()), features);
    EXPECT_EQ(r.session_nonce(), "sid-1");
    EXPECT_EQ(r.customer_id(), "");
    EXPECT_EQ(r.workspace_id(), "");
    EXPECT_FALSE(r.authorization_only());
  }
  {
    const auto r = registration_template("my-project", binding(true), robot, 1, features, "sid-2");
    // The binding's project replaces the "my-project" argument, so a bound session registers under
    // proj-9 whatever name the builder was given.
    EXPECT_EQ(r.project(), "proj-9");
    EXPECT_EQ(r.customer_id(), "cust-1");
    EXPECT_EQ(r.workspace_id(), "ws-3");
    EXPECT_TRUE(r.authorization_only());
  }
}

// ------------------------------------------------------------------ verb wiring

TEST(VerbWiring, MissingVerbRule) {
  const HandoffPolicy hold_first = HandoffPolicy::HoldFirst{};
  const HandoffPolicy immediate = HandoffPolicy::Immediate{0};
  const HandoffPolicy boundary = HandoffPolicy::ChunkBoundary{0};
  const std::string hold_text =
      "handoff HOLD_FIRST requires a registered `hold` verb \u2014 register one in your Control, or choose a "
      "different handoff policy";
  const std::string send_text =
      "a wired media plane or a registered `hold` verb (bypass/intervention dispatch) requires a registered `send` "
      "verb \u2014 register one in your Control, or remove that wiring";
  // The rows fill this struct by position, and four adjacent bools convert silently into one
  // another: keep the order delta, send, hold, media the same here, in the rows and in the call
  // below.
  struct Case {
    const char* name;
    HandoffPolicy handoff;
    bool delta, send, hold, media;
    std::optional<std::string> missing;  // kept when nothing is wired
    std::optional<std::string> error;    // the refusal's display
  };
  // The rows also pin precedence. "hold-first, media only" lacks both verbs yet expects the hold
  // text, so the hold rule is reported ahead of the send rule. A delta space makes hold necessary
  // under the immediate policy but not under chunk boundary. With nothing wired at all the check
  // succeeds and just names the verb that is lacking.
  const std::vector<Case> cases = {
      {"hold-first, send and hold", hold_first, false, true, true, false, {}, {}},
      {"hold-first without hold", hold_first, false, true, false, false, {}, hold_text},
      {"hold-first, media only", hold_first, false, false, false, true, {}, hold_text},
      {"immediate with delta, no hold", immediate, true, true, false, false, {}, hold_text},
      {"immediate, hold only", immediate, false, false, true, false, {}, send_text},
      {"immediate, media only", immediate, false, false, false, true, {}, send_text},
      {"immediate, send only", immediate, false, true, false, false, {}, {}},
      {"chunk boundary, send only", boundary, true, true, false, false, {}, {}},
      {"hold-first, nothing wired", hold_first, false, false, false, false, "hold", {}},
      {"immediate, nothing wired", immediate, false, false, false, false, "send", {}},
  };
  for (const auto& c : cases) {
    // Two layers of result: an error means the wiring is refused, while a success holds an
    // optional verb name, empty when the wiring is complete.
    const auto r = check_verb_wiring(c.handoff, c.delta, c.send, c.hold, c.media);
    if (c.error) {
      // Has to be an ASSERT: reading error() from an expected that holds a value is undefined
      // behaviour.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().is<RuntimeError::MissingVerb>()) << c.name;
      EXPECT_EQ(r.error().display(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, c.missing) << c.name;
    }
  }
}

// ------------------------------------------------------------------ digest

// FNV-1a over bytes protobuf itself serialized deterministically.
std::string independent_digest(const pb::RobotDescription& robot) {
  std::string bytes;
  {
    // The inner scope matters. StringOutputStream grows the string ahead of what is written, and
    // the coded stream gives the unused tail back when it is destroyed; hashing before that could
    // take in bytes that are not part of the message.
    google::protobuf::io::StringOutputStream sos(&bytes);
    google::protobuf::io::CodedOutputStream cos(&sos);
    // Protobuf otherwise leaves the order of map entries open, and equal messages could then hash
    // differently.
    cos.SetSerializationDeterministic(true);
    robot.SerializeToCodedStream(&cos);
  }
  std::uint64_t h = 0xcbf29ce484222325ull;
  // The bytes are read as unsigned because a negative char would be sign-extended to 64 bits and
  // flip the upper bits of the hash in the XOR.
  for (unsigned char c : bytes) {
    // XOR before multiply is what makes this FNV-1a; the other order is FNV-1 and gives different
    // hashes.
    h ^= c;
    h *= 0x100000001b3ull;
  }
  // Sixteen hex digits for 64 bits, plus the terminating NUL.
  char hex[17];
  // No zero padding: a hash of 0x0abc... with a zero top nibble prints as 15 digits. The cast
  // matches %llx on platforms where uint64_t is unsigned long.
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(h));
  return std::string("fnv1a:") + hex;
}

TEST(Digest, Form) {
  // Known FNV-1a 64 vectors.
  const std::vector<std::pair<std::string, std::uint64_t>> vectors = {
      {"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
  // The empty string runs no round, so its hash is the starting value itself.
  for (const auto& [in, want] : vectors) EXPECT_EQ(record::fnv1a64(in), want) << in;

  // One to sixteen lowercase digits, the first never zero, which rejects a padded hash.
  const std::regex form("fnv1a:[1-9a-f][0-9a-f]{0,15}");
  // A table of robots, among them one whose hash starts with a zero nibble
  // (written without it).
  std::vector<pb::RobotDescription> robots = {arm7(), robot_from_file("bimanual_composite.json")};
  // About one hash in sixteen has a zero top nibble, so 400 names are ample. A full digest is 6 +
  // 16 = 22 characters, prefix included; the first shorter one is kept and the search stops, which
  // leaves exactly three robots.
  for (int i = 0; i < 400; ++i) {
    pb::RobotDescription r = arm7();
    r.set_name("robot-" + std::to_string(i));
    if (independent_digest(r).size() < 6 + 16) {
      robots.push_back(r);
      break;
    }
  }
  // Stops here if the search found nothing, since the last check relies on robots.back() being the
  // short-hash robot.
  ASSERT_EQ(robots.size(), 3u) << "no robot name with a short hash in range";
  for (const auto& r : robots) {
    const std::string d = record::description_digest(r);
    EXPECT_TRUE(std::regex_match(d, form)) << d;
    EXPECT_EQ(d, independent_digest(r));
  }
  EXPECT_LT(record::description_digest(robots.back()).size(), 6u + 16u);
}

// ------------------------------------------------------------------ task metadata

TEST(TaskMetadata, Bounds) {
  // Builds n distinct keys by padding the index with 'k': at length 3, index 7 becomes "7kk" and
  // 64 becomes "64k". key_len must hold all digits of the index, or truncated keys would collide
  // and the map would come out smaller than n.
  auto many = [](std::size_t n, std::size_t key_len, std::size_t value_len) {
    std::map<std::string, std::string> m;
    for (std::size_t i = 0; i < n; ++i) {
      std::string k = std::to_string(i);
      k.resize(key_len, 'k');
      m[k] = std::string(value_len, 'v');
    }
    return m;
  };
  // Four one-byte keys with 4095-byte values make 4 * 4096 = 16384 bytes. Passing 4096 adds a
  // single byte to the total while that value stays within its own limit, so the total alone
  // decides.
  auto four = [](std::size_t last_value) {
    return std::map<std::string, std::string>{{"a", std::string(4095, 'v')},
                                              {"b", std::string(4095, 'v')},
                                              {"c", std::string(4095, 'v')},
                                              {"d", std::string(last_value, 'v')}};
  };
  struct Case {
    const char* name;
    std::map<std::string, std::string> m;
    bool ok;
  };
  // Limits are tested in pairs, at the bound and one past it, with the other limits kept out of
  // play: 65 entries of 3 + 1 bytes are just 260 bytes. The 64-entry row meets three bounds at
  // once, as 64 * (128 + 128) = 16384; keys therefore count toward the total.
  const std::vector<Case> cases = {
      {"empty", {}, true},
      {"64 entries, 128-byte keys, 16384 bytes", many(64, 128, 128), true},
      {"65 entries", many(65, 3, 1), false},
      {"empty key", {{"", "v"}}, false},
      {"128-byte key", {{std::string(128, 'k'), "v"}}, true},
      {"129-byte key", {{std::string(129, 'k'), "v"}}, false},
      {"4096-byte value", {{"k", std::string(4096, 'v')}}, true},
      {"4097-byte value", {{"k", std::string(4097, 'v')}}, false},
      {"16384 bytes total", four(4095), true},
      {"16385 bytes total", four(4096), false},
  };
  for (const auto& c : cases) EXPECT_EQ(task_metadata_ok(c.m), c.ok) << c.name;
  // Pins the wording of the bounds constant, which is text apart from the check itself: a changed
  // limit needs both updated.
  EXPECT_EQ(RuntimeError(RuntimeError::InvalidTaskMetadata{std::string(TASK_METADATA_BOUNDS)}).display(),
            "invalid task metadata: expected at most 64 non-empty keys (128 bytes/key, 4096 bytes/value, 16384 bytes "
            "total)");
}

// ------------------------------------------------------------------ phase text

TEST(PhaseText, OptionalDebugForm) {
  const std::vector<std::pair<std::optional<Phase>, std::string>> cases = {
      {std::nullopt, "None"},
      {Phase::Resetting{}, "Some(Resetting)"},
      {Phase::Intervention{InterventionStage::Settle}, "Some(Intervention(Settle))"},
      {Phase::Terminal{Outcome::Abort}, "Some(Terminal(Abort))"},
      {Phase::Terminal{Outcome::AbortedRetake}, "Some(Terminal(AbortedRetake))"},
      {Phase::PostReset{}, "Some(PostReset)"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(optional_phase_debug(p), want);
  // The phase text ends up inside a message users see, so its form is checked there too.
  EXPECT_EQ(RuntimeError(RuntimeError::ResetFailed{"episode entered " + optional_phase_debug(Phase::Terminal{Outcome::Abort}) +
                                                   " instead of READY"})
                .display(),
            "reset failed: episode entered Some(Terminal(Abort)) instead of READY");
}

// ------------------------------------------------------------------ the opening watch

SessionFsm fsm_with(const std::string& id, Phase phase) {
  // A snapshot with just an id and a phase, everything else at its default. The watch is fed such
  // snapshots directly, with no state machine making the transitions.
  SessionFsm f;
  EpisodeState ep;
  ep.episode_id = EpisodeId(id);
  ep.phase = phase;
  f.episode = ep;
  return f;
}

TEST(OpeningWatch, RemembersEveryPhaseItsEpisodeReached) {
  clock::RuntimeClock c(quodra_ingest::clock::FakeClock(0));
  OpeningWatch w;
  w.arm(EpisodeId("ep-x"));
  // An earlier episode's snapshot, even a terminal one, does not count as the armed opening being
  // applied.
  w.observe(fsm_with("ep-old", Phase::Terminal{Outcome::Success}));
  EXPECT_FALSE(w.view().applied);
  // Ready is passed between two looks of the opener.
  w.observe(fsm_with("ep-x", Phase::Resetting{}));
  w.observe(fsm_with("ep-x", Phase::Ready{}));
  w.observe(fsm_with("ep-x", Phase::Running{}));
  w.observe(fsm_with("ep-x", Phase::Intervention{InterventionStage::Engage}));
  // The timeout is zero and the fake clock stands still, so the condition must hold already. The
  // latest phase is Intervention; Ready is found because the watch keeps the phases it has passed.
  auto v = w.wait(c, 0, [](const OpeningWatch::View& x) { return x.reached_ready(); });
  EXPECT_TRUE(v.applied);
  EXPECT_TRUE(v.reached_ready());
  EXPECT_TRUE(v.reached(PhaseKind::Ready));
  // The phase itself is the latest one seen, unlike the remembered set.
  EXPECT_EQ(v.phase, Phase(Phase::Intervention{InterventionStage::Engage}));
  // Still clear although ep-old was observed: another episode counts as a replacement once the
  // armed one has been seen, as ep-next shows next.
  EXPECT_FALSE(v.replaced);
  // A retake's successor replaces it.
  w.observe(fsm_with("ep-next", Phase::Resetting{}));
  EXPECT_TRUE(w.view().replaced);

  // Refused, and an opening that will never be verified.
  w.arm(EpisodeId("ep-y"));
  // Refusals are matched by id, so one meant for another opening leaves this one waiting.
  w.on_refused(EpisodeId("ep-other"));
  EXPECT_FALSE(w.view().refused);
  w.on_refused(EpisodeId("ep-y"));
  EXPECT_TRUE(w.view().refused);
  w.arm(EpisodeId("ep-z"));
  auto f = fsm_with("ep-z", Phase::Resetting{});
  // A reset reported good while the phase is still Resetting, under the default verification mode,
  // marks the opening as unverifiable.
  f.episode->reset_ok = true;
  w.observe(f);
  EXPECT_TRUE(w.view().unverifiable);
  // Changing the mode alone clears the mark: it is worked out anew from each snapshot, not kept
  // the way reached phases are.
  f.episode->verification_mode = quodra_fsm::episode::VerificationMode::OptimisticAsync;
  w.observe(f);
  EXPECT_FALSE(w.view().unverifiable);

  // Closed: every wait returns at once.
  w.close();
  // The predicate can never hold and no timeout is given, so closing is what lets this wait
  // return; if that broke, the test would hang here.
  EXPECT_TRUE(w.wait(c, std::nullopt, [](const OpeningWatch::View&) { return false; }).closed);
  w.arm(EpisodeId("ep-after"));
  // Arming again does not undo a close, so an opener that arrives late is turned away too.
  EXPECT_TRUE(w.view().closed);
}

TEST(EffectiveSpec, TheOpeningsSpecOrTheDefault) {
  auto log = std::make_shared<CallLog>();
  ResetSpecsSlot slot;
  const auto window = window_spec(3 * S);
  const auto hook = hook_spec(log, "post", {true, true});
  // With nothing stored in the slot, the default passed in applies.
  EXPECT_EQ(pumps::effective_spec(slot, EpisodeId("ep-a"), window, pumps::ResetPhase::Pre), window);
  slot.set(EpisodeResetSpecs{EpisodeId("ep-a"), std::nullopt, hook});
  // The opening's own entry wins even when it is empty: no pre-reset spec means none, not a fall
  // back to the window.
  EXPECT_EQ(pumps::effective_spec(slot, EpisodeId("ep-a"), window, pumps::ResetPhase::Pre), std::nullopt);
  EXPECT_EQ(pumps::effective_spec(slot, EpisodeId("ep-a"), std::nullopt, pumps::ResetPhase::Post), hook);
  // The stored specs belong to ep-a; any other id gets the default.
  EXPECT_EQ(pumps::effective_spec(slot, EpisodeId("ep-b"), window, pumps::ResetPhase::Pre), window);
}

}  // namespace
}  // namespace stest
