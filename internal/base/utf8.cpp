/*
 * Finds the last character of a text by stepping back to its lead byte, and trims white space by
 * decoding at either end until something other than a space turns up.
 */
#include "internal/base/utf8.h"

namespace base {

Rune DecodeLastRune(std::string_view s) {
  // A sequence is at most 4 bytes; its lead byte is the last byte that is no continuation.
  for (size_t len = 1; len <= 4 && len <= s.size(); ++len) {
    const auto c = static_cast<unsigned char>(s[s.size() - len]);
    if ((c & 0xC0) == 0x80) continue;
    Rune r = DecodeRune(s.substr(s.size() - len));
    // Bytes left over after the sequence mean no match: in C2 A0 A0 the lead is found at len 3 but
    // decodes to 2.
    if (r.len == len) return r;
    break;
  }
  return {};
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (r.len == 0 || !IsSpace(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    Rune r = DecodeLastRune(s);
    if (r.len == 0 || !IsSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

}  // namespace base
