#include "cmd/foreign-backfill/metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/base/scoped_tz.h"
#include "testing/process/promtool.h"
#include "testing/support/join_guard.h"
#include "testing/support/temp_dir.h"

namespace backfill {
namespace {

using namespace std::chrono_literals;

// Whole milliseconds match the three decimals of the written times, so results can be compared as
// exact text: 1718000000123ms is written as 1718000000.123.
base::TimePoint at(std::chrono::milliseconds sinceEpoch) { return base::TimePoint(sinceEpoch); }

// The counts agree with each other: 330 stored + 4 empty + 66 failed = 400 selected. success stays
// false, so a test that wants a successful run sets it. elapsed stays unset, so the duration is
// end - start: 372500 ms, written as 372.500.
RunMetrics sampleRun() {
  RunMetrics m;
  m.start = at(1718000000123ms);
  m.end = at(1718000372623ms);
  m.summary.selected = 400;
  m.summary.stored = 330;
  m.summary.empty = 4;
  m.summary.failed = 66;
  // In the order of kCallCauses. These add up to 65, and the one store failure below makes the 66
  // of failed.
  m.summary.callFailures = {0, 1, 2, 3, 57, 1, 1};
  m.summary.storeFailures = 1;
  m.summary.credits = 334;
  m.exitStatus = 0;
  return m;
}

class MetricsFileTest : public ::testing::Test {
 protected:
  // path_ is only a name here and no file is made, so a test's first write meets no previous file
  // unless the test puts one there.
  void SetUp() override {
    temp_.emplace("fb-metrics-");
    dir_ = temp_->Path();
    path_ = temp_->File("foreign_backfill.prom");
  }
  void TearDown() override { temp_.reset(); }

  // A file that cannot be opened reads as an empty string, not as an error; callers that must tell
  // the two apart need a check of their own.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Replaces the whole file. The stream is a temporary that closes at the end of the statement, so
  // the bytes are in the file before the caller goes on.
  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // Names in the folder, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator gives names in no set order, and callers compare the whole list. Only
    // names directly in dir_ are listed, not those inside its subfolders.
    std::sort(names.begin(), names.end());
    return names;
  }
  // The value of the one sample line "<name> <value>" of `text`, or "" when absent.
  static std::string sample(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      // The space after the name keeps out longer names and labelled samples:
      // "foreign_backfill_failures" does not match "foreign_backfill_failures{cause=...". The #
      // HELP and # TYPE lines do not match either, as the name is not at their start.
      if (line.starts_with(name + " ")) return line.substr(name.size() + 1);
    }
    return "";
  }

  std::optional<testsupport::TempDir> temp_;
  std::filesystem::path dir_;
  std::string path_;
};

