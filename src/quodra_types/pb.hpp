// Glue over the generated quodra.v0 message code: the embedded descriptor
// set, and the only sanctioned way to decode bytes that come from outside.
//
// Every decode runs a wire checker first. It walks the bytes against the
// message descriptors, enforces the wire rules (keys, wire types, varints,
// lengths, UTF-8, a nesting budget of 100) and reports the first fault with
// its field trail. Only bytes it accepts reach libprotobuf, and unknown
// fields are discarded afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/descriptors.pb.h"
#include "quodra/v0/episode.pb.h"
#include "quodra/v0/media.pb.h"
#include "quodra/v0/services.pb.h"
#include "quodra/v0/sidecar.pb.h"

namespace quodra_types::pb {

// The serialized FileDescriptorSet of the six schema files (imports and
// source information included), in import order.
std::string_view file_descriptor_set() noexcept;
inline const std::string_view FILE_DESCRIPTOR_SET = file_descriptor_set();

// Builds now what libprotobuf builds of the quodra.v0 messages on first use,
// under locks of its own: the descriptors of every file, their fields' types
// and the default instances reflection hands out. A thread caught doing that
// by a fork() would leave those locks held in the child for good, so a
// session calls this before it starts any thread. Idempotent and cheap
// after the first call.
void load_descriptors();

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

std::string_view wire_type_name(WireType w) noexcept;

enum class DecodeErrorKind : std::uint8_t {
  InvalidVarint,
  InvalidKeyValue,       // value: the key
  InvalidWireTypeValue,  // value: the wire type (6 or 7)
  InvalidTag,            // field number 0
  WireTypeMismatch,      // got / expected
  BufferUnderflow,
  DelimitedLengthExceeded,
  UnexpectedEndGroup,
  InvalidUtf8,
  RecursionLimit,
  ParserRejected,  // libprotobuf refused bytes the checker accepted (never expected)
};

struct TrailEntry {
  std::string message;  // short name, capital runs folded ("EePoseDelta")
  std::string field;    // field name, or the oneof's name for a oneof member
  bool operator==(const TrailEntry&) const = default;
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::InvalidVarint;
  std::uint64_t value = 0;
  WireType got = WireType::Varint;
  WireType expected = WireType::Varint;
  std::vector<TrailEntry> trail;  // innermost first

  std::string kind_text() const;
  // "failed to decode Protobuf message: " + "Msg.field: " per entry + kind text.
  std::string display() const;
};

// Short message name as the error trail shows it: "EEPoseDelta" -> "EePoseDelta".
std::string trail_name(std::string_view short_name);

// Runs the wire checker alone: success means libprotobuf can parse the bytes
// into a message of type `d` without loss of meaning.
std::expected<void, DecodeError> check_wire(const google::protobuf::Descriptor* d,
                                            std::string_view bytes);

namespace detail {
// Checks, then merges `bytes` into `msg` (a fresh copy on failure keeps `msg`
// untouched), then discards unknown fields.
std::expected<void, DecodeError> merge_checked(google::protobuf::Message& msg,
                                               std::string_view bytes);
}  // namespace detail

// Decodes a complete message or fails as a whole.
template <class T>
std::expected<T, DecodeError> decode(std::string_view bytes) {
  T msg;
  if (auto r = detail::merge_checked(msg, bytes); !r) return std::unexpected(std::move(r.error()));
  return msg;
}

// Merges bytes into an existing message by the same rules; on failure the
// message is left as it was.
template <class T>
std::expected<void, DecodeError> merge(T& msg, std::string_view bytes) {
  T copy = msg;
  if (auto r = detail::merge_checked(copy, bytes); !r) return r;
  msg.Swap(&copy);
  return {};
}

// The standard encoding as a new byte string; never fails.
template <class T>
std::string encode_to_vec(const T& msg) {
  std::string out;
  msg.SerializeToString(&out);
  return out;
}

// Full name of a message type ("quodra.v0.Composite.Part").
template <class T>
const std::string& full_name() {
  return T::descriptor()->full_name();
}

}  // namespace quodra_types::pb
