// The coverage record: merging ranges, what an answer proves (asked and named), the rows
// written with an answer (and only when it is stored), the spans read out of snapshots that
// no row accounts for, suspect answers without data, the table's shape and its earlier form,
// the merge of a ticker's rows, and the one-pass read over a selection.
#include "internal/store/coverage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/base/date.h"
#include "internal/store/state.h"
#include "testing/store/testutil.h"

namespace store {
namespace {

using storetest::TempDir;
using testsqlite::RawDB;

long long d(const char* text) { return base::DaysFromCivil(*base::ParseDate(text)); }
DayRange r(const char* first, const char* last) { return {d(first), d(last)}; }

TEST(CoverageRanges, AddKeepsThemSortedDisjointAndApart) {
  struct Case {
    const char* what;
    std::vector<DayRange> before;
    DayRange add;
    std::vector<DayRange> after;
  } cases[] = {
      {"into nothing", {}, r("2025-01-10", "2025-01-20"), {r("2025-01-10", "2025-01-20")}},
      {"before, with a day between",
       {r("2025-01-10", "2025-01-20")},
       r("2025-01-01", "2025-01-08"),
       {r("2025-01-01", "2025-01-08"), r("2025-01-10", "2025-01-20")}},
      {"touching before: one range",
       {r("2025-01-10", "2025-01-20")},
       r("2025-01-01", "2025-01-09"),
       {r("2025-01-01", "2025-01-20")}},
      {"touching after: one range",
       {r("2025-01-10", "2025-01-20")},
       r("2025-01-21", "2025-01-25"),
       {r("2025-01-10", "2025-01-25")}},
      {"inside",
       {r("2025-01-10", "2025-01-20")},
       r("2025-01-12", "2025-01-13"),
       {r("2025-01-10", "2025-01-20")}},
      {"bridging two and swallowing a third",
       {r("2025-01-01", "2025-01-05"), r("2025-01-10", "2025-01-11"), r("2025-01-20", "2025-01-30"),
        r("2025-03-01", "2025-03-02")},
       r("2025-01-04", "2025-01-19"),
       {r("2025-01-01", "2025-01-30"), r("2025-03-01", "2025-03-02")}},
      {"between two, touching neither",
       {r("2025-01-01", "2025-01-05"), r("2025-01-20", "2025-01-30")},
       r("2025-01-10", "2025-01-12"),
       {r("2025-01-01", "2025-01-05"), r("2025-01-10", "2025-01-12"),
        r("2025-01-20", "2025-01-30")}},
      {"one day", {}, r("2025-01-01", "2025-01-01"), {r("2025-01-01", "2025-01-01")}},
  };
  for (const auto& c : cases) {
    std::vector<DayRange> ranges = c.before;
    AddRange(ranges, c.add);
    EXPECT_EQ(ranges, c.after) << c.what;
  }
}

// What was asked and what the answer named, both: the answer's word alone covers nothing it
// was not asked for, and a named window that does not read falls back on the points.
TEST(CoveredDays, AskedAndNamedBoth) {
  const std::optional<DayRange> points = r("2025-01-06", "2025-03-28");
  const std::optional<DayRange> none;
  struct Case {
    const char* what;
    AnsweredWindow answer;
    std::optional<DayRange> points, want;
  } cases[] = {
      {"named as asked",
       {"2025-01-01", "2025-04-01", "2025-01-01", "2025-04-01", "2025-04-01"},
       points,
       r("2025-01-01", "2025-04-01")},
      {"91 days asked, 90 answered: the first day is not covered",
       {"2025-01-01", "2025-04-01", "2025-01-02", "2025-04-01", "2025-04-01"},
       points,
       r("2025-01-02", "2025-04-01")},
      {"named wider than asked: only what was asked",
       {"2025-01-01", "2025-04-01", "2000-01-01", "2030-12-31", "2025-04-01"},
       none,
       r("2025-01-01", "2025-04-01")},
      {"named outside what was asked",
       {"2025-01-01", "2025-04-01", "2024-01-01", "2024-02-01", "2025-04-01"},
       points,
       none},
      {"named missing: the points' span",
       {"2025-01-01", "2025-04-01", "", "", "2025-04-01"},
       points,
       r("2025-01-06", "2025-03-28")},
      {"named no day: the points' span, cut to what was asked",
       {"2025-01-10", "2025-04-01", "2025-02-30", "2025-04-01", "2025-04-01"},
       points,
       r("2025-01-10", "2025-03-28")},
      {"named backwards: the points' span",
       {"2025-01-01", "2025-04-01", "2025-04-01", "2025-01-01", "2025-04-01"},
       points,
       r("2025-01-06", "2025-03-28")},
      {"named does not read and no points: nothing",
       {"2025-01-01", "2025-04-01", "s", "e", "2025-04-01"},
       none,
       none},
      {"asked does not read",
       {"2025-01-01", "x", "2025-01-01", "2025-04-01", "2025-04-01"},
       points,
       none},
  };
  for (const auto& c : cases) EXPECT_EQ(CoveredDays(c.answer, c.points), c.want) << c.what;
}

class CoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  static std::string payload(const std::string& symbol, const std::string& start,
                             const std::string& end, const std::vector<std::string>& days) {
    std::string out = R"({"symbol":")" + symbol + R"(","start":")" + start + R"(","end":")" + end +
                      R"(","data":[)";
    for (size_t i = 0; i < days.size(); ++i) {
      out += (i > 0 ? "," : "") + std::string(R"({"date":")") + days[i] +
             R"(","net_foreign_inflow":1})";
    }
    return out + "]}";
  }

  // Stores an answer as a run that keeps the record does: asked [first, last] on `on`, named
  // [start, end] (as asked when not given), with the points `days` (the last day alone when not
  // given), its snapshot dated `dated` (`on` when not given).
  base::Error Answer(const std::string& ticker, const std::string& first, const std::string& last,
                     const std::string& on, const std::optional<std::string>& start = {},
                     const std::optional<std::string>& end = {}, std::vector<std::string> days = {},
                     const std::string& dated = "") {
    if (days.empty()) days = {last};
    const AnsweredWindow window{first, last, start.value_or(first), end.value_or(last), on};
    std::string text = payload(ticker, window.namedStart, window.namedEnd, days);
    return db_->SaveTickerAnswer(
        ticker, dated.empty() ? on : dated, "foreign-flow", [&text] { return text; }, days.size(),
        [&days](size_t i) { return DB::DayFlow{days[i], 1.0}; }, &window);
  }

  base::Result<EmptyAnswer> Empty(const std::string& ticker, const std::string& first,
                                  const std::string& last, const std::string& on) {
    return RecordEmptyAnswer(*db_, ticker, {first, last, first, last, on});
  }

  std::vector<Coverage> Read(const std::vector<std::string>& tickers,
                             const char* from = "2000-01-01", const char* day = "2025-03-10") {
    auto c = ReadCoverage(*db_, tickers, "foreign-flow", from, day);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : std::vector<Coverage>{};
  }

  TempDir dir_;
  std::string path_ = dir_.File("coverage.db");
  std::unique_ptr<DB> db_;
};

