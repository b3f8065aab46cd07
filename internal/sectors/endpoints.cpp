#include "internal/sectors/endpoints.h"

#include <utf8proc.h>

#include <chrono>
#include <string>
#include <tuple>

#include "internal/base/date.h"
#include "internal/sectors/http.h"
#include "internal/sectors/percent.h"

namespace sectors {
namespace {

// Days since 1970-01-01 that a nanosecond time point can hold: about 1677-09-22 to
// 2262-04-10. Midnights outside this range cannot be handed to a clamp.
constexpr long long kMinTimePointDay = -106751;
constexpr long long kMaxTimePointDay = 106750;

bool representable(const base::CivilDate& d) {
  long long days = base::DaysFromCivil(d);
  return days >= kMinTimePointDay && days <= kMaxTimePointDay;
}

}  // namespace

std::pair<base::TimePoint, base::TimePoint> ClampSeriesWindow(base::TimePoint start,
                                                              base::TimePoint end) {
  using Rep = base::TimePoint::rep;
  constexpr auto kCap =
      std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::hours(24) * maxSeriesDays);
  if (end > start) {
    // The span may not fit the representation (a start centuries before the end).
    Rep span;
    bool huge = __builtin_sub_overflow(end.time_since_epoch().count(),
                                       start.time_since_epoch().count(), &span);
    // Time points are UTC, where every calendar day has 24 hours, so 90 calendar days
    // earlier at the same clock time is exactly end - 90 * 24 h.
    if (huge || span > kCap.count()) start = end - kCap;
  }
  return {start, end};
}

std::pair<std::string, std::string> dateRange(std::string_view start, std::string_view end,
                                              const Clamp& clamp, const base::Clock& clock) {
  return dateRange(start, end, clamp, base::LocalDate(clock.Now()));
}

std::pair<std::string, std::string> dateRange(std::string_view start, std::string_view end,
                                              const Clamp& clamp, base::CivilDate today) {
  if (!start.empty() && !end.empty()) {
    auto s = base::ParseDate(start);
    auto e = base::ParseDate(end);
    // Dates that do not read, or that no time point can hold, go out as they came.
    if (!s || !e || !representable(*s) || !representable(*e)) {
      return {std::string(start), std::string(end)};
    }
    base::TimePoint ts = base::MidnightUTC(*s);
    base::TimePoint te = base::MidnightUTC(*e);
    if (clamp) std::tie(ts, te) = clamp(ts, te);
    return {base::FormatDate(base::UTCDate(ts)), base::FormatDate(base::UTCDate(te))};
  }
  base::CivilDate e = today;
  if (!end.empty()) {
    if (auto d = base::ParseDate(end)) e = *d;
  }
  return {base::FormatDate(base::AddDays(e, -7)), base::FormatDate(e)};
}

namespace {

base::Error decodeError(const base::Error& cause, std::string_view label) {
  return base::Wrapf(kDecodeKind, cause, "sectors: decode %.*s", static_cast<int>(label.size()),
                     label.data());
}

}  // namespace

base::Error decode(std::string& body, ForeignFlow* target, std::string_view label,
                   std::optional<base::CivilDate> today) {
  base::Result<ForeignFlow> decoded = DecodeForeignFlowInPlace(body, today);
  if (!decoded.ok()) return decodeError(decoded.error(), label);
  *target = std::move(*decoded);
  return {};
}

base::Error AnswerTooLong(std::string_view label) {
  return decodeError(base::Errorf("answer longer than %zu bytes", kMaxBodyBytes), label);
}

std::string SymbolPathSegment(std::string_view symbol) {
  // Upper-case every well-formed character; bytes that are not UTF-8 stay as they are.
  std::string upper;
  upper.reserve(symbol.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(symbol.data());
  size_t i = 0;
  while (i < symbol.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(symbol.size() - i), &cp);
    if (len <= 0) {
      upper.push_back(symbol[i]);
      ++i;
      continue;
    }
    // utf8proc maps ß to ẞ; Unicode's simple upper-case mapping leaves ß as it is.
    utf8proc_int32_t up = cp == 0xDF ? cp : utf8proc_toupper(cp);
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t n = utf8proc_encode_char(up, buf);
    upper.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += static_cast<size_t>(len);
  }
  // One path segment, so that no ticker can add a "/", "?" or "#" or climb a folder.
  std::string out;
  out.reserve(upper.size());
  AppendPathSegmentEscaped(out, upper);
  return out;
}

}  // namespace sectors