TEST(MetricsFormatTest, WritesEveryFamilyOnceWithHelpAndType) {
  const char* expected =
      "# HELP foreign_backfill_start_timestamp_seconds Start of the latest run, in Unix "
      "seconds.\n"
      "# TYPE foreign_backfill_start_timestamp_seconds gauge\n"
      "foreign_backfill_start_timestamp_seconds 1718000000.123\n"
      "# HELP foreign_backfill_end_timestamp_seconds End of the latest run, in Unix seconds.\n"
      "# TYPE foreign_backfill_end_timestamp_seconds gauge\n"
      "foreign_backfill_end_timestamp_seconds 1718000372.623\n"
      "# HELP foreign_backfill_duration_seconds How long the latest run took, in seconds of the "
      "monotonic clock.\n"
      "# TYPE foreign_backfill_duration_seconds gauge\n"
      "foreign_backfill_duration_seconds 372.500\n"
      "# HELP foreign_backfill_tickers_selected Tickers selected for the latest run.\n"
      "# TYPE foreign_backfill_tickers_selected gauge\n"
      "foreign_backfill_tickers_selected 400\n"
      "# HELP foreign_backfill_tickers_stored Tickers of the latest run whose answer held data "
      "and was stored.\n"
      "# TYPE foreign_backfill_tickers_stored gauge\n"
      "foreign_backfill_tickers_stored 330\n"
      "# HELP foreign_backfill_tickers_empty Tickers of the latest run whose answer held no "
      "data.\n"
      "# TYPE foreign_backfill_tickers_empty gauge\n"
      "foreign_backfill_tickers_empty 4\n"
      "# HELP foreign_backfill_tickers_failed Tickers of the latest run whose daily call or "
      "writes failed.\n"
      "# TYPE foreign_backfill_tickers_failed gauge\n"
      "foreign_backfill_tickers_failed 66\n"
      "# HELP foreign_backfill_failures Failed calls of the latest run, daily and history ones, "
      "by cause; answers the store refused under store.\n"
      "# TYPE foreign_backfill_failures gauge\n"
      "foreign_backfill_failures{cause=\"no_key\"} 0\n"
      "foreign_backfill_failures{cause=\"http_4xx\"} 1\n"
      "foreign_backfill_failures{cause=\"http_5xx\"} 2\n"
      "foreign_backfill_failures{cause=\"transport\"} 3\n"
      "foreign_backfill_failures{cause=\"deadline\"} 57\n"
      "foreign_backfill_failures{cause=\"decode\"} 1\n"
      "foreign_backfill_failures{cause=\"other\"} 1\n"
      "foreign_backfill_failures{cause=\"store\"} 1\n"
      "# HELP foreign_backfill_credits_spent API credits the latest run spent.\n"
      "# TYPE foreign_backfill_credits_spent gauge\n"
      "foreign_backfill_credits_spent 334\n"
      "# HELP foreign_backfill_exit_status Exit status of the latest run.\n"
      "# TYPE foreign_backfill_exit_status gauge\n"
      "foreign_backfill_exit_status 0\n"
      "# HELP foreign_backfill_last_success_timestamp_seconds End of the latest successful run "
      "(exit status 0, no answer lost to the store, at least one ticker selected and one "
      "answered), in Unix seconds; 0 before the first.\n"
      "# TYPE foreign_backfill_last_success_timestamp_seconds gauge\n"
      "foreign_backfill_last_success_timestamp_seconds 0.000\n";
  EXPECT_EQ(FormatMetrics(sampleRun(), std::nullopt), expected);
}

// The sample lines "<name> <value>" of `text`, by name; HELP and TYPE lines left out.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// What a run adds to the families every run writes: the skipped tickers and the credit
// limit's for runs that can skip (a ticker the limit kept from its call is not among the
// skipped, which count as answered), the history windows for --since runs, the published day
// when the run saw one.
TEST(MetricsFormatTest, TheFamiliesOfEachKindOfRun) {
  testbase::ScopedTZ tz("Asia/Jakarta");
  struct Case {
    const char* what;
    bool incremental, history;
    std::optional<base::CivilDate> published;
    std::map<std::string, std::string> added;
  } cases[] = {
      {"a plain run", false, false, std::nullopt, {}},
      {"--incremental --max-credits",
       true,
       false,
       std::nullopt,
       {{"foreign_backfill_tickers_skipped", "2"},
        {"foreign_backfill_tickers_limit_skipped", "3"}}},
      {"--since",
       true,
       true,
       base::CivilDate{2026, 1, 5},
       {{"foreign_backfill_tickers_skipped", "2"},
        {"foreign_backfill_tickers_limit_skipped", "3"},
        {"foreign_backfill_history_windows_stored", "7"},
        {"foreign_backfill_history_windows_empty", "2"},
        {"foreign_backfill_history_windows_failed", "4"},
        {"foreign_backfill_history_windows_left", "9"},
        {"foreign_backfill_published_day_timestamp_seconds", "1767546000"}}},
  };
  const std::map<std::string, std::string> always = samples(FormatMetrics(sampleRun(), 5.0));
  for (const auto& c : cases) {
    RunMetrics m = sampleRun();
    // Five not called: two stored today already, three kept back by the credit limit.
    m.summary.skipped = 5;
    m.summary.skippedUndone = 3;
    m.summary.limitSkipped = 3;
    m.summary.historyStored = 7;
    m.summary.historyLeft = 9;
    m.summary.historyFailed = 4;
    m.summary.historyEmpty = 2;
    m.incremental = c.incremental;
    m.history = c.history;
    m.publishedDay = c.published;
    std::map<std::string, std::string> want = always;
    want.insert(c.added.begin(), c.added.end());
    const std::string text = FormatMetrics(m, 5.0);
    EXPECT_EQ(samples(text), want) << c.what;
    for (const auto& [name, value] : c.added) {
      EXPECT_NE(text.find("\n# TYPE " + name + " gauge\n" + name + " " + value + "\n"),
                std::string::npos)
          << c.what << ": " << name;
    }
  }
}

