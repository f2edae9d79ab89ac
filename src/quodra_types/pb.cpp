/*
 * Turns protobuf bytes into messages in two passes over the same input: a walk against the message
 * descriptors, then libprotobuf's own parser. check_wire drives a Checker, whose message and field
 * methods call each other down the nesting and share one read cursor. A fault comes back up as a
 * DecodeError, and the enclosing message calls append trail entries on the way. merge_checked
 * finishes that walk before it touches the target message. load_descriptors uses the same decode
 * path to read the embedded descriptor set, then walks the generated descriptors it names.
 */
#include "quodra_types/pb.hpp"

#include <cctype>
#include <optional>

#include <absl/strings/str_cat.h>

#include "quodra_types/utf8.hpp"

namespace quodra_types::pb {
namespace detail {
extern const unsigned char kFileDescriptorSet[];
extern const std::size_t kFileDescriptorSetSize;
}  // namespace detail

std::string_view file_descriptor_set() noexcept {
  // The size is passed explicitly because the data is binary and may hold zero bytes. The view
  // points at static data, so it stays valid for the whole run.
  return {reinterpret_cast<const char*>(detail::kFileDescriptorSet), detail::kFileDescriptorSetSize};
}

namespace {

// Touches what libprotobuf resolves lazily for one message. It recurses into nested type
// declarations, not into the types of fields, so a message type that contains itself cannot make
// it loop.
void load_message(const google::protobuf::Descriptor* d) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  const google::protobuf::Reflection* reflection = prototype != nullptr ? prototype->GetReflection() : nullptr;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    (void)f->type();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) (void)f->enum_type();
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      (void)f->message_type();
      // Reading an unset singular submessage through reflection yields its default instance, which
      // is what has to exist early. GetMessage does not accept repeated fields, hence the test.
      if (!f->is_repeated() && reflection != nullptr) (void)reflection->GetMessage(*prototype, f);
    }
  }
  for (int i = 0; i < d->nested_type_count(); ++i) load_message(d->nested_type(i));
}

}  // namespace

void load_descriptors() {
  // The initialiser of a local static runs once, and threads that arrive meanwhile wait for it.
  // The result is kept even when false, so a failed decode is not tried again.
  static const bool loaded = [] {
    auto set = decode<google::protobuf::FileDescriptorSet>(FILE_DESCRIPTOR_SET);
    if (!set) return false;
    for (const auto& file : set->file()) {
      // The decoded set supplies file names; the descriptors walked are those of the generated
      // pool, because the message classes use them. A name the pool does not know is passed over.
      const auto* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file.name());
      if (f == nullptr) continue;
      for (int i = 0; i < f->message_type_count(); ++i) load_message(f->message_type(i));
    }
    return true;
  }();
  (void)loaded;
}

std::string_view wire_type_name(WireType w) noexcept {
  switch (w) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

std::string DecodeError::kind_text() const {
  switch (kind) {
    case DecodeErrorKind::InvalidVarint: return "invalid varint";
    case DecodeErrorKind::InvalidKeyValue: return absl::StrCat("invalid key value: ", value);
    case DecodeErrorKind::InvalidWireTypeValue: return absl::StrCat("invalid wire type value: ", value);
    case DecodeErrorKind::InvalidTag: return "invalid tag value: 0";
    case DecodeErrorKind::WireTypeMismatch:
      return "invalid wire type: " + std::string(wire_type_name(got)) + " (expected " +
             std::string(wire_type_name(expected)) + ")";
    case DecodeErrorKind::BufferUnderflow: return "buffer underflow";
    case DecodeErrorKind::DelimitedLengthExceeded: return "delimited length exceeded";
    case DecodeErrorKind::UnexpectedEndGroup: return "unexpected end group tag";
    case DecodeErrorKind::InvalidUtf8: return "invalid string value: data is not UTF-8 encoded";
    case DecodeErrorKind::RecursionLimit: return "recursion limit reached";
    case DecodeErrorKind::ParserRejected: return "message rejected by the protobuf parser";
  }
  return "unknown decode error";
}

std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  // Entries print in the order they were appended, innermost first: a part name cut short gives
  // "Part.name: Composite.parts: ActionSpace.space: buffer underflow" after the prefix.
  for (const auto& e : trail) absl::StrAppend(&out, e.message, ".", e.field, ": ");
  out += kind_text();
  return out;
}

