// Generated foreign-flow answers: deterministic data for any symbol and window.
#include "testing/fake_sectors/foreign_flow.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "internal/base/date.h"
#include "internal/base/percent_decode.h"

namespace fake {
namespace {

// The finaliser of splitmix64: nearby inputs give unrelated outputs.
uint64_t finalise(uint64_t h) {
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

// FNV-1a of the symbol and a salt, finalised.
uint64_t mix(std::string_view symbol, std::string_view salt) {
  uint64_t h = 1469598103934665603ull;
  auto feed = [&h](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  };
  feed(symbol);
  feed(std::string_view("\0", 1));
  feed(salt);
  return finalise(h);
}

// Uniform in [0, 1) from the top 53 bits.
double unit(uint64_t h) { return static_cast<double>(h >> 11) * 0x1p-53; }

// A day's net foreign inflow in rupiah, shaped like a real series: each ticker keeps one
// scale (its typical day, from Rp 500 million to Rp 200 billion), each week brings a drift
// that foreign funds keep for some days, and each day adds its own noise around it, so that
// a series has inflow and outflow days of one magnitude. Depends on the symbol and the day
// only; never zero; |value| < 2.3 x the ticker's scale, so below 5e11.
int64_t flowValue(std::string_view symbol, long long day, std::string_view date) {
  double scale = 5e8 * std::pow(400.0, unit(mix(symbol, "scale")));
  long long week = (day + 3) / 7;  // Monday to Sunday; day 0, 1970-01-01, was a Thursday
  double drift = unit(mix(symbol, "week " + std::to_string(week))) - 0.5;
  // The sum of three uniforms: a bell around 0, within +-1.5 before scaling.
  uint64_t h = mix(symbol, date);
  double noise = -1.5;
  for (int i = 0; i < 3; ++i) {
    h = finalise(h + 0x9e3779b97f4a7c15ull);
    noise += unit(h);
  }
  auto value = static_cast<int64_t>(std::llround(scale * (drift + 1.15 * noise)));
  if (value == 0) value = (h & 1) != 0 ? 1 : -1;
  return value;
}

// %XX as its byte ("+" is itself in a path); a "%" without two hex digits stays as it is.
std::string pathUnescape(std::string_view s) {
  return *base::PercentDecode(s, {.keepBadEscapes = true});
}

std::string flowBody(const std::string& symbol, const std::string& start, const std::string& end,
                     bool points, Days days = Days::kWeekdays) {
  std::string out = "{\"symbol\":" + JSONString(symbol) + ",\"start\":" + JSONString(start) +
                    ",\"end\":" + JSONString(end) + ",\"data\":[";
  auto s = base::ParseDate(start);
  auto e = base::ParseDate(end);
  if (s && e && points) {
    bool first = true;
    for (long long d = base::DaysFromCivil(*s), last = base::DaysFromCivil(*e); d <= last; ++d) {
      long long weekday = ((d % 7) + 10) % 7;  // 0 = Monday; 1970-01-01 was a Thursday (3)
      if (weekday >= 5 && days == Days::kWeekdays) continue;
      std::string date = base::FormatDate(base::CivilFromDays(d));
      if (!first) out += ',';
      first = false;
      out += "{\"date\":\"" + date +
             "\",\"net_foreign_inflow\":" + std::to_string(flowValue(symbol, d, date)) + "}";
    }
  }
  return out + "]}";
}

}  // namespace

std::string ForeignFlowBody(const std::string& symbol, const std::string& start,
                            const std::string& end) {
  return flowBody(symbol, start, end, true);
}

std::optional<std::string> ForeignFlowSymbol(const Request& req) {
  constexpr std::string_view kPrefix = "/v2/foreign-flow/";
  std::string_view path = req.path;
  if (req.method != "GET" || !path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  if (path.size() < 2 || !path.ends_with('/')) return std::nullopt;
  path.remove_suffix(1);
  if (path.find('/') != std::string_view::npos) return std::nullopt;
  return pathUnescape(path);
}

Answer ForeignFlowAnswer(const Request& req, const std::string& symbol, bool empty) {
  auto start = req.QueryValue("start");
  auto end = req.QueryValue("end");
  if (!start || !end || !base::ParseDate(*start) || !base::ParseDate(*end)) {
    return Answer{.status = 400, .body = "{\"detail\":\"start and end must be dates YYYY-MM-DD\"}"};
  }
  return Answer{.body = flowBody(symbol, *start, *end, !empty)};
}

std::function<Answer(const Request&)> ForeignFlowHandler(Days days) {
  return [days](const Request& req) {
    auto symbol = ForeignFlowSymbol(req);
    if (!symbol) return Answer{.status = 404, .body = "not found"};
    if (days == Days::kWeekdays) return ForeignFlowAnswer(req, *symbol, false);
    auto start = req.QueryValue("start");
    auto end = req.QueryValue("end");
    if (!start || !end || !base::ParseDate(*start) || !base::ParseDate(*end)) {
      return ForeignFlowAnswer(req, *symbol, false);  // its refusal
    }
    return Answer{.body = flowBody(*symbol, *start, *end, true, days)};
  };
}

std::string JSONString(std::string_view s, bool escapeNonASCII) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || (escapeNonASCII && u >= 0x7f)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace fake
