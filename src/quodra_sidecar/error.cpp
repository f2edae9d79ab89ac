/*
 * Renders a SidecarError as one line of text by dispatching on the alternative it holds; streaming
 * goes through the same text, so logs and callers of display() see identical wording.
 */
#include "quodra_sidecar/error.hpp"

#include <absl/strings/str_cat.h>

#include <ostream>

#include "quodra_types/text.hpp"

namespace quodra_sidecar::error {

std::string SidecarError::display() const {
  // There is no catch-all overload, so a new alternative in Variant stops std::visit from
  // compiling until it gets its text here.
  struct Visitor {
    std::string operator()(const Json& e) const { return absl::StrCat("json: ", e.message); }
    std::string operator()(const MessageNotFound& e) const {
      return absl::StrCat("message type ", quodra_types::text::quoted_debug(e.name),
                          " not found in the embedded descriptor set");
    }
    std::string operator()(const ProtoTranscode& e) const {
      return absl::StrCat("proto transcode: ", e.message);
    }
    // The error keeps the bare errno, which equality compares; it becomes words only here.
    std::string operator()(const Io& e) const {
      return absl::StrCat("io: ", quodra_platform::mcap::os_error_text(e.os_error));
    }
    std::string operator()(const Mcap& e) const {
      return absl::StrCat("mcap: ", e.error.display());
    }
    std::string operator()(const InvalidRecord& e) const {
      return absl::StrCat("invalid sidecar record: ", e.message);
    }
    // Only the reference is quoted; an empty reason leaves the text ending in ": ".
    std::string operator()(const ArchiveRef& e) const {
      return absl::StrCat("archive ref ", quodra_types::text::quoted_debug(e.reference),
                          " cannot be resolved: ", e.reason);
    }
  };
  return std::visit(Visitor{}, v_);
}

std::ostream& operator<<(std::ostream& os, const SidecarError& e) { return os << e.display(); }

}  // namespace quodra_sidecar::error
