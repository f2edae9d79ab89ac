// Proto3 JSON by message name: the writer's exact output, the reader's
// acceptance and refusals, and the recording error texts.
#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "quodra/v0/control.pb.h"
#include "quodra/v0/descriptors.pb.h"
#include "quodra/v0/services.pb.h"
#include "quodra/v0/sidecar.pb.h"
#include "quodra_sidecar/error.hpp"
#include "quodra_sidecar/json.hpp"

namespace {

namespace v0 = quodra::v0;
using quodra_sidecar::error::SidecarError;
namespace sj = quodra_sidecar::json;

struct WriteCase {
  const char* label;
  // The call is deferred, so the conversion runs inside the loop, next to the check that prints
  // its label.
  std::function<std::expected<std::string, SidecarError>()> write;
  const char* want;
};

// The name is read from the generated type, so a case cannot pair a message with the wrong name.
// The returned function holds its own copy of fill, because it runs after json_of has returned.
template <class T>
std::function<std::expected<std::string, SidecarError>()> json_of(std::function<void(T&)> fill) {
  return [fill] {
    // Each run starts from a default message; what fill leaves alone must be missing from the
    // output.
    T m;
    fill(m);
    return sj::message_to_json(T::descriptor()->full_name(), m);
  };
}

// Compares exact text, so key order, number format and spacing are all fixed: the output has no
// blanks between tokens. Fields without presence vanish at their default, while a message or an
// explicit-presence field is written once it has been set, even if empty or 0.
TEST(SidecarJson, WriterOutput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const WriteCase cases[] = {
      {"every field at its default", json_of<v0::Sidecar>([](auto&) {}), "{}"},
      {"int64 as a quoted decimal, enum 0 and empty text omitted",
       json_of<v0::Sidecar>([](v0::Sidecar& s) {
         s.set_t_start_unix_ns(-5);
         // Zero and the empty text below are set on purpose: these fields have no presence, so
         // setting them to the default equals not setting them.
         s.set_outcome(v0::TERMINAL_OUTCOME_UNSPECIFIED);
         s.set_task("");
       }),
       R"({"tStartUnixNs":"-5"})"},
      {"lowerCamelCase names, enum by name, field-number order",
       json_of<v0::Sidecar>([](v0::Sidecar& s) {
         // Set in a different order from the expected output, which shows that the order of the
         // calls plays no part.
         s.set_outcome(v0::TERMINAL_OUTCOME_ABORTED_RETAKE);
         s.set_sidecar_version(1);
         s.set_t_end_unix_ns(std::numeric_limits<std::int64_t>::min());
       }),
       R"({"sidecarVersion":1,"tEndUnixNs":"-9223372036854775808","outcome":"TERMINAL_OUTCOME_ABORTED_RETAKE"})"},
      {"a present message at its default and an unset optional message",
       json_of<v0::Sidecar>([](v0::Sidecar& s) { s.mutable_bounds(); }), R"({"bounds":{}})"},
      {"an explicit-presence field set to its default is written",
       json_of<v0::Sidecar>([](v0::Sidecar& s) { s.mutable_post_reset_bounds(); }),
       R"({"postResetBounds":{}})"},
      {"explicit-presence double at 0",
       json_of<v0::ProprioSample>([](v0::ProprioSample& p) { p.set_gripper(0.0); }),
       R"({"gripper":0})"},
      {"repeated doubles, shortest round-trip text",
       json_of<v0::ProprioSample>([](v0::ProprioSample& p) {
         // Whole values lose their decimal point, and exponents have a sign and at least two
         // digits: 1e20 becomes 1e+20 and -1.5e-7 becomes -1.5e-07.
         for (double d : {1.0, 2.5, 0.1, 1e20, -1.5e-7}) p.add_joint_pos(d);
       }),
       R"({"jointPos":[1,2.5,0.1,1e+20,-1.5e-07]})"},
      {"non-finite doubles as strings",
       json_of<v0::ProprioSample>([&](v0::ProprioSample& p) {
         // JSON has no number syntax for these three values, so quoted names stand in for them.
         p.add_joint_vel(nan);
         p.add_joint_vel(inf);
         p.add_joint_vel(-inf);
       }),
       R"({"jointVel":["NaN","Infinity","-Infinity"]})"},
      {"uint64 as a quoted decimal",
       json_of<v0::ActionChunk>([](v0::ActionChunk& c) {
         // The largest 64-bit value is beyond what a double can hold exactly, so a reader that
         // parses numbers as doubles would alter it if it were not quoted.
         c.set_seq(std::numeric_limits<std::uint64_t>::max());
       }),
       R"({"seq":"18446744073709551615"})"},
      {"string escapes: quote, backslash, controls; UTF-8 and DEL as they are",
       json_of<v0::Sidecar>([](v0::Sidecar& s) {
         s.set_task(std::string("q\"b\\n\n\t\r\b\f\x01\x1f\x7f\xc3\xa9", 15));
       }),
       R"({"task":"q\"b\\n\n\t\r\b\f\u0001\u001f)" "\x7f\xc3\xa9" R"("})"},
      {"a map of texts",
       json_of<v0::Sidecar>([](v0::Sidecar& s) { (*s.mutable_task_metadata())["k"] = "v"; }),
       R"({"taskMetadata":{"k":"v"}})"},
      {"bytes in standard base64 with padding",
       json_of<v0::FrameStill>([](v0::FrameStill& f) { f.set_data(std::string("\x00\xff\x10\x41", 4)); }),
       R"({"data":"AP8QQQ=="})"},
      {"a oneof arm holding an empty message is written",
       json_of<v0::EpisodeEvent>([](v0::EpisodeEvent& e) {
         e.set_t_ns(7);
         // Selecting the arm is enough for it to be written as {}. Without that a reader could not
         // tell which kind of event it was.
         e.mutable_state();
       }),
       R"({"tNs":"7","state":{}})"},
      {"an enum number the schema does not name is written as a number",
       json_of<v0::Sidecar>([](v0::Sidecar& s) { s.set_outcome(static_cast<v0::TerminalOutcome>(42)); }),
       R"({"outcome":42})"},
      {"sidecar_to_json",
       [] {
         // The convenience call takes no message name and must give the same form as
         // message_to_json does for this type.
         v0::Sidecar s;
         s.set_episode_id("ep-1");
         s.set_t_start_unix_ns(1700000000000000000);
         return sj::sidecar_to_json(s);
       },
       R"({"episodeId":"ep-1","tStartUnixNs":"1700000000000000000"})"},
  };
  for (const auto& c : cases) {
    auto got = c.write();
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.label;
  }
}

