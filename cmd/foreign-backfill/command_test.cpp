// Start-up of the command: the ticker limit, the selection, the count line and the fatal
// paths, mostly through the built binary run as a process.
#include "testing/process/command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "cmd/foreign-backfill/command_line.h"
#include "internal/store/db.h"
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

constexpr base::CivilDate kToday{2025, 3, 10};

// What the parser makes of a whole line: the options anywhere, N the first argument that is
// neither an option nor an option's value, and a refusal for whatever only looks like an
// option. The refusal's first line, then the suggestion when there is one.
TEST(CommandLineTest, OptionsValuesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // the text before "\nTry ..."; empty: accepted
    int64_t limit = 400;
  } cases[] = {
      // Look-alike dashes and blanks never start a run.
      {{"\u2014dry-run"},
       "foreign-backfill: unknown option '\u2014dry-run'\n"
       "foreign-backfill: did you mean '--dry-run'?"},
      {{"\u2013help"},
       "foreign-backfill: unknown option '\u2013help'\nforeign-backfill: did you mean '--help'?"},
      {{"\u2212\u2212dry-run"},
       "foreign-backfill: unknown option '\u2212\u2212dry-run'\n"
       "foreign-backfill: did you mean '--dry-run'?"},
      {{"\uff0d\uff0dincremental", "5"},
       "foreign-backfill: unknown option '\uff0d\uff0dincremental'\n"
       "foreign-backfill: did you mean '--incremental'?"},
      {{" --dry-run"},
       "foreign-backfill: unknown option ' --dry-run'\nforeign-backfill: did you mean "
       "'--dry-run'?"},
      {{"\t-h"},
       "foreign-backfill: unknown option '\\t-h'\nforeign-backfill: did you mean '--help'?"},
      {{"-\u2010since", "2025-01-01"},
       "foreign-backfill: unknown option '-\u2010since'\nforeign-backfill: did you mean "
       "'--since'?"},
      {{"--hlep"},
       "foreign-backfill: unknown option '--hlep'\nforeign-backfill: did you mean '--help'?"},
      {{"--dry_run"},
       "foreign-backfill: unknown option '--dry_run'\nforeign-backfill: did you mean '--dry-run'?"},
      {{"--max-credit=5"},
       "foreign-backfill: unknown option '--max-credit=5'\n"
       "foreign-backfill: did you mean '--max-credits'?"},
      {{"-x5"}, "foreign-backfill: unknown option '-x5'"},
      {{"--"}, "foreign-backfill: unknown option '--'"},
      {{"--incremental=yes"},
       "foreign-backfill: unknown option '--incremental=yes'\n"
       "foreign-backfill: did you mean '--incremental'?"},
      // Part of N's old rule: these are no options, and mean 400.
      {{"abc"}, ""},
      {{"-5"}, ""},
      {{"2.5"}, ""},
      {{" 5"}, ""},
      {{""}, ""},
      {{"-"}, ""},
      {{"-\xc3\xa9"}, ""},
      // Values, written apart or with "="; N is never an option's value.
      {{"--since", "2025-01-01", "5"}, "", 5},
      {{"5", "--since=2025-03-10"}, "", 5},
      {{"--max-credits", "0", "7"}, "", 7},
      {{"--max-credits=120"}, ""},
      {{"--pass", "2/2", "9"}, "", 9},
      {{"--since", "2025-02-30"},
       "foreign-backfill: --since: '2025-02-30' is not a calendar day written YYYY-MM-DD"},
      {{"--since=2025-3-01"},
       "foreign-backfill: --since: '2025-3-01' is not a calendar day written YYYY-MM-DD"},
      {{"--since="}, "foreign-backfill: --since: '' is not a calendar day written YYYY-MM-DD"},
      {{"--since", "2025-03-11"}, "foreign-backfill: --since: '2025-03-11' is after today"},
      {{"--since"}, "foreign-backfill: --since needs a value: a calendar day written YYYY-MM-DD"},
      {{"--since", "--dry-run"},
       "foreign-backfill: --since needs a value: a calendar day written YYYY-MM-DD"},
      {{"--max-credits", "-1"},
       "foreign-backfill: --max-credits: '-1' is not a whole number of credits"},
      {{"--max-credits=1.5"},
       "foreign-backfill: --max-credits: '1.5' is not a whole number of credits"},
      {{"--max-credits", "99999999999999999999"},
       "foreign-backfill: --max-credits: '99999999999999999999' is not a whole number of credits"},
      {{"--max-credits"},
       "foreign-backfill: --max-credits needs a value: a whole number of credits, 0 or more"},
      {{"--pass", "3/2"}, "foreign-backfill: --pass: '3/2' is not a pass written K/N, such as 1/2"},
      {{"--pass=0/2"}, "foreign-backfill: --pass: '0/2' is not a pass written K/N, such as 1/2"},
      {{"--pass", "1"}, "foreign-backfill: --pass: '1' is not a pass written K/N, such as 1/2"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    const CommandLine line = ParseCommandLine(c.args, kToday);
    if (c.refusal.empty()) {
      EXPECT_FALSE(line.refusal) << shown << ": " << line.refusal.value_or("");
      EXPECT_EQ(line.limit, c.limit) << shown;
    } else {
      EXPECT_EQ(line.refusal.value_or(""), c.refusal + "\nTry 'foreign-backfill --help'.\n")
          << shown;
    }
  }
}

