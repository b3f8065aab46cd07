// The fake's foreign-flow endpoint: generated answers for any symbol and window, the handler
// that serves them, the pieces a custom handler builds on (the requested symbol, the normal
// answer), and the JSON string writer the fake uses for its bodies and log lines.
// Pure functions of their arguments; the handler keeps no state. Thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "testing/fake_sectors/fake_server.h"

namespace fake {

// A deterministic foreign-flow answer:
// {"symbol":S,"start":A,"end":B,"data":[{"date":D,"net_foreign_inflow":N},...]} with one
// point per weekday (Monday to Friday) from start to end inclusive, in date order. N is
// derived from the symbol and the date only: non-zero, of either sign, and of one magnitude
// per symbol, like a real ticker's rupiah flows (each symbol has its typical day between
// 5e8 and 2e11, and |N| stays under 2.3 times it). When start
// or end is not a date YYYY-MM-DD, or start is after end, "data" is []. Texts are JSON-escaped.
std::string ForeignFlowBody(const std::string& symbol, const std::string& start,
                            const std::string& end);

// Which days of a window the generated answers hold points for.
enum class Days {
  kWeekdays,  // Monday to Friday, like the exchange
  // Every calendar day: an answer always holds the day it ends on, so a test run on the real
  // clock sees the same on a weekend as on a weekday.
  kEveryDay,
};

// A handler for GET /v2/foreign-flow/<SYMBOL>/?end=..&start=..: 200 with ForeignFlowBody for
// the symbol (the path segment, %XX-decoded) and the query's window; 400 with a JSON
// {"detail":..} when start or end is missing or not a date; 404 "not found" for anything else.
std::function<Answer(const Request&)> ForeignFlowHandler(Days days = Days::kWeekdays);

// The symbol of a GET /v2/foreign-flow/<SYMBOL>/ request (%XX-decoded), or nullopt.
std::optional<std::string> ForeignFlowSymbol(const Request& req);
// The normal answer for a foreign-flow request: 400 when start or end is missing or not a
// date, else 200 with generated points (none when `empty`).
Answer ForeignFlowAnswer(const Request& req, const std::string& symbol, bool empty);

// `s` as a JSON string literal: quotes, backslashes and control bytes escaped; with
// `escapeNonASCII` every byte from 0x7f up as \u00XX too (for log lines that must stay ASCII).
std::string JSONString(std::string_view s, bool escapeNonASCII = false);

}  // namespace fake