// In "EEPoseDelta" the second E stands between two capitals, so it stays in its word and is
// lowered. The P follows a capital but precedes a lower-case letter, so it opens a word, as does
// the D after a lower-case letter: "EePoseDelta".
std::string trail_name(std::string_view name) {
  // Split into words at lower->upper and at the last capital of a capital run
  // that is followed by a lower-case letter, then capitalise each word.
  std::string out;
  out.reserve(name.size());
  bool word_start = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (i > 0 && std::isupper(c)) {
      const unsigned char prev = static_cast<unsigned char>(name[i - 1]);
      const bool next_lower =
          i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      if (std::islower(prev) || std::isdigit(prev) || (std::isupper(prev) && next_lower))
        word_start = true;
    }
    if (c == '_') {
      word_start = true;
      continue;
    }
    out.push_back(word_start ? static_cast<char>(std::toupper(c)) : static_cast<char>(std::tolower(c)));
    word_start = false;
  }
  return out;
}

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// Levels of submessage allowed below the top message. The first is entered with 99 left, so the
// 100th level down still passes and the 101st is refused.
constexpr int kRecursionBudget = 100;

// A walk over one input. `end` is the end of the whole input; each nested
// scope carries its own limit.
class Checker {
 public:
  Checker(const std::uint8_t* begin, const std::uint8_t* end) : p_(begin), end_(end) {}

  // Reads fields until p_ reaches limit. A read that succeeds does not leave p_ beyond its limit,
  // so the loop ends exactly on it, and an empty message passes at once. After a failure p_ may
  // stand in the middle of a field, so the walk cannot be resumed.
  std::optional<DecodeError> message(const Descriptor* d, const std::uint8_t* limit, int budget,
                                     bool is_map_entry) {
    while (p_ < limit) {
      std::uint64_t key = 0;
      if (auto e = read_key(limit, key)) return e;
      // The low three bits are the wire type, the rest the field number: key 0x12 is field 2 with
      // wire type 2. read_key has capped the key at 32 bits, so the number fits an int.
      const auto wire = static_cast<WireType>(key & 7);
      const auto number = static_cast<int>(key >> 3);
      const FieldDescriptor* f = d->FindFieldByNumber(number);
      if (f == nullptr) {
        // Unknown fields add no trail entry of their own.
        if (auto e = skip(wire, number, limit, budget)) return e;
        continue;
      }
      if (auto e = field(f, wire, limit, budget)) {
        // A map entry is a message type protobuf makes up for the map, so it stays out of the
        // trail; the message holding the map field adds its entry one level up.
        if (!is_map_entry) {
          // real_containing_oneof ignores the synthetic oneof behind a proto3 optional field, so
          // such a field appears under its own name.
          const auto* oneof = f->real_containing_oneof();
          e->trail.push_back({trail_name(d->name()), oneof ? oneof->name() : f->name()});
        }
        return e;
      }
    }
    return std::nullopt;
  }

 private:
  static DecodeError err(DecodeErrorKind k, std::uint64_t v = 0) {
    DecodeError e;
    e.kind = k;
    e.value = v;
    return e;
  }

  // Varint ending past `limit` but inside the input ran over the enclosing
  // length; one running off the input is simply malformed.
  std::optional<DecodeError> read_varint(const std::uint8_t* limit, std::uint64_t& out) {
    int ignored = 0;
    return read_varint(limit, out, ignored);
  }

