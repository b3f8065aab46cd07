// The history phase's arithmetic as tables: the windows a ticker's coverage leaves, the
// rounds across tickers, the runs and trading days the rest takes, and the frontier.
#include "cmd/foreign-backfill/history.h"

#include <gtest/gtest.h>

#include <limits>

namespace backfill {
namespace {

using namespace std::chrono_literals;

long long d(const char* text) { return base::DaysFromCivil(*base::ParseDate(text)); }
DayRange r(const char* first, const char* last) { return {d(first), d(last)}; }

TEST(HistoryWindows, NewestFirstAtMostTheCapAndNeverAcrossACoveredDay) {
  struct Case {
    const char* what;
    std::vector<DayRange> covered;
    const char* since;
    std::vector<DayRange> want;
  } cases[] = {
      {"nothing covered, since today", {}, "2026-12-21", {r("2026-12-21", "2026-12-21")}},
      {"nothing covered: today's window first (start = end minus 90 days)",
       {},
       "2026-06-01",
       {r("2026-09-22", "2026-12-21"), r("2026-06-23", "2026-09-21"),
        r("2026-06-01", "2026-06-22")}},
      // A new ticker a year back: its 90-day call of today, then four windows.
      {"a new ticker after today's call",
       {r("2026-09-22", "2026-12-21")},
       "2025-12-21",
       {r("2026-06-23", "2026-09-21"), r("2026-03-24", "2026-06-22"), r("2025-12-23", "2026-03-23"),
        r("2025-12-21", "2025-12-22")}},
      {"all covered", {r("2025-01-01", "2026-12-21")}, "2026-01-01", {}},
      {"covered beyond today and before since", {r("2020-01-01", "2030-01-01")}, "2026-01-01", {}},
      {"a hole between two stretches: a window of its own",
       {r("2026-01-01", "2026-03-31"), r("2026-04-11", "2026-12-21")},
       "2026-01-01",
       {r("2026-04-01", "2026-04-10")}},
      {"a hole longer than a window: several, newest first",
       {r("2026-01-01", "2026-01-10"), r("2026-07-01", "2026-12-21")},
       "2026-01-01",
       {r("2026-04-01", "2026-06-30"), r("2026-01-11", "2026-03-31")}},
      {"a hole and the days before the oldest stretch",
       {r("2026-11-01", "2026-11-30"), r("2026-12-10", "2026-12-21")},
       "2026-10-01",
       {r("2026-12-01", "2026-12-09"), r("2026-10-01", "2026-10-31")}},
      {"one day covered in the middle of a window's reach",
       {r("2026-12-01", "2026-12-01")},
       "2026-11-01",
       {r("2026-12-02", "2026-12-21"), r("2026-11-01", "2026-11-30")}},
      {"only the stretch before since is covered",
       {r("2026-01-01", "2026-05-31")},
       "2026-11-01",
       {r("2026-11-01", "2026-12-21")}},
      {"since after today: nothing", {}, "2026-12-22", {}},
  };
  for (const auto& c : cases) {
    const auto got = UncoveredWindows(c.covered, d(c.since), d("2026-12-21"));
    EXPECT_EQ(got, c.want) << c.what;
    // Whatever the case: each window within the cap, newest first, disjoint, none of it covered.
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(got[i].last - got[i].first, kHistoryWindowSpan) << c.what;
      if (i > 0) {
        EXPECT_LT(got[i].last, got[i - 1].first) << c.what;
      }
      for (long long day = got[i].first; day <= got[i].last; ++day) {
        for (const DayRange& cov : c.covered) {
          EXPECT_FALSE(cov.first <= day && day <= cov.last) << c.what;
        }
      }
    }
  }
}

// The fewest calls the cap allows for a year: 365 days less today's 91 are 275, four windows.
TEST(HistoryWindows, AYearOfANewTickerCostsTodaysCallAndFourWindows) {
  const long long today = d("2026-12-21");
  for (long long back : {365, 366}) {
    const auto w = UncoveredWindows({{today - 90, today}}, today - back + 1, today);
    EXPECT_EQ(w.size(), 4u) << back;
  }
  // And every day of the year is asked for once.
  const auto w = UncoveredWindows({{today - 90, today}}, today - 364, today);
  long long days = 91;
  for (const DayRange& x : w) days += x.last - x.first + 1;
  EXPECT_EQ(days, 365);
}

TEST(HistoryRounds, EachTickersNextWindowInSelectionOrder) {
  const std::vector<std::vector<DayRange>> windows = {
      {r("2026-06-01", "2026-08-30"), r("2026-03-01", "2026-05-31"), r("2026-01-01", "2026-02-28")},
      {},
      {r("2026-11-01", "2026-11-02")},
      {r("2026-06-01", "2026-08-30"), r("2026-03-01", "2026-05-31")},
  };
  const auto calls = Rounds(windows);
  std::vector<std::pair<size_t, int>> order;
  for (const HistoryCall& c : calls) order.emplace_back(c.ticker, c.round);
  EXPECT_EQ(order,
            (std::vector<std::pair<size_t, int>>{{0, 1}, {2, 1}, {3, 1}, {0, 2}, {3, 2}, {0, 3}}));
  EXPECT_EQ(calls[3].window, windows[0][1]);
  EXPECT_EQ(RoundCount(calls), 3);
  EXPECT_EQ(RoundCount({}), 0);
  EXPECT_TRUE(Rounds({{}, {}}).empty());
}

TEST(HistoryForecast, CallsRunsAndTradingDays) {
  // 400 s, 1.2 s a call, no history call in the last 5 s: the last starts at 394.8 s.
  EXPECT_EQ(CallsBeforeHistoryEnds(400s, 1200ms), 330);
  EXPECT_EQ(CallsBeforeHistoryEnds(6s, 1000ms), 1);  // starts at 0, before 1 s is left
  EXPECT_EQ(CallsBeforeHistoryEnds(5s, 1000ms), 0);  // no room at all
  EXPECT_EQ(CallsBeforeHistoryEnds(7s, 1000ms), 2);

  struct Case {
    int64_t left, daily, perRun;
    std::optional<int64_t> limit;
    std::optional<int64_t> runs;
  } cases[] = {
      {0, 400, 330, std::nullopt, 0},
      {1600, 400, 330, std::nullopt, std::nullopt},  // the daily calls fill the deadline
      {1600, 100, 330, std::nullopt, 7},             // 230 a run
      {1600, 100, 330, 150, 32},                     // 50 a run under the limit
      {1600, 100, 330, 100, std::nullopt},           // the limit leaves none
      {1, 0, 330, std::nullopt, 1},
      {330, 0, 330, std::nullopt, 1},
      {331, 0, 330, std::nullopt, 2},
      // No pause: a run can make any number of calls.
      {1600, 400, std::numeric_limits<int64_t>::max(), std::nullopt, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunsNeeded(c.left, c.daily, c.perRun, c.limit), c.runs)
        << c.left << " " << c.daily << " " << c.perRun;
  }
  // The day's passes share the up-to-date calls: two passes of 330 leave 260 after 400.
  EXPECT_EQ(RunsNeeded(1600, 400, 330, std::nullopt, 2), 7);
  EXPECT_EQ(RunsNeeded(1600, 400, 330, 150, 2), std::nullopt);  // 300 credits a day
  EXPECT_EQ(RunsNeeded(1600, 400, 330, 150, 3), 32);            // 50 a day
  EXPECT_EQ(PassCount(""), 1);
  EXPECT_EQ(PassCount("2/3"), 3);

  struct Day {
    const char* from;
    int64_t n;
    const char* want;
  } days[] = {
      {"2026-12-21", 0, "2026-12-21"},  {"2026-12-21", 1, "2026-12-22"},
      {"2026-12-21", 4, "2026-12-25"},  {"2026-12-21", 5, "2026-12-28"},  // over the weekend
      {"2026-12-26", 1, "2026-12-28"},                                    // from a Saturday
      {"2026-12-27", 5, "2027-01-01"},  // from a Sunday, over the year end
      {"2026-12-21", 10, "2027-01-04"},
  };
  for (const auto& c : days) {
    EXPECT_EQ(base::FormatDate(AddTradingDays(*base::ParseDate(c.from), c.n)), c.want)
        << c.from << " + " << c.n;
  }
}

TEST(HistoryFrontier, TheLatestStartAmongTheStretchesThatReachToday) {
  const long long today = d("2026-12-21");
  EXPECT_EQ(Frontier({{r("2026-01-01", "2026-12-21")}, {r("2026-03-01", "2026-12-21")}}, today),
            d("2026-03-01"));
  // A hole counts: the stretch that reaches today starts after it.
  EXPECT_EQ(Frontier({{r("2026-01-01", "2026-05-01"), r("2026-05-03", "2026-12-21")}}, today),
            d("2026-05-03"));
  // A ticker whose coverage does not reach today is left out; none reaching it gives none.
  EXPECT_EQ(Frontier({{r("2026-01-01", "2026-12-20")}, {r("2026-06-01", "2026-12-21")}}, today),
            d("2026-06-01"));
  EXPECT_EQ(Frontier({{r("2026-01-01", "2026-12-20")}, {}}, today), std::nullopt);
}

}  // namespace
}  // namespace backfill