TEST(SidecarJson, WriterRefusals) {
  struct Case {
    const char* label;
    // The conversions run while the table is built, so this holds results and not functions.
    std::expected<std::string, SidecarError> got;
    const char* want;
  };
  // The name alone decides the first refusal, since the message passed is valid. In the second,
  // 0x12 announces field 2 with a length, 0x05 promises five bytes and two follow, hence the
  // underflow. The literal is split because "\x05ab" would be read as one long hex escape.
  const Case cases[] = {
      {"unknown message name", sj::message_to_json("quodra.v0.Nope", v0::Sidecar{}),
       R"(message type "quodra.v0.Nope" not found in the embedded descriptor set)"},
      {"bytes that do not decode", sj::encoded_to_json("quodra.v0.Sidecar", std::string("\x12\x05" "ab", 4)),
       "proto transcode: failed to decode Protobuf message: Sidecar.episode_id: buffer underflow"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.label;
    EXPECT_EQ(c.got.error().display(), c.want) << c.label;
  }
}

// nested_arrays(3) gives "[[[]]]". The depth must not be negative, as the cast would turn it into
// a huge length.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(SidecarJson, ReaderAccepts) {
  struct Case {
    const char* label;
    std::string text;
    // Builds the expected message from a default one; an empty function means the text must add
    // nothing.
    std::function<void(v0::Sidecar&)> want;
  };
  // The enclosing object counts as a level, so 127 arrays inside it make the 128 that are still
  // accepted. The limit applies to an unknown field as well, although its content is dropped.
  const Case cases[] = {
      {"empty object", "{}", [](auto&) {}},
      {"unknown fields dropped at every level",
       R"({"extra":{"a":[1,{"b":null}]},"bounds":{"tStartNs":"3","nope":true}})",
       [](v0::Sidecar& s) { s.mutable_bounds()->set_t_start_ns(3); }},
      {"trailing space, tab, line feed, carriage return", "{\"task\":\"t\"} \t\n\r",
       [](v0::Sidecar& s) { s.set_task("t"); }},
      {"schema names, enum numbers, 64-bit integers as numbers",
       R"({"episode_id":"e","outcome":2,"t_start_unix_ns":-9223372036854775808,"sidecarVersion":"3"})",
       [](v0::Sidecar& s) {
         s.set_episode_id("e");
         // The text gives the number 2 here. A bare number is accepted for an enum, while the same
         // digit in quotes is among the refusals.
         s.set_outcome(v0::TERMINAL_OUTCOME_FAILURE);
         s.set_t_start_unix_ns(std::numeric_limits<std::int64_t>::min());
         // The text has this 32-bit field in quotes and the 64-bit one above without them: either
         // form is read for both widths.
         s.set_sidecar_version(3);
       }},
      {"null means the default", R"({"task":null,"bounds":null})", [](auto&) {}},
      {"escapes and a surrogate pair", R"({"task":"\u00e9\ud83d\ude00\n\/"})",
       [](v0::Sidecar& s) { s.set_task("\xc3\xa9\xf0\x9f\x98\x80\n/"); }},
      {"128 levels of nesting", R"({"extra":)" + nested_arrays(127) + "}", [](auto&) {}},
      {"a map", R"({"taskMetadata":{"a":"1","b":"2"}})",
       [](v0::Sidecar& s) {
         (*s.mutable_task_metadata())["a"] = "1";
         (*s.mutable_task_metadata())["b"] = "2";
       }},
  };
  for (const auto& c : cases) {
    auto got = sj::message_from_json<v0::Sidecar>("quodra.v0.Sidecar", c.text);
    ASSERT_TRUE(got.has_value()) << c.label << ": " << got.error().display();
    v0::Sidecar want;
    c.want(want);
    // Equality includes the presence of messages, so "bounds": null must leave bounds unset and
    // not merely empty.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got, want)) << c.label;
  }
}