// 00:00 of the published day on the command's clock, whatever its zone's offset that day.
TEST(MetricsFormatTest, ThePublishedDayIsItsMidnightInLocalTime) {
  struct Case {
    const char* tz;
    base::CivilDate day;
    const char* value;
  } cases[] = {
      {"Asia/Jakarta", {2026, 1, 5}, "1767546000"},
      {"UTC", {2026, 1, 5}, "1767571200"},
      {"Europe/Berlin", {2026, 7, 1}, "1782856800"},  // summer time: UTC+2
      {"Asia/Jakarta", {1969, 12, 31}, "-111600"},
  };
  for (const auto& c : cases) {
    testbase::ScopedTZ tz(c.tz);
    RunMetrics m = sampleRun();
    m.incremental = true;
    m.publishedDay = c.day;
    EXPECT_EQ(
        samples(FormatMetrics(m, std::nullopt))["foreign_backfill_published_day_timestamp_seconds"],
        c.value)
        << c.tz << " " << base::FormatDate(c.day);
  }
}

// A file with every family, as a run with --since writes it, is one that Prometheus's own
// checker has nothing to say about.
TEST_F(MetricsFileTest, PromtoolHasNothingToSayAboutAFileWithEveryFamily) {
  if (!testproc::HavePromtool()) GTEST_SKIP() << "no promtool (scripts/deps --test)";
  RunMetrics m = sampleRun();
  m.incremental = m.history = m.success = true;
  m.summary.skipped = m.summary.limitSkipped = 1;
  m.publishedDay = base::CivilDate{2026, 1, 5};
  ASSERT_TRUE(WriteMetricsFile(path_, m).ok());
  EXPECT_EQ(samples(read(path_)).size(), 25u) << read(path_);
  EXPECT_EQ(testproc::PromtoolMetricsProblems(path_), "");
}

TEST(MetricsFormatTest, LastSuccessIsThisRunsEndOrThePreviousValue) {
  // The end of the run is 1718000372.623. A previous value equal to it is still carried, one
  // millisecond more gives 0.000, and for a successful run the previous value makes no difference.
  struct Case {
    bool success;
    std::optional<double> previous;
    const char* value;
  } cases[] = {
      {false, std::nullopt, "0.000"},
      {false, 1717990000.25, "1717990000.250"},
      {true, std::nullopt, "1718000372.623"},
      {true, 1717990000.25, "1718000372.623"},
      // One later than this run's end (a clock that was ahead) counts as none.
      {false, 1718000372.623, "1718000372.623"},
      {false, 1718000372.624, "0.000"},
      {false, 1749536372.0, "0.000"},
  };
  for (const auto& c : cases) {
    RunMetrics m = sampleRun();
    m.success = c.success;
    m.exitStatus = c.success ? 0 : 1;
    std::string text = FormatMetrics(m, c.previous);
    // Line breaks on both sides pin the sample as a whole line and the last one of the text;
    // without the first, a longer name with the same ending would also pass.
    EXPECT_TRUE(text.ends_with(std::string("\nforeign_backfill_last_success_timestamp_seconds ") +
                               c.value + "\n"))
        << text;
    EXPECT_NE(text.find(c.success ? "foreign_backfill_exit_status 0\n"
                                  : "foreign_backfill_exit_status 1\n"),
              std::string::npos);
  }
}

