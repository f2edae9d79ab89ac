/*
 * Turns a runtime error into the sentence a caller reads, and sorts errors into bad input and the
 * rest. The text comes from visiting the variant with a stateless visitor, where the active case
 * picks the overload and supplies its fields; the stream operator prints that same text. The
 * bad-input test looks only at the kind, so rewording a message cannot change the classification.
 */
#include "quodra_runtime/error.hpp"

#include <ostream>

#include <absl/strings/str_cat.h>

#include "quodra_platform/mcap.hpp"
#include "quodra_types/text.hpp"

namespace quodra_runtime {
namespace {

using quodra_types::text::number_display;
using quodra_types::text::quoted_debug;
using C = RuntimeErrorCases;

// std::visit needs an overload for every alternative, so a case added to the variant does not
// compile until it has a text here.
struct Display {
  std::string operator()(const C::MissingRobot&) const { return "a RobotDescription is required"; }
  std::string operator()(const C::InvalidDeclaration& e) const {
    return absl::StrCat("invalid declaration: ", e.error.display());
  }
  // The text is added as given, so it must not carry its own prefix: a failed hook reads "reset
  // failed: the pre-reset hook reported not ok; the episode was aborted".
  std::string operator()(const C::ResetFailed& e) const { return absl::StrCat("reset failed: ", e.text); }
  // start_locked also returns this when another opening holds the lock, so the caller can see it
  // before any episode is live.
  std::string operator()(const C::EpisodeActive&) const {
    return "an episode is already active (one active episode per session)";
  }
  std::string operator()(const C::InvalidTaskMetadata& e) const {
    return absl::StrCat("invalid task metadata: ", e.text);
  }
  std::string operator()(const C::InvalidHoldRequest& e) const {
    return absl::StrCat("invalid hold request: ", e.text);
  }
  std::string operator()(const C::InvalidChatRequest& e) const {
    return absl::StrCat("invalid chat request: ", e.text);
  }
  std::string operator()(const C::ChatUnavailable& e) const { return absl::StrCat("chat unavailable: ", e.text); }
  std::string operator()(const C::InvalidPlaneRequest& e) const {
    return absl::StrCat("invalid optional plane request: ", e.text);
  }
  std::string operator()(const C::PlaneServiceUnavailable& e) const {
    return absl::StrCat("optional plane service unavailable: ", e.text);
  }
  std::string operator()(const C::MediaPlane& e) const {
    // A refused frame is the caller's, not the plane's: a session without
    // a media plane refuses it too.
    if (e.error.kind() == quodra_media::MediaError::Kind::CameraFrameSize) return e.error.display();
    return absl::StrCat("media plane: ", e.error.display());
  }
  std::string operator()(const C::ShuttingDown&) const { return "the session is shutting down"; }
  std::string operator()(const C::UnknownCamera& e) const {
    return absl::StrCat("unknown camera ", quoted_debug(e.camera), " (not declared in the robot's cameras)");
  }
  std::string operator()(const C::UnsupportedEncoding& e) const {
    return absl::StrCat("camera ", quoted_debug(e.camera), " declares uplink encoding ", e.encoding,
                        " but that codec integration is not implemented yet \u2014 declare rgb8 (raw "
                        "passthrough) or jpeg instead");
  }
  // Handed straight to StrCat, fps would keep only six significant digits: 0.12345678 would read
  // 0.123457.
  std::string operator()(const C::InvalidUplinkFps& e) const {
    return absl::StrCat("camera ", quoted_debug(e.camera), " declares an uplink policy with fps ",
                        number_display(e.fps), " (must be > 0)");
  }
  // The feature opens the sentence and the remedy ends it after "or", so both must be phrased to
  // fit, as in "wire the robot's control before inviting an agent".
  std::string operator()(const C::MissingVerb& e) const {
    return absl::StrCat(e.feature, " requires a registered `", e.verb, "` verb \u2014 register one in your Control, or ",
                        e.remedy);
  }
  std::string operator()(const C::RecordingDir& e) const {
    // A nonzero os_error wins: the message is then left out, even if it is set.
    const std::string error = e.os_error != 0 ? quodra_platform::mcap::os_error_text(e.os_error) : e.message;
    return absl::StrCat("recording_dir ", quoted_debug(e.path), " cannot hold this session's archive: ", error,
                        " \u2014 point it at a writable directory (a missing one is created)");
  }
  // ended_error picks this only when the reducer stopped without a shutdown; with both flags set
  // the caller gets ShuttingDown.
  std::string operator()(const C::ReducerStopped&) const {
    return "the session's reducer thread has stopped unexpectedly; shut the session down and build a new one";
  }
  // "The second" in the text means depth_of, so the order of the two cameras matters.
  std::string operator()(const C::DuplicateTrack& e) const {
    return absl::StrCat("cameras ", quoted_debug(e.camera), " and ", quoted_debug(e.depth_of),
                        " would both publish media track ", quoted_debug(e.track),
                        " (the second as its depth preview); rename one of them");
  }
  std::string operator()(const C::OpenedFromResetHook& e) const {
    return absl::StrCat("an episode cannot be opened from its session's own ", e.phase,
                        " hook: the opening would wait for that hook to return; open it once the hook has returned");
  }
  // abort_failed also sends this text as the reason of its Terminate event, so the wording reaches
  // more than the caller.
  std::string operator()(const C::StepFailed& e) const {
    return absl::StrCat("the session failed to apply the ", e.event, " event: ", e.error);
  }
};

}  // namespace

std::string RuntimeError::display() const { return std::visit(Display{}, v_); }

// A new kind falls to the default and counts as not bad input until it is listed here, with no
// compile error to point it out.
bool RuntimeError::is_bad_input() const noexcept {
  switch (kind()) {
    case Kind::MissingRobot:
    case Kind::InvalidDeclaration:
    case Kind::InvalidTaskMetadata:
    case Kind::InvalidHoldRequest:
    case Kind::InvalidChatRequest:
    case Kind::InvalidPlaneRequest:
    case Kind::DuplicateTrack:
      return true;
    default:
      return false;
  }
}

std::ostream& operator<<(std::ostream& os, const RuntimeError& e) { return os << e.display(); }

}  // namespace quodra_runtime