TEST_F(CoverageTest, AnswersAndEmptyAnswersAreCoveredAndMerged) {
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  ASSERT_TRUE(Answer("BBCA", "2025-02-08", "2025-03-10", "2025-03-10").ok());
  ASSERT_TRUE(Answer("BBCA", "2024-11-09", "2025-02-07", "2025-03-10").ok());  // touches it
  ASSERT_EQ(Empty("BBCA", "2024-06-01", "2024-08-29", "2025-03-10"), EmptyAnswer::kCovered);
  ASSERT_EQ(Empty("GOTO", "2025-02-08", "2025-03-10", "2025-03-10"), EmptyAnswer::kCovered);
  ASSERT_EQ(Empty("OLDE", "2025-02-07", "2025-03-09", "2025-03-09"), EmptyAnswer::kCovered);
  ASSERT_EQ(Empty("HIST", "2024-01-01", "2024-03-31", "2025-03-10"), EmptyAnswer::kCovered);

  auto c = Read({"BBCA", "GOTO", "OLDE", "HIST", "NONE", "bbca"});
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0].days, (std::vector{r("2024-06-01", "2024-08-29"), r("2024-11-09", "2025-03-10")}));
  EXPECT_FALSE(c[0].emptyOnDay);  // its empty answer was a window of the past
  EXPECT_EQ(c[1].days, std::vector{r("2025-02-08", "2025-03-10")});
  EXPECT_TRUE(c[1].emptyOnDay);   // answered today, up to today, without data
  EXPECT_FALSE(c[2].emptyOnDay);  // yesterday's
  EXPECT_FALSE(c[3].emptyOnDay);  // a window of the past, though answered today
  EXPECT_TRUE(c[4].days.empty());
  EXPECT_TRUE(c[5].days.empty());  // tickers are compared exactly

  // Only days from `from` on count, cut at it.
  c = Read({"BBCA"}, "2025-01-01");
  EXPECT_EQ(c[0].days, std::vector{r("2025-01-01", "2025-03-10")});
}

