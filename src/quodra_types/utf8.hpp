// Strict UTF-8 validation: no overlong forms, no surrogates, nothing past
// U+10FFFF. Protocol strings must pass it before they are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quodra_types::utf8 {

// Length of the valid prefix of `s` (== s.size() when all of it is valid).
std::size_t valid_prefix(std::string_view s) noexcept;

inline bool valid(std::string_view s) noexcept { return valid_prefix(s) == s.size(); }

}  // namespace quodra_types::utf8
