// The coverage record: merging ranges, the rows written with an answer (and only when it is
// stored), the windows read out of snapshots that no row accounts for, and the one-pass read
// over a selection.
#include "internal/store/coverage.h"

#include <gtest/gtest.h>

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

class CoverageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  // Stores an answer of one day as a run that keeps the record does.
  base::Error Answer(const std::string& ticker, const std::string& first, const std::string& last,
                     const std::string& on) {
    const std::string payload = R"({"symbol":")" + ticker + R"(","start":")" + first +
                                R"(","end":")" + last + R"(","data":[{"date":")" + last +
                                R"(","net_foreign_inflow":1}]})";
    const AnsweredWindow window{first, last};
    return db_->SaveTickerAnswer(
        ticker, on, "foreign-flow", [&payload] { return payload; }, 1,
        [&last](size_t) { return DB::DayFlow{last, 1.0}; }, &window);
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
  ASSERT_TRUE(RecordEmptyAnswer(*db_, "BBCA", "2024-06-01", "2024-08-29", "2025-03-10").ok());
  ASSERT_TRUE(RecordEmptyAnswer(*db_, "GOTO", "2025-02-08", "2025-03-10", "2025-03-10").ok());
  ASSERT_TRUE(RecordEmptyAnswer(*db_, "OLDE", "2025-02-07", "2025-03-09", "2025-03-09").ok());
  ASSERT_TRUE(RecordEmptyAnswer(*db_, "HIST", "2024-01-01", "2024-03-31", "2025-03-10").ok());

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
  EXPECT_EQ(raw.Rows("SELECT COUNT(*) FROM snapshots")[0][0], "0");
  EXPECT_EQ(raw.Rows("SELECT COUNT(*) FROM foreign_flow")[0][0], "0");
  err = RecordEmptyAnswer(*db_, "GOTO", "2025-02-08", "2025-03-10", "2025-03-10");
  EXPECT_TRUE(err.Text().starts_with("coverage: ")) << err.Text();
  raw.MustExec("DROP TRIGGER refuse");

  // The row names the snapshot stored with it.
  ASSERT_TRUE(Answer("BBCA", "2025-02-08", "2025-03-10", "2025-03-10").ok());
  EXPECT_EQ(raw.Rows("SELECT c.snapshot_id = s.id, c.points, c.answered_on FROM "
                     "foreign_backfill_coverage c, snapshots s")[0],
            (std::vector<std::string>{"1", "1", "2025-03-10"}));
}

// Snapshots from runs that keep no record: their payload's window counts, before the table
// exists, after PrepareCoverage took them in, and for those written after it.
TEST_F(CoverageTest, SnapshotsCountTheWindowTheirPayloadNames) {
  RawDB raw(path_);
  auto snapshot = [&raw](const std::string& ticker, const std::string& date,
                         const std::string& payload, const std::string& source = "foreign-flow") {
    raw.MustExec("INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at) VALUES('" +
                 ticker + "','" + date + "','" + source + "','" + payload + "','t')");
  };
  auto payload = [](const std::string& symbol, const std::string& start, const std::string& end) {
    return R"({"symbol":")" + symbol + R"(","start":")" + start + R"(","end":")" + end +
           R"(","data":[{"date":")" + end + R"(","net_foreign_inflow":1}]})";
  };
  snapshot("BBCA", "2025-01-10", payload("BBCA", "2024-12-11", "2025-01-10"));
  snapshot("BBCA", "2025-01-11", payload("BBCA", "2024-12-12", "2025-01-11"));
  snapshot("BBCA", "2025-03-01", payload("BBCA", "2025-01-30", "2025-03-01"));
  // An encoded symbol holding the marker (its quotes escaped): the real window still reads.
  snapshot("ODD", "2025-03-01",
           payload(R"(X\",\"start\":\"1999-01-01)", "2025-02-01", "2025-02-02"));
  // What names no window that reads: left out.
  snapshot("BAD1", "2025-03-01", payload("BAD1", "2025-02-30", "2025-03-01"));  // no such day
  snapshot("BAD2", "2025-03-01", payload("BAD2", "s", "e"));
  snapshot("BAD3", "2025-03-01",
           R"({"symbol": "BAD3", "start": "2025-01-01", "end": "2025-01-02"})");
  snapshot("BAD4", "2025-03-01", payload("BAD4", "2025-03-01", "2025-01-01"));  // backwards
  snapshot("BAD5", "2025-03-01", "{}");
  snapshot("BBCA", "2025-03-05", payload("BBCA", "2020-01-01", "2020-02-01"), "other-source");

  const std::vector<std::string> tickers = {"BBCA", "ODD", "BAD1", "BAD2", "BAD3", "BAD4", "BAD5"};
  const std::vector<std::vector<DayRange>> want = {
      {r("2024-12-11", "2025-01-11"), r("2025-01-30", "2025-03-01")},
      {r("2025-02-01", "2025-02-02")},
      {},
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
  EXPECT_EQ(
      raw.Rows("SELECT COUNT(*) FROM sqlite_master WHERE name='foreign_backfill_coverage'")[0][0],
      "0");
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  check("taken into the table");
  // Every readable-shaped window went in once; a second prepare adds nothing.
  const std::string rows = raw.Rows("SELECT COUNT(*) FROM foreign_backfill_coverage")[0][0];
  ASSERT_TRUE(PrepareCoverage(*db_, "foreign-flow").ok());
  EXPECT_EQ(raw.Rows("SELECT COUNT(*) FROM foreign_backfill_coverage")[0][0], rows);
  EXPECT_EQ(
      raw.Rows("SELECT COUNT(*) FROM foreign_backfill_coverage WHERE points IS NOT NULL")[0][0],
      "0");

  // A run that keeps no record stores another snapshot: read beside the table's rows.
  snapshot("BBCA", "2025-03-10", payload("BBCA", "2025-02-08", "2025-03-10"));
  auto c = Read({"BBCA"});
  EXPECT_EQ(c[0].days, (std::vector{r("2024-12-11", "2025-01-11"), r("2025-01-30", "2025-03-10")}));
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
                       "idx_foreign_backfill_coverage_ticker_last_day (ticker=? AND last_day>?)"),
            std::string::npos)
      << plans;
  EXPECT_NE(plans.find("SEARCH snapshots USING INTEGER PRIMARY KEY (rowid>?)"), std::string::npos)
      << plans;
  EXPECT_EQ(plans.find("SCAN c"), std::string::npos) << plans;
  EXPECT_EQ(plans.find("SCAN snapshots"), std::string::npos) << plans;
}

}  // namespace
}  // namespace store
