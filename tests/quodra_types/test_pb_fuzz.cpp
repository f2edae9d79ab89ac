// Bounded differential fuzz of the wire checker against libprotobuf:
// - whatever the checker accepts, libprotobuf parses, to the same message;
// - whatever libprotobuf rejects, the checker rejects.
// Inputs are encodings of random messages, mutated, plus plain random bytes.
// The seed and the number of inputs are fixed so a failure replays exactly.
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/stubs/logging.h>

#include "quodra_types/pb.hpp"
#include "support_pb.hpp"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Builds random messages by reflection, serializes them, damages the bytes and gives each input to
// both the checker and libprotobuf. One random engine, owned by Gen, supplies the message type,
// the field contents and the edits, so adding, removing or reordering a single draw changes the
// inputs that follow it. The test loop fills a message, chooses its intact bytes, random bytes or
// a mutated copy, then compares the two verdicts and, for accepted inputs, the two parsed
// messages.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // The distribution includes both ends, so below(8) yields 0 to 7. n must be at least 1, since n
  // - 1 wraps for 0 and would open the whole 64-bit range.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(below(100)) < percent; }

  // Joins zero to five pieces, each a complete UTF-8 character of one to four bytes, so a string
  // field starts out valid and turns invalid only through later edits to the bytes.
  std::string text() {
    static const char* pieces[] = {"a", "Z", "0", "_", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\xa4\x96", "\"", "\\"};
    std::string s;
    for (auto n = below(6); n > 0; --n) s += pieces[below(std::size(pieces))];
    return s;
  }

  // Five draws in eight give a fixed value. Negative zero equals zero under == and NaN does not
  // equal itself, so these values exercise more than ordinary comparison does.
  double number() {
    switch (below(8)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::quiet_NaN();
      case 3: return std::numeric_limits<double>::infinity();
      case 4: return -1.5;
      default: return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
    }
  }

  // Callers narrow the result for 32-bit fields: the 64-bit minimum becomes 0 there, while -1
  // stays -1 as signed and becomes the maximum as unsigned.
  std::int64_t integer() {
    switch (below(5)) {
      case 0: return 0;
      case 1: return -1;
      case 2: return std::numeric_limits<std::int64_t>::min();
      case 3: return static_cast<std::int64_t>(below(300));
      default: return static_cast<std::int64_t>(rng_());
    }
  }

  void fill(Message& m, int depth) {
    const Descriptor* d = m.GetDescriptor();
    const Reflection* r = m.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Nested messages get fewer fields than the root, which together with the depth limit keeps
      // the inputs small.
      if (!chance(depth == 0 ? 60 : 35)) continue;
      if (f->is_repeated()) {
        const auto n = below(f->is_map() ? 3 : 4);
        for (std::uint64_t k = 0; k < n; ++k) add(m, r, f, depth);
      } else {
        set(m, r, f, depth);
      }
    }
  }

 private:
  void set(Message& m, const Reflection* r, const FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE: r->SetDouble(&m, f, number()); break;
      case FieldDescriptor::CPPTYPE_INT32: r->SetInt32(&m, f, static_cast<std::int32_t>(integer())); break;
      case FieldDescriptor::CPPTYPE_INT64: r->SetInt64(&m, f, integer()); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->SetUInt32(&m, f, static_cast<std::uint32_t>(integer())); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->SetUInt64(&m, f, static_cast<std::uint64_t>(integer())); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->SetBool(&m, f, chance(50)); break;
      // The range is -1 to 6, so the raw number can be negative or one that the enum does not
      // declare.
      case FieldDescriptor::CPPTYPE_ENUM: r->SetEnumValue(&m, f, static_cast<int>(below(8)) - 1); break;
      case FieldDescriptor::CPPTYPE_STRING:
        // Zero to three bytes of 0xff, which never occurs in UTF-8 but is legal content for a
        // bytes field.
        r->SetString(&m, f, f->type() == FieldDescriptor::TYPE_BYTES ? std::string(below(4), '\xff') : text());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        // MutableMessage marks the field as present even when the depth limit leaves it empty.
        // Messages down to depth 4 are filled, which ends the recursion for types that contain
        // themselves.
        Message* sub = r->MutableMessage(&m, f);
        if (depth < 4) fill(*sub, depth + 1);
        break;
      }
      default: break;
    }
  }

  void add(Message& m, const Reflection* r, const FieldDescriptor* f, int depth) {
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(&m, f, number()); break;
      case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(&m, f, static_cast<std::int32_t>(integer())); break;
      case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(&m, f, integer()); break;
      case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(&m, f, static_cast<std::uint32_t>(integer())); break;
      case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(&m, f, static_cast<std::uint64_t>(integer())); break;
      case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(&m, f, chance(50)); break;
      case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(&m, f, static_cast<int>(below(8)) - 1); break;
      case FieldDescriptor::CPPTYPE_STRING:
        r->AddString(&m, f, f->type() == FieldDescriptor::TYPE_BYTES ? std::string(below(4), '\x80') : text());
        break;
      case FieldDescriptor::CPPTYPE_MESSAGE: {
        Message* sub = r->AddMessage(&m, f);
        if (depth < 4) fill(*sub, depth + 1);
        break;
      }
      default: break;
    }
  }

  std::mt19937_64 rng_;
};

