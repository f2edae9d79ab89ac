// Identifiers (shared immutable texts) and saturating time arithmetic.
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include "quodra_types/ids.hpp"
#include "quodra_types/time.hpp"

namespace {

using namespace quodra_types::ids;
using namespace quodra_types::time;

TEST(IdsTest, AnyTextDisplaysUnchanged) {
  // The third text is built with an explicit length of 6 because it holds a NUL byte at index 4; a
  // constructor taking only the pointer would stop there and lose the final "c". The empty text is
  // a valid id too.
  for (std::string text : {std::string(), std::string("ep-0123"), std::string("a\"b\n\0c", 6),
                           std::string("caf\u00e9")}) {
    const EpisodeId id(text);
    EXPECT_EQ(id.view(), text);
    EXPECT_EQ(id.display(), text);
    std::ostringstream os;
    os << id;
    EXPECT_EQ(os.str(), text);
  }
  EXPECT_TRUE(CellId().empty());
  EXPECT_EQ(CellId().display(), "");
}

TEST(IdsTest, CompareByTextAndShareOnCopy) {
  std::string owned = "lease-1";
  const LeaseId a(owned);
  owned.assign("changed");  // the id holds its own copy of the bytes
  const LeaseId b("lease-1");
  EXPECT_EQ(a, b);
  // Two ids built from separate strings each own their storage even when the bytes match, so the
  // equality above has to come from comparing text and not pointers.
  EXPECT_FALSE(a.text().shares_with(b.text()));
  EXPECT_NE(a, LeaseId("lease-2"));
  EXPECT_LT(a, LeaseId("lease-2"));
  EXPECT_EQ(a, std::string_view("lease-1"));

  const LeaseId c = a;
  EXPECT_TRUE(c.text().shares_with(a.text()));
  // The count is 2 because a and c share one text, while b, though equal, holds another.
  EXPECT_EQ(a.text().use_count(), 2u);
  EXPECT_EQ(std::hash<LeaseId>{}(a), std::hash<LeaseId>{}(b));
  // Of the four ids inserted, a, b and c are equal and collapse to one entry, leaving "lease-1"
  // and "lease-2". This depends on equal texts hashing alike whether or not they share storage.
  absl::flat_hash_set<LeaseId> set = {a, b, c, LeaseId("lease-2")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(IdsTest, MovedFromIsEmptyAndAssignmentReleases) {
  SharedText a("frame");
  SharedText b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: reading a moved-from text is defined
  EXPECT_EQ(b, SharedText("frame"));
  SharedText c("other");
  c = b;
  // The move handed the text over from a, so the two owners are b and c; a third would mean the
  // moved-from object had kept its share.
  EXPECT_EQ(b.use_count(), 2u);
  c = SharedText("third");
  EXPECT_EQ(b.use_count(), 1u);
  // Here c is the only owner of "third", so an assignment that released the old text before taking
  // the new share would free the bytes it is about to keep.
  c = c;  // self-assignment keeps the text
  EXPECT_EQ(c.view(), "third");
}

// Copies made and dropped on several threads leave the count exact (ASan
// would report a double free or a leak otherwise).
TEST(IdsTest, CopiesAcrossThreads) {
  const FrameId root("base_link");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&root] {
      for (int i = 0; i < 20000; ++i) {
        // Each pass takes two shares and drops both at the end of the scope. Four threads of 20000
        // passes contend on one count, which a non-atomic increment would very likely corrupt.
        FrameId copy = root;
        FrameId second = copy;
        ASSERT_EQ(second.view(), "base_link");
      }
    });
  }
  for (auto& th : threads) th.join();
  // The count is exact only after every thread has been joined, when root is the last owner. The
  // joins also keep root alive for the lambdas that hold it by reference.
  EXPECT_EQ(root.text().use_count(), 1u);
}

constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();

struct SatCase {
  const char* name;
  std::int64_t got;
  std::int64_t want;
};

// The edge rows sit just past the limits: MAX / 2 + 1 is 2^62, and doubled gives 2^63, one above
// MAX. The double 2^63 is also what MAX rounds to as a double, so a conversion that only tests for
// "greater than MAX" would miss it.
TEST(TimeTest, SaturatingArithmetic) {
  const std::vector<SatCase> cases = {
      {"add_plain", sat_add(5, -7), -2},
      {"add_over", sat_add(MAX, 1), MAX},
      {"add_under", sat_add(MIN, -1), MIN},
      {"add_max_max", sat_add(MAX, MAX), MAX},
      {"add_opposite_ends", sat_add(MAX, MIN), -1},
      {"sub_plain", sat_sub(5, 7), -2},
      {"sub_over", sat_sub(MAX, -1), MAX},
      {"sub_min_from_zero", sat_sub(0, MIN), MAX},
      {"sub_under", sat_sub(MIN, 1), MIN},
      {"sub_max_from_min", sat_sub(MIN, MAX), MIN},
      {"mul_plain", sat_mul(-3, 4), -12},
      {"mul_over", sat_mul(MAX / 2 + 1, 2), MAX},
      {"mul_under", sat_mul(MIN / 2 - 1, 2), MIN},
      {"mul_min_neg_one", sat_mul(MIN, -1), MAX},
      {"u64_fits", sat_from_u64(42), 42},
      {"u64_over", sat_from_u64(std::numeric_limits<std::uint64_t>::max()), MAX},
      {"u64_edge", sat_from_u64(static_cast<std::uint64_t>(MAX) + 1), MAX},
      {"f64_truncates", sat_from_f64(-1.9), -1},
      {"f64_nan", sat_from_f64(std::numeric_limits<double>::quiet_NaN()), 0},
      {"f64_inf", sat_from_f64(std::numeric_limits<double>::infinity()), MAX},
      {"f64_neg_inf", sat_from_f64(-std::numeric_limits<double>::infinity()), MIN},
      {"f64_two_pow_63", sat_from_f64(9223372036854775808.0), MAX},
      {"ms_plain", ns_from_ms(20), 20'000'000},
      {"ms_over", ns_from_ms(MAX / 1000), MAX},
      {"us_under", ns_from_us(MIN / 10), MIN},
      {"secs_over", ns_from_secs(10'000'000'000), MAX},
      {"secs_f64", ns_from_secs_f64(0.5), 500'000'000},
      {"secs_f64_over", ns_from_secs_f64(1e300), MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(TimeTest, MonoNsSaturates) {
  const MonoNs t{100};
  EXPECT_EQ((t + 50).get(), 150);
  EXPECT_EQ((t - 150).get(), -50);
  EXPECT_EQ(t + MAX, MonoNs::max());
  EXPECT_EQ(MonoNs{-5} - MAX, MonoNs::min());
  // A difference of two time points is a plain integer and saturates as well: MAX + 1 stays at MAX
  // here, and MIN - 1 stays at MIN on the next line.
  EXPECT_EQ(MonoNs::max() - MonoNs{-1}, MAX);
  EXPECT_EQ(MonoNs::min() - MonoNs{1}, MIN);
  EXPECT_EQ(MonoNs{7} - MonoNs{10}, -3);
  EXPECT_LT(MonoNs{1}, MonoNs{2});
}

struct FixedClock {
  Stamp stamp_now() const noexcept { return Stamp{MonoNs{5}, 1'700'000'000'000'000'005}; }
};
// FixedClock has no base class, so the concept is met by the shape of stamp_now() alone; a change
// to what ClockLike demands stops this file from compiling.
static_assert(ClockLike<FixedClock>);

}  // namespace
