/*
 * Turns written hex examples into wire bytes and back, and creates, parses and compares protobuf
 * messages whose type is known only by name at run time. A name is looked up in the generated
 * pool, so it resolves only when the generated code for that type is linked in. Text parsing
 * builds on that lookup and throws where the lookup gives null.
 */
#include "support_pb.hpp"

#include <cctype>
#include <stdexcept>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

namespace quodra_test {

std::string unhex(std::string_view h) {
  std::string out;
  // Holds the high digit until its partner arrives, with -1 for none pending. For "1F", 1 waits
  // here and then F gives 1 * 16 + 15 = 31.
  int nib = -1;
  for (char c : h) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument("bad hex digit");
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<char>(nib * 16 + v));
      nib = -1;
    }
  }
  if (nib >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::unique_ptr<google::protobuf::Message> new_message(const std::string& full_name) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  if (d == nullptr) return nullptr;
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  // The factory keeps the prototype; New() makes a separate object that the caller owns.
  return std::unique_ptr<google::protobuf::Message>(proto->New());
}

std::unique_ptr<google::protobuf::Message> from_text(const std::string& full_name,
                                                     const std::string& text) {
  auto m = new_message(full_name);
  if (!m) throw std::invalid_argument("unknown message " + full_name);
  if (!google::protobuf::TextFormat::ParseFromString(text, m.get()))
    throw std::invalid_argument("bad text for " + full_name + ": " + text);
  return m;
}

bool same_message(const google::protobuf::Message& a, const google::protobuf::Message& b,
                  std::string* report) {
  // Declared before the differencer, which keeps only a pointer to it.
  google::protobuf::util::DefaultFieldComparator cmp;
  cmp.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer diff;
  diff.set_field_comparator(&cmp);
  // Must be set before Compare, which fills the string as it runs.
  if (report != nullptr) diff.ReportDifferencesToString(report);
  return diff.Compare(a, b);
}

}  // namespace quodra_test