TEST_F(MetricsFileTest, CarriesTheLastSuccessOverRunsThatAreNotOne) {
  ::mode_t oldMask = ::umask(077);  // the collector runs as another user: 0644 regardless
  RunMetrics good = sampleRun();
  good.success = true;
  ASSERT_TRUE(WriteMetricsFile(path_, good).ok());
  ::umask(oldMask);

  // Ends later than the good run and has another failed count, so the checks below can tell that
  // the file was really replaced and that only the last success came from the old one.
  RunMetrics bad = sampleRun();
  bad.start = at(1718086400000ms);
  bad.end = at(1718086500000ms);
  bad.summary.failed = 400;
  ASSERT_TRUE(WriteMetricsFile(path_, bad).ok());
  std::string text = read(path_);
  EXPECT_EQ(sample(text, "foreign_backfill_end_timestamp_seconds"), "1718086500.000");
  EXPECT_EQ(sample(text, "foreign_backfill_tickers_failed"), "400");
  EXPECT_EQ(sample(text, "foreign_backfill_last_success_timestamp_seconds"), "1718000372.623");
  // Compared without a tolerance: the value must survive being written with three decimals and
  // parsed back, or it would drift with each run that carries it.
  EXPECT_EQ(ReadLastSuccess(path_), 1718000372.623);

  // Carried again, unchanged, by a second run that is not a success.
  ASSERT_TRUE(WriteMetricsFile(path_, bad).ok());
  EXPECT_EQ(sample(read(path_), "foreign_backfill_last_success_timestamp_seconds"),
            "1718000372.623");

  // Differs from bad only in success, so the jump from 1718000372.623 to its own end,
  // 1718086500.000, comes from that flag alone.
  RunMetrics later = bad;
  later.success = true;
  ASSERT_TRUE(WriteMetricsFile(path_, later).ok());
  EXPECT_EQ(sample(read(path_), "foreign_backfill_last_success_timestamp_seconds"),
            "1718086500.000");

  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Four writes have gone through a temporary file by now; a single name left shows that each was
  // renamed away.
  EXPECT_EQ(entries(), std::vector<std::string>{"foreign_backfill.prom"});
}

TEST_F(MetricsFileTest, ReadsTheLastSuccessOnlyFromAWholeWellFormedSample) {
  const std::string name = "foreign_backfill_last_success_timestamp_seconds";
  // value and ours are separate answers. In the second row the time reads as 1700000000, past a
  // tab and a trailing timestamp, yet the "other 1" line makes the file foreign, so it is not
  // replaced. The last two rows sit on both sides of the upper limit: 253402300800 is refused,
  // 253402300799.999 is read.
  struct Case {
    std::string previous;
    std::optional<double> value;
    bool ours;  // reads as a file of this command, so a new one replaces it
  } cases[] = {
      {name + " 1700000000.5\n", 1700000000.5, true},
      {"# HELP x y\nother 1\n" + name + "\t1700000000 1700000000000\n", 1700000000.0, false},
      {name + " 1e9\n", 1e9, true},
      {std::string("\x00\xff\xfe garbage\n\x01", 13), std::nullopt, false},
      {"", std::nullopt, false},
      {name + " 1700000000", std::nullopt, false},  // cut short: no newline
      {name + " 12abc\n", std::nullopt, true},
      {name + " NaN\n", std::nullopt, true},
      {name + " +Inf\n", std::nullopt, true},
      {name + " \n", std::nullopt, true},
      {name + "_total 5\n", std::nullopt, true},
      {name + "{job=\"x\"} 5\n", std::nullopt, true},
      {"# HELP " + name + " 5\n", std::nullopt, true},
      // Not a time any run ended at: carrying it would write a sample no collector takes.
      {name + " 1e300\n", std::nullopt, true},
      {name + " -5\n", std::nullopt, true},
      {name + " 253402300800\n", std::nullopt, true},
      {name + " 253402300799.999\n", 253402300799.999, true},
  };
  for (const auto& c : cases) {
    write(path_, c.previous);
    // Read before the write below, which replaces the file when it is ours.
    EXPECT_EQ(ReadLastSuccess(path_), c.value) << c.previous;
    // The new file replaces a file of ours, carrying only a sane value that was read; any
    // other file is left as it was.
    base::Error err = WriteMetricsFile(path_, sampleRun());
    if (c.ours) {
      ASSERT_TRUE(err.ok()) << c.previous << ": " << err.Text();
      // sampleRun is not a success, so c.value decides the last sample: 1e9 comes out as
      // 1000000000.000. The row with 253402300799.999 is read but lies after this run's end, so
      // both sides hold 0.000.
      EXPECT_EQ(read(path_), FormatMetrics(sampleRun(), c.value)) << c.previous;
    } else {
      EXPECT_EQ(err.Text(), "metrics: " + path_ +
                                ": is not a metrics file written by foreign-backfill; not replaced")
          << c.previous;
      EXPECT_EQ(read(path_), c.previous);
    }
  }
  // An insane value handed in directly is none too.
  EXPECT_TRUE(FormatMetrics(sampleRun(), 1e300).ends_with(name + " 0.000\n"));
  // The last row left a file at path_. It has to go first, both for the check of a missing file
  // and because a folder cannot be made where a file stands.
  std::filesystem::remove(path_);
  EXPECT_EQ(ReadLastSuccess(path_), std::nullopt);
  std::filesystem::create_directory(path_);
  EXPECT_EQ(ReadLastSuccess(path_), std::nullopt);
}

