// The validation error of the domain model: every refusal of a protocol
// message becomes one TypesError. Display texts are part of the interface
// (the runtime wraps them, Python raises them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>

#include "quodra_platform/tagged.hpp"

namespace quodra_types::error {

// The alternatives of TypesError.
struct TypesErrorCases {
  // Fields typed std::string_view hold static texts (string literals) only.
  struct MissingField {
    std::string_view field;
    bool operator==(const MissingField&) const = default;
  };
  // `owner`, when set, says whose field it is in the robot description (a
  // part, names quoted, or a top-level space); `enum_name` is then the key
  // as the description's JSON writes it.
  struct InvalidEnum {
    std::int32_t value = 0;
    std::string_view enum_name;
    std::string owner = {};
    bool operator==(const InvalidEnum&) const = default;
  };
  // With an owner, the description's key `frameId` is named.
  struct UntaggedFrame {
    std::string owner = {};
    bool operator==(const UntaggedFrame&) const = default;
  };
  struct Undeclared {
    std::string_view field;
    std::string owner = {};
    bool operator==(const Undeclared&) const = default;
  };
  struct DimensionMismatch {
    std::size_t expected = 0;
    std::size_t got = 0;
    bool operator==(const DimensionMismatch&) const = default;
  };
  struct CompositeNesting {
    std::string part;
    bool operator==(const CompositeNesting&) const = default;
  };
  struct DuplicatePart {
    std::string part;
    bool operator==(const DuplicatePart&) const = default;
  };
  struct UnknownPart {
    std::string part;
    bool operator==(const UnknownPart&) const = default;
  };
  struct PartMissing {
    std::string part;
    bool operator==(const PartMissing&) const = default;
  };
  struct OpaqueNotFlattenable {
    bool operator==(const OpaqueNotFlattenable&) const = default;
  };
  struct NoopNotExecutable {
    bool operator==(const NoopNotExecutable&) const = default;
  };
  struct Invalid {
    std::string_view field;
    std::string_view reason;
    bool operator==(const Invalid&) const = default;
  };
  // A declared limit that cannot bound anything, or a camera field that
  // cannot work. `owner` says whose it is (a joint, a space, a part or a
  // camera, names quoted), `field` is the key as the description's JSON
  // writes it.
  struct InvalidLimit {
    std::string owner;
    std::string_view field;
    std::string_view reason;
    bool operator==(const InvalidLimit&) const = default;
  };
  // Two joints of one space under one name: refusals and jogs name joints.
  // `owner` is the later joint (by index, with its part), `first` the
  // earlier one.
  struct DuplicateName {
    std::string owner;
    std::string name;
    std::string first;
    bool operator==(const DuplicateName&) const = default;
  };

  // Same order as the alternatives of Variant.
  enum class Kind : std::uint8_t {
    MissingField,
    InvalidEnum,
    UntaggedFrame,
    Undeclared,
    DimensionMismatch,
    CompositeNesting,
    DuplicatePart,
    UnknownPart,
    PartMissing,
    OpaqueNotFlattenable,
    NoopNotExecutable,
    Invalid,
    InvalidLimit,
    DuplicateName,
  };

  using Variant = std::variant<MissingField, InvalidEnum, UntaggedFrame, Undeclared,
                               DimensionMismatch, CompositeNesting, DuplicatePart, UnknownPart,
                               PartMissing, OpaqueNotFlattenable, NoopNotExecutable, Invalid,
                               InvalidLimit, DuplicateName>;
};

class TypesError : public quodra_platform::tagged::Tagged<TypesErrorCases> {
 public:
  using Tagged::Tagged;

  // The interface text of the error.
  std::string display() const;

  bool operator==(const TypesError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TypesError& e);

template <class T>
using TypesResult = std::expected<T, TypesError>;

}  // namespace quodra_types::error
