/*
 * Builds the display text of a media error by visiting its variant with one overload per case.
 * There is no catch-all, so a case added to the variant does not compile until it has a text here.
 * Track, topic and camera names go through quoted_debug, while messages are inserted unchanged.
 */
#include <absl/strings/str_cat.h>

#include "quodra_media/error.hpp"
#include "quodra_types/text.hpp"

namespace quodra_media {
namespace {

// Copies no characters, so the result is valid only as long as the text behind `s`.
absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

struct Display {
  std::string operator()(const MediaError::UnknownTrack& e) const {
    return absl::StrCat("unknown track ", quodra_types::text::quoted_debug(e.track));
  }
  std::string operator()(const MediaError::TopicNotOpen& e) const {
    return absl::StrCat("data topic ", quodra_types::text::quoted_debug(e.topic), " is not open");
  }
  std::string operator()(const MediaError::Decode& e) const {
    return absl::StrCat("payload decode failed: ", e.error.display());
  }
  // The format may also carry a reason: an empty image gives "frame buffer is 0 bytes; expected 0
  // (RGB8; a 0x480 image has no pixels)".
  std::string operator()(const MediaError::FrameSize& e) const {
    return absl::StrCat("frame buffer is ", e.got, " bytes; expected ", e.expected, " (", av(e.format), ")");
  }
  // A 320x240 frame for a camera declared as 640x480 reads as 230400 bytes against 921600
  // expected.
  std::string operator()(const MediaError::CameraFrameSize& e) const {
    return absl::StrCat("camera ", quodra_types::text::quoted_debug(e.camera), ": frame is ", e.got, " bytes (",
                        e.width, "x", e.height, " RGB8); expected ", e.expected, " bytes: ", e.declared_width, "x",
                        e.declared_height, " RGB8 at its declared resolution");
  }
  std::string operator()(const MediaError::Encode& e) const {
    return absl::StrCat("video encode failed: ", av(e.message));
  }
  std::string operator()(const MediaError::Transport& e) const {
    return absl::StrCat("media transport error: ", av(e.message));
  }
  std::string operator()(const MediaError::NotYetImplemented& e) const {
    return absl::StrCat("not yet implemented: ", av(e.what));
  }
};

}  // namespace

std::string MediaError::display() const { return std::visit(Display{}, variant()); }

}  // namespace quodra_media
