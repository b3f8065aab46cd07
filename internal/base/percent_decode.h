// Percent-decoding of URL-encoded texts: the store's connection parameters (strict, "+" a
// blank) and, in the loopback fake of the API, request paths and queries (lenient). The
// encoding side, for the request URL the client builds, is internal/sectors/percent.h.
// Pure function; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// How PercentDecode reads what is not a plain byte.
struct PercentDecoding {
  // "+" stands for a blank, as in a form-encoded query component; otherwise it is itself.
  bool plusIsBlank = false;
  // A "%" without two hex digits after it stays as it is; otherwise it refuses the text.
  bool keepBadEscapes = false;
};

// `s` with every "%" and two hex digits (of either case) replaced by the byte they name, and
// "+" read as `how` says; every other byte is copied. nullopt when a "%" lacks its two hex
// digits and `how.keepBadEscapes` is off (never nullopt with it on).
std::optional<std::string> PercentDecode(std::string_view s, PercentDecoding how = {});

}  // namespace base
