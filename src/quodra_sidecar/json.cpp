#include "quodra_sidecar/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <absl/strings/str_cat.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/json_util.h>

#include "quodra_platform/per_process.hpp"
#include "quodra_types/text.hpp"
#include "quodra_types/utf8.hpp"

namespace quodra_sidecar::json {
namespace {

namespace gp = google::protobuf;

// ---------------------------------------------------------------------------
// The descriptor pool.

struct Pool {
  gp::DescriptorPool pool;
  gp::DynamicMessageFactory factory{&pool};
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fatal: the embedded descriptor set is invalid: %s\n", why.c_str());
  std::abort();
}

Pool* build_pool() {
  auto set = quodra_types::pb::decode<gp::FileDescriptorSet>(quodra_types::pb::FILE_DESCRIPTOR_SET);
  if (!set) die(set.error().display());
  auto* p = new Pool();  // lives as long as the process
  for (const auto& file : set->file()) {
    if (p->pool.BuildFile(file) == nullptr) die(absl::StrCat("cannot build ", file.name()));
  }
  return p;
}

// Built once per process, by whichever thread asks first; never freed. A
// forked child builds its own: the factory locks its table on every use, and
// a parent thread may have held that lock at the fork.
struct PoolSlot {
  std::once_flag once;
  Pool* pool = nullptr;
};

Pool& shared_pool() {
  PoolSlot& s = quodra_platform::per_process::PerProcess<PoolSlot>::get();
  std::call_once(s.once, [&s] { s.pool = build_pool(); });
  return *s.pool;
}

// ---------------------------------------------------------------------------
// Strict scan of one JSON document: grammar, UTF-8, nesting, what follows the
// value, and enumeration names. The proto3 mapping itself is left to
// libprotobuf, which is more lenient than we want on these points (it takes
// some non-standard syntax, and with unknown fields ignored it also drops an
// enumeration name it does not know instead of refusing it).

struct ScanFault {
  std::string what;
  std::size_t offset;  // offending byte; the input's size at end of input
};

class Scanner {
 public:
  // With `unknown` given, every object key a message type does not define is
  // also listed there, by its path.
  explicit Scanner(std::string_view s, std::vector<UnknownKey>* unknown = nullptr) : s_(s), unknown_(unknown) {}

  // The whole input holds one JSON object for a message of type `type` and
  // trailing whitespace.
  std::optional<ScanFault> scan_document(const gp::Descriptor* type) {
    skip_ws();
    if (at_end()) return fault("EOF while parsing a value");
    const char first = peek();
    const std::size_t start = i_;
    if (first != '{') {
      if (auto f = value(nullptr, false)) return f;
      return ScanFault{absl::StrCat("invalid type: ", kind_of(first), ", expected a JSON object"),
                       start};
    }
    if (auto f = object(type, nullptr)) return f;
    skip_ws();
    if (!at_end()) return fault("trailing characters");
    return std::nullopt;
  }

 private:
  using FD = gp::FieldDescriptor;

  static const char* kind_of(char c) {
    switch (c) {
      case '[': return "sequence";
      case '"': return "string";
      case 'n': return "null";
      case 't':
      case 'f': return "boolean";
      default: return "number";
    }
  }

  ScanFault fault(std::string what) const { return {std::move(what), i_}; }

  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void skip_ws() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  static const FD* find_field(const gp::Descriptor* type, std::string_view key) {
    for (int k = 0; k < type->field_count(); ++k) {
      const FD* f = type->field(k);
      if (key == f->json_name() || key == f->name()) return f;
    }
    return nullptr;
  }

  // Whether the keys of `type` are the schema's to check: the well-known
  // types (Struct, Any, ...) hold free-form keys.
  static bool checked_keys(const gp::Descriptor* type) {
    return type != nullptr && !type->full_name().starts_with("google.protobuf.");
  }

  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  // Letter case and underscores set aside: `max_velocity`, `MaxVelocity`
  // and `maxVelocity` are one spelling.
  static std::string folded(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c != '_') out.push_back(lower(c));
    }
    return out;
  }

