// Small helpers shared by the domain-model suites: protocol messages written
// in text format, and the display text of a result's error.
#pragma once

#include <bit>
#include <cstdint>
#include <expected>
#include <string>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "quodra_types/error.hpp"

namespace quodra_test {

// A protocol message parsed from text format; a parse failure fails the test.
template <class T>
T pb_text(const std::string& text) {
  T msg;
  google::protobuf::TextFormat::Parser parser;
  EXPECT_TRUE(parser.ParseFromString(text, &msg)) << "bad text proto: " << text;
  return msg;
}

// "ok" for a success, else the error's display text.
template <class T>
std::string outcome(const std::expected<T, quodra_types::error::TypesError>& r) {
  return r ? std::string("ok") : r.error().display();
}

inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

}  // namespace quodra_test
