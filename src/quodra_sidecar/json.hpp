// Proto3 JSON of any quodra.v0 message, by its full name, over one
// process-wide descriptor pool built from the embedded descriptor set.
//
// Writing: lowerCamelCase names, enumerations by name, 64-bit integers as
// decimal strings, defaults omitted (a field with explicit presence is written
// whenever it is set), compact output.
// Reading: fields the schema does not define are dropped (and can be listed); only space, tab,
// line feed and carriage return may follow the value; nesting is limited to
// 128 levels; otherwise whatever the proto3 JSON mapping accepts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "quodra/v0/sidecar.pb.h"
#include "quodra_sidecar/error.hpp"
#include "quodra_types/pb.hpp"

namespace quodra_sidecar::json {

using error::SidecarError;

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int MAX_JSON_DEPTH = 128;

// Builds the pool now rather than on first use (see
// quodra_types::pb::load_descriptors for why).
void load_pool();

// The message descriptor named `full_name` in the pool (built on first use),
// or SidecarError::MessageNotFound.
std::expected<const google::protobuf::Descriptor*, SidecarError> descriptor(
    std::string_view full_name);

// Compact JSON of the message of type `full_name` encoded in `bytes`. The
// bytes are decoded into a message of that type first (ProtoTranscode when
// they do not decode).
std::expected<std::string, SidecarError> encoded_to_json(std::string_view full_name,
                                                         std::string_view bytes);

// A key that no field of its message has, which reading drops.
struct UnknownKey {
  // Where it sits: keys joined by dots, list elements as [index], map entries
  // as ["key"]; e.g. actionSpace.jointPosition.joints[1].maxVelocty. A key
  // of more than letters, digits and underscores is in its quoted debug form.
  std::string path;
  // The key of that message it most likely meant, as the JSON writes it
  // (camelCase); empty when none is close.
  std::string nearest;
  bool operator==(const UnknownKey&) const = default;
};

// Reads `text` as the JSON of a message of type `full_name` and returns that
// message's standard encoding. With `unknown` given, it receives the keys
// dropped (in text order) when the text reads; keys inside well-known types
// (google.protobuf.*) and map keys are free-form and never listed.
std::expected<std::string, SidecarError> json_to_encoded(std::string_view full_name,
                                                         std::string_view text,
                                                         std::vector<UnknownKey>* unknown = nullptr);

template <class T>
std::expected<std::string, SidecarError> message_to_json(std::string_view full_name,
                                                         const T& msg) {
  return encoded_to_json(full_name, quodra_types::pb::encode_to_vec(msg));
}

template <class T>
std::expected<T, SidecarError> message_from_json(std::string_view full_name,
                                                 std::string_view text,
                                                 std::vector<UnknownKey>* unknown = nullptr) {
  auto bytes = json_to_encoded(full_name, text, unknown);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto msg = quodra_types::pb::decode<T>(*bytes);
  if (!msg) return std::unexpected(SidecarError::proto_transcode(msg.error().display()));
  return std::move(*msg);
}

// Compact JSON of a sidecar record (no trailing line feed).
std::expected<std::string, SidecarError> sidecar_to_json(const quodra::v0::Sidecar& sidecar);

// Appends `s` as a JSON string: quotes, backslash and control characters
// escaped (\b \f \n \r \t, else \u00XX); everything else copied as is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace quodra_sidecar::json