  // Edit distance (insertions, deletions, substitutions, swaps of two
  // neighbours) between `a` and `b`, counted up to `cap` + 1.
  static std::size_t distance(std::string_view a, std::string_view b, std::size_t cap) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    if ((n > m ? n - m : m - n) > cap) return cap + 1;
    std::vector<std::size_t> d((n + 1) * (m + 1));
    const auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
    for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
    for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
    for (std::size_t i = 1; i <= n; ++i) {
      for (std::size_t j = 1; j <= m; ++j) {
        const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
        std::size_t v = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
        if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, at(i - 2, j - 2) + 1);
        at(i, j) = v;
      }
    }
    return std::min(at(n, m), cap + 1);
  }

  // The key of `type` an unknown `key` most likely meant, as the JSON writes
  // it: one a few edits away (fewer for short keys), or one that starts with
  // it or that it starts with (`maxLinearStep` for `maxLinearStepM`).
  // Empty when none is close.
  static std::string nearest_key(const gp::Descriptor* type, std::string_view key) {
    const std::string k = folded(key);
    const std::size_t cap = std::min<std::size_t>(2, k.size() / 3);
    constexpr std::size_t kLeastPrefix = 4;
    std::string best;
    std::size_t best_score = static_cast<std::size_t>(-1);
    for (int i = 0; i < type->field_count(); ++i) {
      const std::string& name = type->field(i)->json_name();
      const std::string f = folded(name);
      std::size_t score = distance(k, f, cap);
      if (score > cap) {
        const bool prefix = std::min(k.size(), f.size()) >= kLeastPrefix &&
                            (f.starts_with(k) || k.starts_with(f));
        if (!prefix) continue;
        score = k.size() > f.size() ? k.size() - f.size() : f.size() - k.size();
      }
      if (score < best_score) {
        best_score = score;
        best = name;
      }
    }
    return best;
  }

  // One step of a path: `.key` (a bare `key` at the top), the key quoted
  // when it is more than letters, digits and underscores.
  void push_key(std::string_view key) {
    if (!path_.empty()) path_.push_back('.');
    const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (plain) {
      path_.append(key);
    } else {
      quodra_types::text::append_quoted_debug(path_, key);
    }
  }

  // One value. `field` is the schema field it fills (nullptr when the schema
  // has none); `element` says the value is one element of that field.
  std::optional<ScanFault> value(const FD* field, bool element) {
    skip_ws();
    if (at_end()) return fault("EOF while parsing a value");
    const char c = peek();
    if (field != nullptr && !element && field->is_map()) {
      if (c == '{') return object(nullptr, field->message_type()->map_value());
      field = nullptr;  // a shape libprotobuf will refuse
    } else if (field != nullptr && !element && field->is_repeated()) {
      if (c == '[') return array(field);
      field = nullptr;
    }
    switch (c) {
      case '{':
        return object(field != nullptr && field->cpp_type() == FD::CPPTYPE_MESSAGE
                          ? field->message_type()
                          : nullptr,
                      nullptr);
      case '[': return array(nullptr);
      case '"': {
        if (field == nullptr || field->cpp_type() != FD::CPPTYPE_ENUM) return string(nullptr);
        const std::size_t start = i_;
        std::string name;
        if (auto f = string(&name)) return f;
        if (field->enum_type()->FindValueByName(name) == nullptr) {
          return ScanFault{absl::StrCat("unknown value ", quodra_types::text::quoted_debug(name),
                                        " for enum ", field->enum_type()->full_name()),
                           start};
        }
        return std::nullopt;
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  std::optional<ScanFault> enter() {
    if (++depth_ > MAX_JSON_DEPTH) return fault("recursion limit exceeded");
    ++i_;  // the opening bracket
    return std::nullopt;
  }

  // Consumes the closing bracket `close` if it is next.
  bool leave(char close) {
    if (peek() != close) return false;
    ++i_;
    --depth_;
    return true;
  }

  // After an element of an object or a list: the closing bracket (sets
  // `done`) or a comma that another element must follow.
  std::optional<ScanFault> after_element(char close, const char* eof, const char* expected,
                                         bool& done) {
    skip_ws();
    if (at_end()) return fault(eof);
    if (leave(close)) {
      done = true;
      return std::nullopt;
    }
    if (peek() != ',') return fault(expected);
    ++i_;
    skip_ws();
    if (!at_end() && peek() == close) return fault("trailing comma");
    return std::nullopt;
  }

  // An object: a message's fields when `type` is set, a map's entries when
  // `map_value` is set, otherwise anything.
  std::optional<ScanFault> object(const gp::Descriptor* type, const FD* map_value) {
    if (auto f = enter()) return f;
    skip_ws();
    if (at_end()) return fault("EOF while parsing an object");
    if (leave('}')) return std::nullopt;
    const bool tracked = unknown_ != nullptr && (type != nullptr || map_value != nullptr);
    const std::size_t path_size = path_.size();
    std::string key;
    for (;;) {
      skip_ws();
      if (at_end()) return fault("EOF while parsing an object");
      if (peek() != '"') return fault("key must be a string");
      key.clear();
      if (auto f = string(type != nullptr || tracked ? &key : nullptr)) return f;
      skip_ws();
      if (at_end()) return fault("EOF while parsing an object");
      if (peek() != ':') return fault("expected `:`");
      ++i_;
      const FD* field = type != nullptr ? find_field(type, key) : map_value;
      if (tracked) {
        if (type != nullptr) {
          push_key(key);
        } else {
          absl::StrAppend(&path_, "[", quodra_types::text::quoted_debug(key), "]");
        }
        if (type != nullptr && field == nullptr && checked_keys(type)) {
          unknown_->push_back({path_, nearest_key(type, key)});
        }
      }
      auto fault_in_value = value(field, false);
      if (tracked) path_.resize(path_size);
      if (fault_in_value) return fault_in_value;
      bool done = false;
      if (auto f = after_element('}', "EOF while parsing an object", "expected `,` or `}`", done)) return f;
      if (done) return std::nullopt;
    }
  }

  // A list; its elements fill `field` (nullptr: anything).
  std::optional<ScanFault> array(const FD* field) {
    if (auto f = enter()) return f;
    skip_ws();
    if (at_end()) return fault("EOF while parsing a list");
    if (leave(']')) return std::nullopt;
    const std::size_t path_size = path_.size();
    for (std::size_t k = 0;; ++k) {
      if (unknown_ != nullptr && field != nullptr) absl::StrAppend(&path_, "[", k, "]");
      auto fault_in_value = value(field, true);
      path_.resize(path_size);
      if (fault_in_value) return fault_in_value;
      bool done = false;
      if (auto f = after_element(']', "EOF while parsing a list", "expected `,` or `]`", done)) return f;
      if (done) return std::nullopt;
    }
  }

  std::optional<ScanFault> literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fault("EOF while parsing a value");
      if (peek() != c) return fault("expected ident");
      ++i_;
    }
    return std::nullopt;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  std::optional<ScanFault> number() {
    if (peek() == '-') ++i_;
    if (at_end()) return fault("EOF while parsing a value");
    if (peek() == '0') {
      ++i_;
    } else if (digit(peek())) {
      while (!at_end() && digit(peek())) ++i_;
    } else {
      return fault("expected value");
    }
    if (!at_end() && peek() == '.') {
      ++i_;
      if (at_end() || !digit(peek())) return fault("invalid number");
      while (!at_end() && digit(peek())) ++i_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++i_;
      if (at_end() || !digit(peek())) return fault("invalid number");
      while (!at_end() && digit(peek())) ++i_;
    }
    return std::nullopt;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; i_ is on the first.
  std::optional<ScanFault> hex4(unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fault("EOF while parsing a string");
      const int h = hex(peek());
      if (h < 0) return fault("invalid escape");
      out = out * 16 + static_cast<unsigned>(h);
      ++i_;
    }
    return std::nullopt;
  }

  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // A string; its decoded text goes to `out` when given.
  std::optional<ScanFault> string(std::string* out) {
    ++i_;  // the opening quote
    for (;;) {
      if (at_end()) return fault("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return fault("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++i_;
        if (at_end()) return fault("EOF while parsing a string");
        const char e = peek();
        ++i_;
        char plain = 0;
        switch (e) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          case 'u': {
            unsigned cp = 0;
            if (auto f = hex4(cp)) return f;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fault("lone trailing surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
                return fault("unexpected end of hex escape");
              }
              i_ += 2;
              unsigned low = 0;
              if (auto f = hex4(low)) return f;
              if (low < 0xDC00 || low > 0xDFFF) return fault("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out != nullptr) put_utf8(*out, cp);
            continue;
          }
          default:
            --i_;
            return fault("invalid escape");
        }
        if (out != nullptr) out->push_back(plain);
        continue;
      }
      if (c < 0x80) {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      // One multi-byte UTF-8 sequence, checked strictly.
      const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      const std::string_view seq = s_.substr(i_, len);
      if (seq.size() < len || !quodra_types::utf8::valid(seq)) {
        return fault("invalid UTF-8 in string");
      }
      if (out != nullptr) out->append(seq);
      i_ += len;
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
  std::vector<UnknownKey>* unknown_;
  std::string path_;  // where the value being read sits, while keys are listed
};

// "<what> at line L column C": the column of the offending byte, counted in
// bytes from 1; at end of input the column of the last byte.
std::string located(const ScanFault& f, std::string_view text) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  const std::size_t upto = std::min(f.offset, text.size());
  for (std::size_t k = 0; k < upto; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  const std::size_t column = f.offset >= text.size() ? upto - line_start : upto - line_start + 1;
  return absl::StrCat(f.what, " at line ", line, " column ", column);
}

// ---------------------------------------------------------------------------
// The writer, over reflection.

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

template <class F>
void put_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    char buf[64];
    // Shortest text that reads back to the same value.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  }
}

template <class I>
void put_int(std::string& out, I v, bool quoted) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (quoted) out.push_back('"');
  out.append(buf, r.ptr);
  if (quoted) out.push_back('"');
}

void put_base64(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  std::size_t k = 0;
  for (; k + 3 <= bytes.size(); k += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[k]) << 16) |
                            (static_cast<unsigned char>(bytes[k + 1]) << 8) |
                            static_cast<unsigned char>(bytes[k + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - k;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[k]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[k + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  out.push_back('"');
}

void put_message(std::string& out, const gp::Message& m);

void put_enum(std::string& out, const gp::EnumDescriptor* e, int number) {
  if (const auto* v = e->FindValueByNumber(number)) {
    append_json_string(out, v->name());
  } else {
    put_int(out, number, false);
  }
}

// One value of field `f`: the singular value, or element `index` of a
// repeated field.
void put_value(std::string& out, const gp::Message& m, const gp::FieldDescriptor* f, int index) {
  const auto* r = m.GetReflection();
  const bool rep = index >= 0;
  using FD = gp::FieldDescriptor;
  switch (f->cpp_type()) {
    case FD::CPPTYPE_INT32:
      put_int(out, rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f), false);
      break;
    case FD::CPPTYPE_UINT32:
      put_int(out, rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f), false);
      break;
    case FD::CPPTYPE_INT64:
      put_int(out, rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f), true);
      break;
    case FD::CPPTYPE_UINT64:
      put_int(out, rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f), true);
      break;
    case FD::CPPTYPE_FLOAT:
      put_float(out, rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
      break;
    case FD::CPPTYPE_DOUBLE:
      put_float(out, rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
      break;
    case FD::CPPTYPE_BOOL:
      out += (rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f)) ? "true" : "false";
      break;
    case FD::CPPTYPE_ENUM:
      put_enum(out, f->enum_type(), rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
      break;
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      const std::string& s = rep ? r->GetRepeatedStringReference(m, f, index, &scratch)
                                 : r->GetStringReference(m, f, &scratch);
      if (f->type() == FD::TYPE_BYTES) {
        put_base64(out, s);
      } else {
        append_json_string(out, s);
      }
      break;
    }
    case FD::CPPTYPE_MESSAGE:
      put_message(out, rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
      break;
  }
}

// A map key as the text JSON object keys need.
void put_map_key(std::string& out, const gp::Message& entry, const gp::FieldDescriptor* key) {
  const auto* r = entry.GetReflection();
  using FD = gp::FieldDescriptor;
  switch (key->cpp_type()) {
    case FD::CPPTYPE_STRING: {
      std::string scratch;
      append_json_string(out, r->GetStringReference(entry, key, &scratch));
      break;
    }
    case FD::CPPTYPE_BOOL: out += r->GetBool(entry, key) ? "\"true\"" : "\"false\""; break;
    case FD::CPPTYPE_INT32: put_int(out, r->GetInt32(entry, key), true); break;
    case FD::CPPTYPE_UINT32: put_int(out, r->GetUInt32(entry, key), true); break;
    case FD::CPPTYPE_INT64: put_int(out, r->GetInt64(entry, key), true); break;
    case FD::CPPTYPE_UINT64: put_int(out, r->GetUInt64(entry, key), true); break;
    default: append_json_string(out, ""); break;  // the schema allows no other key type
  }
}

void put_message(std::string& out, const gp::Message& m) {
  const auto* r = m.GetReflection();
  // Set fields in field-number order; proto3 fields at their default are not
  // listed, fields with explicit presence are listed whenever set.
  std::vector<const gp::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  out.push_back('{');
  bool first = true;
  for (const auto* f : fields) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, f->json_name());
    out.push_back(':');
    if (f->is_map()) {
      const auto* key = f->message_type()->map_key();
      const auto* val = f->message_type()->map_value();
      out.push_back('{');
      const int n = r->FieldSize(m, f);
      for (int k = 0; k < n; ++k) {
        if (k > 0) out.push_back(',');
        const gp::Message& entry = r->GetRepeatedMessage(m, f, k);
        put_map_key(out, entry, key);
        out.push_back(':');
        put_value(out, entry, val, -1);
      }
      out.push_back('}');
    } else if (f->is_repeated()) {
      out.push_back('[');
      const int n = r->FieldSize(m, f);
      for (int k = 0; k < n; ++k) {
        if (k > 0) out.push_back(',');
        put_value(out, m, f, k);
      }
      out.push_back(']');
    } else {
      put_value(out, m, f, -1);
    }
  }
  out.push_back('}');
}

}  // namespace

