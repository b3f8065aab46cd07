// Calendar dates (YYYY-MM-DD) and timestamps.
//
// A CivilDate is a day of the proleptic Gregorian calendar with no time zone. "Local" means
// the process's time zone (TZ); timestamps are written in UTC. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace base {

struct CivilDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Reads exactly YYYY-MM-DD (four-digit year, two-digit month and day) naming a day that
// exists; anything else gives nullopt.
std::optional<CivilDate> ParseDate(std::string_view text);
// Writes YYYY-MM-DD.
std::string FormatDate(const CivilDate& d);
// Calendar-day arithmetic: 2025-03-02 minus 30 days is 2025-01-31.
CivilDate AddDays(const CivilDate& d, long long days);

// Days since 1970-01-01 and back.
long long DaysFromCivil(const CivilDate& d);
CivilDate CivilFromDays(long long days);

// A stretch of days as DaysFromCivil counts them, both ends included.
struct DayRange {
  long long first = 0, last = 0;
  friend bool operator==(const DayRange&, const DayRange&) = default;
};

// The calendar date of `t` in the local time zone, and in UTC.
CivilDate LocalDate(TimePoint t);
CivilDate UTCDate(TimePoint t);
// Midnight UTC at the start of `d`.
TimePoint MidnightUTC(const CivilDate& d);

// The local calendar date of the clock's now, as YYYY-MM-DD.
std::string LocalToday(const Clock& clock);

// RFC 3339 in UTC with whole seconds: 2025-03-04T05:06:07Z (fractions are cut off).
std::string FormatRFC3339UTC(TimePoint t);

// Local date and time as YYYY/MM/DD HH:MM:SS, the logger's prefix.
std::string FormatLocalLogStamp(TimePoint t);

}  // namespace base
