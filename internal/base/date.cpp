/*
 * Converts between calendar dates, day counts since 1970-01-01 and clock time points, and reads or
 * writes them as text. Date arithmetic and UTC conversion go through the day count, where adding
 * days is plain integer addition. Local dates and log stamps use localtime_r instead, because they
 * need the process's time zone. Time points are floored to whole seconds first, so moments before
 * 1970 land on the right day.
 */
#include "internal/base/date.h"

#include <time.h>

#include <cstdio>

namespace base {
namespace {

bool isLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(long long y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

int digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }

// Rounds toward minus infinity where C++ division truncates toward zero: second -1 over 86400
// gives day -1, 1969-12-31, not day 0.
long long floorDiv(long long a, long long b) {
  long long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

long long unixSeconds(TimePoint t) {
  using namespace std::chrono;
  return floorDiv(duration_cast<nanoseconds>(t.time_since_epoch()).count(), 1'000'000'000LL);
}

}  // namespace

std::optional<CivilDate> ParseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int v[8];
  static constexpr int kPos[] = {0, 1, 2, 3, 5, 6, 8, 9};
  for (int i = 0; i < 8; ++i) {
    v[i] = digit(s[kPos[i]]);
    if (v[i] < 0) return std::nullopt;
  }
  CivilDate d{v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], v[4] * 10 + v[5], v[6] * 10 + v[7]};
  if (d.month < 1 || d.month > 12) return std::nullopt;
  // The month check has to come first, because daysInMonth indexes its table with m - 1.
  if (d.day < 1 || d.day > daysInMonth(d.year, d.month)) return std::nullopt;
  return d;
}

std::string FormatDate(const CivilDate& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

// Howard Hinnant's days_from_civil / civil_from_days.
long long DaysFromCivil(const CivilDate& d) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before.
  long long y = d.year - (d.month <= 2 ? 1 : 0);
  long long era = floorDiv(y, 400);
  long long yoe = y - era * 400;
  long long mp = (d.month + 9) % 12;
  // Days before the month, with March as 0: April has mp 1, and (153 + 2) / 5 = 31.
  long long doy = (153 * mp + 2) / 5 + d.day - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate CivilFromDays(long long z) {
  z += 719468;
  long long era = floorDiv(z, 146097);
  long long doe = z - era * 146097;
  // Takes leap days out before dividing: the era's last day, 146096, gives 145999 / 365 = 399,
  // where plain division would give 400.
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = yoe + era * 400;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilDate{static_cast<int>(y + (m <= 2 ? 1 : 0)), m, d};
}

CivilDate AddDays(const CivilDate& d, long long days) {
  return CivilFromDays(DaysFromCivil(d) + days);
}

CivilDate LocalDate(TimePoint t) {
  time_t secs = static_cast<time_t>(unixSeconds(t));
  struct tm tm{};
  localtime_r(&secs, &tm);
  return CivilDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

CivilDate UTCDate(TimePoint t) { return CivilFromDays(floorDiv(unixSeconds(t), 86400)); }

TimePoint MidnightUTC(const CivilDate& d) {
  return TimePoint{} + std::chrono::seconds(DaysFromCivil(d) * 86400);
}

std::string LocalToday(const Clock& clock) { return FormatDate(LocalDate(clock.Now())); }

std::string FormatRFC3339UTC(TimePoint t) {
  long long secs = unixSeconds(t);
  CivilDate d = CivilFromDays(floorDiv(secs, 86400));
  // Floored days keep this within 0 to 86399: second -3600 is day -1 and 82800, printed as
  // 23:00:00.
  long long sod = secs - floorDiv(secs, 86400) * 86400;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02lld:%02lld:%02lldZ", d.year, d.month, d.day,
                sod / 3600, (sod / 60) % 60, sod % 60);
  return buf;
}

std::string FormatLocalLogStamp(TimePoint t) {
  time_t secs = static_cast<time_t>(unixSeconds(t));
  struct tm tm{};
  localtime_r(&secs, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace base