TEST(SidecarJson, ReaderRefusals) {
  struct Case {
    const char* label;
    std::string text;
    const char* want;  // exact display, or a prefix when it ends in "..."
  };
  // Columns count from 1, and 0 is used for empty input. The start {"task":" takes nine columns,
  // so a bad byte right after it is at 10. The trailing comma is reported at the brace that
  // follows it, 13, and the lone surrogate just past its escape, 16. An enum error points at the
  // opening quote of the value: 12 for outcome. With 128 arrays after the nine characters of
  // {"extra": the last bracket is at 137, where level 129 begins.
  const Case cases[] = {
      {"a second value", "{} {}", "json: trailing characters at line 1 column 4"},
      {"a stray character after a newline", "{}\nx", "json: trailing characters at line 2 column 1"},
      {"a NUL after the value", std::string("{}\0", 3), "json: trailing characters at line 1 column 3"},
      {"129 levels of nesting", R"({"extra":)" + nested_arrays(128) + "}",
       "json: recursion limit exceeded at line 1 column 137"},
      {"not an object", "[]", "json: invalid type: sequence, expected a JSON object at line 1 column 1"},
      {"empty input", "", "json: EOF while parsing a value at line 1 column 0"},
      {"cut short", R"({"task":"x")", "json: EOF while parsing an object at line 1 column 11"},
      {"invalid UTF-8 in a string", "{\"task\":\"\xc3\x28\"}",
       "json: invalid UTF-8 in string at line 1 column 10"},
      {"a raw control character in a string", "{\"task\":\"a\x01\"}",
       "json: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      {"a trailing comma", R"({"task":"x",})", "json: trailing comma at line 1 column 13"},
      {"a lone surrogate", R"({"task":"\udc00"})",
       "json: lone trailing surrogate in hex escape at line 1 column 16"},
      {"a type mismatch", R"({"task":5})", "json: ..."},
      {"an enum name the schema does not define", R"({"outcome":"TERMINAL_OUTCOME_MAYBE"})",
       "json: unknown value \"TERMINAL_OUTCOME_MAYBE\" for enum quodra.v0.TerminalOutcome at line 1 "
       "column 12"},
      {"an unknown enum name deep in a list",
       R"({"claims":[{"claim":{"spaces":["SPACE_KIND_OPAQUE","x"]}}]})",
       "json: unknown value \"x\" for enum quodra.v0.SpaceKind at line 1 column 52"},
      {"an enum number as a string", R"({"outcome":"2"})", "json: ..."},
      {"an out-of-range 32-bit integer", R"({"sidecarVersion":4294967296})", "json: ..."},
  };
  for (const auto& c : cases) {
    auto got = sj::message_from_json<v0::Sidecar>("quodra.v0.Sidecar", c.text);
    ASSERT_FALSE(got.has_value()) << c.label;
    // The category is checked as well as the text, so callers may branch on it. Cases ending in
    // "..." depend on this, since their wording is left open.
    EXPECT_TRUE(got.error().is<SidecarError::Json>()) << c.label << ": " << got.error().display();
    const std::string want = c.want;
    if (want.ends_with("...")) {
      // Removing the three dots from "json: ..." leaves the prefix "json: ".
      EXPECT_TRUE(got.error().display().starts_with(want.substr(0, want.size() - 3)))
          << c.label << ": " << got.error().display();
    } else {
      EXPECT_EQ(got.error().display(), want) << c.label;
    }
  }
  // An unknown name is refused even though the C++ type is valid and the text is a good object,
  // and the error is the one for names, not a JSON error.
  auto missing = sj::message_from_json<v0::Sidecar>("quodra.v0.Missing", "{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(),
            R"(message type "quodra.v0.Missing" not found in the embedded descriptor set)");
}

TEST(SidecarJson, DescriptorLookup) {
  // The lookup yields a pointer inside an expected, so it takes two dereferences to reach the
  // name.
  auto d = sj::descriptor("quodra.v0.RobotDescription");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->full_name(), "quodra.v0.RobotDescription");
  // The pool is our own, built from the embedded set, not the generated one.
  EXPECT_NE(*d, v0::RobotDescription::descriptor());
  // Two lookups of a nested type must give the same pointer. This would fail if the pool were
  // built anew for each call.
  EXPECT_EQ(*sj::descriptor("quodra.v0.Composite.Part"), *sj::descriptor("quodra.v0.Composite.Part"));
  auto bad = sj::descriptor("quodra.v0.Sidecar.Nope\n");
  ASSERT_FALSE(bad.has_value());
  // The error stores the name as given, with a real line feed. Its display escapes it, so the
  // expected text below has a backslash and an n and stays on one line.
  EXPECT_EQ(bad.error(), SidecarError::message_not_found("quodra.v0.Sidecar.Nope\n"));
  EXPECT_EQ(bad.error().display(),
            R"(message type "quodra.v0.Sidecar.Nope\n" not found in the embedded descriptor set)");
}

