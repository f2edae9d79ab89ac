// The media layer's error; display texts reach logs and Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quodra_platform/tagged.hpp"
#include "quodra_types/pb.hpp"

namespace quodra_media {

struct MediaErrorCases {
  struct UnknownTrack {  // "unknown track {:?}"
    std::string track;
    bool operator==(const UnknownTrack&) const = default;
  };
  struct TopicNotOpen {  // "data topic {:?} is not open"
    std::string topic;
    bool operator==(const TopicNotOpen&) const = default;
  };
  struct Decode {  // "payload decode failed: {}"
    quodra_types::pb::DecodeError error;
    bool operator==(const Decode& o) const { return error.display() == o.error.display(); }
  };
  struct FrameSize {  // "frame buffer is {} bytes; expected {} ({})"
    std::uint64_t got = 0;
    std::uint64_t expected = 0;
    std::string format;
    bool operator==(const FrameSize&) const = default;
  };
  // A frame refused against its camera's declaration (width x height as
  // given and as declared): "camera {:?}: frame is {} bytes ({}x{} RGB8);
  // expected {} bytes: {}x{} RGB8 at its declared resolution"
  struct CameraFrameSize {
    std::string camera;
    std::uint64_t got = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t expected = 0;
    std::uint32_t declared_width = 0;
    std::uint32_t declared_height = 0;
    bool operator==(const CameraFrameSize&) const = default;
  };
  struct Encode {  // "video encode failed: {}"
    std::string message;
    bool operator==(const Encode&) const = default;
  };
  struct Transport {  // "media transport error: {}"
    std::string message;
    bool operator==(const Transport&) const = default;
  };
  struct NotYetImplemented {  // "not yet implemented: {}"
    std::string_view what;  // a static text
    bool operator==(const NotYetImplemented&) const = default;
  };
  enum class Kind : std::uint8_t {
    UnknownTrack,
    TopicNotOpen,
    Decode,
    FrameSize,
    Encode,
    Transport,
    NotYetImplemented,
    CameraFrameSize
  };
  using Variant = std::variant<UnknownTrack, TopicNotOpen, Decode, FrameSize, Encode, Transport, NotYetImplemented,
                               CameraFrameSize>;
};

class MediaError : public quodra_platform::tagged::Tagged<MediaErrorCases> {
 public:
  using Tagged::Tagged;
  std::string display() const;  // defined in error.cpp
  bool operator==(const MediaError&) const = default;
};

}  // namespace quodra_media
