// Start-up of the command: the ticker limit, the selection, the count line and the fatal
// paths, mostly through the built binary run as a process.
#include "testing/process/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "cmd/foreign-backfill/backfill.h"
#include "testing/process/process.h"
#include "testing/sqlite/raw_db.h"
#include "testing/support/database_test.h"
#include "testing/support/universe.h"

namespace backfill {
namespace {

namespace fs = std::filesystem;

TEST(TickerLimitTest, OnlyPositiveAsciiDecimalsChangeTheDefault) {
  struct Case {
    std::vector<std::string> args;
    int64_t want;
  } cases[] = {
      {{}, 400},
      {{""}, 400},
      {{"25"}, 25},
      {{"007"}, 7},
      {{"3", "99"}, 3},  // only the first argument counts
      {{"0"}, 400},
      {{"-5"}, 400},
      {{"+5"}, 400},
      {{" 5"}, 400},
      {{"5 "}, 400},
      {{"2.5"}, 400},
      {{"1e3"}, 400},
      {{"abc"}, 400},
      {{"\xd9\xa5"}, 400},      // ARABIC-INDIC DIGIT FIVE
      {{"\xef\xbc\x95"}, 400},  // FULLWIDTH DIGIT FIVE
      {{"1000000"}, 1000000},
      {{"9223372036854775807"}, INT64_MAX},
      // Too large for 64 bits: every ticker, never a wrapped or negative limit.
      {{"9223372036854775808"}, INT64_MAX},
      {{"99999999999999999999999999999"}, INT64_MAX},
      {{"18446744073709551621"}, INT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TickerLimit(c.args), c.want) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(FmtSscanTest, ReadsDigitsOnlyOrLeavesTheValue) {
  struct Case {
    const char* in;
    bool read;     // false: errBad, the value left as it was
    int64_t want;  // when read
  } cases[] = {
      {"0", true, 0},
      {"007", true, 7},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", true, INT64_MAX},  // saturates, never wraps
      {"", false, 0},
      {"12x", false, 0},
      {"-5", false, 0},
      {"+5", false, 0},
      {" 5", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 123;
    base::Error err = fmtSscan(c.in, &v);
    if (c.read) {
      EXPECT_TRUE(err.ok()) << c.in;
      EXPECT_EQ(v, c.want) << c.in;
    } else {
      EXPECT_TRUE(err.SameAs(errBad)) << c.in;
      EXPECT_EQ(v, 123) << c.in << ": a failed parse leaves the value alone";
    }
  }
}

class CommandTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override { DatabaseTest::SetUp(); }

  // A migrated database whose universe holds `n` tickers T0001.. with falling closes.
  void MakeUniverse(int n) {
    testsupport::SeedUniverse(dbPath_, testsupport::NumberedTickers("T", n, 100000), "2025-01-02");
  }

  testproc::Result RunCommand(std::vector<std::string> args, std::optional<std::string> dbPath,
                              std::optional<std::string> killWhen = std::nullopt) {
    testproc::Launch launch = testproc::Command(std::move(args), std::move(dbPath), std::nullopt);
    launch.killWhenStderrHas = std::move(killWhen);
    return testproc::Run(launch);
  }
};

// Without a key nothing goes to the network, so the run can be stopped right after its count.
TEST_F(CommandTest, CountLineFollowsTheLimit) {
  MakeUniverse(450);
  struct Case {
    std::vector<std::string> args;
    int count;
  } cases[] = {{{}, 400},
               {{"3"}, 3},
               {{"007"}, 7},
               {{"0"}, 400},
               {{"+5"}, 400},
               {{"-5"}, 400},
               {{"abc"}, 400},
               {{"2.5"}, 400},
               {{"-"}, 400},
               {{"--incremental", "5"}, 5},  // N is the first argument that is no option
               {{"6", "--incremental"}, 6},
               {{"1000000"}, 450},
               {{"99999999999999999999"}, 450}};
  for (const auto& c : cases) {
    auto r = RunCommand(c.args, dbPath_, "tickers\n");
    auto lines = testproc::LogMessages(r.stderrText);
    ASSERT_FALSE(lines.empty()) << r.stderrText;
    EXPECT_EQ(lines[0], "backfilling foreign flow for " + std::to_string(c.count) + " tickers")
        << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST_F(CommandTest, UnsetDatabaseIsATemporaryOneWithAnEmptyUniverse) {
  auto r = RunCommand({}, std::nullopt);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            (std::vector<std::string>{"backfilling foreign flow for 0 tickers",
                                      "done: 0/0 tickers have foreign data now"}));
  // Every entry carries the local date and time.
  EXPECT_TRUE(std::regex_search(r.stderrText,
                                std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} backfilling)")));
}

TEST_F(CommandTest, FatalLinesEndTheRunWithStatusOne) {
  // A folder that does not exist.
  auto r = RunCommand({}, (dir_ / "missing" / "backend.db").string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(
      testproc::LogMessages(r.stderrText),
      (std::vector<std::string>{"store: schema_migrations: unable to open database file (14)"}));

  // A NULL ticker among the selected rows: fatal before any ticker is processed.
  MakeUniverse(3);
  {
    auto db = store::Open(dbPath_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO universe(ticker, close) VALUES(NULL, 999999)").ok());
  }
  r = RunCommand({}, dbPath_);
  EXPECT_EQ(r.exitCode, 1);
  auto lines = testproc::LogMessages(r.stderrText);
  ASSERT_EQ(lines.size(), 1u) << r.stderrText;
  EXPECT_EQ(lines[0].rfind("store: ", 0), 0u) << lines[0];

  // A file that is not a database.
  std::string junk = (dir_ / "junk.db").string();
  {
    FILE* f = std::fopen(junk.c_str(), "w");
    std::fputs("this is not a database, just some text long enough to be noticed\n", f);
    std::fclose(f);
  }
  r = RunCommand({}, junk);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            (std::vector<std::string>{"store: schema_migrations: file is not a database (26)"}));
}

TEST_F(CommandTest, FailingMigrationIsFatalWithItsWrappedError) {
  // A run whose parent routine is gone makes the scope repair fail on NOT NULL.
  {
    auto db = store::Open(dbPath_);
    ASSERT_TRUE(db);
  }
  {
    testsqlite::RawDB raw(dbPath_);
    raw.MustExec(
        "DELETE FROM schema_migrations WHERE name > 'migrations/0003';"
        " INSERT INTO routine_runs(routine_id, started_at, user_key)"
        " VALUES(42, '2025-01-01', '');");
  }
  ASSERT_FALSE(HasFatalFailure());
  auto r = RunCommand({}, dbPath_);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            (std::vector<std::string>{
                "store: migration migrations/0004_scope_repair.sql: constraint failed: NOT NULL "
                "constraint failed: routine_runs.user_key (1299)"}));
}

}  // namespace
}  // namespace backfill
