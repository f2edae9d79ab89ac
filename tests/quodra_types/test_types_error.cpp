// Validation error texts and the quoted debug form of names inside them.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quodra_types/error.hpp"
#include "quodra_types/text.hpp"

namespace {

using quodra_types::error::TypesError;
using namespace std::string_literals;

// Checks the exact wording of validation errors and the quoting of names inside them. The first
// tests build each kind of error and compare its text and variant position, then show that an
// error keeps its own copy of a name. The later tests call the quoting functions directly, first
// with whole strings and then with the two character predicates that explain which characters are
// escaped. Most cases are table rows, traced by name when they fail.
struct DisplayCase {
  const char* name;
  TypesError error;
  int kind;  // position of the variant
  std::string text;
};

TEST(TypesErrorTest, DisplayTexts) {
  const std::vector<DisplayCase> cases = {
      {"missing_field", TypesError::MissingField{"ActionSpace.space"}, 0,
       "missing required field: ActionSpace.space"},
      {"invalid_enum_negative", TypesError::InvalidEnum{-1, "Verb"}, 1,
       "invalid enum value -1 for Verb"},
      {"invalid_enum_int32_min", TypesError::InvalidEnum{INT32_MIN, "replan"}, 1,
       "invalid enum value -2147483648 for replan"},
      {"invalid_enum_positive", TypesError::InvalidEnum{7, "rotation_encoding"}, 1,
       "invalid enum value 7 for rotation_encoding"},
      {"untagged_frame", TypesError::UntaggedFrame{}, 2,
       "frame_id must be non-empty (untagged geometry is rejected, never defaulted)"},
      {"undeclared", TypesError::Undeclared{"delta_frame"}, 3,
       "delta_frame must be declared, never guessed (is UNSPECIFIED)"},
      // A description's field names its owner and is spelt as the JSON writes it.
      {"invalid_enum_owned", TypesError::InvalidEnum{9, "rotationEncoding", "part \"tcp\""}, 1,
       R"(invalid enum value 9 for rotationEncoding of part "tcp")"},
      {"untagged_frame_owned", TypesError::UntaggedFrame{"the top-level baseTwist space"}, 2,
       "frameId of the top-level baseTwist space must be non-empty (untagged geometry is rejected, never defaulted)"},
      {"undeclared_owned", TypesError::Undeclared{"rotationEncoding", "the top-level eeDelta space"}, 3,
       "rotationEncoding of the top-level eeDelta space must be declared, never guessed (is UNSPECIFIED)"},
      {"dimension_mismatch", TypesError::DimensionMismatch{7, 6}, 4,
       "dimension mismatch: expected 7, got 6"},
      {"composite_nesting", TypesError::CompositeNesting{"<nested>"}, 5,
       "Composite nesting depth is pinned to 1 in v0 (part \"<nested>\" is itself composite)"},
      {"duplicate_part", TypesError::DuplicatePart{"arm"}, 6,
       "duplicate composite part name \"arm\""},
      {"unknown_part", TypesError::UnknownPart{"arm"}, 7,
       "action references unknown part \"arm\""},
      {"part_missing", TypesError::PartMissing{"gripper"}, 8,
       "part \"gripper\" missing from composite action"},
      {"opaque", TypesError::OpaqueNotFlattenable{}, 9,
       "opaque action spaces are monitor-only and cannot be flattened for execution"},
      {"noop", TypesError::NoopNotExecutable{}, 10,
       "NOOP markers are gate outputs, not executable actions"},
      {"invalid", TypesError::Invalid{"rate_hz", "must be > 0 at the top level"}, 11,
       "invalid rate_hz: must be > 0 at the top level"},
      {"invalid_limit", TypesError::InvalidLimit{"joint \"j1\"", "max_velocity", "must not be negative"}, 12,
       "invalid max_velocity of joint \"j1\": must not be negative"},
      // Escaping of names from outside.
      {"escape_quote", TypesError::UnknownPart{"a\"b"}, 7,
       R"(action references unknown part "a\"b")"},
      {"escape_backslash", TypesError::UnknownPart{"a\\b"}, 7,
       R"(action references unknown part "a\\b")"},
      {"escape_tab_cr_lf", TypesError::PartMissing{"a\tb\rc\nd"}, 8,
       R"(part "a\tb\rc\nd" missing from composite action)"},
      {"escape_nul", TypesError::DuplicatePart{"a\0b"s}, 6,
       R"(duplicate composite part name "a\0b")"},
      {"escape_control", TypesError::UnknownPart{"bell\x07"}, 7,
       R"(action references unknown part "bell\u{7}")"},
      {"escape_del", TypesError::UnknownPart{"x\x7f"}, 7,
       R"(action references unknown part "x\u{7f}")"},
      {"escape_combining_mark", TypesError::CompositeNesting{"e\u0301"}, 5,
       R"(Composite nesting depth is pinned to 1 in v0 (part "e\u{301}" is itself composite))"},
      {"accented_letter_unchanged", TypesError::UnknownPart{"caf\u00e9"}, 7,
       "action references unknown part \"caf\u00e9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.text);
    // The position is checked apart from the text, so reordering the variants fails here even when
    // the wording is unchanged.
    EXPECT_EQ(static_cast<int>(c.error.kind()), c.kind);
  }
}

TEST(TypesErrorTest, OwnsItsPartName) {
  std::string name = "arm";
  TypesError e = TypesError::UnknownPart{name};
  // Overwrites the source after the error was built. If the error only viewed the old characters,
  // its text would now follow this string instead of still saying "arm".
  name.assign("torso");
  TypesError moved = std::move(e);
  EXPECT_EQ(moved.display(), "action references unknown part \"arm\"");
  // Equality needs both the same variant and the same name; the next check keeps the name and
  // changes only the variant.
  EXPECT_EQ(moved, TypesError(TypesError::UnknownPart{"arm"}));
  EXPECT_NE(moved, TypesError(TypesError::PartMissing{"arm"}));
}

// The input is raw bytes, which need not be valid UTF-8; the expected form includes the
// surrounding quotes.
struct QuotedCase {
  const char* name;
  std::string input;
  std::string quoted;
};

TEST(QuotedDebugTest, EscapesWhatIsNotShownAsItself) {
  const std::vector<QuotedCase> cases = {
      {"empty", "", R"("")"},
      {"plain", "arm", R"("arm")"},
      {"space_kept", "left arm", R"("left arm")"},
      {"single_quote_kept", "it's", R"("it's")"},
      {"named_escapes", "\"\\\t\r\n"s + '\0', R"("\"\\\t\r\n\0")"},
      {"c0_control", "\x01\x1b", R"("\u{1}\u{1b}")"},
      {"c1_control", "\u0085", R"("\u{85}")"},
      {"no_break_space", "a\u00a0b", R"("a\u{a0}b")"},
      {"soft_hyphen_format", "a\u00adb", R"("a\u{ad}b")"},
      {"zero_width_space_format", "\u200b", R"("\u{200b}")"},
      {"line_separator", "\u2028", R"("\u{2028}")"},
      {"unassigned", "\u0378", R"("\u{378}")"},
      {"private_use", "\ue000", R"("\u{e000}")"},
      {"noncharacter", "\U0010FFFF", R"("\u{10ffff}")"},
      {"combining_at_start", "\u0301a", R"("\u{301}a")"},
      {"enclosing_mark", "1\u20e3", R"("1\u{20e3}")"},
      {"variation_selector", "\u2764\ufe0f", "\"\u2764\\u{fe0f}\""},
      {"zero_width_non_joiner", "a\u200cb", R"("a\u{200c}b")"},
      {"spacing_mark_kept", "\u0915\u093e", "\"\u0915\u093e\""},
      {"precomposed_kept", "\u00e9\u00f1\u00fc", "\"\u00e9\u00f1\u00fc\""},
      {"cjk_and_emoji_kept", "\u4e2d\U0001F916", "\"\u4e2d\U0001F916\""},
      {"invalid_utf8_bytes", "a\xff\xc3", R"("a\xff\xc3")"},
      {"surrogate_encoding_is_bytes", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quodra_types::text::quoted_debug(c.input), c.quoted);
  }
}

TEST(QuotedDebugTest, AppendsAfterExistingText) {
  // The function adds to the string it is given, so text already there must survive unquoted.
  std::string out = "part ";
  quodra_types::text::append_quoted_debug(out, "a\"");
  EXPECT_EQ(out, R"(part "a\"")");
}

TEST(QuotedDebugTest, CharacterClasses) {
  using quodra_types::text::is_grapheme_extend;
  using quodra_types::text::is_printable;
  // The character tables belong to one Unicode version, and the expectations below depend on it:
  // U+1FAF6 is assigned and printable, its neighbour U+1FAF7 is not. New tables mean checking
  // these boundary characters again.
  EXPECT_EQ(quodra_types::text::UNICODE_VERSION, "14.0.0");
  // Printable: graphic characters and the plain space.
  for (char32_t c : {U' ', U'~', U'\u00e9', U'\u0301', U'\u4e2d', U'\U0001F916', U'\U0001FAF6'}) {
    // The cast prints the failing code point as a number, because char32_t cannot be streamed to a
    // narrow stream.
    EXPECT_TRUE(is_printable(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Not printable: controls, formats, surrogates, private use, unassigned,
  // separators other than the plain space, and anything past U+10FFFF.
  for (char32_t c : {U'\0', char32_t(0x7F), char32_t(0x9F), U'\u00a0', U'\u2028', U'\u2029',
                     U'\u3000', U'\ufeff', char32_t(0xD800), U'\ue000', U'\U000E0001',
                     char32_t(0x1FAF7), char32_t(0x110000)}) {
    // Surrogates and values past U+10FFFF are built with casts above, since a character literal
    // cannot name them.
    EXPECT_FALSE(is_printable(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'\u0300', U'\u036f', U'\u0489', U'\u200c', U'\ufe0f', U'\U000E0100'}) {
    // U+0301 shows why two predicates are needed: such marks count as printable, yet quoting must
    // escape them because they would join the character before them.
    EXPECT_TRUE(is_grapheme_extend(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u00e9', U'\u200d', U'\u093e', U'\u0903'}) {
    // The joiner U+200D is not in this class but is still escaped as a format character. The
    // spacing marks U+093E and U+0903 are in neither group, so they are shown as they are.
    EXPECT_FALSE(is_grapheme_extend(c)) << std::hex << static_cast<unsigned>(c);
  }
}

}  // namespace
