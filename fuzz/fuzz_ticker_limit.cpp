// Fuzzes the command's argument parser, fmtSscan and ParseCommandLine, over arbitrary
// arguments. Checks:
//   - fmtSscan equals a reference reading (ASCII digits only, at least one; a value past the
//     signed 64-bit range saturates at its largest value), and leaves the value alone on errBad;
//   - the ticker limit is 400 or at least 1, equals that reading for an argument that is no
//     option (0 and anything unread giving 400), and N is the first such argument: one after
//     it never matters;
//   - what renders as an option is one: an argument that is refused or is an option keeps
//     being one with an invisible character before it (a zero-width space, a byte-order mark,
//     a no-break space, a word joiner, a bidirectional override), and with its first "-"
//     drawn as another dash; an argument whose first visible character (after the runes a
//     reference reading of Unicode's categories finds invisible: Zs, Zl, Zp, Cf, the
//     default-ignorable ones) is a dash of category Pd other than "-" is never read as N;
//   - an argument that is no option stays N behind an invisible character, read as 400;
//   - under the service unit no line asks for help, the version or a dry run;
//   - an option with a value given twice is refused, and an echoed argument is cut short.
#include <utf8proc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/foreign-backfill/command_line.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr base::CivilDate kToday{2025, 3, 10};

// -1 when the text is not a number.
int64_t reference(std::string_view s) {
  if (s.empty()) return -1;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > kMax) v = static_cast<unsigned __int128>(kMax) + 1;
  }
  return v > kMax ? kMax : static_cast<int64_t>(v);
}

bool exactOption(std::string_view arg) {
  for (const backfill::OptionRow& row : backfill::kOptions) {
    if (arg == row.name || (!row.shortName.empty() && arg == row.shortName)) return true;
  }
  return false;
}

// The option rows that take a value and `arg` names with "=" after their name.
bool valuedWithEquals(std::string_view arg) {
  for (const backfill::OptionRow& row : backfill::kOptions) {
    if (!row.value.empty() && arg.starts_with(row.name) && arg.size() > row.name.size() &&
        arg[row.name.size()] == '=') {
      return true;
    }
  }
  return false;
}

// The first code point of `s` after what the reference calls invisible; -1 for none or for
// bytes that are no UTF-8.
utf8proc_int32_t firstVisible(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return -1;
    const utf8proc_category_t c = utf8proc_category(cp);
    const bool invisible = cp != 0xAD && (c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL ||
                                          c == UTF8PROC_CATEGORY_ZP || c == UTF8PROC_CATEGORY_CF ||
                                          utf8proc_get_property(cp)->ignorable || cp == '\t' ||
                                          cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r');
    if (!invisible) return cp;
    p += n;
    left -= n;
  }
  return -1;
}

constexpr std::array<std::string_view, 5> kInvisible = {"\u200b", "\ufeff", "\u00a0", "\u2060",
                                                        "\u202e"};
constexpr std::array<std::string_view, 4> kDashes = {"\u2014", "\u2212", "\ufe31", "\u30fc"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string arg(reinterpret_cast<const char*>(data), size);
  const int64_t want = reference(arg);

  int64_t value = -42;
  const base::Error err = backfill::fmtSscan(arg, &value);
  if (want < 0) {
    if (!err.SameAs(backfill::errBad) || value != -42) std::abort();
  } else if (!err.ok() || value != want) {
    std::abort();
  }

  const backfill::CommandLine alone = backfill::ParseCommandLine({arg}, kToday);
  const bool option = alone.refusal || exactOption(arg) || valuedWithEquals(arg);
  if (alone.limit != backfill::kDefaultLimit && alone.limit < 1) std::abort();
  if (!option && alone.limit != (want >= 1 ? want : backfill::kDefaultLimit)) std::abort();
  if (!option && (alone.unreadLimit.has_value() == (want >= 1))) std::abort();
  // N is the first argument that is no option; what follows it never matters.
  if (!option && backfill::ParseCommandLine({arg, "7", "junk"}, kToday).limit != alone.limit) {
    std::abort();
  }

  // A dash of category Pd other than "-" first among what shows is never N ("-5" is N).
  const utf8proc_int32_t first = firstVisible(arg);
  if (first > '-' && utf8proc_category(first) == UTF8PROC_CATEGORY_PD && !option) std::abort();

  for (std::string_view invisible : kInvisible) {
    const backfill::CommandLine hidden =
        backfill::ParseCommandLine({std::string(invisible) + arg, "5"}, kToday);
    if (option && !hidden.refusal) std::abort();
    if (!option && (hidden.refusal || hidden.limit != backfill::kDefaultLimit)) std::abort();
  }
  if (option && arg.starts_with('-')) {
    for (std::string_view dash : kDashes) {
      const backfill::CommandLine drawn =
          backfill::ParseCommandLine({std::string(dash) + arg.substr(1), "5"}, kToday);
      if (!drawn.refusal) std::abort();
    }
  }

  const backfill::CommandLine unit = backfill::ParseCommandLine({arg, "5"}, kToday, true);
  if (unit.help || unit.version || unit.dryRun) std::abort();

  if (valuedWithEquals(arg) && !backfill::ParseCommandLine({arg, arg}, kToday).refusal) {
    std::abort();
  }
  // An echoed argument is cut: 64 characters, each escaped to at most 10 bytes ("\U000E0001").
  if (alone.refusal && alone.refusal->size() > 64 * 10 + 300) std::abort();
  return 0;
}
