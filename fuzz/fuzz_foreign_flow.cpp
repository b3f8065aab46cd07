// Decoding as Client::ForeignFlow does (decode, in place, with today) never crashes on any
// body; a record that decodes came from an object (the body's first token is "{"), has a real
// calendar day written YYYY-MM-DD in every point (checked here by the Gregorian rules,
// independently of the decoder) and a payload within the answer limit whose size
// EncodedForeignFlowSize predicts; today refuses it exactly when a point is dated after that
// day (the newest point's day accepts the same record, unless a point of a "data" member that a
// later one replaced is later still, and the day before it refuses the answer as a date after
// today); and it survives the payload writer: encoding it and decoding that again
// gives the same record, up to invalid UTF-8 bytes, which the writer turns into U+FFFD (one per
// byte).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/date.h"
#include "internal/base/error.h"
#include "internal/sectors/endpoints.h"
#include "internal/sectors/http.h"
#include "internal/sectors/types.h"

namespace {

// The decoding of Client::ForeignFlow: a copy of the body read in place (the copy is
// overwritten), with its label and today.
base::Result<sectors::ForeignFlow> decodeAsTheClient(std::string_view body,
                                                     std::optional<base::CivilDate> today = {}) {
  std::string copy(body);
  sectors::ForeignFlow flow;
  if (base::Error err = sectors::decode(copy, &flow, "v2/foreign-flow/{symbol}/", today);
      !err.ok()) {
    return base::Fail(err);
  }
  return flow;
}

// The text as the payload writer sees it: each byte outside a well-formed UTF-8 sequence
// replaced by U+FFFD. Written independently of the writer, by the Unicode table of
// well-formed byte sequences.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  while (i < s.size()) {
    unsigned b = at(i);
    size_t len = 0;
    if (b < 0x80)
      len = 1;
    else if (b >= 0xC2 && b <= 0xDF && in(i + 1, 0x80, 0xBF))
      len = 2;
    else if (b == 0xE0 && in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF))
      len = 3;
    else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(i + 1, 0x80, 0xBF) &&
             in(i + 2, 0x80, 0xBF))
      len = 3;
    else if (b == 0xED && in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF))
      len = 3;
    else if (b == 0xF0 && in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF))
      len = 4;
    else if (b >= 0xF1 && b <= 0xF3 && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) &&
             in(i + 3, 0x80, 0xBF))
      len = 4;
    else if (b == 0xF4 && in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF))
      len = 4;
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// YYYY-MM-DD naming a day of the Gregorian calendar (year 0000 to 9999).
bool isCalendarDay(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// The first byte that is not JSON white space, or 0.
char firstToken(std::string_view body) {
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
  }
  return 0;
}

// The day before a YYYY-MM-DD calendar day, written the same way (year 0000 has none: empty).
std::string dayBefore(std::string_view d) {
  int year = std::atoi(std::string(d.substr(0, 4)).c_str());
  int month = std::atoi(std::string(d.substr(5, 2)).c_str());
  int day = std::atoi(std::string(d.substr(8, 2)).c_str());
  if (--day == 0) {
    if (--month == 0) {
      month = 12;
      if (--year < 0) return "";
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    day = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  }
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", year, month, day);
  return out;
}

// Whether `error` refuses a point dated after `today` that is later than `today`. Every
// point read counts, those of a "data" member that a later duplicate replaces too (any fault
// anywhere refuses the answer), so the newest day of the record may still refuse the body.
bool refusedForALaterDay(std::string_view error, const std::string& today) {
  const std::string tail = "\" is after today (" + today + ")";
  const size_t end = error.find(tail);
  if (end == std::string_view::npos || end < 10) return false;
  const std::string_view date = error.substr(end - 10, 10);
  return error.substr(0, end - 10).ends_with("date \"") && isCalendarDay(date) &&
         std::string(date) > today;
}

[[noreturn]] void fail(const char* what, const std::string& payload) {
  std::fprintf(stderr, "%s\npayload: %s\n", what, payload.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = decodeAsTheClient(body);
  if (!decoded.ok()) return 0;
  const sectors::ForeignFlow& flow = *decoded;
  if (firstToken(body) != '{') fail("a record decoded from a body that is no object", "");
  std::string newest;
  for (const auto& p : flow.Data) {
    if (!isCalendarDay(p.Date)) fail("a decoded point's date is not a calendar day", p.Date);
    newest = std::max(newest, p.Date);  // YYYY-MM-DD with four-digit years sorts by day
  }
  if (!newest.empty()) {
    auto held = decodeAsTheClient(body, base::ParseDate(newest));
    if (held.ok() ? !(*held == flow) : !refusedForALaterDay(held.error().Text(), newest)) {
      fail("the newest point's day refuses the answer", newest);
    }
    const std::string before = dayBefore(newest);
    if (!before.empty()) {
      auto refused = decodeAsTheClient(body, base::ParseDate(before));
      if (refused.ok() ||
          refused.error().Text().find(" is after today (" + before + ")") == std::string::npos) {
        fail("the day before the newest point's day does not refuse the answer", before);
      }
    }
  }

  sectors::ForeignFlow want = flow;
  for (std::string* s : {&want.Symbol, &want.Start, &want.End}) *s = replaceInvalid(*s);
  for (auto& p : want.Data) p.Date = replaceInvalid(p.Date);

  const std::string payload = sectors::EncodeForeignFlow(flow);
  if (payload.size() > sectors::kMaxBodyBytes) fail("payload beyond the answer limit", payload);
  if (sectors::EncodedForeignFlowSize(flow) != payload.size())
    fail("payload size mispredicted", payload);
  auto decodedBack = decodeAsTheClient(payload);
  if (!decodedBack.ok()) fail(std::string(decodedBack.error().Text()).c_str(), payload);
  const sectors::ForeignFlow& back = *decodedBack;
  if (!(back == want)) fail("payload decodes to another record", payload);
  // From there on the payload is a fixed point (U+FFFD is now written as its own bytes).
  const std::string again = sectors::EncodeForeignFlow(back);
  auto back2 = decodeAsTheClient(again);
  if (!back2.ok() || !(*back2 == back) || sectors::EncodeForeignFlow(*back2) != again) {
    fail("payload is not stable", again);
  }
  return 0;
}
