// Decoding at either end of a text and trimming of Unicode white space.
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

TEST(DecodeLastRuneTest, ReadsTheLastWholeSequenceOnly) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
  } cases[] = {
      {"", 0, 0},
      {"a", 'a', 1},
      {"ab", 'b', 1},
      {"x\u00e9", 0xE9, 2},
      {"x\u2028", 0x2028, 3},
      {"x\U0001F600", 0x1F600, 4},
      {"x\xe2\x80", 0, 0},             // cut three-byte sequence
      {"\x80", 0, 0},                  // a continuation byte alone
      {"\x80\x80\x80\x80\x80", 0, 0},  // more continuation bytes than a sequence holds
      {"\xc0\xaf", 0, 0},              // overlong "/"
      {"\xed\xa0\x80", 0, 0},          // a surrogate
      {"\xe9", 0, 0},                  // a lead byte without its tail
  };
  for (const auto& c : cases) {
    const Rune r = DecodeLastRune(c.in);
    EXPECT_EQ(r.len, c.len) << c.in;
    if (c.len > 0) {
      EXPECT_EQ(r.cp, c.cp) << c.in;
    }
  }
}

TEST(IsSpaceTest, ExactlyTheWhiteSpaceCharacters) {
  int spaces = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) spaces += IsSpace(c) ? 1 : 0;
  EXPECT_EQ(spaces, 25);  // Unicode's White_Space property has 25 characters
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680',
                     U'\u2000', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(c)) << static_cast<unsigned>(c);
  }
  // Format characters that look blank are not white space.
  for (char32_t c : {U'\u180e', U'\u200b', U'\u2060', U'\ufeff', U'\0'}) {
    EXPECT_FALSE(IsSpace(c)) << static_cast<unsigned>(c);
  }
}

TEST(TrimSpaceTest, BothEndsOnlyAndNeverInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00a0\u3000x y\u2029\u0085", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\xff ", "\xff"},
      {" \xe2\x80", "\xe2\x80"},             // a cut sequence at the end stays whole
      {"\xe2\x80\xa8\xe2\x80", "\xe2\x80"},  // U+2028 before a cut tail goes
      {"x\xc2\xa0\xa0", "x\xc2\xa0\xa0"},    // a stray continuation byte ends the trimming
      {"\u00e9 ", "\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace base
