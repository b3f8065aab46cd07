// Fuzzes the command's argument parser: fmtSscan, TickerLimit and ParseCommandLine over
// arbitrary arguments. Checks: the limit is 400 or at least 1, and equals a reference reading
// (ASCII digits only, at least one; a value past the signed 64-bit range saturates at its
// largest value; 0 gives 400); N is the first argument that is not an option, so arguments
// after it never matter, and an option-like argument is passed over; an option-like argument
// (by a reference reading of the rule: after leading blanks a dash-like character, or "-"
// followed by an ASCII letter, "-" or a dash-like character) that is none of the command's
// options is refused, with the echoed argument cut short.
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

bool dashLike(std::string_view s) {
  // U+2010..U+2015: E2 80 90..95; U+2212: E2 88 92; U+FE58: EF B9 98; U+FE63: EF B9 A3;
  // U+FF0D: EF BC 8D.
  auto at = [&](std::string_view bytes) { return s.starts_with(bytes); };
  if (s.size() >= 3 && at("\xe2\x80") && static_cast<unsigned char>(s[2]) >= 0x90 &&
      static_cast<unsigned char>(s[2]) <= 0x95) {
    return true;
  }
  return at("\xe2\x88\x92") || at("\xef\xb9\x98") || at("\xef\xb9\xa3") || at("\xef\xbc\x8d");
}

bool optionLike(std::string_view s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
  if (dashLike(s)) return true;
  if (s.size() < 2 || s[0] != '-') return false;
  const char c = s[1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || dashLike(s.substr(1));
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string arg(reinterpret_cast<const char*>(data), size);
  const int64_t want = reference(arg);

  int64_t value = -42;
  const base::Error err = backfill::fmtSscan(arg, &value);
  if (want < 0) {
    if (!err.SameAs(backfill::errBad) || value != -42) std::abort();
  } else if (!err.ok() || value != want) {
    std::abort();
  }

  const bool option = backfill::IsOptionLike(arg);
  const int64_t limit = backfill::TickerLimit({arg});
  if (limit != backfill::kDefaultLimit && limit < 1) std::abort();
  if (limit != (want >= 1 ? want : backfill::kDefaultLimit)) std::abort();
  // An option is not N: the next argument is, unless the option takes it as its value.
  const bool takesNext = arg == "--since" || arg == "--max-credits" || arg == "--pass";
  const int64_t next = takesNext ? backfill::kDefaultLimit : option ? 7 : limit;
  if (backfill::TickerLimit({arg, "7", "junk"}) != next) std::abort();

  if (option != optionLike(arg)) std::abort();
  const backfill::CommandLine line = backfill::ParseCommandLine({arg, "5"}, {2025, 3, 10});
  const bool flag = arg == "--help" || arg == "-h" || arg == "--version" ||
                    arg == "--incremental" || arg == "--dry-run";
  const bool valued =
      arg.starts_with("--since") || arg.starts_with("--max-credits") || arg.starts_with("--pass");
  if (!option || flag) {
    if (line.refusal) std::abort();
    if (line.limit != (option ? 5 : limit)) std::abort();
  } else if (arg == "--max-credits") {
    // "5" is its value, so N is not given.
    if (line.refusal || line.limit != backfill::kDefaultLimit || line.maxCredits != 5) std::abort();
  } else if (!valued && !line.refusal) {
    std::abort();
  }
  // An echoed argument is cut: 64 characters, each escaped to at most 4 bytes ("\xNN").
  if (line.refusal && line.refusal->size() > 64 * 6 + 300) std::abort();
  return 0;
}
