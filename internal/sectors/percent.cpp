/*
 * Escapes a text by appending it to the caller's buffer; both entry points share one test for kept
 * bytes and one hex writer, and differ in how they treat blanks and dot segments.
 */
#include "internal/sectors/percent.h"

#include "internal/base/hex.h"

namespace sectors {
namespace {

bool unreserved(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '.' || b == '_' || b == '~';
}

// Taking the byte unsigned keeps b >> 4 within 0 to 15, so 0xC3 becomes "%C3".
void appendPercent(std::string& out, unsigned char b) {
  out += '%';
  out += base::kHexUpper[b >> 4];
  out += base::kHexUpper[b & 0xF];
}

}  // namespace

void AppendQueryEscaped(std::string& out, std::string_view s) {
  for (unsigned char b : s) {
    if (unreserved(b)) {
      out += static_cast<char>(b);
    } else if (b == ' ') {
      out += '+';
    } else {
      appendPercent(out, b);
    }
  }
}

void AppendPathSegmentEscaped(std::string& out, std::string_view s) {
  if (s == "." || s == "..") {
    for (unsigned char b : s) appendPercent(out, b);
    return;
  }
  for (unsigned char b : s) {
    if (unreserved(b)) {
      out += static_cast<char>(b);
    } else {
      appendPercent(out, b);
    }
  }
}

}  // namespace sectors
