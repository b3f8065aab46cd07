// dateRange never crashes, and what it sends reads as dates whenever the inputs do.
//
// Input: start "\n" end "\n" today, each a text (today falls back to a fixed day when it is
// not a date).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/date.h"
#include "internal/sectors/endpoints.h"
#include "testing/base/fake_clock.h"

namespace {

std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// Readable, and far enough from year 0 that 90 days earlier is still a four-digit year.
std::optional<base::CivilDate> usable(std::string_view s) {
  auto d = base::ParseDate(s);
  if (!d || d->year < 1) return std::nullopt;
  return d;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view start = nextLine(rest);
  std::string_view end = nextLine(rest);
  std::string_view todayText = nextLine(rest);

  auto today = usable(todayText);
  // Local time must be a day a time point can hold; TZ is whatever the run has.
  if (!today || today->year < 1700 || today->year > 2200) today = base::CivilDate{2025, 3, 10};
  testbase::FakeClock clock(base::MidnightUTC(*today) + std::chrono::hours(12));

  auto [s, e] = sectors::dateRange(start, end, sectors::ClampSeriesWindow, clock);

  auto ds = base::ParseDate(s);
  auto de = base::ParseDate(e);
  auto ps = base::ParseDate(start);
  auto pe = base::ParseDate(end);
  auto days = [](const base::CivilDate& d) { return base::DaysFromCivil(d); };
  if (!start.empty() && !end.empty()) {
    if (!ps || !pe) {
      check(s == start && e == end);  // unreadable texts go out as they came
    } else {
      // Both read: both outputs read and the end is kept; a forward window within the years a
      // time point holds spans at most 90 days.
      check(ds && de && e == end);
      bool held = ps->year >= 1678 && pe->year >= 1678 && ps->year <= 2261 && pe->year <= 2261;
      if (held && days(*pe) >= days(*ps)) {
        check(days(*de) - days(*ds) <= 90 && days(*de) >= days(*ds));
      }
    }
  } else if (!pe || usable(end)) {
    // The default window, up to a readable end or else to today: seven days, both readable.
    check(ds && de && days(*de) - days(*ds) == 7);
    if (pe) check(e == end);
  }
  return 0;
}