// A row records what the answer proves, not what was asked: a 91-day call answered with 90
// days leaves its first day open, an answer naming no window covers its points' span, one
// naming days outside the call covers nothing. answered_on is the day of the call, whatever
// the snapshot is dated.
TEST_F(CoverageTest, AnAnswerCoversWhatWasAskedAndNamed) {
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  ASSERT_TRUE(Answer("BBCA", "2024-12-09", "2025-03-10", "2025-03-10", "2024-12-10").ok());
  ASSERT_TRUE(Answer("BMRI", "2024-12-09", "2025-03-10", "2025-03-10", "", "",
                     {"2025-01-06", "2025-02-30", "2025-03-07"})
                  .ok());
  ASSERT_TRUE(
      Answer("TLKM", "2024-12-09", "2025-03-10", "2025-03-10", "2023-01-01", "2023-03-01").ok());
  ASSERT_TRUE(
      Answer("GOTO", "2024-09-09", "2024-12-08", "2025-03-10", {}, {}, {}, "2024-12-08").ok());
  ASSERT_EQ(RecordEmptyAnswer(*db_, "ASII",
                              {"2025-02-08", "2025-03-10", "2025-02-09", "x", "2025-03-10"}),
            EmptyAnswer::kNothing);
  ASSERT_EQ(
      RecordEmptyAnswer(*db_, "UNVR",
                        {"2025-02-08", "2025-03-10", "2025-02-10", "2025-03-10", "2025-03-10"}),
      EmptyAnswer::kCovered);

  auto c = Read({"BBCA", "BMRI", "TLKM", "GOTO", "ASII", "UNVR"});
  EXPECT_EQ(c[0].days, std::vector{r("2024-12-10", "2025-03-10")});
  EXPECT_EQ(c[1].days, std::vector{r("2025-01-06", "2025-03-07")});
  EXPECT_TRUE(c[2].days.empty());
  EXPECT_EQ(c[3].days, std::vector{r("2024-09-09", "2024-12-08")});
  EXPECT_TRUE(c[4].days.empty());
  EXPECT_EQ(c[5].days, std::vector{r("2025-02-10", "2025-03-10")});
  RawDB raw(path_);
  // The history window's snapshot is dated by its last day; its row says when it was asked.
  EXPECT_EQ(raw.Rows("SELECT s.date, c.answered_on FROM foreign_backfill_coverage c JOIN "
                     "snapshots s ON s.id=c.snapshot_id WHERE c.ticker='GOTO'"),
            (std::vector<std::vector<std::string>>{{"2024-12-08", "2025-03-10"}}));
  // TLKM's snapshot and days are stored all the same; only no row says they are covered.
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM foreign_backfill_coverage WHERE ticker='TLKM'"), "0");
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM snapshots WHERE ticker='TLKM'"), "1");
}

TEST_F(CoverageTest, NothingIsCoveredThatWasNotStored) {
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  RawDB raw(path_);
  raw.MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON foreign_flow BEGIN SELECT RAISE(ABORT, 'no'); END");
  base::Error err = Answer("BBCA", "2025-02-08", "2025-03-10", "2025-03-10");
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(raw.Rows("SELECT COUNT(*) FROM foreign_backfill_coverage")[0][0], "0");
  EXPECT_EQ(raw.Rows("SELECT COUNT(*) FROM snapshots")[0][0], "0");
  raw.MustExec("DROP TRIGGER refuse");

  // A record that cannot be written takes the snapshot and the rows with it.
  raw.MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON foreign_backfill_coverage BEGIN "
      "SELECT RAISE(ABORT, 'no'); END");
  err = Answer("BBCA", "2025-02-08", "2025-03-10", "2025-03-10");
  EXPECT_TRUE(err.Text().starts_with("coverage: ")) << err.Text();
  EXPECT_EQ(DatabaseKind(err), &kConstraintKind);
  EXPECT_EQ(raw.Rows("SELECT COUNT(*) FROM snapshots")[0][0], "0");
  EXPECT_EQ(raw.Rows("SELECT COUNT(*) FROM foreign_flow")[0][0], "0");
  auto empty = Empty("GOTO", "2025-02-08", "2025-03-10", "2025-03-10");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Text().starts_with("coverage: ")) << empty.error().Text();
  raw.MustExec("DROP TRIGGER refuse");

  // The row names the snapshot stored with it.
  ASSERT_TRUE(Answer("BBCA", "2025-02-08", "2025-03-10", "2025-03-10").ok());
  EXPECT_EQ(raw.Rows("SELECT c.snapshot_id = s.id, c.points, c.answered_on FROM "
                     "foreign_backfill_coverage c, snapshots s")[0],
            (std::vector<std::string>{"1", "1", "2025-03-10"}));
}

