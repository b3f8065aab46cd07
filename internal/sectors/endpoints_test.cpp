// The foreign-flow window, the symbol's path segment, decoding with its label, and
// Client::ForeignFlow against the loopback fake of the API.
#include "internal/sectors/endpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/date.h"
#include "internal/base/deadline.h"
#include "internal/sectors/client.h"
#include "internal/sectors/http.h"
#include "testing/base/fake_clock.h"
#include "testing/base/scoped_tz.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"

namespace sectors {
namespace {

using namespace std::chrono_literals;
using base::TimePoint;

// The date must be a readable YYYY-MM-DD, since the parse result is dereferenced without a check.
// The result is UTC, whatever zone the test sets.
TimePoint at(const char* date, std::chrono::seconds sinceMidnight = 0s) {
  return base::MidnightUTC(*base::ParseDate(date)) + sinceMidnight;
}

// Local time is UTC+7 for these tests, so "today" differs from the UTC date at night.
class LocalZone : public ::testing::Test {
 protected:
  // Held as a member, so the zone is in force before a derived fixture builds its own members and
  // throughout the test body.
  testbase::ScopedTZ zone_{"Asia/Jakarta"};
};

using DateRange = LocalZone;

// Runs dateRange with the real clamp. Rows with both dates filled take the clamping branch; a row
// with an empty one takes the 7-day default, and the clock counts only there, when the end is
// empty or unreadable.
TEST_F(DateRange, Windows) {
  // 2025-03-09 20:00 UTC is 2025-03-10 03:00 in Jakarta: today is 2025-03-10.
  testbase::FakeClock clock(at("2025-03-09", 20h));
  struct Case {
    const char *start, *end, *wantStart, *wantEnd;
  };
  // The first row goes back from 2025-06-30 by 30 days to 05-31, 31 to 04-30 and 29 to 04-01, 90
  // in all. The leap-day row goes back 30 to 2024-03-31, 31 to 02-29 and 29 to 01-31; without the
  // leap day it would land on 01-30.
  const Case cases[] = {
      {"2025-01-01", "2025-06-30", "2025-04-01", "2025-06-30"},  // clamped to 90 days
      {"2025-01-01", "2025-03-31", "2025-01-01", "2025-03-31"},  // 89 days
      {"2025-01-01", "2025-04-01", "2025-01-01", "2025-04-01"},  // exactly 90 days
      {"2025-01-01", "2025-04-02", "2025-01-02", "2025-04-02"},  // 91 days
      {"2023-06-01", "2024-04-30", "2024-01-31", "2024-04-30"},  // across a leap day
      {"2025-06-30", "2025-01-01", "2025-06-30", "2025-01-01"},  // start after end stays
      {"2025-01-01", "not-a-date", "2025-01-01", "not-a-date"},  // unreadable: as given
      {"2025-01-01", "2025-02-30", "2025-01-01", "2025-02-30"},  // no such day
      {"2025-1-01", "2025-06-30", "2025-1-01", "2025-06-30"},    // not YYYY-MM-DD
      {"1500-01-01", "2025-06-30", "1500-01-01", "2025-06-30"},  // beyond a time point
      {"", "", "2025-03-03", "2025-03-10"},                      // the last 7 days, local
      {"", "2025-02-10", "2025-02-03", "2025-02-10"},
      {"", "2024-03-05", "2024-02-27", "2024-03-05"},
      {"2025-02-01", "", "2025-03-03", "2025-03-10"},  // a lone start is ignored
      {"", "2025-02-30", "2025-03-03", "2025-03-10"},  // an unreadable end falls back
  };
  for (const auto& c : cases) {
    // Both inputs go into the trace, as the rows carry no name.
    SCOPED_TRACE(std::string(c.start) + " .. " + c.end);
    auto [s, e] = dateRange(c.start, c.end, ClampSeriesWindow, clock);
    EXPECT_EQ(s, c.wantStart);
    EXPECT_EQ(e, c.wantEnd);
  }
}

// Calls the clamp on time points directly, because dateRange only passes midnights and would hide
// an error of less than a day.
TEST(ClampSeriesWindow, Boundaries) {
  // A time of day other than midnight, so that a clamp that rounded to whole dates would fail.
  const TimePoint end = at("2025-06-30", 15h + 4min + 5s);
  const TimePoint cap = end - 90 * 24h;
  struct Case {
    const char* name;
    TimePoint start, wantStart;
  };
  // Starts at or after the end skip the clamp and come back as given. In the last row the span
  // from 1677 to 2025 is about 348 years, more than the roughly 292 that signed 64-bit nanoseconds
  // hold, so the overflow flag, not the comparison with the cap, moves the start.
  const Case cases[] = {
      {"89 days", end - 89 * 24h, end - 89 * 24h},
      {"exactly 90 days", cap, cap},
      {"90 days and a nanosecond", cap - 1ns, cap},
      {"91 days", end - 91 * 24h, cap},
      {"start after end", end + 1000 * 24h, end + 1000 * 24h},
      {"no span", end, end},
      {"span past the representation", TimePoint::min(), cap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, e] = ClampSeriesWindow(c.start, end);
    EXPECT_EQ(s, c.wantStart);
    EXPECT_EQ(e, end);
  }
  // The clock time is kept: 90 calendar days before 15:04:05 is 15:04:05.
  EXPECT_EQ(ClampSeriesWindow(at("2025-01-01"), end).first, at("2025-04-01", 15h + 4min + 5s));
  // The widest span there is: the subtraction overflows, yet the end minus 90 days still fits, as
  // it is counted back from the maximum.
  EXPECT_EQ(ClampSeriesWindow(TimePoint::min(), TimePoint::max()).first,
            TimePoint::max() - 90 * 24h);
}

// Upper-casing has to come before escaping: "ä" is mapped to "Ä" and then written as %C3%84,
// whereas escaping first would hide the letter from the mapping and give %C3%A4.
TEST(SymbolPathSegment, UpperCasedAndEscaped) {
  struct Case {
    const char *symbol, *want;
  };
  // The \xff literal is split because a hex escape takes every hex digit that follows, the "a"
  // included. The bytes c1 and a1 are each refused by the UTF-8 reader and copied singly, so both
  // show up in the escaped result. A "%" in the ticker is itself escaped, so "%2F" cannot pass as
  // a ready-made escape.
  const Case cases[] = {
      {"bbca", "BBCA"},
      {"BBCA", "BBCA"},
      {"bbca.jk", "BBCA.JK"},
      {"a-b_c~d9", "A-B_C~D9"},
      {"\xc3\xa4pfel", "%C3%84PFEL"},  // ä becomes Ä, then escaped
      {"\xc3\x9f", "%C3%9F"},          // ß has no single upper-case letter
      {"\xc7\x86", "%C7%84"},          // dž becomes DŽ
      {"\xc4\xb1", "I"},               // dotless i becomes I
      {"\xff"
       "a\xc1\xa1",
       "%FFA%C1%A1"},  // invalid bytes (an overlong "a" among them) kept
      {"b/c", "B%2FC"},
      {"../x", "..%2FX"},
      {"x?y=1", "X%3FY%3D1"},
      {"x#y", "X%23Y"},
      {"%2F", "%252F"},
      {"a b", "A%20B"},
      {"a+b&c", "A%2BB%26C"},
      {" ", "%20"},
      {"", ""},
      // "." and ".." as the whole segment would name this or the parent folder.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".A"},
      {"a..", "A.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SymbolPathSegment(c.symbol), c.want) << c.symbol;
  }
}

TEST(Decode, WrapsWithTheLabel) {
  ForeignFlow flow;
  std::string body = "{";
  base::Error err = decode(body, &flow, "v2/foreign-flow/{symbol}/");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.Text(), "sectors: decode v2/foreign-flow/{symbol}/: unexpected end of JSON input");
  EXPECT_EQ(err.Cause().Text(), "unexpected end of JSON input");
  body = R"({"symbol":"A","data":[]})";
  EXPECT_TRUE(decode(body, &flow, "x").ok());
  EXPECT_EQ(flow.Symbol, "A");
  // Today goes to the decoder, and its refusal is wrapped the same way.
  body = R"({"data":[{"date":"2025-02-01"}]})";
  err = decode(body, &flow, "x", base::CivilDate{2025, 1, 31});
  EXPECT_EQ(err.Text(), R"(sectors: decode x: data[0]: date "2025-02-01" is after today )"
                        "(2025-01-31)");
  EXPECT_EQ(err.Kind(), &kDecodeKind);
  EXPECT_EQ(AnswerTooLong("x").Text(), "sectors: decode x: answer longer than 8388608 bytes");
  EXPECT_EQ(AnswerTooLong("x").Kind(), &kDecodeKind);
}

// Client::ForeignFlow over real HTTP against the loopback fake.
class ForeignFlowCall : public LocalZone {
 protected:
  // The client is made here rather than in an initializer, as it needs the address of the running
  // server. One fake clock serves as both clock and sleeper, so the client's time and its waits
  // share one source.
  void SetUp() override {
    LocalZone::SetUp();
    client_ =
        Client::New(server_.BaseURL(), "test-key", Options{.clock = &clock_, .sleeper = &clock_});
  }