TEST(CommandLineTest, WhatTheOptionsSet) {
  CommandLine line = ParseCommandLine(
      {"--since", "2024-12-31", "--max-credits=40", "--pass", "1/2", "3OO"}, kToday);
  ASSERT_FALSE(line.refusal);
  EXPECT_EQ(line.since, (base::CivilDate{2024, 12, 31}));
  EXPECT_TRUE(line.incremental) << "--since implies --incremental";
  EXPECT_EQ(line.maxCredits, 40);
  EXPECT_EQ(line.pass, "1/2");
  EXPECT_EQ(line.limit, 400);
  EXPECT_EQ(line.unreadLimit, "3OO");

  line = ParseCommandLine({"--incremental", "12"}, kToday);
  EXPECT_FALSE(line.since);
  EXPECT_FALSE(line.maxCredits);
  EXPECT_EQ(line.limit, 12);
  EXPECT_FALSE(line.unreadLimit);
  EXPECT_EQ(ParseCommandLine({""}, kToday).unreadLimit, "");
  EXPECT_FALSE(ParseCommandLine({}, kToday).unreadLimit);
  // The day itself is allowed.
  EXPECT_EQ(ParseCommandLine({"--since", "2025-03-10"}, kToday).since, kToday);
}

// An echoed argument is cut, so a 100 KB one is not written back whole.
TEST(CommandLineTest, EchoedArgumentsAreCut) {
  const std::string huge = "--" + std::string(100'000, 'x');
  const CommandLine line = ParseCommandLine({huge}, kToday);
  ASSERT_TRUE(line.refusal);
  EXPECT_EQ(*line.refusal, "foreign-backfill: unknown option '--" + std::string(62, 'x') +
                               "\u2026'\nTry 'foreign-backfill --help'.\n");
  // Characters, not bytes: 70 em dashes are cut after 64 of them, never inside one.
  std::string dashes;
  for (int i = 0; i < 70; ++i) dashes += "\u2014";
  const CommandLine cut = ParseCommandLine({dashes}, kToday);
  ASSERT_TRUE(cut.refusal);
  EXPECT_NE(cut.refusal->find(dashes.substr(0, 64 * 3) + "\u2026'"), std::string::npos);
}

// The help text and the manual page name exactly the options of the table.
TEST(CommandLineTest, HelpAndManualPageNameEveryOption) {
  const std::string usage = Usage();
  std::set<std::string> table;
  for (const OptionRow& row : kOptions) {
    table.insert(std::string(row.name));
    EXPECT_NE(usage.find(" " + std::string(row.name) + " "), std::string::npos) << row.name;
    EXPECT_EQ(&RowOf(row.option), &row);
  }
  std::ifstream in(FB_MANUAL_PAGE);
  ASSERT_TRUE(in) << FB_MANUAL_PAGE;
  std::string section;
  std::set<std::string> synopsis, options;
  const std::regex option("--[a-z][a-z-]*[a-z]");
  bool tagLine = false;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with(".SH ")) {
      section = l.substr(4);
      continue;
    }
    // The options are the tags of OPTIONS' (or ARGUMENTS') paragraphs: the line after .TP.
    const bool tag = tagLine;
    tagLine = l == ".TP";
    if (section != "SYNOPSIS" && !((section == "OPTIONS" || section == "ARGUMENTS") && tag)) {
      continue;
    }
    const std::string plain = std::regex_replace(l, std::regex(R"(\\-)"), "-");
    for (std::sregex_iterator it(plain.begin(), plain.end(), option), end; it != end; ++it) {
      (section == "SYNOPSIS" ? synopsis : options).insert(it->str());
    }
  }
  EXPECT_EQ(synopsis, table);
  EXPECT_EQ(options, table);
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