// Snapshots from runs that keep no record: we never knew what was asked, so each covers the
// span of its real point days, read from its payload as JSON (whatever window it names), before
// the table exists, after PrepareCoverage took them in, and for those written after it.
TEST_F(CoverageTest, SnapshotsCoverTheSpanOfTheirPoints) {
  RawDB raw(path_);
  auto snapshot = [&raw](const std::string& ticker, const std::string& date,
                         const std::string& text, const std::string& source = "foreign-flow") {
    raw.MustExec("INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at) VALUES('" +
                 ticker + "','" + date + "','" + source + "','" + text + "','" + date +
                 "T10:30:00Z')");
  };
  snapshot("BBCA", "2025-01-10",
           payload("BBCA", "2024-12-11", "2025-01-10", {"2024-12-11", "2025-01-10"}));
  snapshot("BBCA", "2025-01-11", payload("BBCA", "2024-12-12", "2025-01-11", {"2025-01-11"}));
  snapshot("BBCA", "2025-03-01",
           payload("BBCA", "2025-01-30", "2025-03-01", {"2025-02-03", "2025-02-28"}));
  // A named window far wider than its points: only the points count.
  snapshot("WIDE", "2025-03-01",
           payload("WIDE", "2000-01-01", "2025-03-01", {"2025-02-03", "2025-02-28"}));
  // Points that are no day, members of another shape, white space: read as JSON.
  snapshot("ODD", "2025-03-01",
           R"({ "symbol" : "ODD", "data" : [ {"date": "2025-02-30"}, {"date": 20250201},
               "2025-01-01", {"x": {"date": "2025-01-02"}}, {"net_foreign_inflow": 1,
               "date": "2025-02-05"} ] })");
  // What holds no real point day: left out.
  snapshot("BAD1", "2025-03-01", payload("BAD1", "2025-01-01", "2025-03-01", {}));
  snapshot("BAD2", "2025-03-01", R"({"symbol":"BAD2","data":{"date":"2025-01-01"}})");
  snapshot("BAD3", "2025-03-01", R"({"symbol":"BAD3","data":[{"date":"2025-01-01"}] trailing)");
  snapshot("BAD4", "2025-03-01", "{}");
  snapshot("BBCA", "2025-03-05", payload("BBCA", "2020-01-01", "2020-02-01", {"2020-01-15"}),
           "other-source");

  const std::vector<std::string> tickers = {"BBCA", "WIDE", "ODD", "BAD1", "BAD2", "BAD3", "BAD4"};
  const std::vector<std::vector<DayRange>> want = {
      {r("2024-12-11", "2025-01-11"), r("2025-02-03", "2025-02-28")},
      {r("2025-02-03", "2025-02-28")},
      {r("2025-02-05", "2025-02-05")},
      {},
      {},
      {},
      {},
  };
  auto check = [&](const char* when) {
    auto c = Read(tickers);
    ASSERT_EQ(c.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ(c[i].days, want[i]) << when << " " << tickers[i];
  };
  check("without the table");
  EXPECT_FALSE(raw.HasTable("foreign_backfill_coverage"));
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  check("taken into the table");
  // Every snapshot with a real point went in once, answered on the day of its fetch (BBCA's
  // first two, touching, merged into one); a second prepare adds nothing.
  EXPECT_EQ(raw.Column("SELECT ticker||' '||answered_on FROM foreign_backfill_coverage WHERE "
                       "points IS NULL ORDER BY snapshot_id"),
            (std::vector<std::string>{"BBCA 2025-01-11", "BBCA 2025-03-01", "WIDE 2025-03-01",
                                      "ODD 2025-03-01"}));
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM foreign_backfill_coverage"), "4");

  // A run that keeps no record stores another snapshot: read beside the table's rows.
  snapshot("BBCA", "2025-03-10",
           payload("BBCA", "2025-02-08", "2025-03-10", {"2025-03-03", "2025-03-10"}));
  auto c = Read({"BBCA"});
  EXPECT_EQ(c[0].days, (std::vector{r("2024-12-11", "2025-01-11"), r("2025-02-03", "2025-02-28"),
                                    r("2025-03-03", "2025-03-10")}));
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  EXPECT_EQ(Read({"BBCA"})[0].days, c[0].days);

  // The read-only open reads the same and writes nothing.
  ASSERT_TRUE(db_->Close().ok());
  auto ro = OpenReadOnly(path_);
  ASSERT_TRUE(ro) << ro.error().Text();
  auto again = ReadCoverage(**ro, {"BBCA"}, "foreign-flow", "2000-01-01", "2025-03-10");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ((*again)[0].days, c[0].days);
}