// The file never replaces the database, the files SQLite keeps beside it, or anything that
// is not a metrics file of ours, however the path names them.
TEST_F(MetricsFileTest, NeverReplacesWhatIsNotItsOwn) {
  namespace fs = std::filesystem;
  const std::string db = (dir_ / "backend.db").string();
  // The length 16 is given because the header text ends in a NUL byte, at which a plain C string
  // would stop. With 4080 more bytes the file is 4096 long.
  const std::string dbText = std::string("SQLite format 3\0", 16) + std::string(4080, 'p');
  write(db, dbText);
  // Only the -wal file exists. The -journal and -shm names stay free, so their rows test the match
  // by folder and name instead of by inode.
  write(db + "-wal", "wal pages");
  fs::create_directory(dir_ / "sub");
  fs::create_hard_link(db, dir_ / "sub" / "hard.db");
  fs::create_symlink(db, dir_ / "link.prom");
  // Points at nothing until the first write to path_ below; by the time the rows run, its target
  // is a metrics file of ours, and the link is still refused.
  fs::create_symlink(path_, dir_ / "link-to-ours.prom");
  write((dir_ / "notes.txt").string(), "rice, chili\n");
  ::mkfifo((dir_ / "fifo.prom").c_str(), 0644);
  const std::string refusedDb = ": is the database; not replaced";
  // The reasons also fix the order of the checks: link.prom is a symbolic link, but since it leads
  // to the database, that is the reason given. For the FIFO the type has to be found out without a
  // plain blocking open for reading, which would wait for a writer that does not come.
  struct Case {
    std::string path;
    std::string why;  // after "metrics: <path>"
  } cases[] = {
      {db, refusedDb},
      {(dir_ / "sub" / ".." / "backend.db").string(), refusedDb},
      {(dir_ / "sub" / "hard.db").string(), refusedDb},
      {(dir_ / "link.prom").string(), refusedDb},
      {db + "-wal", ": is the database's -wal file; not replaced"},
      // Not there now, but SQLite would read them as its own the next time it opens.
      {db + "-journal", ": is the database's -journal file; not replaced"},
      {(dir_ / "sub" / ".." / "backend.db-shm").string(),
       ": is the database's -shm file; not replaced"},
      // Beside another name of the same file: SQLite would keep them there when opened by it.
      {(dir_ / "sub" / "hard.db-wal").string(), ": is the database's -wal file; not replaced"},
      {(dir_ / "sub" / "hard.db-journal").string(),
       ": is the database's -journal file; not replaced"},
      {(dir_ / "sub" / "hard.db-shm").string(), ": is the database's -shm file; not replaced"},
      {(dir_ / "link.prom-wal").string(), ": is the database's -wal file; not replaced"},
      {(dir_ / "notes.txt").string(),
       ": is not a metrics file written by foreign-backfill; not replaced"},
      {(dir_ / "link-to-ours.prom").string(), ": is a symbolic link; not replaced"},
      {(dir_ / "fifo.prom").string(), ": is not a regular file; not replaced"},
  };
  // The same database argument with an allowed path must succeed, or the refusals below would
  // prove little. The state to compare with is taken after this write, as it adds a file to the
  // folder.
  ASSERT_TRUE(WriteMetricsFile(path_, sampleRun(), db).ok());
  const std::string ours = read(path_);
  const auto before = entries();
  for (const auto& c : cases) {
    base::Error err = WriteMetricsFile(c.path, sampleRun(), db);
    EXPECT_EQ(err.Text(), "metrics: " + c.path + c.why);
  }
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(read(db), dbText);
  EXPECT_EQ(read(db + "-wal"), "wal pages");
  EXPECT_EQ(read((dir_ / "notes.txt").string()), "rice, chili\n");
  EXPECT_EQ(read(path_), ours);
  // Without a database to compare with, the file checks alone still keep it.
  EXPECT_EQ(WriteMetricsFile(db, sampleRun()).Text(),
            "metrics: " + db + ": is not a metrics file written by foreign-backfill; not replaced");
  EXPECT_EQ(read(db), dbText);
}