void load_pool() { (void)shared_pool(); }

std::expected<const gp::Descriptor*, SidecarError> descriptor(std::string_view full_name) {
  const auto* d = shared_pool().pool.FindMessageTypeByName(std::string(full_name));
  if (d == nullptr) return std::unexpected(SidecarError::message_not_found(std::string(full_name)));
  return d;
}

std::expected<std::string, SidecarError> encoded_to_json(std::string_view full_name,
                                                         std::string_view bytes) {
  auto d = descriptor(full_name);
  if (!d) return std::unexpected(std::move(d.error()));
  std::unique_ptr<gp::Message> msg(shared_pool().factory.GetPrototype(*d)->New());
  if (auto r = quodra_types::pb::detail::merge_checked(*msg, bytes); !r) {
    return std::unexpected(SidecarError::proto_transcode(r.error().display()));
  }
  std::string out;
  out.reserve(128);
  put_message(out, *msg);
  return out;
}

std::expected<std::string, SidecarError> json_to_encoded(std::string_view full_name,
                                                         std::string_view text,
                                                         std::vector<UnknownKey>* unknown) {
  auto d = descriptor(full_name);
  if (!d) return std::unexpected(std::move(d.error()));
  std::vector<UnknownKey> found;
  if (auto fault = Scanner(text, unknown != nullptr ? &found : nullptr).scan_document(*d)) {
    return std::unexpected(SidecarError::json(located(*fault, text)));
  }
  std::unique_ptr<gp::Message> msg(shared_pool().factory.GetPrototype(*d)->New());
  gp::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  const auto status = gp::util::JsonStringToMessage(
      gp::StringPiece(text.data(), text.size()), msg.get(), options);
  if (!status.ok()) {
    const auto what = status.message();
    return std::unexpected(SidecarError::json(std::string(what.data(), what.size())));
  }
  std::string bytes;
  msg->SerializeToString(&bytes);
  if (unknown != nullptr) *unknown = std::move(found);
  return bytes;
}

std::expected<std::string, SidecarError> sidecar_to_json(const quodra::v0::Sidecar& sidecar) {
  return message_to_json("quodra.v0.Sidecar", sidecar);
}

}  // namespace quodra_sidecar::json