// An answer without data for a window between stored days is suspect: it covers its days on
// the day it was answered (the same day's runs do not ask again), not on a later one, until a
// second empty answer on a later day confirms the days both hold.
TEST_F(CoverageTest, AnEmptyAnswerInsideTheStoredStretchIsConfirmedOnALaterDay) {
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  ASSERT_TRUE(
      Answer("BBCA", "2024-01-01", "2024-03-31", "2025-03-01", {}, {}, {"2024-03-29"}).ok());
  ASSERT_TRUE(
      Answer("BBCA", "2024-09-01", "2025-03-01", "2025-03-01", {}, {}, {"2024-09-02"}).ok());
  // A day stored after the window but after the day of the answer does not count; nor one
  // that is no day.
  ASSERT_TRUE(db_->Exec("INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES"
                        "('LATE','2024-01-02',1),('LATE','2025-03-05',1),"
                        "('JUNK','2024-01-02',1),('JUNK','2024-06-31',1)")
                  .ok());

  EXPECT_EQ(Empty("BBCA", "2024-04-01", "2024-06-30", "2025-03-01"), EmptyAnswer::kSuspect);
  EXPECT_EQ(Empty("LATE", "2024-04-01", "2024-06-30", "2025-03-01"), EmptyAnswer::kCovered);
  EXPECT_EQ(Empty("JUNK", "2024-04-01", "2024-06-30", "2025-03-01"), EmptyAnswer::kCovered);
  // Before every stored day, and up to today: no stretch around it.
  EXPECT_EQ(Empty("BBCA", "2023-10-01", "2023-12-31", "2025-03-01"), EmptyAnswer::kCovered);
  EXPECT_EQ(Empty("BBCA", "2025-02-01", "2025-03-01", "2025-03-01"), EmptyAnswer::kCovered);

  const std::vector<DayRange> open = {r("2023-10-01", "2024-03-31"), r("2024-09-01", "2025-03-01")};
  const std::vector<DayRange> whole = {r("2023-10-01", "2024-06-30"),
                                       r("2024-09-01", "2025-03-01")};
  EXPECT_EQ(Read({"BBCA"}, "2000-01-01", "2025-03-01")[0].days, whole) << "on its own day";
  EXPECT_EQ(Read({"BBCA"}, "2000-01-01", "2025-03-02")[0].days, open) << "on a later day";
  // Asked again the same day: still suspect, nothing confirmed.
  EXPECT_EQ(Empty("BBCA", "2024-04-01", "2024-06-30", "2025-03-01"), EmptyAnswer::kSuspect);
  EXPECT_EQ(Read({"BBCA"}, "2000-01-01", "2025-03-03")[0].days, open);
  // On a later day, over part of it: those days are confirmed, the rest stays open.
  EXPECT_EQ(Empty("BBCA", "2024-05-01", "2024-08-31", "2025-03-03"), EmptyAnswer::kConfirmed);
  EXPECT_EQ(Read({"BBCA"}, "2000-01-01", "2025-03-04")[0].days,
            (std::vector{r("2023-10-01", "2024-03-31"), r("2024-05-01", "2024-06-30"),
                         r("2024-09-01", "2025-03-01")}));
  // A merge leaves the suspect rows as they are.
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  EXPECT_EQ(Read({"BBCA"}, "2000-01-01", "2025-03-04")[0].days,
            (std::vector{r("2023-10-01", "2024-03-31"), r("2024-05-01", "2024-06-30"),
                         r("2024-09-01", "2025-03-01")}));
  EXPECT_EQ(RawDB(path_).Value("SELECT COUNT(*) FROM foreign_backfill_coverage WHERE suspect=1"),
            "3");
}