  // Takes seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300, width 2.
  // Reading is bounded by end_ and compared with limit after the last byte, which is what tells
  // the two faults apart.
  std::optional<DecodeError> read_varint(const std::uint8_t* limit, std::uint64_t& out, int& width) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ >= end_) return err(DecodeErrorKind::InvalidVarint);
      const std::uint8_t b = *p_++;
      // Nine bytes supply 63 bits, so the tenth may add a single bit. A larger byte would overflow
      // 64 bits or announce an eleventh byte.
      if (i == 9 && b > 1) return err(DecodeErrorKind::InvalidVarint);
      v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) {
        if (p_ > limit) return err(DecodeErrorKind::DelimitedLengthExceeded);
        out = v;
        width = i + 1;
        return std::nullopt;
      }
    }
    return err(DecodeErrorKind::InvalidVarint);
  }

  // Key faults in this order: varint, key range, wire type value, tag 0.
  // Keys and lengths are 32-bit quantities: an encoding padded past five
  // bytes is malformed even when its value is small.
  static constexpr int kMaxWidth32 = 5;

  std::optional<DecodeError> read_key(const std::uint8_t* limit, std::uint64_t& key) {
    int width = 0;
    if (auto e = read_varint(limit, key, width)) return e;
    if (key > 0xffffffffULL) return err(DecodeErrorKind::InvalidKeyValue, key);
    if (width > kMaxWidth32) return err(DecodeErrorKind::InvalidVarint);
    if ((key & 7) > 5) return err(DecodeErrorKind::InvalidWireTypeValue, key & 7);
    if ((key >> 3) == 0) return err(DecodeErrorKind::InvalidTag, 0);
    return std::nullopt;
  }

  std::optional<DecodeError> take(const std::uint8_t* limit, std::uint64_t n) {
    if (static_cast<std::uint64_t>(limit - p_) < n) return err(DecodeErrorKind::BufferUnderflow);
    p_ += n;
    return std::nullopt;
  }

  // Leaves p_ on the first byte of the payload; the caller has to move it on. Because the payload
  // must fit inside limit, start + len can serve as the limit for what lies within, and nested
  // limits cannot reach past the outer ones.
  std::optional<DecodeError> read_length(const std::uint8_t* limit, const std::uint8_t*& start,
                                         std::uint64_t& len) {
    int width = 0;
    if (auto e = read_varint(limit, len, width)) return e;
    if (width > kMaxWidth32) return err(DecodeErrorKind::InvalidVarint);
    if (static_cast<std::uint64_t>(limit - p_) < len) return err(DecodeErrorKind::BufferUnderflow);
    start = p_;
    return std::nullopt;
  }

  // Steps over one unknown field. The budget is tested before the wire type, so in a message
  // entered with no budget left even an unknown varint is refused.
  std::optional<DecodeError> skip(WireType wire, int number, const std::uint8_t* limit, int budget) {
    if (budget <= 0) return err(DecodeErrorKind::RecursionLimit);
    std::uint64_t v = 0;
    switch (wire) {
      case WireType::Varint: return read_varint(limit, v);
      case WireType::SixtyFourBit: return take(limit, 8);
      case WireType::ThirtyTwoBit: return take(limit, 4);
      case WireType::LengthDelimited: {
        const std::uint8_t* start = nullptr;
        if (auto e = read_length(limit, start, v)) return e;
        p_ += v;
        return std::nullopt;
      }
      case WireType::StartGroup:
        // A group has no length and runs until an end key with its own number. The recursive call
        // consumes inner groups whole, so an end key seen here closes this group or is a fault. If
        // the limit comes first, read_key reports it.
        for (;;) {
          std::uint64_t key = 0;
          if (auto e = read_key(limit, key)) return e;
          const auto inner = static_cast<WireType>(key & 7);
          const auto inner_number = static_cast<int>(key >> 3);
          if (inner == WireType::EndGroup) {
            if (inner_number != number) return err(DecodeErrorKind::UnexpectedEndGroup);
            return std::nullopt;
          }
          if (auto e = skip(inner, inner_number, limit, budget - 1)) return e;
        }
      case WireType::EndGroup: return err(DecodeErrorKind::UnexpectedEndGroup);
    }
    return err(DecodeErrorKind::InvalidWireTypeValue, static_cast<std::uint64_t>(wire));
  }

  static WireType scalar_wire(const FieldDescriptor* f) {
    switch (f->type()) {
      case FieldDescriptor::TYPE_DOUBLE:
      case FieldDescriptor::TYPE_FIXED64:
      case FieldDescriptor::TYPE_SFIXED64: return WireType::SixtyFourBit;
      case FieldDescriptor::TYPE_FLOAT:
      case FieldDescriptor::TYPE_FIXED32:
      case FieldDescriptor::TYPE_SFIXED32: return WireType::ThirtyTwoBit;
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES:
      case FieldDescriptor::TYPE_MESSAGE: return WireType::LengthDelimited;
      case FieldDescriptor::TYPE_GROUP: return WireType::StartGroup;
      default: return WireType::Varint;
    }
  }

  std::optional<DecodeError> scalar(WireType w, const std::uint8_t* limit) {
    std::uint64_t v = 0;
    switch (w) {
      case WireType::Varint: return read_varint(limit, v);
      case WireType::SixtyFourBit: return take(limit, 8);
      case WireType::ThirtyTwoBit: return take(limit, 4);
      default: return err(DecodeErrorKind::InvalidWireTypeValue, static_cast<std::uint64_t>(w));
    }
  }

  std::optional<DecodeError> field(const FieldDescriptor* f, WireType wire, const std::uint8_t* limit,
                                   int budget) {
    const WireType expected = scalar_wire(f);
    // Repeated scalars are accepted both packed and one by one, however the schema declares them,
    // as protobuf parsers must do.
    const bool packable = f->is_repeated() && expected != WireType::LengthDelimited &&
                          expected != WireType::StartGroup;
    if (packable && wire == WireType::LengthDelimited) {
      const std::uint8_t* start = nullptr;
      std::uint64_t len = 0;
      if (auto e = read_length(limit, start, len)) return e;
      const std::uint8_t* packed_end = start + len;
      // Elements are read against the packed length: floats packed into 6 bytes give one element,
      // then a buffer underflow on the 2 bytes left. A zero length is an empty list and passes.
      while (p_ < packed_end)
        if (auto e = scalar(expected, packed_end)) return e;
      return std::nullopt;
    }
    if (wire != expected) {
      DecodeError e = err(DecodeErrorKind::WireTypeMismatch);
      e.got = wire;
      e.expected = expected;
      return e;
    }
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING:
      case FieldDescriptor::TYPE_BYTES: {
        const std::uint8_t* start = nullptr;
        std::uint64_t len = 0;
        if (auto e = read_length(limit, start, len)) return e;
        p_ += len;
        // A bytes field takes the same path but may hold arbitrary data, so the encoding test
        // applies to strings alone.
        if (f->type() == FieldDescriptor::TYPE_STRING &&
            !utf8::valid(std::string_view(reinterpret_cast<const char*>(start), len)))
          return err(DecodeErrorKind::InvalidUtf8);
        return std::nullopt;
      }
      case FieldDescriptor::TYPE_MESSAGE: {
        const std::uint8_t* start = nullptr;
        std::uint64_t len = 0;
        if (auto e = read_length(limit, start, len)) return e;
        if (budget <= 0) return err(DecodeErrorKind::RecursionLimit);
        const Descriptor* sub = f->message_type();
        return message(sub, start + len, budget - 1, sub->options().map_entry());
      }
      default: break;
    }
    switch (f->type()) {
      case FieldDescriptor::TYPE_GROUP: return err(DecodeErrorKind::WireTypeMismatch);  // not in schema
      default: return scalar(expected, limit);
    }
  }

  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace

