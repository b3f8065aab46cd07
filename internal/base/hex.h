// Hexadecimal digits shared by the escapers (percent-encoding, log text, JSON) and the
// percent-decoder: the digit tables and the value of a digit. Constants and pure functions;
// thread-safe.
#pragma once

namespace base {

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// The value of the hex digit `c` (either case), or -1 when `c` is not one.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