  // All calls of a test share one deadline, so a test that moved the clock 21 hours on would run
  // into it.
  base::Result<sectors::ForeignFlow> Call(const char* symbol, const char* start, const char* end) {
    return client_->ForeignFlow(deadline_, symbol, start, end);
  }

  // 03:00 UTC is 10:00 in Jakarta, so today is 2025-07-01 in both zones.
  testbase::FakeClock clock_{at("2025-07-01", 3h)};
  // Takes the clock, so it must be declared after it.
  base::Deadline deadline_{clock_, at("2025-07-02")};
  fake::Server server_;
  // Declared last and so destroyed first, while the clock it points to and the server still exist.
  std::unique_ptr<Client> client_;
};

TEST_F(ForeignFlowCall, RequestsTheUpperCasedSymbolWithTheWindow) {
  server_.SetHandler(fake::ForeignFlowHandler());
  auto got = Call("bbca", "2025-01-01", "2025-06-30");
  ASSERT_TRUE(got) << got.error().Text();

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The start asked for, 2025-01-01, is more than 90 days before the end and goes out as
  // 2025-04-01. The symbol is upper-cased, and "end" comes before "start" in the query.
  EXPECT_EQ(requests[0].target, "/v2/foreign-flow/BBCA/?end=2025-06-30&start=2025-04-01");

  // The expected record is decoded from a body made for the clamped window, not for the dates
  // passed to the call.
  auto decoded = DecodeForeignFlow(fake::ForeignFlowBody("BBCA", "2025-04-01", "2025-06-30"));
  ASSERT_TRUE(decoded.ok());
  const sectors::ForeignFlow& want = *decoded;
  // Without this, two empty records would compare equal and prove nothing.
  EXPECT_FALSE(want.Data.empty());
  EXPECT_EQ(*got, want);
  // The ledger key is the request path without its leading slash and its query.
  EXPECT_EQ(client_->Ledger(), (std::map<std::string, Spend>{{"v2/foreign-flow/BBCA/", {1, 1}}}));
}

// The ticker holds each character that could end a path segment: "/", "?" and "#". With no start
// given, the window is the 7 days up to the end, from 2025-06-23.
TEST_F(ForeignFlowCall, SymbolCannotChangeThePath) {
  server_.SetHandler([](const fake::Request&) { return fake::Answer{.body = R"({"data":[]})"}; });
  ASSERT_TRUE(Call("b/c?x=1#y", "", "2025-06-30"));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target,
            "/v2/foreign-flow/B%2FC%3FX%3D1%23Y/?end=2025-06-30&start=2025-06-23");
  // Spending is booked under the escaped path, so such a ticker gets a single entry of its own.
  EXPECT_EQ(client_->Ledger().count("v2/foreign-flow/B%2FC%3FX%3D1%23Y/"), 1u);
}

TEST_F(ForeignFlowCall, DotTickersKeepTheirSegmentAndAnEmptyOneIsRefused) {
  server_.SetHandler([](const fake::Request&) { return fake::Answer{.body = R"({"data":[]})"}; });
  for (std::string dots : {".", ".."}) {
    const std::string segment = dots == "." ? "%2E" : "%2E%2E";
    // Empties the request log, so that the count below sees this round's call alone.
    server_.Reset();
    ASSERT_TRUE(Call(dots.c_str(), "", "2025-06-30"));
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target,
              "/v2/foreign-flow/" + segment + "/?end=2025-06-30&start=2025-06-23");
    EXPECT_EQ(client_->Ledger().count("v2/foreign-flow/" + segment + "/"), 1u);
  }
  // One credit for each of the two dot tickers; resetting the server leaves the client's own count
  // alone.
  EXPECT_EQ(client_->CreditsToday(), 2);