TEST(SidecarJson, RobotDescriptionRoundTrip) {
  // Has a composite inside a composite, so recursion is covered, and an unknown key at the top
  // that reading must drop.
  const std::string text = R"({
    "name": "arm", "robotId": "r-1", "cellId": "c-1", "unknownTopLevel": {"x": 1},
    "actionSpace": {"composite": {"parts": [
      {"name": "left", "space": {"composite": {"parts": [{"name": "inner"}]}}}]}}
  })";
  auto robot = sj::message_from_json<v0::RobotDescription>("quodra.v0.RobotDescription", text);
  ASSERT_TRUE(robot.has_value()) << robot.error().display();
  auto json = sj::message_to_json("quodra.v0.RobotDescription", *robot);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->find("unknownTopLevel"), std::string::npos);
  auto again = sj::message_from_json<v0::RobotDescription>("quodra.v0.RobotDescription", *json);
  ASSERT_TRUE(again.has_value());
  // Comparing the encoded bytes shows that nothing was lost or changed on the way through JSON;
  // the check after it shows that writing a second time gives the same text.
  EXPECT_EQ(again->SerializeAsString(), robot->SerializeAsString());
  EXPECT_EQ(*sj::message_to_json("quodra.v0.RobotDescription", *again), *json);
}

// A composite action space nests three messages and four JSON levels deep
// per level: 31 levels stay within 128 JSON levels, 32 do not.
TEST(SidecarJson, DeepRecursiveMessages) {
  // Builds n composites inside each other around an empty innermost space. With the outer object
  // and that space, 31 levels reach 1 + 31 * 4 + 1 = 126 JSON levels.
  const auto nested = [](int n) {
    std::string open, close;
    for (int i = 0; i < n; ++i) {
      open += R"({"composite":{"parts":[{"name":"p","space":)";
      // Closes in reverse what one pass opened: the part, the parts array, the composite and the
      // space.
      close += "}]}}";
    }
    return R"({"actionSpace":)" + open + "{}" + close + "}";
  };
  auto ok = sj::message_from_json<v0::RobotDescription>("quodra.v0.RobotDescription", nested(31));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  // Points into the parsed message, so ok has to outlive the walk.
  const v0::ActionSpace* space = &ok->action_space();
  int depth = 0;
  // Ends at the innermost space, which has no composite. Counting the steps proves that no level
  // was cut off silently.
  while (space->has_composite()) {
    space = &space->composite().parts(0).space();
    ++depth;
  }
  EXPECT_EQ(depth, 31);
  auto deep = sj::message_from_json<v0::RobotDescription>("quodra.v0.RobotDescription", nested(32));
  ASSERT_FALSE(deep.has_value());
  // The opening text has 15 characters and each level adds 43. After 31 levels that is 15 + 1333 =
  // 1348, and the 24th character of the next level, the brace of its part, opens JSON level 129 at
  // column 1372.
  EXPECT_EQ(deep.error().display(), "json: recursion limit exceeded at line 1 column 1372");
}

