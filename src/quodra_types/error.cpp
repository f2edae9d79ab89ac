/*
 * Turns a TypesError into its interface text. `display()` visits the stored variant with
 * `Display`, which has one overload per alternative, and the stream operator prints that same
 * text. Part names and duplicate joint names go through `text::quoted_debug`, while owners are
 * inserted as they are because the names in them arrive already quoted. Callers wrap or raise
 * these texts, so a changed wording here changes the interface.
 */
#include "quodra_types/error.hpp"

#include <ostream>

#include <absl/strings/str_cat.h>

#include "quodra_types/text.hpp"

namespace quodra_types::error {
namespace {

// absl::string_view can be a type of its own, separate from std::string_view, so views are
// converted before they reach StrCat.
absl::string_view av(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// " of <owner>", or nothing without one.
std::string of(const std::string& owner) { return owner.empty() ? std::string() : absl::StrCat(" of ", owner); }

// std::visit needs a matching call for each alternative, so a new error case does not compile
// until it has an overload here.
struct Display {
  std::string operator()(const TypesError::MissingField& e) const {
    return absl::StrCat("missing required field: ", av(e.field));
  }
  std::string operator()(const TypesError::InvalidEnum& e) const {
    // InvalidEnum{9, "SpaceKind"} gives "invalid enum value 9 for SpaceKind"; a non-empty owner
    // adds " of " and its text at the end.
    return absl::StrCat("invalid enum value ", e.value, " for ", av(e.enum_name), of(e.owner));
  }
  std::string operator()(const TypesError::UntaggedFrame& e) const {
    return absl::StrCat(e.owner.empty() ? "frame_id" : "frameId", of(e.owner),
                        " must be non-empty (untagged geometry is rejected, never defaulted)");
  }
  std::string operator()(const TypesError::Undeclared& e) const {
    return absl::StrCat(av(e.field), of(e.owner), " must be declared, never guessed (is UNSPECIFIED)");
  }
  std::string operator()(const TypesError::DimensionMismatch& e) const {
    return absl::StrCat("dimension mismatch: expected ", e.expected, ", got ", e.got);
  }
  std::string operator()(const TypesError::CompositeNesting& e) const {
    return absl::StrCat("Composite nesting depth is pinned to 1 in v0 (part ",
                        text::quoted_debug(e.part), " is itself composite)");
  }
  std::string operator()(const TypesError::DuplicatePart& e) const {
    return absl::StrCat("duplicate composite part name ", text::quoted_debug(e.part));
  }
  std::string operator()(const TypesError::UnknownPart& e) const {
    return absl::StrCat("action references unknown part ", text::quoted_debug(e.part));
  }
  std::string operator()(const TypesError::PartMissing& e) const {
    return absl::StrCat("part ", text::quoted_debug(e.part), " missing from composite action");
  }
  std::string operator()(const TypesError::OpaqueNotFlattenable&) const {
    return "opaque action spaces are monitor-only and cannot be flattened for execution";
  }
  std::string operator()(const TypesError::NoopNotExecutable&) const {
    return "NOOP markers are gate outputs, not executable actions";
  }
  std::string operator()(const TypesError::Invalid& e) const {
    return absl::StrCat("invalid ", av(e.field), ": ", av(e.reason));
  }
  std::string operator()(const TypesError::InvalidLimit& e) const {
    return absl::StrCat("invalid ", av(e.field), " of ", e.owner, ": ", av(e.reason));
  }
  std::string operator()(const TypesError::DuplicateName& e) const {
    return absl::StrCat("invalid name of ", e.owner, ": ", text::quoted_debug(e.name), " is also the name of ",
                        e.first);
  }
};

}  // namespace

std::string TypesError::display() const { return std::visit(Display{}, v_); }

std::ostream& operator<<(std::ostream& os, const TypesError& e) { return os << e.display(); }

}  // namespace quodra_types::error
