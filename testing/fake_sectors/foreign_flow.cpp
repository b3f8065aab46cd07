// Generated foreign-flow answers: deterministic data for any symbol and window.
#include <cstdint>
#include <cstdio>

#include "internal/base/date.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/fixture.h"

namespace fake {
namespace {

// FNV-1a, then a 64-bit finaliser so that neighbouring dates give unrelated values.
uint64_t Mix(std::string_view symbol, std::string_view date) {
  uint64_t h = 1469598103934665603ull;
  auto feed = [&h](std::string_view s) {
    for (char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
  };
  feed(symbol);
  feed(std::string_view("\0", 1));
  feed(date);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  h ^= h >> 31;
  return h;
}

// Magnitudes from 1e4 to 1e11 (exclusive), either sign, never zero.
int64_t FlowValue(std::string_view symbol, std::string_view date) {
  uint64_t h = Mix(symbol, date);
  int digits = 5 + static_cast<int>(h % 7);  // 5..11
  uint64_t limit = 1;
  for (int i = 0; i < digits; ++i) limit *= 10;
  auto magnitude = static_cast<int64_t>((h >> 4) % (limit - 1) + 1);
  return (h >> 63) != 0 ? -magnitude : magnitude;
}

std::string PathUnescape(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string flowBody(const std::string& symbol, const std::string& start,
                     const std::string& end, bool points) {
  std::string out = "{\"symbol\":" + JSONString(symbol) + ",\"start\":" + JSONString(start) +
                    ",\"end\":" + JSONString(end) + ",\"data\":[";
  auto s = base::ParseDate(start);
  auto e = base::ParseDate(end);
  if (s && e && points) {
    bool first = true;
    for (long long d = base::DaysFromCivil(*s), last = base::DaysFromCivil(*e); d <= last; ++d) {
      long long weekday = ((d % 7) + 10) % 7;  // 0 = Monday; 1970-01-01 was a Thursday (3)
      if (weekday >= 5) continue;
      std::string date = base::FormatDate(base::CivilFromDays(d));
      if (!first) out += ',';
      first = false;
      out += "{\"date\":\"" + date +
             "\",\"net_foreign_inflow\":" + std::to_string(FlowValue(symbol, date)) + "}";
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
  return PathUnescape(path);
}

Answer ForeignFlowAnswer(const Request& req, const std::string& symbol, bool empty) {
  auto start = req.QueryValue("start");
  auto end = req.QueryValue("end");
  if (!start || !end || !base::ParseDate(*start) || !base::ParseDate(*end)) {
    return Answer{.status = 400,
                  .body = "{\"detail\":\"start and end must be dates YYYY-MM-DD\"}"};
  }
  return Answer{.body = flowBody(symbol, *start, *end, !empty)};
}

std::function<Answer(const Request&)> ForeignFlowHandler() {
  return [](const Request& req) {
    auto symbol = ForeignFlowSymbol(req);
    if (!symbol) return Answer{.status = 404, .body = "not found"};
    return ForeignFlowAnswer(req, *symbol, false);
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
