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

constexpr base::CivilDate kToday{2025, 3, 10};

// N is the first argument that is no option and no option's value, read as ASCII digits only.
TEST(CommandLineTest, OnlyPositiveAsciiDecimalsChangeTheDefault) {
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
      // Options and their values are passed over.
      {{"--incremental", "12"}, 12},
      {{"--since", "2025-01-01", "8"}, 8},
      {{"--max-credits=3", "9"}, 9},
      {{"--dry-run", "-5", "6"}, 400},  // "-5" is the first candidate
  };
  for (const auto& c : cases) {
    const CommandLine line = ParseCommandLine(c.args, kToday);
    EXPECT_FALSE(line.refusal) << *line.refusal;
    EXPECT_EQ(line.limit, c.want) << (c.args.empty() ? "(none)" : c.args[0]);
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
      {{"--max-credits", "9223372036854775807"}, ""},
      {{"--max-credits", "9223372036854775808"},
       "foreign-backfill: --max-credits: '9223372036854775808' is too large (at most "
       "9223372036854775807)"},
      {{"--max-credits", "99999999999999999999"},
       "foreign-backfill: --max-credits: '99999999999999999999' is too large (at most "
       "9223372036854775807)"},
      // The history reaches back to 1990 at most.
      {{"--since", "1990-01-01"}, ""},
      {{"--since", "1989-12-31"},
       "foreign-backfill: --since: '1989-12-31' is before 1990-01-01, the earliest day it loads"},
      {{"--since=0000-01-01"},
       "foreign-backfill: --since: '0000-01-01' is before 1990-01-01, the earliest day it loads"},
      // An option with a value is given once: which of two would hold is anybody's guess.
      {{"--since", "2025-01-01", "--since=2025-02-01"},
       "foreign-backfill: --since is given twice ('2025-01-01', then '2025-02-01'): give it once"},
      {{"--max-credits=5", "3", "--max-credits", "5"},
       "foreign-backfill: --max-credits is given twice ('5', then '5'): give it once"},
      {{"--pass", "1/2", "--pass", "2/2"},
       "foreign-backfill: --pass is given twice ('1/2', then '2/2'): give it once"},
      {{"--incremental", "--incremental", "--dry-run", "--dry-run"}, ""},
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

// What renders as an option is one: invisible characters and blanks before it (white space,
// format characters such as a zero-width space, a byte-order mark or a bidirectional mark)
// and every character drawn as a dash. Each is refused with the argument echoed, what cannot
// be seen named as \uXXXX, and the option it resembles; none starts a paid run over 400.
TEST(CommandLineTest, InvisibleCharactersAndOtherDashesAreRefused) {
  struct Case {
    std::string arg;
    std::string shown;  // the echo
    std::string like;   // the option it resembles
  } cases[] = {
      {"\u200b--dry-run", "\\u200B--dry-run", "--dry-run"},  // ZERO WIDTH SPACE
      {"\ufeff--help", "\\uFEFF--help", "--help"},           // BYTE ORDER MARK
      {"\u2060--dry-run", "\\u2060--dry-run", "--dry-run"},  // WORD JOINER
      {"\u00ad--dry-run", "\\u00AD--dry-run", "--dry-run"},  // SOFT HYPHEN
      {"\u00ad\u00addry-run", "\\u00AD\\u00ADdry-run", "--dry-run"},
      {"\u00a0--dry-run", "\\u00A0--dry-run", "--dry-run"},              // NO-BREAK SPACE
      {"\u2003--incremental", "\\u2003--incremental", "--incremental"},  // EM SPACE
      {"\u3000--dry-run", "\\u3000--dry-run", "--dry-run"},              // IDEOGRAPHIC SPACE
      {"\u200e--dry-run", "\\u200E--dry-run", "--dry-run"},              // LEFT-TO-RIGHT MARK
      {"\u202e--dry-run", "\\u202E--dry-run", "--dry-run"},              // RIGHT-TO-LEFT OVERRIDE
      {"\u2067--dry-run", "\\u2067--dry-run", "--dry-run"},              // RIGHT-TO-LEFT ISOLATE
      {"\u034f--dry-run", "\\u034F--dry-run", "--dry-run"},  // COMBINING GRAPHEME JOINER
      {"\ufff9--dry-run", "\\uFFF9--dry-run", "--dry-run"},  // INTERLINEAR ANNOTATION ANCHOR
      {"\U000E0001--dry-run", "\\U000E0001--dry-run", "--dry-run"},  // LANGUAGE TAG
      {"-\u200b-dry-run", "-\\u200B-dry-run", "--dry-run"},          // between the dashes
      {"\u200b-h", "\\u200B-h", "--help"},
      {"\u2e3a\u2e3adry-run", "\u2e3a\u2e3adry-run", "--dry-run"},  // TWO-EM DASH
      {"\u2e3bdry-run", "\u2e3bdry-run", "--dry-run"},              // THREE-EM DASH
      {"\ufe31dry-run", "\ufe31dry-run", "--dry-run"},              // VERTICAL EM DASH
      {"\ufe32dry-run", "\ufe32dry-run", "--dry-run"},              // VERTICAL EN DASH
      {"\u2796\u2796dry-run", "\u2796\u2796dry-run", "--dry-run"},  // HEAVY MINUS SIGN
      {"\u02d7\u02d7dry-run", "\u02d7\u02d7dry-run", "--dry-run"},  // MODIFIER LETTER MINUS
      {"\u2212\u2212since=2025-01-01", "\u2212\u2212since=2025-01-01", "--since"},
      {"\ufe58dry-run", "\ufe58dry-run", "--dry-run"},              // SMALL EM DASH
      {"\ufe63\ufe63help", "\ufe63\ufe63help", "--help"},           // SMALL HYPHEN-MINUS
      {"\uff0d\uff0dhelp", "\uff0d\uff0dhelp", "--help"},           // FULLWIDTH HYPHEN-MINUS
      {"\u2043\u2043dry-run", "\u2043\u2043dry-run", "--dry-run"},  // HYPHEN BULLET
      {"\u1806\u1806dry-run", "\u1806\u1806dry-run", "--dry-run"},  // MONGOLIAN TODO HYPHEN
      {"\u2011\u2011dry-run", "\u2011\u2011dry-run", "--dry-run"},  // NON-BREAKING HYPHEN
      {"\u058adry-run", "\u058adry-run", "--dry-run"},              // ARMENIAN HYPHEN
      {"\u30fc\u30fcdry-run", "\u30fc\u30fcdry-run", "--dry-run"},  // PROLONGED SOUND MARK
      {"\u3161\u3161dry-run", "\u3161\u3161dry-run", "--dry-run"},  // HANGUL LETTER EU
      {"\u2500\u2500help", "\u2500\u2500help", "--help"},           // BOX DRAWINGS LIGHT HORIZONTAL
      {"\u00a0\u2014\u200b\u2014dry-run", "\\u00A0\u2014\\u200B\u2014dry-run", "--dry-run"},
  };
  for (const auto& c : cases) {
    const CommandLine line = ParseCommandLine({c.arg, "5"}, kToday);
    EXPECT_EQ(line.refusal.value_or(""), "foreign-backfill: unknown option '" + c.shown +
                                             "'\nforeign-backfill: did you mean '" + c.like +
                                             "'?\nTry 'foreign-backfill --help'.\n")
        << c.shown;
  }
  // Invisible characters before a number or a word keep them what they were: N, read as 400.
  for (const std::string arg : {"\u200b5", "\u00a05", "-\u200b5", "\u2003abc", "\u200b"}) {
    const CommandLine line = ParseCommandLine({arg}, kToday);
    EXPECT_FALSE(line.refusal) << arg << ": " << *line.refusal;
    EXPECT_EQ(line.unreadLimit, arg);
  }
}

// The service unit runs the command with FOREIGN_BACKFILL_UNIT set: what fetches nothing
// there (a dry run, the help, the version) would make every pass exit 0 without fetching or
// writing metrics, so it is refused with one line; everything else reads as without it.
TEST(CommandLineTest, UnderTheUnitWhatFetchesNothingIsRefused) {
  for (const std::string arg : {"--dry-run", "--help", "-h", "--version"}) {
    const CommandLine line = ParseCommandLine({"--incremental", "300", arg}, kToday, true);
    EXPECT_EQ(line.refusal.value_or(""),
              "foreign-backfill: " + arg +
                  " is refused under the service unit (FOREIGN_BACKFILL_UNIT is set): every pass "
                  "would end without fetching; take it out of FOREIGN_BACKFILL_ARGS\n");
    EXPECT_FALSE(ParseCommandLine({arg}, kToday).refusal) << arg;
  }
  const CommandLine line = ParseCommandLine(
      {"--incremental", "--pass", "1/3", "300", "--since", "2025-01-01", "--max-credits", "5"},
      kToday, true);
  EXPECT_FALSE(line.refusal) << *line.refusal;
  EXPECT_EQ(line.limit, 300);
  EXPECT_EQ(line.maxCredits, 5);
}

// The help fits a terminal of 80 columns.
TEST(CommandLineTest, HelpFitsEightyColumns) {
  const std::string usage = Usage();
  size_t at = 0;
  for (size_t end; (end = usage.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string_view l = std::string_view(usage).substr(at, end - at);
    size_t columns = 0;
    for (unsigned char c : l) columns += (c & 0xC0) != 0x80;  // one a character
    EXPECT_LE(columns, 80u) << l;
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

// Under the packaged unit (FOREIGN_BACKFILL_UNIT set) a drop-in's --dry-run, --help or
// --version fails the pass at once with one line and exit status 2, before the database,
// the key or the metrics file; a run's line works as without it.
TEST_F(CommandTest, UnderTheUnitWhatFetchesNothingFailsThePass) {
  MakeUniverse(3);
  const std::string metrics = (dir_ / "fb.prom").string();
  const std::string fresh = (dir_ / "never.db").string();
  for (const std::string arg : {"--dry-run", "--help", "-h", "--version"}) {
    testproc::Launch launch = testproc::Command({"--incremental", "--pass", "1/3", arg}, fresh, "");
    launch.env["FOREIGN_BACKFILL_UNIT"] = "1";
    launch.env["FOREIGN_BACKFILL_METRICS"] = metrics;
    auto r = testproc::Run(launch);
    EXPECT_EQ(r.exitCode, 2) << arg;
    EXPECT_EQ(r.stderrText, "foreign-backfill: " + arg +
                                " is refused under the service unit (FOREIGN_BACKFILL_UNIT is "
                                "set): every pass would end without fetching; take it out of "
                                "FOREIGN_BACKFILL_ARGS\n");
    EXPECT_EQ(r.stdoutText, "") << arg;
    EXPECT_FALSE(fs::exists(fresh)) << arg;
    EXPECT_FALSE(fs::exists(metrics)) << arg;
  }
  testproc::Launch launch = testproc::Command({"--incremental", "--pass", "1/3", "2"}, dbPath_, "");
  launch.env["FOREIGN_BACKFILL_UNIT"] = "1";
  launch.env["FOREIGN_BACKFILL_METRICS"] = metrics;
  auto r = testproc::Run(launch);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText).front(), "backfilling foreign flow for 2 tickers");
  EXPECT_TRUE(fs::exists(metrics));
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
