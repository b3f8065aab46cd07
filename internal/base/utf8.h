// Strict UTF-8 decoding of one sequence (DecodeRune, DecodeLastRune) and trimming of Unicode
// white space (utf8.cpp). Pure, thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

struct Rune {
  char32_t cp = 0;
  size_t len = 0;  // 0: `s` does not start with a well-formed sequence (or is empty)
};

// The code point at the start of `s` and its length in bytes. Overlong forms, surrogates,
// values above U+10FFFF and cut sequences are ill-formed (len 0).
inline Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t len;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < len) return {};
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

// The code point at the end of `s` and its length in bytes, under the rules of DecodeRune
// (len 0: `s` does not end with a well-formed sequence, or is empty).
Rune DecodeLastRune(std::string_view s);

// True for the characters of Unicode's White_Space property (blanks, tabs, line breaks, NEL,
// no-break spaces, the U+2000 to U+200A spaces, the line and paragraph separators, ...).
bool IsSpace(char32_t c);

// `s` without the Unicode white space at its start and end. Bytes that are not well-formed
// UTF-8 are not white space and stay.
std::string_view TrimSpace(std::string_view s);

}  // namespace base
