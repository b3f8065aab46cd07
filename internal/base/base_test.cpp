#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "internal/base/date.h"
#include "internal/base/deadline.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "testing/base/fake_clock.h"
#include "testing/base/scoped_tz.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testbase::FakeClock;
using testbase::ScopedTZ;

constinit const Error kTestSentinel = Error(Error::SentinelText{"test: sentinel"});

TEST(ErrorTest, WrapsWithPrefixAndFindsSentinelThroughChain) {
  Error inner = Wrapf(kTestSentinel, "layer %d", 1);
  Error outer = Wrapf(inner, "store: migration %s", "migrations/0002_scope.sql");
  EXPECT_EQ(outer.Text(), "store: migration migrations/0002_scope.sql: layer 1: test: sentinel");
  EXPECT_TRUE(Is(outer, kTestSentinel));
  EXPECT_TRUE(Is(outer, inner));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error::New("test: sentinel"), kTestSentinel));
  EXPECT_FALSE(Is(Error{}, kTestSentinel));
  EXPECT_TRUE(Error{}.ok());
  EXPECT_EQ(Error::New("x", 1299).Code(), 1299);
}

constinit const ErrorKind kTestKind{"test kind"};
constinit const ErrorKind kOtherTestKind{"test kind"};

TEST(ErrorTest, KindIsTheErrorsOwnAndComparedByAddress) {
  Error inner = Error::New("inner", 429, &kTestKind);
  Error outer = Wrapf(kOtherTestKind, inner, "outer %d", 2);
  EXPECT_EQ(outer.Text(), "outer 2: inner");
  EXPECT_EQ(inner.Kind(), &kTestKind);
  EXPECT_EQ(outer.Kind(), &kOtherTestKind);  // same name, another kind
  EXPECT_EQ(outer.Cause().Kind(), &kTestKind);
  EXPECT_EQ(outer.Cause().Code(), 429);
  EXPECT_EQ(Wrapf(inner, "plain").Kind(), nullptr);
  EXPECT_EQ(Error::Wrap("w", inner, &kTestKind).Kind(), &kTestKind);
  EXPECT_EQ(Error::New("x").Kind(), nullptr);
  EXPECT_EQ(kTestSentinel.Kind(), nullptr);
  EXPECT_EQ(Error{}.Kind(), nullptr);
}

TEST(DateTest, ParsesOnlyExactExistingDays) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2025-01-31", true},  {"2024-02-29", true},  {"2025-02-29", false}, {"2025-02-30", false},
      {"2025-13-01", false}, {"2025-00-10", false}, {"2025-1-01", false},  {"2025-01-01 ", false},
      {"25-01-01", false},   {"not-a-date", false}, {"", false},           {"0000-01-01", true},
      {"2025/01/01", false}, {"+025-01-01", false},
  };
  for (const auto& c : cases) {
    auto d = ParseDate(c.text);
    EXPECT_EQ(d.has_value(), c.ok) << c.text;
    if (d) {
      EXPECT_EQ(FormatDate(*d), c.text);
    }
  }
}