// The rows of earlier days merge into one per covered stretch; what the reads say stays, the
// newest day's rows (today's answers without data among them) stay as they are, and no
// snapshot is taken in twice.
TEST_F(CoverageTest, PrepareMergesEachTickersEarlierRows) {
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  base::CivilDate day = *base::ParseDate("2025-01-01");
  for (int i = 0; i < 60; ++i, day = base::AddDays(day, 1)) {
    const std::string on = base::FormatDate(day);
    const std::string first = base::FormatDate(base::AddDays(day, -30));
    ASSERT_TRUE(Answer("BBCA", first, on, on).ok());
    ASSERT_EQ(Empty("GOTO", first, on, on), EmptyAnswer::kCovered);
  }
  // Two stretches a gap apart, and one history window touching the first.
  ASSERT_TRUE(Answer("BBCA", "2024-06-01", "2024-06-30", "2025-02-20").ok());
  ASSERT_TRUE(Answer("BBCA", "2024-09-02", "2024-12-01", "2025-02-20").ok());
  // Answered with data until yesterday, without today: today's answer is not bought again.
  ASSERT_TRUE(Answer("NEWT", "2025-01-29", "2025-02-28", "2025-02-28").ok());
  ASSERT_EQ(Empty("NEWT", "2025-01-30", "2025-03-01", "2025-03-01"), EmptyAnswer::kCovered);
  const std::vector<std::string> tickers = {"BBCA", "GOTO", "NEWT"};
  const auto before = Read(tickers, "2000-01-01", "2025-03-01");
  ASSERT_TRUE(before[1].emptyOnDay);
  ASSERT_TRUE(before[2].emptyOnDay);
  RawDB raw(path_);
  ASSERT_EQ(raw.Value("SELECT COUNT(*) FROM foreign_backfill_coverage"), "124");
  const std::string newest = raw.Value("SELECT MAX(snapshot_id) FROM foreign_backfill_coverage");

  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  // A merged row: the newest answered_on and snapshot of its rows (so every snapshot taken in
  // stays taken in), the sum of their points.
  EXPECT_EQ(raw.Column("SELECT ticker||' '||first_day||' '||last_day||' '||answered_on||' '||"
                       "IFNULL(points,'-')||' '||IFNULL(snapshot_id,'-') FROM "
                       "foreign_backfill_coverage ORDER BY ticker, answered_on, first_day"),
            (std::vector<std::string>{
                "BBCA 2024-06-01 2024-06-30 2025-02-20 1 61",
                "BBCA 2024-09-02 2025-02-28 2025-02-28 60 62",
                "BBCA 2025-01-30 2025-03-01 2025-03-01 1 60",
                "GOTO 2024-12-02 2025-02-28 2025-02-28 0 -",
                "GOTO 2025-01-30 2025-03-01 2025-03-01 0 -",
                "NEWT 2025-01-29 2025-02-28 2025-02-28 1 63",
                "NEWT 2025-01-30 2025-03-01 2025-03-01 0 -",
            }));
  const auto after = Read(tickers, "2000-01-01", "2025-03-01");
  for (size_t i = 0; i < tickers.size(); ++i) {
    EXPECT_EQ(after[i].days, before[i].days) << tickers[i];
    EXPECT_EQ(after[i].emptyOnDay, before[i].emptyOnDay) << tickers[i];
  }
  EXPECT_EQ(raw.Value("SELECT MAX(snapshot_id) FROM foreign_backfill_coverage"), newest);
  // Nothing more to merge, nothing taken in again.
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM foreign_backfill_coverage"), "7");
}

// A table of that name that this command did not make in that shape would refuse or twist its
// writes: every run would pay for answers and keep nothing. It is refused before anything is
// asked, by the run and the dry run's read alike, and left as it was.
TEST_F(CoverageTest, ATableOfAnotherShapeIsRefused) {
  const std::string table =
      "CREATE TABLE foreign_backfill_coverage (ticker TEXT NOT NULL, first_day TEXT NOT NULL, "
      "last_day TEXT NOT NULL, answered_on TEXT NOT NULL, points INTEGER, snapshot_id INTEGER";
  struct Case {
    const char* what;
    std::string sql;
    const char* why;
  } cases[] = {
      {"an extra NOT NULL column", table + ", note TEXT NOT NULL)",
       "its columns or constraints are not the command's"},
      {"a UNIQUE column", table + " UNIQUE)", "its columns or constraints are not the command's"},
      {"WITHOUT ROWID", table + ", PRIMARY KEY(ticker, first_day)) WITHOUT ROWID",
       "its columns or constraints are not the command's"},
      {"the command's columns in another order",
       "CREATE TABLE foreign_backfill_coverage (\n  first_day TEXT NOT NULL,\n  ticker TEXT NOT "
       "NULL,\n  last_day TEXT NOT NULL,\n  answered_on TEXT NOT NULL,\n  points INTEGER,\n  "
       "snapshot_id INTEGER\n)",
       "its columns or constraints are not the command's"},
      {"a view", "CREATE VIEW foreign_backfill_coverage AS SELECT 1 AS ticker", "it is a view"},
      {"an aborting trigger",
       "CREATE TABLE foreign_backfill_coverage (\n  ticker TEXT NOT NULL,\n  first_day TEXT NOT "
       "NULL,\n  last_day TEXT NOT NULL,\n  answered_on TEXT NOT NULL,\n  points INTEGER,\n  "
       "snapshot_id INTEGER\n);\nCREATE TRIGGER no_rows BEFORE INSERT ON foreign_backfill_coverage "
       "BEGIN SELECT RAISE(ABORT, 'no'); END",
       "the trigger no_rows acts on it"},
      {"a unique index",
       "CREATE TABLE foreign_backfill_coverage (\n  ticker TEXT NOT NULL,\n  first_day TEXT NOT "
       "NULL,\n  last_day TEXT NOT NULL,\n  answered_on TEXT NOT NULL,\n  points INTEGER,\n  "
       "snapshot_id INTEGER\n);\nCREATE UNIQUE INDEX one_a_day ON foreign_backfill_coverage"
       "(ticker, answered_on)",
       "the index one_a_day is not one of the command's"},
      {"its index on another table",
       "CREATE INDEX idx_foreign_backfill_coverage_snapshot_id ON snapshots(ticker)",
       "its index idx_foreign_backfill_coverage_snapshot_id is made on the table snapshots"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.File("shape.db");
    {
      auto db = Open(path);
      ASSERT_TRUE(db) << db.error().Text();
    }
    RawDB raw(path);
    raw.MustExec(c.sql);
    const auto schema = raw.JoinedRows("SELECT * FROM sqlite_schema ORDER BY name");
    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    const std::string want = std::string(
                                 "coverage: the table foreign_backfill_coverage is not one "
                                 "this command keeps (") +
                             c.why + "): rename or drop it, and the next run makes it anew";
    EXPECT_EQ(PrepareCoverage(**db, "foreign-flow").Text(), want) << c.what;
    auto read = ReadCoverage(**db, {"BBCA"}, "foreign-flow", "2000-01-01", "2025-03-10");
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().Text(), want) << c.what;
    EXPECT_EQ(raw.JoinedRows("SELECT * FROM sqlite_schema ORDER BY name"), schema) << c.what;
    // Not left inside a transaction: the next write goes through.
    EXPECT_TRUE((*db)->SaveSnapshot("BBCA", "2025-03-10", "foreign-flow", "{}").ok()) << c.what;
  }
}

