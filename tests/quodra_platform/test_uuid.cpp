// Random version 4 UUIDs and their two text forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "quodra_platform/uuid.hpp"

namespace {

using quodra_platform::uuid::Uuid;

TEST(Uuid, TextForms) {
  const Uuid u = Uuid::from_bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                   0xdd, 0xee, 0xff});
  EXPECT_EQ(u.simple(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(u.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  // The version is the high nibble of byte 6, here 0x66, so 6: from_bytes keeps the bytes as given
  // and stamps no version 4.
  EXPECT_EQ(u.version(), 6);
}

TEST(Uuid, FreshV4CarriesVersionAndVariantAndNeverRepeats) {
  std::set<std::string> seen;
  std::array<int, 16> first_nibbles{};
  for (int i = 0; i < 2000; ++i) {
    auto u = Uuid::try_new_v4();
    ASSERT_TRUE(u.has_value()) << u.error().message();
    const std::string s = u->simple();
    ASSERT_EQ(s.size(), 32u);
    ASSERT_TRUE(std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    EXPECT_EQ(u->version(), 4);
    // Two hex digits per byte put the high nibble of byte 6 at index 12.
    EXPECT_EQ(s[12], '4');
    // The top two bits must be 10, so byte 8 lies in 0x80 to 0xbf.
    EXPECT_EQ(u->bytes()[8] & 0xc0, 0x80) << "RFC 4122 variant";
    EXPECT_EQ(u->hyphenated().size(), 36u);
    seen.insert(s);
    // Byte 0 holds no version or variant bits, so all 16 values can occur, about 125 times each.
    ++first_nibbles[u->bytes()[0] >> 4];
  }
  // The set drops duplicates, so one repeat would leave 1999.
  EXPECT_EQ(seen.size(), 2000u);
  // 2000 draws leave no nibble value unseen unless the source is broken.
  EXPECT_TRUE(std::all_of(first_nibbles.begin(), first_nibbles.end(), [](int n) { return n > 0; }));
  EXPECT_NE(Uuid::new_v4(), Uuid::new_v4());
}

}  // namespace
