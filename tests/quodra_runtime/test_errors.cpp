// The runtime error's display texts and its bad-input classification, and
// the shared number spelling they use.
#include <cerrno>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_runtime/error.hpp"
#include "quodra_types/text.hpp"

namespace {

using quodra_runtime::RuntimeError;
using quodra_types::error::TypesError;
using E = quodra_runtime::RuntimeErrorCases;

// Spelled as UTF-8 bytes, so the expected texts don't depend on how the compiler reads this source
// file. Being a std::string also lets the rows join literals to it with +, which two bare literals
// can't do.
const std::string DASH = "\xE2\x80\x94";  // U+2014

// Names are expected quoted and escaped, so a camera name holding a newline still yields a
// one-line message, while free-form details such as a reset failure's follow their prefix
// unchanged. A wrapped error contributes its own text after the wrapper's prefix, as in "media
// plane: unknown track".
TEST(RuntimeError, DisplayTexts) {
  struct Case {
    // Rows put a bare case here, so RuntimeError must stay implicitly constructible from each case
    // type used below.
    RuntimeError error;
    std::string text;
    // Stated per row because the wording doesn't decide it: a duplicate track counts as bad input,
    // but an unknown camera or an fps of 0 doesn't.
    bool bad_input;
  };
  // NaN is safe in this table because only the rendered strings are compared, never the doubles.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A non-zero errno in RecordingDir supplies the system's message and number, so EACCES reads
  // "Permission denied (os error 13)" as on Linux; with 0, the given string is used instead. The
  // -1e-7 row requires plain decimals, not an exponent. Rows are copied out of the initializer
  // list, so RuntimeError must also stay copyable.
  const std::vector<Case> cases = {
      {E::MissingRobot{}, "a RobotDescription is required", true},
      {E::InvalidDeclaration{TypesError::UnknownPart{"arm\"2"}},
       "invalid declaration: action references unknown part \"arm\\\"2\"", true},
      {E::ResetFailed{"episode entered Some(Terminal(Abort)) instead of READY"},
       "reset failed: episode entered Some(Terminal(Abort)) instead of READY", false},
      {E::EpisodeActive{}, "an episode is already active (one active episode per session)", false},
      {E::InvalidTaskMetadata{"expected at most 64 non-empty keys"},
       "invalid task metadata: expected at most 64 non-empty keys", true},
      {E::InvalidHoldRequest{"reason must be non-empty"}, "invalid hold request: reason must be non-empty", true},
      {E::InvalidChatRequest{"too long"}, "invalid chat request: too long", true},
      {E::ChatUnavailable{"no chat"}, "chat unavailable: no chat", false},
      {E::InvalidPlaneRequest{"calibration point is required"},
       "invalid optional plane request: calibration point is required", true},
      {E::PlaneServiceUnavailable{"this connection did not negotiate calibration measurements"},
       "optional plane service unavailable: this connection did not negotiate calibration measurements", false},
      {E::MediaPlane{quodra_media::MediaError::UnknownTrack{"wrist"}}, "media plane: unknown track \"wrist\"",
       false},
      {E::ShuttingDown{}, "the session is shutting down", false},
      {E::UnknownCamera{"front \"left\"\n\\"},
       "unknown camera \"front \\\"left\\\"\\n\\\\\" (not declared in the robot's cameras)", false},
      {E::UnsupportedEncoding{"H264", "wrist"},
       "camera \"wrist\" declares uplink encoding H264 but that codec integration is not implemented yet " + DASH +
           " declare rgb8 (raw passthrough) or jpeg instead",
       false},
      {E::InvalidUplinkFps{0.0, "wrist"}, "camera \"wrist\" declares an uplink policy with fps 0 (must be > 0)",
       false},
      {E::InvalidUplinkFps{-2.5, "a"}, "camera \"a\" declares an uplink policy with fps -2.5 (must be > 0)", false},
      {E::InvalidUplinkFps{nan, "a"}, "camera \"a\" declares an uplink policy with fps NaN (must be > 0)", false},
      {E::InvalidUplinkFps{-inf, "a"}, "camera \"a\" declares an uplink policy with fps -inf (must be > 0)", false},
      {E::InvalidUplinkFps{-1e-7, "a"}, "camera \"a\" declares an uplink policy with fps -0.0000001 (must be > 0)",
       false},
      {E::MissingVerb{"hold", "handoff HOLD_FIRST", "choose a different handoff policy"},
       "handoff HOLD_FIRST requires a registered `hold` verb " + DASH +
           " register one in your Control, or choose a different handoff policy",
       false},
      {E::RecordingDir{EACCES, "", "/data/\"rec\""},
       "recording_dir \"/data/\\\"rec\\\"\" cannot hold this session's archive: Permission denied (os error 13) " +
           DASH + " point it at a writable directory (a missing one is created)",
       false},
      {E::RecordingDir{0, "not a directory", "/tmp/x"},
       "recording_dir \"/tmp/x\" cannot hold this session's archive: not a directory " + DASH +
           " point it at a writable directory (a missing one is created)",
       false},
      {E::ReducerStopped{},
       "the session's reducer thread has stopped unexpectedly; shut the session down and build a new one", false},
      {E::DuplicateTrack{"front/depth", "front/depth", "front"},
       "cameras \"front/depth\" and \"front\" would both publish media track \"front/depth\" (the second as its "
       "depth preview); rename one of them",
       true},
      {E::OpenedFromResetHook{"post-reset"},
       "an episode cannot be opened from its session's own post-reset hook: the opening would wait for that hook to "
       "return; open it once the hook has returned",
       false},
      {E::StepFailed{"Terminate", "std::bad_alloc"},
       "the session failed to apply the Terminate event: std::bad_alloc", false},
  };
  for (const auto& c : cases) {
    // The checks below don't stop the loop on failure, so the trace tells which row each failure
    // belongs to.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.is_bad_input(), c.bad_input);
    // Streaming is a separate way to the text and has to match display() exactly.
    std::ostringstream os;
    os << c.error;
    EXPECT_EQ(os.str(), c.text);
  }
}

// The two forms differ only for finite whole numbers, where debug keeps a ".0": 30.0 gives "30"
// and "30.0". Digits must suffice to tell neighbouring doubles apart without padding, so 0.1 stays
// "0.1".
TEST(NumberSpelling, DisplayAndDebugForms) {
  struct Case {
    double v;
    // Rows fill these by position, so swapping the two would still compile and exchange the
    // expectations.
    std::string display, debug;
  };
  // 9007199254740993 is 2^53 + 1, which a double can't hold; the literal itself rounds to the even
  // neighbour, hence the expected ...992.
  const std::vector<Case> cases = {
      {0.0, "0", "0.0"},
      {-0.0, "-0", "-0.0"},
      {30.0, "30", "30.0"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {0.30000000000000004, "0.30000000000000004", "0.30000000000000004"},
      // Neighbours stay apart: a refusal's figure and its limit differ whenever they do.
      {1.0000000001, "1.0000000001", "1.0000000001"},
      {3.0000000000000004, "3.0000000000000004", "3.0000000000000004"},
      {-3.0000000000000004, "-3.0000000000000004", "-3.0000000000000004"},
      {-7.0, "-7", "-7.0"},
      {9007199254740993.0, "9007199254740992", "9007199254740992.0"},
      {1e21, "1000000000000000000000", "1000000000000000000000.0"},
      {1.5e-5, "0.000015", "0.000015"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    // Comparing text is what catches a lost sign on zero, since -0.0 == 0.0 as doubles.
    EXPECT_EQ(quodra_types::text::number_display(c.v), c.display);
    EXPECT_EQ(quodra_types::text::number_debug(c.v), c.debug);
  }
}

}  // namespace
