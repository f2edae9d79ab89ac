// The media layer's error texts, with names from outside in debug form.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_media/error.hpp"
#include "quodra_types/pb.hpp"

namespace {

using quodra_media::MediaError;
using Kind = MediaError::Kind;

// The byte 0x08 is the tag of field 1 with wire type 0, a varint. Both 0xff bytes have the
// continuation bit set, so the input runs out while the decoder still expects more of the number.
// The explicit length 3 fixes the string at exactly these bytes.
quodra_types::pb::DecodeError bad_pose_bytes() {
  // A varint that never ends.
  auto r = quodra_types::pb::decode<quodra::v0::TeleopStreamPacket>(std::string("\x08\xff\xff", 3));
  EXPECT_FALSE(r.has_value());
  return r.error();
}

// Each row pairs an error with its kind and its whole text, so a change of one character in the
// wording fails the row.
TEST(MediaErrorTest, DisplayTexts) {
  struct Case {
    const char* name;
    MediaError error;
    Kind kind;
    std::string text;
  };
  // Made once and shared: the decode row builds its expected text from this same error, so that
  // row pins the prefix alone. The check after the loop covers the wording of the error itself.
  const auto decode = bad_pose_bytes();
  // The sizes are width times height times 3 bytes for RGB8: 640x480 gives 921600 and 320x240
  // gives 230400. 12884508675 is 65535 x 65535 x 3, which does not fit in 32 bits, so a narrower
  // size field would print a wrong number.
  const std::vector<Case> cases = {
      {"unknown_track", MediaError::UnknownTrack{"wrist"}, Kind::UnknownTrack, R"(unknown track "wrist")"},
      {"unknown_track_escaped", MediaError::UnknownTrack{"a\"b\\c\n"}, Kind::UnknownTrack,
       R"(unknown track "a\"b\\c\n")"},
      {"topic_not_open", MediaError::TopicNotOpen{"quodra/v0/teleop/clutch"}, Kind::TopicNotOpen,
       R"(data topic "quodra/v0/teleop/clutch" is not open)"},
      {"decode", MediaError::Decode{decode}, Kind::Decode, "payload decode failed: " + decode.display()},
      {"frame_size", MediaError::FrameSize{921599, 921600, "RGB8"}, Kind::FrameSize,
       "frame buffer is 921599 bytes; expected 921600 (RGB8)"},
      {"frame_size_large", MediaError::FrameSize{0, 12884508675ull, "RGB8 at the camera's declared resolution"},
       Kind::FrameSize, "frame buffer is 0 bytes; expected 12884508675 (RGB8 at the camera's declared resolution)"},
      {"camera_frame_size", MediaError::CameraFrameSize{"wr\"ist", 921600, 640, 480, 230400, 320, 240},
       Kind::CameraFrameSize,
       R"(camera "wr\"ist": frame is 921600 bytes (640x480 RGB8); expected 230400 bytes: 320x240 RGB8 at its )"
       "declared resolution"},
      {"encode", MediaError::Encode{"tjCompress2(): Invalid argument"}, Kind::Encode,
       "video encode failed: tjCompress2(): Invalid argument"},
      {"transport", MediaError::Transport{"peer gone"}, Kind::Transport, "media transport error: peer gone"},
      {"not_yet_implemented",
       MediaError::NotYetImplemented{"h264 encoding (the production codec integration is deferred; use Jpeg)"},
       Kind::NotYetImplemented,
       "not yet implemented: h264 encoding (the production codec integration is deferred; use Jpeg)"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; the EXPECT checks let the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
  // The decode text names the failure, not just the wrapper.
  EXPECT_NE(decode.display().find("failed to decode Protobuf message"), std::string::npos);
}

}  // namespace
