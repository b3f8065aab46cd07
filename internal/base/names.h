// Two small readings of what a person typed, shared by the command line and the store's
// connection parameters: a number of ASCII digits (ParseDigits), and the known name nearest
// to a misspelt one, for a "did you mean" (Nearest). Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace base {

struct Digits {
  uint64_t value = 0;     // the number, or `max` when it is larger
  bool tooLarge = false;  // the number is larger than `max`
};

// `s` read as ASCII decimal digits only (leading zeros allowed); none when it is empty or
// holds anything else (a sign, a blank, another script's digit). A number above `max` is
// `max` with tooLarge set, however many digits it has.
std::optional<Digits> ParseDigits(std::string_view s, uint64_t max);

// The edit distance of `a` and `b`, ASCII letters compared without case: insertions,
// deletions and substitutions, and with `swaps` an exchange of two neighbours as one edit.
size_t EditDistance(std::string_view a, std::string_view b, bool swaps);

// The index of the name in `names` nearest to `word` by EditDistance, at most `maxEdits`
// away and, when `accept` is given, one it accepts (called with the name and its distance);
// the first on a tie; none when no name is that close.
std::optional<size_t> Nearest(
    std::string_view word, std::span<const std::string_view> names, size_t maxEdits, bool swaps,
    const std::function<bool(std::string_view name, size_t edits)>& accept = nullptr);

}  // namespace base
