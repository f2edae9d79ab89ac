// The recording layer's error: every fallible operation of the JSON mapping,
// the sidecar files and the MCAP episode writer returns one SidecarError.
// Display texts reach Python users unchanged.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quodra_platform/mcap.hpp"
#include "quodra_platform/tagged.hpp"

namespace quodra_sidecar::error {

// The alternatives of SidecarError.
struct SidecarErrorCases {
  // The JSON reader's or writer's error text. "json: {}"
  struct Json {
    std::string message;
    bool operator==(const Json&) const = default;
  };
  // A full message name the descriptor pool does not hold.
  struct MessageNotFound {
    std::string name;
    bool operator==(const MessageNotFound&) const = default;
  };
  // The display text of a Protocol Buffers decoding error. "proto transcode: {}"
  struct ProtoTranscode {
    std::string message;
    bool operator==(const ProtoTranscode&) const = default;
  };
  // An operating-system error (errno). "io: {}"
  struct Io {
    int os_error = 0;
    bool operator==(const Io&) const = default;
  };
  // The MCAP writer's error. "mcap: {}"
  struct Mcap {
    quodra_platform::mcap::McapError error;
    bool operator==(const Mcap&) const = default;
  };
  // "invalid sidecar record: {}"
  struct InvalidRecord {
    std::string message;
    bool operator==(const InvalidRecord&) const = default;
  };
  // "archive ref {:?} cannot be resolved: {}"
  struct ArchiveRef {
    std::string reference;
    std::string reason;
    bool operator==(const ArchiveRef&) const = default;
  };

  // Same order as the alternatives of Variant.
  enum class Kind : std::uint8_t {
    Json,
    MessageNotFound,
    ProtoTranscode,
    Io,
    Mcap,
    InvalidRecord,
    ArchiveRef,
  };

  using Variant =
      std::variant<Json, MessageNotFound, ProtoTranscode, Io, Mcap, InvalidRecord, ArchiveRef>;
};

class SidecarError : public quodra_platform::tagged::Tagged<SidecarErrorCases> {
 public:
  using Tagged::Tagged;

  static SidecarError json(std::string message) { return Json{std::move(message)}; }
  static SidecarError message_not_found(std::string name) {
    return MessageNotFound{std::move(name)};
  }
  static SidecarError proto_transcode(std::string message) {
    return ProtoTranscode{std::move(message)};
  }
  static SidecarError io(int os_error) { return Io{os_error}; }
  static SidecarError mcap(quodra_platform::mcap::McapError error) {
    return Mcap{std::move(error)};
  }
  static SidecarError invalid_record(std::string message) {
    return InvalidRecord{std::move(message)};
  }
  static SidecarError archive_ref(std::string reference, std::string reason) {
    return ArchiveRef{std::move(reference), std::move(reason)};
  }

  // The interface text of the error.
  std::string display() const;

  bool operator==(const SidecarError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const SidecarError& e);

}  // namespace quodra_sidecar::error