std::string mutate(Gen& g, std::string s, const std::string& donor) {
  for (auto ops = 1 + g.below(3); ops > 0; --ops) {
    // Drawn again for each edit because the length may have changed. The upper bound is the length
    // itself, so an insertion can also land after the last byte.
    const auto pos = s.empty() ? 0 : g.below(s.size() + 1);
    switch (g.below(7)) {
      case 0:
        if (!s.empty()) s[g.below(s.size())] ^= static_cast<char>(1u << g.below(8));
        break;
      case 1:
        if (!s.empty()) s[g.below(s.size())] = static_cast<char>(g.below(256));
        break;
      case 2: s.insert(pos, 1, static_cast<char>(g.below(256))); break;
      case 3:
        if (pos < s.size()) s.erase(pos, 1 + g.below(3));
        break;
      // Cuts the input at pos, which leaves it empty for 0 and unchanged when pos is the length.
      case 4: s.resize(pos); break;
      case 5:
        if (!donor.empty()) {
          const auto from = g.below(donor.size());
          s.insert(pos, donor.substr(from, 1 + g.below(8)));
        }
        break;
      case 6:
        if (!s.empty()) {
          const auto from = g.below(s.size());
          // substr copies the bytes before the insertion moves them, and it clamps the length at
          // the end of the string.
          s.insert(pos, s.substr(from, 1 + g.below(6)));
        }
        break;
    }
  }
  return s;
}

void silent_log(google::protobuf::LogLevel, const char*, int, const std::string&) {}

TEST(DifferentialFuzz, CheckerAgreesWithLibprotobuf) {
  // libprotobuf logs refusals (invalid UTF-8) to stderr; they are expected here.
  auto* previous = google::protobuf::SetLogHandler(&silent_log);
  const char* types[] = {"quodra.v0.RobotDescription", "quodra.v0.EpisodeEvent", "quodra.v0.Sidecar",
                         "quodra.v0.GateServerMessage", "quodra.v0.GateClientMessage",
                         "quodra.v0.TeleopStreamPacket", "quodra.v0.ClutchTransition",
                         "quodra.v0.ActionChunk", "quodra.v0.ObservationUpdate", "quodra.v0.HeartbeatAck",
                         "quodra.v0.RegisterResponse", "quodra.v0.ResetProgress"};
  constexpr int kInputs = 250000;
  Gen g(0x5eed'0f'c0dec);
  int accepted = 0, lib_rejected = 0;
  for (int i = 0; i < kInputs; ++i) {
    const std::string type = types[g.below(std::size(types))];
    auto seed_msg = quodra_test::new_message(type);
    g.fill(*seed_msg, 0);
    const std::string valid = seed_msg->SerializeAsString();
    std::string input;
    // One input in ten stays intact, one is up to 23 random bytes and the other eight are mutated.
    // The donor is the same message serialized again, so spliced fragments tend to carry tags that
    // the type declares.
    switch (g.below(10)) {
      case 0: input = valid; break;
      case 1:
        for (auto n = g.below(24); n > 0; --n) input.push_back(static_cast<char>(g.below(256)));
        break;
      default: input = mutate(g, valid, seed_msg->SerializeAsString()); break;
    }

    // A fresh message for each input makes the merge comparable with a plain parse.
    auto ours = quodra_test::new_message(type);
    auto checked = quodra_types::pb::detail::merge_checked(*ours, input);
    auto lib = quodra_test::new_message(type);
    const bool lib_ok = lib->ParseFromString(input);
    if (!lib_ok) ++lib_rejected;
    if (!checked.has_value()) {
      // ParserRejected means the bytes got past the checker and were then refused by the parser,
      // so it counts as a disagreement even though checked holds an error. The other kinds pass
      // whatever lib_ok says, because the checker may be stricter than libprotobuf.
      ASSERT_NE(checked.error().kind, quodra_types::pb::DecodeErrorKind::ParserRejected)
          << "libprotobuf refused what the checker accepted: " << type << " " << quodra_test::hex(input);
      continue;
    }
    ++accepted;
    ASSERT_TRUE(lib_ok) << "checker accepted what libprotobuf rejects: " << type << " "
                        << quodra_test::hex(input);
    // libprotobuf keeps fields with undeclared numbers, which a mutated tag easily produces. They
    // are dropped so that the comparison covers declared fields.
    lib->DiscardUnknownFields();
    std::string diff;
    ASSERT_TRUE(quodra_test::same_message(*ours, *lib, &diff))
        << type << " " << quodra_test::hex(input) << "\n" << diff;
  }
  google::protobuf::SetLogHandler(previous);
  // The corpus must exercise both sides.
  EXPECT_GT(accepted, kInputs / 10);
  EXPECT_GT(kInputs - accepted, kInputs / 10);
  // Without a single refusal by libprotobuf, the second property would hold without having been
  // tested.
  EXPECT_GT(lib_rejected, 0);
  std::printf("inputs %d, accepted %d, libprotobuf rejected %d\n", kInputs, accepted, lib_rejected);
}

}  // namespace