  server_.Reset();
  // The dates are valid, so the empty ticker alone is the reason for the refusal. The checks below
  // show that it comes before anything is sent or booked.
  auto empty = Call("", "2025-06-01", "2025-06-30");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().SameAs(ErrEmptyTicker));
  EXPECT_EQ(empty.error().Text(), "sectors: empty ticker");
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(client_->CreditsToday(), 2);
}

TEST_F(ForeignFlowCall, DecodesTheAnswer) {
  struct Case {
    const char* name;
    std::string body;
    sectors::ForeignFlow want;  // when wantErr is empty
    std::string wantErr;
  };
  const Case cases[] = {
      {"the record keeps the symbol the API sends",
       R"({"symbol":"bbca-x","data":[{"DATE":"2025-06-02","net_foreign_inflow":-5,"x":1}]})",
       {"bbca-x", "", "", {{"2025-06-02", -5}}},
       ""},
      {"empty data", R"({"symbol":"BBCA","data":[]})", {"BBCA", "", "", {}}, ""},
      {"null",
       "null",
       {},
       "sectors: decode v2/foreign-flow/{symbol}/: json: cannot unmarshal null into top-level "
       "value of type object"},
      {"empty object", "{}", {}, "sectors: decode v2/foreign-flow/{symbol}/: data missing or null"},
      {"null data",
       R"({"symbol":"BBCA","data":null})",
       {},
       "sectors: decode v2/foreign-flow/{symbol}/: data missing or null"},
      {"a point on the end date",
       R"({"data":[{"date":"2025-06-30","net_foreign_inflow":3}]})",
       {"", "", "", {{"2025-06-30", 3}}},
       ""},
      // Days outside the window asked for are days all the same; only today bounds them.
      {"points before the start and after the end, up to today",
       R"({"data":[{"date":"2025-05-31"},{"date":"2025-07-01","net_foreign_inflow":3}]})",
       {"", "", "", {{"2025-05-31", 0}, {"2025-07-01", 3}}},
       ""},
      {"a point after today",
       R"({"data":[{"date":"2025-06-30"},{"date":"2025-07-02","net_foreign_inflow":3}]})",
       {},
       R"(sectors: decode v2/foreign-flow/{symbol}/: data[1]: date "2025-07-02" is after )"
       "today (2025-07-01)"},
      {"fraction",
       R"({"data":[{"date":"2025-06-02","net_foreign_inflow":1.5}]})",
       {},
       "sectors: decode v2/foreign-flow/{symbol}/: json: cannot unmarshal number 1.5 into "
       "net_foreign_inflow of type int64"},
      {"empty body",
       "",
       {},
       "sectors: decode v2/foreign-flow/{symbol}/: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Script("/v2/foreign-flow/BBCA/", {fake::Answer{.body = c.body}});
    const int64_t before = client_->CreditsToday();
    auto got = Call("bbca", "2025-06-01", "2025-06-30");
    // Every answer with status 200 is booked, whether or not it decodes.
    EXPECT_EQ(client_->CreditsToday(), before + 1);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.wantErr);
      EXPECT_EQ(ClassifyFailure(got.error()), FailureCause::kDecode);
    }
  }
}