TEST(SidecarError, Displays) {
  using quodra_platform::mcap::McapError;
  // The cases follow the order of the error kinds, which the loop relies on, so a new kind needs
  // its case at the matching place. Names and references are quoted with escapes: a"b is shown as
  // a\"b and a tab as \t. System errors show the platform's text and the number.
  const std::pair<SidecarError, std::string> cases[] = {
      {SidecarError::json("trailing characters at line 1 column 3"),
       "json: trailing characters at line 1 column 3"},
      {SidecarError::message_not_found("a\"b"),
       R"(message type "a\"b" not found in the embedded descriptor set)"},
      {SidecarError::proto_transcode("failed to decode Protobuf message: invalid varint"),
       "proto transcode: failed to decode Protobuf message: invalid varint"},
      {SidecarError::io(ENOENT), "io: No such file or directory (os error 2)"},
      {SidecarError::mcap(McapError::Io{EACCES}), "mcap: Permission denied (os error 13)"},
      {SidecarError::invalid_record("sidecar has an empty episode_id"),
       "invalid sidecar record: sidecar has an empty episode_id"},
      {SidecarError::archive_ref("ref\t1", "no resolver"),
       R"(archive ref "ref\t1" cannot be resolved: no resolver)"},
  };
  int kind = 0;
  for (const auto& [err, want] : cases) {
    EXPECT_EQ(err.display(), want);
    // Counts along with the table from 0, so each error must report the kind at its own position.
    // Inserting or moving a kind changes these numbers and fails here.
    EXPECT_EQ(static_cast<int>(err.kind()), kind++) << want;
  }
}

}  // namespace