TEST_F(MetricsFileTest, ReadersNeverSeeAPartialFile) {
  // Every write has selected == stored == i, so a reader also catches a mix of two writes.
  RunMetrics first = sampleRun();
  // sampleRun has 400 selected and 330 stored, which the reader would take for a mix of two
  // writes.
  first.summary.stored = first.summary.selected;
  // Written before the reader starts, because a missing file reads as an empty string and would
  // count as partial.
  ASSERT_TRUE(WriteMetricsFile(path_, first).ok());
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  // Not atomic and not locked: the reader thread alone touches it until join, and the test looks
  // at it only afterwards.
  std::vector<std::string> bad;
  std::thread reader([&] {
    // The body runs before the flag is tested, so there is at least one read even if the writes
    // finish before the thread gets going.
    do {
      std::string text = read(path_);
      reads++;
      std::string selected = sample(text, "foreign_backfill_tickers_selected");
      // The last line being there shows that the text was not cut short. It is 0.000 in every
      // write, as no run here is a success. The emptiness check matters because two missing
      // samples would compare equal.
      bool whole = text.ends_with("\nforeign_backfill_last_success_timestamp_seconds 0.000\n") &&
                   !selected.empty() && sample(text, "foreign_backfill_tickers_stored") == selected;
      if (!whole && bad.size() < 3) bad.push_back(text);
    } while (writing.load());
  });
  // A failed ASSERT in the loop returns from the test at once, and destroying a thread that is
  // still joinable ends the process. The guard gets the thread and the step that lets its loop
  // end.
  testsupport::JoinGuard joinReader(reader, [&] { writing = false; });
  for (int i = 0; i < 500; ++i) {
    RunMetrics m = sampleRun();
    m.summary.selected = m.summary.stored = i;
    base::Error err = WriteMetricsFile(path_, m);
    ASSERT_TRUE(err.ok()) << err.Text();
  }
  writing = false;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  // The message after << is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_EQ(sample(read(path_), "foreign_backfill_tickers_selected"), "499");
  EXPECT_EQ(entries(), std::vector<std::string>{"foreign_backfill.prom"});
}

TEST_F(MetricsFileTest, AFileThatCannotBeWrittenChangesNothing) {
  const std::string old = "foreign_backfill_last_success_timestamp_seconds 5\n";
  write(path_, old);

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir_ / "missing" / "m.prom").string(),
       "metrics: " + (dir_ / "missing" / "m.prom").string() + ": No such file or directory"},
      // Control bytes of the path never reach the log line raw.
      {(dir_ / "a\nb\x7f" / "m.prom").string(),
       "metrics: " + (dir_ / "a\\nb\\x7F" / "m.prom").string() + ": No such file or directory"},
      // The temporary file is written, the rename over a folder fails and it is removed.
      {(dir_ / "folder").string(), "metrics: " + (dir_ / "folder").string() + ": Is a directory"},
  };
  // The entry inside keeps the folder from being empty, and gives the check after the loop
  // something to find.
  std::filesystem::create_directories(dir_ / "folder" / "inside");
  for (const auto& c : cases) {
    base::Error err = WriteMetricsFile(c.path, sampleRun());
    EXPECT_EQ(err.Text(), c.error);
  }
  // Neither of the two missing parent folders was created on the way, and no temporary file is
  // left. The extra parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "foreign_backfill.prom"}));
  EXPECT_EQ(std::filesystem::directory_iterator(dir_ / "folder")->path().filename(), "inside");
  EXPECT_EQ(read(path_), old);
}