// An end that is no date is sent as it is; the days of the answer are then held to today.
TEST_F(ForeignFlowCall, AnEndThatIsNoDateHoldsThePointsToToday) {
  server_.Script("/v2/foreign-flow/BBCA/",
                 {fake::Answer{.body = R"({"data":[{"date":"2025-07-01"}]})"},
                  fake::Answer{.body = R"({"data":[{"date":"2025-07-02"}]})"}});
  auto today = Call("bbca", "2025-06-01", "not-a-date");
  ASSERT_TRUE(today) << today.error().Text();
  EXPECT_EQ(today->Data, (std::vector<ForeignPoint>{{"2025-07-01", 0}}));
  auto tomorrow = Call("bbca", "2025-06-01", "not-a-date");
  ASSERT_FALSE(tomorrow);
  EXPECT_EQ(tomorrow.error().Text(),
            R"(sectors: decode v2/foreign-flow/{symbol}/: data[0]: date "2025-07-02" is after )"
            "today (2025-07-01)");
  EXPECT_EQ(server_.Requests().back().target,
            "/v2/foreign-flow/BBCA/?end=not-a-date&start=2025-06-01");
}

// A window of history long past whose answer holds a day after the window's end: the day is
// real and kept, so the window is answered once instead of being bought again on every run.
TEST_F(ForeignFlowCall, AnOldWindowKeepsItsLaterDays) {
  server_.Script("/v2/foreign-flow/BBCA/",
                 {fake::Answer{.body = R"({"data":[{"date":"2025-03-31","net_foreign_inflow":1},)"
                                       R"({"date":"2025-04-02","net_foreign_inflow":2}]})"}});
  auto got = Call("bbca", "2025-03-01", "2025-03-31");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Data, (std::vector<ForeignPoint>{{"2025-03-31", 1}, {"2025-04-02", 2}}));
}

