#include "internal/base/percent_decode.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

TEST(PercentDecodeTest, StrictRefusesWhatLenientKeeps) {
  struct Case {
    std::string in;
    bool plusIsBlank;
    std::optional<std::string> strict;  // keepBadEscapes off
    std::string lenient;                // keepBadEscapes on
  } cases[] = {
      {"", false, "", ""},
      {"BBCA.JK", false, "BBCA.JK", "BBCA.JK"},
      {"a%2Fb%2fc", false, "a/b/c", "a/b/c"},  // either case of hex digit
      {"%C3%A4%00z", false, std::string("\xC3\xA4\0z", 4), std::string("\xC3\xA4\0z", 4)},
      {"end%41", false, "endA", "endA"},    // an escape that ends the text
      {"x+y", true, "x y", "x y"},          // a form-encoded blank
      {"x+y", false, "x+y", "x+y"},         // a plus in a path is a plus
      {"%2B+", true, "+ ", "+ "},           // an escaped plus is not a blank
      {"%zz", false, std::nullopt, "%zz"},  // not hex
      {"%g1%1g", false, std::nullopt, "%g1%1g"},
      {"ab%4", false, std::nullopt, "ab%4"},  // cut after one digit
      {"ab%", true, std::nullopt, "ab%"},     // cut at the "%"
      {"%%41+", true, std::nullopt, "%A "},   // the second "%" starts the escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + (c.plusIsBlank ? " (plus is a blank)" : ""));
    EXPECT_EQ(PercentDecode(c.in, {.plusIsBlank = c.plusIsBlank}), c.strict);
    EXPECT_EQ(PercentDecode(c.in, {.plusIsBlank = c.plusIsBlank, .keepBadEscapes = true}),
              c.lenient);
  }
}

}  // namespace
}  // namespace base
