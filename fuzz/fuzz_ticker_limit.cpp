// Fuzzes the command's argument parser: fmtSscan, TickerLimit and ParseCommandLine over
// arbitrary arguments. Checks: the limit is 400 or at least 1, and equals a reference reading
// (ASCII digits only, at least one; a value past the signed 64-bit range saturates at its
// largest value; 0 gives 400); N is the first argument that is not an option, so arguments
// after it never matter, and an option-like argument is passed over; an option-like argument
// that is none of the command's options is reported as unknown.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/foreign-backfill/backfill.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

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
  // An option is not N: the next argument is.
  if (backfill::TickerLimit({arg, "7", "junk"}) != (option ? 7 : limit)) std::abort();

  const backfill::CommandLine line = backfill::ParseCommandLine({arg, "5"});
  const bool known = arg == "--help" || arg == "-h" || arg == "--version" ||
                     arg == "--incremental" || arg == "--dry-run";
  if (line.unknown.has_value() != (option && !known)) std::abort();
  if (line.limit != (option ? 5 : limit)) std::abort();
  return 0;
}
