// The helpers of the foreign-flow resource (Client::ForeignFlow in client.h): its date window,
// its path segment and its decoding. Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/date.h"
#include "internal/base/error.h"
#include "internal/sectors/types.h"

namespace sectors {

// The longest window a series request may span.
inline constexpr int maxSeriesDays = 90;

using Clamp =
    std::function<std::pair<base::TimePoint, base::TimePoint>(base::TimePoint, base::TimePoint)>;

// Moves start to end minus 90 days when the span is longer than that; end never changes.
std::pair<base::TimePoint, base::TimePoint> ClampSeriesWindow(base::TimePoint start,
                                                              base::TimePoint end);

// Settles a request window: both dates given and readable are clamped; otherwise the default
// of the 7 days up to `end` (or up to `today`). Unreadable pairs pass unchanged, and so do
// pairs with a date outside the years a time point holds (about 1678 to 2262).
std::pair<std::string, std::string> dateRange(std::string_view start, std::string_view end,
                                              const Clamp& clamp, base::CivilDate today);
// The same with today read from `clock` (local).
std::pair<std::string, std::string> dateRange(std::string_view start, std::string_view end,
                                              const Clamp& clamp,
                                              const base::Clock& clock = base::RealClock());

// The kind of a body that did not decode: the error wraps the decoder's error.
constinit inline const base::ErrorKind kDecodeKind{"sectors: decode"};

// Decodes a foreign-flow body in place (DecodeForeignFlowInPlace: its bytes are overwritten,
// and no point may be dated after `today` when given); failure is "sectors: decode <label>:
// <decoder error>", of kDecodeKind.
base::Error decode(std::string& body, ForeignFlow* target, std::string_view label,
                   std::optional<base::CivilDate> today = {});
// The decode failure of an answer that went on beyond the answer limit (kMaxBodyBytes, http.h)
// and so was cut: "sectors: decode <label>: answer longer than 8388608 bytes", of kDecodeKind.
base::Error AnswerTooLong(std::string_view label);

// The ticker upper-cased (Unicode simple mapping) and percent-encoded as one path segment
// ("." and ".." as "%2E" and "%2E%2E").
std::string SymbolPathSegment(std::string_view symbol);

inline constexpr char kEmptyTickerText[] = "sectors: empty ticker";
constinit inline const base::Error ErrEmptyTicker =
    base::Error(base::Error::SentinelText{kEmptyTickerText});

}  // namespace sectors
