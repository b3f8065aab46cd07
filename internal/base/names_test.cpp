#include "internal/base/names.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace base {
namespace {

TEST(ParseDigitsTest, DigitsOnlyAndTooLargeKeptApart) {
  constexpr uint64_t kMax = INT64_MAX;
  struct Case {
    std::string in;
    bool read;
    uint64_t value = 0;
    bool tooLarge = false;
  } cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"9223372036854775807", true, kMax},
      {"9223372036854775808", true, kMax, true},
      {"99999999999999999999999999999", true, kMax, true},
      {"18446744073709551621", true, kMax, true},  // would wrap a 64-bit unsigned to 5
      {"", false},
      {"12x", false},
      {"-5", false},
      {"+5", false},
      {" 5", false},
      {"\xd9\xa5", false},  // ARABIC-INDIC DIGIT FIVE
  };
  for (const auto& c : cases) {
    const auto d = ParseDigits(c.in, kMax);
    ASSERT_EQ(d.has_value(), c.read) << c.in;
    if (!d) continue;
    EXPECT_EQ(d->value, c.value) << c.in;
    EXPECT_EQ(d->tooLarge, c.tooLarge) << c.in;
  }
  // A small bound: the store's milliseconds fit an int.
  EXPECT_EQ(ParseDigits("2147483647", INT32_MAX)->tooLarge, false);
  EXPECT_EQ(ParseDigits("2147483648", INT32_MAX)->tooLarge, true);
}

TEST(NearestTest, EditsSwapsCaseAndTheCallersRule) {
  EXPECT_EQ(EditDistance("hlep", "help", false), 2u);
  EXPECT_EQ(EditDistance("hlep", "help", true), 1u);
  EXPECT_EQ(EditDistance("DRY_RUN", "dry-run", false), 1u);
  EXPECT_EQ(EditDistance("", "vfs", false), 3u);
  EXPECT_EQ(EditDistance("ca", "abc", true), 3u);  // a swap is not an edit after another

  constexpr std::array<std::string_view, 3> names = {"since", "dry-run", "incremental"};
  EXPECT_EQ(Nearest("snice", names, 2, false), 0u);
  EXPECT_EQ(Nearest("dryrun", names, 2, false), 1u);
  EXPECT_EQ(Nearest("increment", names, 2, false), 2u);
  EXPECT_EQ(Nearest("verbose", names, 2, false), std::nullopt);  // too far from every name
  EXPECT_EQ(Nearest("", names, 2, false), std::nullopt);
  // The caller's rule refuses a close name; the next nearest that it accepts wins.
  auto notSince = [](std::string_view name, size_t) { return name != "since"; };
  EXPECT_EQ(Nearest("snice", names, 2, false, notSince), std::nullopt);
  // The first of two at the same distance.
  constexpr std::array<std::string_view, 2> twins = {"abcd", "abce"};
  EXPECT_EQ(Nearest("abcf", twins, 2, false), 0u);
}

}  // namespace
}  // namespace base
