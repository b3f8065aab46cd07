// Hexadecimal digit tables shared by the escapers (percent-encoding, log text, JSON).
// Constants only; thread-safe.
#pragma once

namespace base {

inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

}  // namespace base