TEST_F(MetricsFileTest, AReadOnlyFolderChangesNothing) {
  const std::string old = "foreign_backfill_last_success_timestamp_seconds 5\n";
  write(path_, old);
  ::chmod(path_.c_str(), 0644);
  // Comes after the old file is in place, since nothing can be created in the folder from here on.
  // The read and search bits stay, so the child can still reach the old file and entries() can
  // list the folder.
  ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
  // root writes into any folder: the write is then tried by a child that gives up root.
  int fds[2];
  // The child works on a copy of the test's memory, so its error text has to come back through a
  // pipe.
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user is no longer root, the process may not change its group.
    // Status 2 tells a failure here from 3, a short write to the pipe. The child leaves by _exit
    // on both paths, so it does not run the fixture's TearDown or the remaining tests.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    base::Error err = WriteMetricsFile(path_, sampleRun());
    std::string text(err.Text());
    ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Ends at end of file, which comes once every write end is closed: the parent's copy was closed
  // above, the child's closes when it exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained, so the child cannot be stuck on a full pipe while the
  // parent waits for it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "metrics: " + path_ + ": Permission denied");
  EXPECT_EQ(entries(), std::vector<std::string>{"foreign_backfill.prom"});
  EXPECT_EQ(read(path_), old);
}

}  // namespace
}  // namespace backfill

namespace backfill {
namespace {

std::string sourceFile(const std::string& path) {
  std::ifstream in(std::string(FB_SOURCE_DIR) + "/" + path);
  EXPECT_TRUE(in) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first group of each match of `pattern` in `text`.
std::set<std::string> matches(const std::string& text, const std::string& pattern) {
  std::set<std::string> out;
  const std::regex re(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// The shipped alert rules are documented where an operator looks when one fires: the manual
// page's MONITORING section has a paragraph for each, the runbook a section, and each rule's
// runbook annotation names its own; the runbook has a row for every cause label the metrics
// file writes; the README names no alert that is not in the file.
TEST(AlertRulesTest, EveryAlertAndCauseIsDocumented) {
  const std::string rules = sourceFile("contrib/prometheus/foreign-backfill.rules.yml");
  const std::set<std::string> alerts = matches(rules, R"(\n +- alert: (\w+)\n)");
  ASSERT_EQ(alerts.size(), 7u) << rules;
  for (const std::string& alert : alerts) {
    const size_t at = rules.find("- alert: " + alert + "\n");
    const size_t next = rules.find("- alert: ", at + 1);
    const std::string block = rules.substr(at, next == std::string::npos ? next : next - at);
    EXPECT_NE(block.find("runbook: /usr/share/doc/foreign-backfill/runbook.md (" + alert + ")\n"),
              std::string::npos)
        << block;
  }

  const std::string page = sourceFile("docs/foreign-backfill.1");
  const size_t monitoring = page.find("\n.SH MONITORING\n");
  ASSERT_NE(monitoring, std::string::npos);
  const std::string section =
      page.substr(monitoring, page.find("\n.SH ", monitoring + 1) - monitoring);
  EXPECT_EQ(matches(section, R"(\n\.TP\n\.B (\w+)\n)"), alerts);

  const std::string runbook = sourceFile("docs/runbook.md");
  EXPECT_EQ(matches(runbook, R"(\n### (\w+)\n)"), alerts);
  std::set<std::string> causes{kStoreCauseLabel};
  for (const CauseLabel& c : kCallCauses) causes.insert(c.label);
  EXPECT_EQ(matches(runbook, R"(\n\| `(\w+)` \|)"), causes);

  const std::set<std::string> named = matches(sourceFile("README.md"), R"((ForeignBackfill\w+))");
  EXPECT_FALSE(named.empty());
  for (const std::string& name : named) EXPECT_TRUE(alerts.contains(name)) << name;
}

}  // namespace
}  // namespace backfill
