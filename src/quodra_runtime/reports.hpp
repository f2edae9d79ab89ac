// What the integrator's own loop feeds the session (proprioceptive reports,
// camera frames) and the two safety verbs it may ask for out of turn (hold,
// e-stop). All are short, never wait on the mirror, and may run with the
// Python interpreter lock held.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quodra_platform/channel.hpp"
#include "quodra_runtime/clock.hpp"
#include "quodra_runtime/error.hpp"
#include "quodra_runtime/jog.hpp"
#include "quodra_runtime/media_uplink.hpp"
#include "quodra_runtime/mirror.hpp"
#include "quodra_runtime/session.hpp"
#include "quodra_runtime/verbs.hpp"

namespace quodra_runtime::reports {

using Result = std::expected<void, RuntimeError>;

// Declared size (width, height) of every camera, by name.
using CameraDims = std::map<std::string, std::pair<std::uint32_t, std::uint32_t>>;

// The longest hold reason, in bytes as given.
inline constexpr std::size_t HOLD_REASON_MAX = 1024;
inline constexpr std::string_view HOLD_REASON_RULE = "reason must be non-empty and at most 1024 UTF-8 bytes";

// A non-empty part must be one of `declared_parts` (InvalidDeclaration with
// the unknown-part error otherwise); then, with a `mirror` that shows
// shutdown, ShuttingDown. Stamps the report, publishes its joint positions
// to `latest` and queues it for the reducer (dropped when the reducer has
// stopped).
Result report_proprio(session::ProprioReport report, std::span<const std::string> declared_parts,
                      const clock::RuntimeClock& clock, jog::LatestJoints& latest,
                      const quodra_platform::channel::Sender<session::StampedProprioReport>& reducer,
                      const mirror::Mirror* mirror = nullptr);

// An undeclared camera -> UnknownCamera; a frame that is not exactly the
// declared width x height in RGB8 -> MediaPlane wrapping the camera's
// frame-size error (its name, the frame's size and the declared one).
Result validate_camera_frame(std::string_view camera, const media_uplink::CameraFrame& frame,
                             const CameraDims& dims);

// Validates the frame, then hands it with a fresh stamp to the camera's
// uplink in `uplinks` (released when there is none). Nothing is queued on
// error.
Result publish_frame(std::string_view camera, media_uplink::CameraFrame frame, const CameraDims& dims,
                     const media_uplink::UplinkMap& uplinks, const clock::RuntimeClock& clock);

// Whether `reason` is an acceptable hold reason: at most 1024 bytes and not
// blank after trimming Unicode white space at both ends.
bool valid_hold_reason(std::string_view reason) noexcept;

// The priority path to the hold verb: checks the reason (first), then
// shutdown, then raises the dispatcher's hold flag. The reason goes nowhere.
Result request_hold(std::string_view reason, const mirror::Mirror& mirror, verbs::VerbDispatch& verbs);
// The same for the e-stop verb; the state machine learns of it only from
// the verb's outcome.
Result request_estop(const mirror::Mirror& mirror, verbs::VerbDispatch& verbs);

}  // namespace quodra_runtime::reports