// The earlier form kept what was asked for answers with data and what the payload named for
// snapshots: the first run brings it to this form (the column, the rows as they prove, the
// index), and a read before that run (a dry run) reads it the same way.
TEST_F(CoverageTest, TheEarlierFormIsReadAndBroughtToThisOne) {
  RawDB raw(path_);
  raw.MustExec(
      "CREATE TABLE foreign_backfill_coverage (\n"
      "  ticker TEXT NOT NULL,\n"
      "  first_day TEXT NOT NULL,\n"
      "  last_day TEXT NOT NULL,\n"
      "  answered_on TEXT NOT NULL,\n"
      "  points INTEGER,\n"
      "  snapshot_id INTEGER\n"
      ");\n"
      "CREATE INDEX IF NOT EXISTS idx_foreign_backfill_coverage_ticker_last_day\n"
      "  ON foreign_backfill_coverage(ticker, last_day, first_day, answered_on, points);\n"
      "CREATE INDEX IF NOT EXISTS idx_foreign_backfill_coverage_snapshot_id\n"
      "  ON foreign_backfill_coverage(snapshot_id)");
  auto row = [&raw](const std::string& ticker, const std::string& text, const std::string& first,
                    const std::string& last, const std::string& points) {
    std::string id = "NULL";
    if (!text.empty()) {
      raw.MustExec("INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at) VALUES('" +
                   ticker + "','2025-03-01','foreign-flow','" + text + "','2025-03-01T10:30:00Z')");
      id = raw.Value("SELECT MAX(id) FROM snapshots");
    }
    raw.MustExec("INSERT INTO foreign_backfill_coverage VALUES('" + ticker + "','" + first + "','" +
                 last + "','2025-03-01'," + points + "," + id + ")");
  };
  // Asked 91 days, named 90.
  row("BBCA", payload("BBCA", "2024-12-02", "2025-03-01", {"2025-02-28"}), "2024-12-01",
      "2025-03-01", "1");
  // Named no window: its points.
  row("BMRI", payload("BMRI", "", "", {"2025-01-06", "2025-02-28"}), "2024-12-01", "2025-03-01",
      "2");
  // Taken from a snapshot by its named window: now its points.
  row("TLKM", payload("TLKM", "2000-01-01", "2025-03-01", {"2025-02-03", "2025-02-28"}),
      "2000-01-01", "2025-03-01", "NULL");
  // Taken from a snapshot without a real point: proves nothing.
  row("ASII", payload("ASII", "2025-01-01", "2025-03-01", {"2025-02-30"}), "2025-01-01",
      "2025-03-01", "NULL");
  // Answers without data: one inside the stored stretch (suspect), one not.
  raw.MustExec(
      "INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES('GOTO','2024-01-02',1),"
      "('GOTO','2024-12-02',1)");
  row("GOTO", "", "2024-04-01", "2024-06-30", "0");
  row("UNVR", "", "2024-04-01", "2024-06-30", "0");
  // Snapshots no row accounts for.
  raw.MustExec(
      "INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at) VALUES('UNVR',"
      "'2025-03-02','foreign-flow','" +
      payload("UNVR", "2025-01-31", "2025-03-02", {"2025-02-03", "2025-02-28"}) +
      "','2025-03-02T10:30:00Z')");

  const std::vector<std::string> tickers = {"BBCA", "BMRI", "TLKM", "ASII", "GOTO", "UNVR"};
  const std::vector<std::vector<DayRange>> want = {
      {r("2024-12-02", "2025-03-01")},
      {r("2025-01-06", "2025-02-28")},
      {r("2025-02-03", "2025-02-28")},
      {},
      {},
      {r("2024-04-01", "2024-06-30"), r("2025-02-03", "2025-02-28")},
  };
  auto check = [&](DB& db, const char* when) {
    auto c = ReadCoverage(db, tickers, "foreign-flow", "2000-01-01", "2025-03-10");
    ASSERT_TRUE(c) << c.error().Text();
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ((*c)[i].days, want[i]) << when << " " << tickers[i];
    }
  };
  {
    auto ro = OpenReadOnly(path_);
    ASSERT_TRUE(ro) << ro.error().Text();
    check(**ro, "read before any run");
  }
  check(*db_, "read before any run, read-write");
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  check(*db_, "brought to this form");
  EXPECT_TRUE(raw.HasColumn("foreign_backfill_coverage", "suspect"));
  EXPECT_EQ(raw.Column("SELECT name FROM sqlite_schema WHERE type='index' AND "
                       "tbl_name='foreign_backfill_coverage' ORDER BY name"),
            (std::vector<std::string>{"idx_foreign_backfill_coverage_snapshot_id",
                                      "idx_foreign_backfill_coverage_ticker_last_day_suspect"}));
  EXPECT_EQ(raw.Column("SELECT ticker FROM foreign_backfill_coverage WHERE suspect=1"),
            std::vector<std::string>{"GOTO"});
  // The same shape as a table made by this form: a later run takes it as it is.
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  check(*db_, "again");
}

