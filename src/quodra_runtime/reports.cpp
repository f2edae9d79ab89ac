#include "quodra_runtime/reports.hpp"

#include <algorithm>

#include "quodra_types/error.hpp"

namespace quodra_runtime::reports {

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` and advances past it; a byte that does not
// start a well-formed sequence decodes as itself (never white space beyond
// ASCII, so it counts as content).
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  i += len;
  return c;
}

}  // namespace

Result report_proprio(session::ProprioReport report, std::span<const std::string> declared_parts,
                      const clock::RuntimeClock& clock, jog::LatestJoints& latest,
                      const quodra_platform::channel::Sender<session::StampedProprioReport>& reducer,
                      const mirror::Mirror* mirror) {
  if (!report.part.empty() &&
      std::find(declared_parts.begin(), declared_parts.end(), report.part) == declared_parts.end()) {
    return std::unexpected(RuntimeError::InvalidDeclaration{
        quodra_types::error::TypesError(quodra_types::error::TypesError::UnknownPart{report.part})});
  }
  if (mirror != nullptr && mirror->shutting_down()) return std::unexpected(RuntimeError::ShuttingDown{});
  const quodra_types::time::Stamp stamp = clock.stamp_now();
  if (report.joint_positions) latest.publish(report.part, stamp.mono.get(), *report.joint_positions);
  // A stopped reducer drops it.
  (void)reducer.send(session::StampedProprioReport{std::move(report), stamp.mono.get(), stamp.unix_ns});
  return {};
}

Result validate_camera_frame(std::string_view camera, const media_uplink::CameraFrame& frame,
                             const CameraDims& dims) {
  std::string name(camera);
  auto it = dims.find(name);
  if (it == dims.end()) return std::unexpected(RuntimeError::UnknownCamera{std::move(name)});
  const auto [w, h] = it->second;
  const std::uint64_t expected = std::uint64_t{w} * h * 3;
  if (frame.width != w || frame.height != h || frame.size() != expected) {
    return std::unexpected(RuntimeError::MediaPlane{quodra_media::MediaError(quodra_media::MediaError::CameraFrameSize{
        std::move(name), frame.size(), frame.width, frame.height, expected, w, h})});
  }
  return {};
}

Result publish_frame(std::string_view camera, media_uplink::CameraFrame frame, const CameraDims& dims,
                     const media_uplink::UplinkMap& uplinks, const clock::RuntimeClock& clock) {
  if (auto ok = validate_camera_frame(camera, frame, dims); !ok) return ok;
  auto it = uplinks.find(camera);
  if (it == uplinks.end() || !it->second) return {};  // no uplink: the frame is released
  media_uplink::admit_and_enqueue(*it->second, clock.now(), frame);
  return {};
}

bool valid_hold_reason(std::string_view reason) noexcept {
  if (reason.size() > HOLD_REASON_MAX) return false;
  for (std::size_t i = 0; i < reason.size();) {
    if (!is_white_space(next_code_point(reason, i))) return true;
  }
  return false;
}

Result request_hold(std::string_view reason, const mirror::Mirror& mirror, verbs::VerbDispatch& verbs) {
  if (!valid_hold_reason(reason)) {
    return std::unexpected(RuntimeError::InvalidHoldRequest{std::string(HOLD_REASON_RULE)});
  }
  if (mirror.read().shutdown) return std::unexpected(RuntimeError::ShuttingDown{});
  // Refused once the verb thread has ended: nothing would call the verb.
  if (!verbs.raise_hold()) return std::unexpected(RuntimeError::ShuttingDown{});
  return {};
}

Result request_estop(const mirror::Mirror&, verbs::VerbDispatch& verbs) {
  // Accepted while the verb threads live, also while shutdown waits for
  // them: it is called before they end. Refused once they have ended.
  if (!verbs.raise_estop()) return std::unexpected(RuntimeError::ShuttingDown{});
  return {};
}

}  // namespace quodra_runtime::reports
