// Shared text helpers: the quoted debug form of a text, used wherever an
// error or status text shows a name that came from outside.
//
// The quoted debug form puts the text between double quotes and escapes:
//   "  -> \"        \  -> \\        tab, CR, LF, NUL -> \t \r \n \0
//   a character with Grapheme_Extend=Yes (it combines with the one before,
//   e.g. U+0301) -> \u{301}
//   a character that is not printable -> \u{XX} (lowercase hex, no leading
//   zeros)
//   a byte that is not part of valid UTF-8 -> \xNN (two lowercase hex digits)
// Everything else is copied unchanged (so "é" as U+00E9 stays as it is).
//
// "Not printable" means general category Cc, Cf, Cs, Co, Cn (unassigned),
// Zl, Zp, or Zs other than U+0020 SPACE. Both tables are generated for
// Unicode 14.0.0 (see text.cpp) and the combining rule is checked first, so
// a combining mark is escaped even though it is printable.
#pragma once

#include <string>
#include <string_view>

namespace quodra_types::text {

// The Unicode version the character tables were generated for.
inline constexpr std::string_view UNICODE_VERSION = "14.0.0";

// Whether `c` is shown as itself in the debug form (ignoring the escapes of
// quote, backslash and the named controls).
bool is_printable(char32_t c) noexcept;

// Whether `c` has the Unicode property Grapheme_Extend.
bool is_grapheme_extend(char32_t c) noexcept;

// Appends the quoted debug form of `s` (quotes included) to `out`.
void append_quoted_debug(std::string& out, std::string_view s);

// The quoted debug form of `s`, quotes included.
std::string quoted_debug(std::string_view s);

// Numbers as the system writes them: the shortest decimal that reads back to
// the same double, never in exponent form; "NaN", "inf" and "-inf" for the
// values without digits. The debug form gives a whole number a ".0"
// (1.0 -> "1.0"), the display form does not (1.0 -> "1", 0.0 -> "0").
std::string number_debug(double v);
std::string number_display(double v);

}  // namespace quodra_types::text
