// Test helpers for the codec suites: hex parsing and messages by full name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace quodra_test {

// "0A 00 12" (spaces optional) -> bytes.
std::string unhex(std::string_view hex);
std::string hex(std::string_view bytes);

// A fresh message of the generated type with this full name, or null.
std::unique_ptr<google::protobuf::Message> new_message(const std::string& full_name);

// A message of the given type parsed from text format; aborts the test on error.
std::unique_ptr<google::protobuf::Message> from_text(const std::string& full_name,
                                                     const std::string& text);

// Field-by-field equality that treats NaN as equal to NaN.
bool same_message(const google::protobuf::Message& a, const google::protobuf::Message& b,
                  std::string* report = nullptr);

}  // namespace quodra_test
