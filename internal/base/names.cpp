// Digits and nearest names. See names.h.
#include "internal/base/names.h"

#include <algorithm>
#include <vector>

namespace base {

std::optional<Digits> ParseDigits(std::string_view s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  Digits d;
  for (char c : s) {
    // Checked for each character even once the number is too large, so "999x" gives none rather
    // than a clamped value.
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests value * 10 + digit > max without computing it, since that could wrap. With max 25 and
    // value 2, digit 5 passes ((25 - 5) / 10 = 2) and digit 6 does not ((25 - 6) / 10 = 1). Needs
    // max >= 9, or max - digit itself could wrap.
    if (!d.tooLarge && d.value > (max - digit) / 10) d.tooLarge = true;
    if (!d.tooLarge) d.value = d.value * 10 + digit;
  }
  if (d.tooLarge) d.value = max;
  return d;
}

size_t EditDistance(std::string_view a, std::string_view b, bool swaps) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  // Three rows of the table: two back (for a swap), the last and the current.
  std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
  // Row 0: an empty prefix of `a` becomes the first j characters of `b` by j insertions.
  for (size_t j = 0; j <= b.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + (same ? 0 : 1)});
      if (swaps && i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        // "hlep" to "help": at i = j = 3 the pair "le"/"el" costs before[1] + 1 = 1, against 2 by
        // substitutions.
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows; `row` gets the oldest one, which the next pass overwrites.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[b.size()];
}

std::optional<size_t> Nearest(std::string_view word, std::span<const std::string_view> names,
                              size_t maxEdits, bool swaps,
                              const std::function<bool(std::string_view, size_t)>& accept) {
  std::optional<size_t> best;
  // One past the limit, so that the strict < below admits exactly maxEdits and keeps the first on
  // a tie.
  size_t bestEdits = maxEdits + 1;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    // Texts whose lengths differ by more than maxEdits are further apart than that.
    const size_t gap =
        word.size() > name.size() ? word.size() - name.size() : name.size() - word.size();
    if (gap > maxEdits) continue;
    const size_t edits = EditDistance(word, name, swaps);
    // A refused name leaves bestEdits alone, so a farther one can still win.
    if (edits < bestEdits && (!accept || accept(name, edits))) {
      best = i;
      bestEdits = edits;
    }
  }
  return best;
}

}  // namespace base