std::expected<void, DecodeError> check_wire(const Descriptor* d, std::string_view bytes) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Checker c(b, b + bytes.size());
  // Here limit and the end of input coincide, so a varint cut off at the top level is
  // InvalidVarint; DelimitedLengthExceeded needs an enclosing length.
  if (auto e = c.message(d, b + bytes.size(), kRecursionBudget, false)) return std::unexpected(std::move(*e));
  return {};
}

namespace detail {

std::expected<void, DecodeError> merge_checked(google::protobuf::Message& msg, std::string_view bytes) {
  if (auto r = check_wire(msg.GetDescriptor(), bytes); !r) return r;
  google::protobuf::io::ArrayInputStream raw(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream in(&raw);
  // The checker already bounded nesting; keep libprotobuf's own limit out of
  // its way (unknown groups count differently there).
  in.SetRecursionLimit(4 * kRecursionBudget);
  // A parse that fails here may leave msg partly filled, which is why decode and merge pass in a
  // message of their own. ConsumedEntireMessage also rejects a parse that stopped at an end-group
  // key.
  if (!msg.MergeFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    DecodeError e;
    e.kind = DecodeErrorKind::ParserRejected;
    return std::unexpected(std::move(e));
  }
  msg.DiscardUnknownFields();
  return {};
}

}  // namespace detail
}  // namespace quodra_types::pb
