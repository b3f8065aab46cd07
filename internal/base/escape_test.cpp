#include "internal/base/escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "internal/base/utf8.h"

namespace base {
namespace {

TEST(EscapeLogTextTest, EscapesControlsC1AndInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Line breaks and tab by name, other C0 bytes and DEL by hex.
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("\0", 1), "\\x00"},
      {"\x1B[31mred\x1B[0m", "\\x1B[31mred\\x1B[0m"},
      {"\x01\x1F\x7F", "\\x01\\x1F\\x7F"},
      // C1 controls are valid UTF-8 but both of their bytes are written as hex.
      {"\xC2\x80\xC2\x9B"
       "2J\xC2\x9F",
       "\\xC2\\x80\\xC2\\x9B2J\\xC2\\x9F"},
      // Ill-formed: stray continuation, lone lead, overlong forms, surrogates, > U+10FFFF.
      {"\x80", "\\x80"},
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"\xC0\x80", "\\xC0\\x80"},
      {"\xC1\xBF", "\\xC1\\xBF"},
      {"\xE0\x9F\xBF", "\\xE0\\x9F\\xBF"},
      {"\xF0\x8F\xBF\xBF", "\\xF0\\x8F\\xBF\\xBF"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"\xED\xBF\xBF", "\\xED\\xBF\\xBF"},
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"\xF5\x80\x80\x80", "\\xF5\\x80\\x80\\x80"},
      // Cut sequences: each byte on its own, what follows is read afresh.
      {"\xE2\x82", "\\xE2\\x82"},
      {"\xE2\x82"
       "A\xE2\x82\xAC",
       "\\xE2\\x82A\xE2\x82\xAC"},
      {"x\xC2", "x\\xC2"},
      {"\xF0\x9F\x98", "\\xF0\\x9F\\x98"},
      // Line and paragraph separators and the bidirectional controls, by code point.
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
      {"A\xE2\x80\x8E"
       "B\xE2\x80\x8F",
       "A\\u200EB\\u200F"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       "\\u202A\\u202B\\u202C\\u202D\\u202E"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
      // A ticker that would show a forged summary line, or reverse what follows it.
      {"X\xE2\x80\xA8"
       "2025/03/10 09:00:00 done: 400/400 tickers have foreign data now",
       "X\\u20282025/03/10 09:00:00 done: 400/400 tickers have foreign data now"},
      {"BB\xE2\x80\xAE"
       "ACB err",
       "BB\\u202EACB err"},
      // Mixed with text that stays.
      {"sectors: v2/x/ -> HTTP 404: \xE2\x80\xA6\n\x1B]0;owned\x07",
       "sectors: v2/x/ -> HTTP 404: \xE2\x80\xA6\\n\\x1B]0;owned\\x07"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.in), c.want) << c.want;
}

TEST(EscapeLogTextTest, PlainTextComesBackUnchanged) {
  const std::string cases[] = {
      "",
      "backfilling foreign flow for 25 tickers",
      "back\\slash \\n \\x41 stays",  // a backslash is not escaped
      "\xC2\xA0\xC3\xA9\xDF\xBF\xE0\xA0\x80\xE4\xB8\xAD\xEF\xBF\xBD\xEF\xBF\xBF",
      "\xF0\x90\x80\x80\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF",
      // Neighbours of the escaped separators and bidirectional controls stay.
      // U+200D, U+2027, U+202F, U+2065, U+206A
      "\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
      std::string(1000, 'x') + "~",
  };
  for (const auto& s : cases) EXPECT_EQ(EscapeLogText(s), s);
}

std::string encode(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The characters EscapeLogText writes as an escape.
bool escaped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// True when `s` is well-formed UTF-8 holding no C0, DEL or C1 control, no line or paragraph
// separator and no bidirectional control: safe for one line.
bool safeLine(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.len == 0 || escaped(r.cp)) return false;
    s.remove_prefix(r.len);
  }
  return true;
}

TEST(EscapeLogTextTest, EveryCodePointAndEveryBytePair) {
  // Every character but a control comes back as it is; a control never survives.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = encode(cp);
    const bool control = escaped(cp);
    const std::string got = EscapeLogText(s);
    if (control) {
      ASSERT_NE(got, s) << std::hex << static_cast<unsigned>(cp);
      ASSERT_TRUE(safeLine(got)) << got;
    } else {
      ASSERT_EQ(got, s) << std::hex << static_cast<unsigned>(cp);
    }
  }
  // The \uXXXX form names the code point.
  for (char32_t cp : {0x200E, 0x2029, 0x202E, 0x2066}) {
    char want[8];
    std::snprintf(want, sizeof want, "\\u%04X", static_cast<unsigned>(cp));
    EXPECT_EQ(EscapeLogText(encode(cp)), want);
  }
  // Whatever two bytes come in, what goes out is a safe line.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string s{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_TRUE(safeLine(EscapeLogText(s))) << a << " " << b;
    }
  }
}

TEST(ExcerptTest, CutsAtAWholeCharacter) {
  const std::string e = "\xC3\xA9";         // é, 2 bytes
  const std::string euro = "\xE2\x82\xAC";  // €, 3 bytes
  const std::string ell = "\xE2\x80\xA6";   // …
  struct Case {
    std::string in;
    size_t max;
    std::string prefix, excerpt;
  } cases[] = {
      {"abcdef", 6, "abcdef", "abcdef"},  // at most max bytes: whole, no ellipsis
      {"abcdefg", 6, "abcdef", "abcdef" + ell},
      {"abcde" + e, 6, "abcde", "abcde" + ell},  // é straddles byte 6: dropped whole
      {"abcd" + e + "x", 6, "abcd" + e, "abcd" + e + ell},
      {"abc" + euro + "x", 5, "abc", "abc" + ell},  // € straddles byte 5: dropped whole
      {"abc" + euro + "x", 6, "abc" + euro, "abc" + euro + ell},
      {"ab\xFF\xFE"
       "cd",
       3, "ab\xFF", "ab\xFF" + ell},  // invalid bytes are one-byte units
      {"ab\xE2\x82"
       "cdef",
       3, "ab\xE2", "ab\xE2" + ell},
      {euro + euro, 2, "", ell},
      {"", 0, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WholeCharPrefix(c.in, c.max), c.prefix) << c.in << " " << c.max;
    EXPECT_EQ(Excerpt(c.in, c.max), c.excerpt) << c.in << " " << c.max;
  }
}

}  // namespace
}  // namespace base
