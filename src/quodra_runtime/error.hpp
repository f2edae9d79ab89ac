// The session runtime's error: every fallible session operation returns one.
// Display texts reach Python as exception messages.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <variant>

#include "quodra_media/error.hpp"
#include "quodra_platform/tagged.hpp"
#include "quodra_types/error.hpp"

namespace quodra_runtime {

struct RuntimeErrorCases {
  struct MissingRobot {  // 0
    bool operator==(const MissingRobot&) const = default;
  };
  struct InvalidDeclaration {  // 1
    quodra_types::error::TypesError error;
    bool operator==(const InvalidDeclaration&) const = default;
  };
  struct ResetFailed {  // 2
    std::string text;
    bool operator==(const ResetFailed&) const = default;
  };
  struct EpisodeActive {  // 3
    bool operator==(const EpisodeActive&) const = default;
  };
  struct InvalidTaskMetadata {  // 4
    std::string text;
    bool operator==(const InvalidTaskMetadata&) const = default;
  };
  struct InvalidHoldRequest {  // 5
    std::string text;
    bool operator==(const InvalidHoldRequest&) const = default;
  };
  struct InvalidChatRequest {  // 6
    std::string text;
    bool operator==(const InvalidChatRequest&) const = default;
  };
  struct ChatUnavailable {  // 7
    std::string text;
    bool operator==(const ChatUnavailable&) const = default;
  };
  struct InvalidPlaneRequest {  // 8
    std::string text;
    bool operator==(const InvalidPlaneRequest&) const = default;
  };
  struct PlaneServiceUnavailable {  // 9
    std::string text;
    bool operator==(const PlaneServiceUnavailable&) const = default;
  };
  struct MediaPlane {  // 10
    quodra_media::MediaError error;
    bool operator==(const MediaPlane&) const = default;
  };
  struct ShuttingDown {  // 11
    bool operator==(const ShuttingDown&) const = default;
  };
  struct UnknownCamera {  // 12
    std::string camera;
    bool operator==(const UnknownCamera&) const = default;
  };
  struct UnsupportedEncoding {  // 13
    std::string encoding;
    std::string camera;
    bool operator==(const UnsupportedEncoding&) const = default;
  };
  struct InvalidUplinkFps {  // 14
    double fps = 0.0;
    std::string camera;
    bool operator==(const InvalidUplinkFps&) const = default;
  };
  struct MissingVerb {  // 15
    std::string verb;
    std::string feature;
    std::string remedy;
    bool operator==(const MissingVerb&) const = default;
  };
  struct RecordingDir {  // 16
    // An operating-system error (errno, shown "<description> (os error N)")
    // or, when os_error is 0, a text the program made.
    int os_error = 0;
    std::string message;
    std::string path;
    bool operator==(const RecordingDir&) const = default;
  };
  // The reducer thread ended other than by shutdown: nothing can answer a
  // wait on the session's state any more.
  struct ReducerStopped {  // 17
    bool operator==(const ReducerStopped&) const = default;
  };
  struct DuplicateTrack {  // 18
    // Camera `camera` and the depth preview of camera `depth_of` would both
    // publish media track `track`.
    std::string track;
    std::string camera;
    std::string depth_of;
    bool operator==(const DuplicateTrack&) const = default;
  };
  struct OpenedFromResetHook {  // 19
    std::string phase;  // "pre-reset" or "post-reset"
    bool operator==(const OpenedFromResetHook&) const = default;
  };
  // Applying an event that an API call injected, and waited on, failed
  // (the call gets this instead of waiting for an effect that never came).
  struct StepFailed {  // 20
    std::string event;  // the event's name
    std::string error;  // what applying it threw
    bool operator==(const StepFailed&) const = default;
  };
  enum class Kind : std::uint8_t {
    MissingRobot,
    InvalidDeclaration,
    ResetFailed,
    EpisodeActive,
    InvalidTaskMetadata,
    InvalidHoldRequest,
    InvalidChatRequest,
    ChatUnavailable,
    InvalidPlaneRequest,
    PlaneServiceUnavailable,
    MediaPlane,
    ShuttingDown,
    UnknownCamera,
    UnsupportedEncoding,
    InvalidUplinkFps,
    MissingVerb,
    RecordingDir,
    ReducerStopped,
    DuplicateTrack,
    OpenedFromResetHook,
    StepFailed,
  };
  using Variant = std::variant<MissingRobot, InvalidDeclaration, ResetFailed, EpisodeActive, InvalidTaskMetadata,
                               InvalidHoldRequest, InvalidChatRequest, ChatUnavailable, InvalidPlaneRequest,
                               PlaneServiceUnavailable, MediaPlane, ShuttingDown, UnknownCamera,
                               UnsupportedEncoding, InvalidUplinkFps, MissingVerb, RecordingDir, ReducerStopped,
                               DuplicateTrack, OpenedFromResetHook, StepFailed>;
};

class RuntimeError : public quodra_platform::tagged::Tagged<RuntimeErrorCases> {
 public:
  using Tagged::Tagged;
  // The interface text (defined in error.cpp).
  std::string display() const;
  // Variants 0, 1, 4, 5, 6, 8 and 18: bad input (Python ValueError).
  bool is_bad_input() const noexcept;
  bool operator==(const RuntimeError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const RuntimeError& e);

}  // namespace quodra_runtime