// The run's day handed to the call bounds the points and ends the default window, whatever
// the clock says by then (a run that goes past midnight keeps the day it started on).
TEST_F(ForeignFlowCall, TheRunsDayIsTheCallsToday) {
  const base::CivilDate runDay{2025, 6, 30};  // the clock says 2025-07-01
  server_.Script("/v2/foreign-flow/BBCA/",
                 {fake::Answer{.body = R"({"data":[{"date":"2025-06-30"}]})"},
                  fake::Answer{.body = R"({"data":[{"date":"2025-07-01"}]})"}});
  auto onTheDay = client_->ForeignFlow(deadline_, "bbca", "", "", runDay);
  ASSERT_TRUE(onTheDay) << onTheDay.error().Text();
  EXPECT_EQ(server_.Requests().back().target,
            "/v2/foreign-flow/BBCA/?end=2025-06-30&start=2025-06-23");
  auto after = client_->ForeignFlow(deadline_, "bbca", "2025-06-01", "2025-06-30", runDay);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(),
            R"(sectors: decode v2/foreign-flow/{symbol}/: data[0]: date "2025-07-01" is after )"
            "today (2025-06-30)");
  // A later day given is a later bound.
  auto later = client_->ForeignFlow(deadline_, "bbca", "2025-06-01", "2025-06-30",
                                    base::CivilDate{2025, 7, 2});
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(later->Data, (std::vector<ForeignPoint>{{"2025-07-01", 0}}));
}

// An answer longer than the limit is refused as such, booked like any answer with status 200,
// even when its first 8 MiB alone would read as JSON; one of exactly the limit is read, plain
// or gzip-compressed (the cap counts decompressed bytes).
TEST_F(ForeignFlowCall, AnAnswerOverTheLimitIsADecodeError) {
  const std::string head = R"({"data":[{"date":"2025-06-02","net_foreign_inflow":7}]})";
  // JSON allows spaces after the value, so the padded body is exactly as long as the limit and
  // still decodes; one more space makes it too long without changing its meaning.
  const std::string atLimit = head + std::string(kMaxBodyBytes - head.size(), ' ');
  const std::string over =
      "sectors: decode v2/foreign-flow/{symbol}/: answer longer than "
      "8388608 bytes";
  std::string points = R"({"data":[)";
  while (points.size() <= kMaxBodyBytes) points += R"({"date":"2025-06-02"},)";
  points += R"({"date":"2025-06-03"}]})";
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    std::string wantErr;  // empty: decoded
  } cases[] = {
      {"exactly the limit", atLimit, false, ""},
      {"exactly the limit, gzip", atLimit, true, ""},
      {"one byte over", atLimit + " ", false, over},
      {"one byte over, gzip", atLimit + " ", true, over},
      {"points cut in the middle", points, false, over},
      {"points cut in the middle, gzip", points, true, over},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Script("/v2/foreign-flow/BBCA/", {fake::Answer{.body = c.body, .gzip = c.gzip}});
    const int64_t before = client_->CreditsToday();
    auto got = Call("bbca", "2025-06-01", "2025-06-30");
    EXPECT_EQ(client_->CreditsToday(), before + 1);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Data, (std::vector<ForeignPoint>{{"2025-06-02", 7}}));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.wantErr);
    // The cause carries the length message alone, which shows that the cut body's own decoding
    // result is not what is reported.
    EXPECT_EQ(got.error().Cause().Text(), "answer longer than 8388608 bytes");
    EXPECT_EQ(ClassifyFailure(got.error()), FailureCause::kDecode);
  }
  // Get itself still hands the first 8 MiB over without an error.
  server_.Script("/v2/foreign-flow/BBCA/", {fake::Answer{.body = atLimit + " "}});
  auto raw = client_->Get(deadline_, "foreign-flow/BBCA/", nullptr);
  ASSERT_TRUE(raw) << raw.error().Text();
  // Only the one extra space was cut off, so what is left equals the body of exactly the limit.
  EXPECT_EQ(*raw, atLimit);
}

TEST_F(ForeignFlowCall, PassesTheClientErrorOnUnchanged) {
  server_.Script("/v2/foreign-flow/BBCA/", {fake::Answer{.status = 404, .body = "no such"}});
  auto got = Call("bbca", "2025-06-01", "2025-06-30");
  ASSERT_FALSE(got);
  // The text has no "decode" prefix: the status error comes through as the client made it.
  EXPECT_EQ(got.error().Text(), "sectors: v2/foreign-flow/BBCA/ -> HTTP 404: no such");

  // A key of blanks alone counts as no key, and the call fails with the sentinel error.
  auto noKey = Client::New(server_.BaseURL(), "  ", Options{.clock = &clock_});
  auto refused = noKey->ForeignFlow(deadline_, "bbca", "", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrNoAPIKey));
}

}  // namespace
}  // namespace sectors
