/*
 * Decodes in one pass from left to right, so a byte made by an escape is not read again: %2541
 * gives %41.
 */
#include "internal/base/percent_decode.h"

#include "internal/base/hex.h"

namespace base {

std::optional<std::string> PercentDecode(std::string_view s, PercentDecoding how) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && how.plusIsBlank) {
      out += ' ';
      continue;
    }
    if (c == '%') {
      // False for a cut escape: in "ab%4" i is 2, and 2 + 2 < 4 fails.
      const bool room = i + 2 < s.size();
      const int hi = room ? HexValue(s[i + 1]) : -1;
      const int lo = room ? HexValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (!how.keepBadEscapes) return std::nullopt;
    }
    out += c;
  }
  return out;
}

}  // namespace base