// A stop while the run waits for the write lock to prepare the record ends the wait within a
// fraction of a second, as the stop of any other wait does: ErrStopped, not the busy error.
TEST_F(CoverageTest, AStopEndsTheWaitForTheLock) {
  ASSERT_TRUE(db_->Close().ok());
  std::atomic<bool> stop{false};
  auto db = Open(path_ + "?_busy_timeout=60000",
                 OpenOptions{.stopWaiting = [&stop] { return stop.load(); }});
  ASSERT_TRUE(db) << db.error().Text();
  RawDB holder(path_);
  holder.MustExec("BEGIN IMMEDIATE");
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  base::Error err = PrepareCoverage(**db, "foreign-flow");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_TRUE(base::Is(err, ErrStopped)) << err.Text();
  EXPECT_EQ(err.Text(), "coverage: store: stopped while waiting for the database lock");
  holder.MustExec("ROLLBACK");
  EXPECT_FALSE(holder.HasTable("foreign_backfill_coverage"));
}

// The read over a selection larger than one query's chunk, with a ticker selected twice,
// says what a read of each ticker alone says.
TEST_F(CoverageTest, OneReadForTheWholeSelection) {
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  std::vector<std::string> tickers;
  for (int i = 0; i < 900; ++i) {
    tickers.push_back("T" + std::to_string(i));
    if (i % 3 == 0) {
      const std::string last = base::FormatDate(base::AddDays(*base::ParseDate("2025-03-10"), -i));
      ASSERT_TRUE(Answer(tickers.back(), "2024-01-01", last, "2025-03-10").ok());
    }
  }
  tickers.push_back("T3");
  auto all = Read(tickers);
  ASSERT_EQ(all.size(), tickers.size());
  for (size_t i = 0; i < tickers.size(); i += 7) {
    EXPECT_EQ(all[i].days, Read({tickers[i]})[0].days) << tickers[i];
  }
  EXPECT_EQ(all.back().days, all[3].days);
  EXPECT_EQ(all[3].days, std::vector{r("2024-01-01", "2025-03-07")});
  EXPECT_TRUE(all[4].days.empty());
}

TEST_F(CoverageTest, TheReadIsIndexed) {
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  std::vector<std::string> statements;
  db_->SetTrace([&statements](std::string_view sql) { statements.emplace_back(sql); });
  Read({"A", "B"});
  db_->SetTrace({});
  RawDB raw(path_);
  std::string plans;
  for (const std::string& sql : statements) {
    for (const auto& row : raw.Rows("EXPLAIN QUERY PLAN " + sql)) plans += row.back() + "\n";
  }
  EXPECT_NE(plans.find("SEARCH c USING COVERING INDEX "
                       "idx_foreign_backfill_coverage_ticker_last_day_suspect (ticker=? AND "
                       "last_day>?)"),
            std::string::npos)
      << plans;
  EXPECT_NE(plans.find("SEARCH s USING INTEGER PRIMARY KEY (rowid>?)"), std::string::npos) << plans;
  EXPECT_EQ(plans.find("SCAN c"), std::string::npos) << plans;
  EXPECT_EQ(plans.find("SCAN s\n"), std::string::npos) << plans;
}

}  // namespace
}  // namespace store