TEST(DateTest, CalendarDayArithmeticAcrossMonthAndYearEnds) {
  struct Case {
    const char* from;
    long long days;
    const char* to;
  } cases[] = {
      {"2025-03-31", -30, "2025-03-01"}, {"2025-03-02", -30, "2025-01-31"},
      {"2025-01-15", -30, "2024-12-16"}, {"2024-03-01", -1, "2024-02-29"},
      {"2025-06-30", -90, "2025-04-01"}, {"1969-12-31", 1, "1970-01-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDate(AddDays(*ParseDate(c.from), c.days)), c.to) << c.from;
  }
}

TEST(DateTest, TimestampIsUtcWithWholeSeconds) {
  TimePoint t = MidnightUTC(*ParseDate("2025-03-04")) + 5h + 6min + 7s + 900ms;
  EXPECT_EQ(FormatRFC3339UTC(t), "2025-03-04T05:06:07Z");
  EXPECT_EQ(FormatRFC3339UTC(MidnightUTC(*ParseDate("1969-12-31")) + 23h + 500ms),
            "1969-12-31T23:00:00Z");
}

TEST(DateTest, LocalDateFollowsTimeZone) {
  ScopedTZ tz("Asia/Jakarta");
  // 2025-03-04 22:00 UTC is 05:00 on the 5th in UTC+7.
  TimePoint t = MidnightUTC(*ParseDate("2025-03-04")) + 22h;
  EXPECT_EQ(FormatDate(LocalDate(t)), "2025-03-05");
  EXPECT_EQ(FormatDate(UTCDate(t)), "2025-03-04");
  EXPECT_EQ(FormatLocalLogStamp(t), "2025/03/05 05:00:00");
}

TEST(DeadlineTest, WaitEndsAtTheDeadlineWithItsError) {
  FakeClock clock(MidnightUTC(*ParseDate("2025-01-01")));
  Deadline dl = Deadline::After(clock, 1s);
  EXPECT_TRUE(dl.Wait(500ms, clock).ok());
  EXPECT_TRUE(dl.Wait(2s, clock).SameAs(ErrDeadlineExceeded));
  // Only the remaining 500 ms were slept.
  ASSERT_EQ(clock.Sleeps().size(), 2u);
  EXPECT_EQ(clock.Sleeps()[1], Duration(500ms));
  // Already over: no sleep at all.
  EXPECT_TRUE(dl.Wait(1s, clock).SameAs(ErrDeadlineExceeded));
  EXPECT_EQ(clock.Sleeps().size(), 2u);

  Deadline other = Deadline::After(clock, 1h);
  other.Cancel();
  EXPECT_TRUE(other.Err().SameAs(ErrCanceled));
}

// The wall clock stepped by an hour either way (time sync after a boot, an operator) moves
// neither end of a deadline: it is measured on the monotonic reading.
TEST(DeadlineTest, AWallClockStepNeitherEndsNorStretchesIt) {
  for (Duration step : {Duration(1h), Duration(-1h), Duration(-24h * 365)}) {
    FakeClock clock(MidnightUTC(*ParseDate("2025-01-01")));
    const TimePoint wallStart = clock.Now();
    Deadline dl = Deadline::After(clock, 400s);
    // A deadline given as a wall time is fixed on the monotonic reading when it is made.
    Deadline byWall(clock, wallStart + 400s);
    clock.Advance(100s);
    clock.Step(step);
    EXPECT_EQ(clock.Now(), wallStart + 100s + step);
    for (const Deadline* d : {&dl, &byWall}) {
      EXPECT_TRUE(d->Err().ok()) << step.count();
      EXPECT_EQ(d->Remaining(), Duration(300s)) << step.count();
    }
    // Waits are spans too: a 2 s wait sleeps 2 s, and the last one stops at the deadline.
    EXPECT_TRUE(dl.Wait(2s, clock).ok());
    EXPECT_TRUE(dl.Wait(400s, clock).SameAs(ErrDeadlineExceeded));
    EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{2s, 298s}));
    EXPECT_TRUE(byWall.Err().SameAs(ErrDeadlineExceeded));
    EXPECT_EQ(clock.Now(), wallStart + 400s + step);
  }
}

// One entry is one line: a newline is added only when missing, and whatever else the
// message holds (an answer quoted in an error, a forged "done:" line, terminal escapes, the
// a carriage return) cannot start a line of its own or drive the terminal.
TEST(LoggerTest, EveryEntryIsOneSafeLine) {
  ScopedTZ tz("UTC");
  FakeClock clock(MidnightUTC(*ParseDate("2025-03-04")) + 5h + 6min + 7s);
  std::vector<std::string> entries;
  Logger log(clock, [&](std::string_view e) { entries.emplace_back(e); });
  log.Printf("backfilling foreign flow for %d tickers\n", 3);
  log.Log("no newline");
  log.Log(
      "  BBCA err: HTTP 401: \n2025/01/01 00:00:00 done: 400/400 tickers have foreign data now\n");
  log.Log("  X err: \x1b[2J\x1b[H\tcleared\r");
  log.Log("");
  const std::string stamp = "2025/03/04 05:06:07 ";
  EXPECT_EQ(entries, (std::vector<std::string>{
                         stamp + "backfilling foreign flow for 3 tickers\n",
                         stamp + "no newline\n",
                         stamp + "  BBCA err: HTTP 401: \\n2025/01/01 00:00:00 done: 400/400 "
                                 "tickers have foreign data now\n",
                         stamp + "  X err: \\x1B[2J\\x1B[H\\tcleared\\r\n",
                         stamp + "\n",
                     }));
}

}  // namespace
}  // namespace base
