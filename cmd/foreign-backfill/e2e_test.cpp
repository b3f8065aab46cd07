// The built command, compiled against the loopback fake API, run as a process with real
// pacing: exact log lines, stored rows, payload bytes, and one connection for the whole run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>

#include "internal/base/date.h"
#include "internal/store/db.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/command.h"
#include "testing/process/process.h"
#include "testing/process/promtool.h"
#include "testing/sqlite/raw_db.h"
#include "testing/store/testutil.h"
#include "testing/support/database_test.h"
#include "testing/support/universe.h"

namespace {

namespace fs = std::filesystem;

class EndToEndTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    testsupport::SeedUniverse(dbPath_, {{"bbca", 9000}, {"BMRI", 6000}, {"TLKM", 3000}});
  }

  // The loopback command on the test's database, talking to `api`.
  testproc::Launch Command(const fake::Server& api, const std::string& key,
                           std::vector<std::string> args = {}) {
    return testproc::Loopback(api, std::move(args), dbPath_, key);
  }
  testproc::Result RunCommand(const fake::Server& api, const std::string& key) {
    return testproc::Run(Command(api, key));
  }
};

TEST_F(EndToEndTest, ThreeTickerRunOverOneConnection) {
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  // One answer with extra members and texts that need escaping, to pin the payload's bytes.
  server.Script("/v2/foreign-flow/BMRI/",
                {{.body = R"({"symbol":"BMRI <&>","start":"s","end":"e","note":"dropped",)"
                          R"("data":[{"date":"2025-03-07","net_foreign_inflow":-1250000000,)"
                          R"("extra":1}]})"}});
  server.Script("/v2/foreign-flow/TLKM/", {{.status = 500}, {.status = 500}, {.status = 500}});

  auto started = std::chrono::steady_clock::now();
  auto r = RunCommand(server, "e2e-key-123");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            (std::vector<std::string>{
                "backfilling foreign flow for 3 tickers",
                "spend 1 credits v2/foreign-flow/BBCA/",
                "spend 1 credits v2/foreign-flow/BMRI/",
                "spend 1 credits v2/foreign-flow/TLKM/",
                "  TLKM err: sectors: v2/foreign-flow/TLKM/ failed after retries: sectors: "
                "v2/foreign-flow/TLKM/ -> HTTP 500 (retrying)",
                "done: 2/3 tickers have foreign data now",
            }));
  // Pauses 1.2 + 1.2 + 2 s and retry waits 0.5 + 2 s.
  EXPECT_GE(took, std::chrono::milliseconds(6900));

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  std::string today = base::LocalToday(base::RealClock());
  std::string start = base::FormatDate(base::AddDays(*base::ParseDate(today), -30));
  EXPECT_EQ(reqs[0].target, "/v2/foreign-flow/BBCA/?end=" + today + "&start=" + start);
  for (const auto& req : reqs) {
    EXPECT_EQ(req.Header("Authorization"), "e2e-key-123");
    EXPECT_EQ(req.Header("Accept"), "application/json");
    EXPECT_EQ(req.connection, 1) << "every request on the first connection";
  }
  EXPECT_EQ(server.Connections(), 1);

  EXPECT_EQ(Column("SELECT payload_json FROM snapshots WHERE ticker='BMRI'"),
            std::vector<std::string>{
                R"({"symbol":"BMRI \u003c\u0026\u003e","start":"s","end":"e","data":)"
                R"([{"date":"2025-03-07","net_foreign_inflow":-1250000000}]})"});
  EXPECT_EQ(Column("SELECT ticker || ' ' || date FROM snapshots ORDER BY id"),
            (std::vector<std::string>{"bbca " + today, "BMRI " + today}));
  EXPECT_EQ(Column("SELECT net_inflow FROM foreign_flow WHERE ticker='BMRI'"),
            std::vector<std::string>{"-1250000000.0"});
  EXPECT_EQ(Column("SELECT COUNT(*) > 15 FROM foreign_flow WHERE ticker='bbca'"),
            std::vector<std::string>{"1"});
}

TEST_F(EndToEndTest, HelpAndVersionTouchNeitherTheDatabaseNorTheAPI) {
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  const std::string fresh = (dir_ / "never.db").string();
  struct Case {
    std::string arg;
    std::vector<std::string> mustHave;
  } cases[] = {
      {"--help",
       {"Usage: foreign-backfill [N]", "DB_PATH", "_busy_timeout", "SECTORS_API_KEY",
        "FOREIGN_BACKFILL_METRICS", "One run at a time", "YYYY-MM-DD", "Exit status",
        "2 for an unknown option", "129 for SIGHUP", "see foreign-backfill(1)"}},
      {"-h", {"Usage: foreign-backfill [N]"}},
      {"--version", {"foreign-backfill 0.", "\nSQLite 3.", "\nlibcurl "}},
  };
  for (const auto& c : cases) {
    testproc::Launch launch = Command(server, "e2e-key-123", {c.arg, "5"});
    launch.env["DB_PATH"] = fresh;
    auto r = testproc::Run(launch);
    EXPECT_EQ(r.exitCode, 0) << c.arg << r.stderrText;
    EXPECT_EQ(r.stderrText, "") << c.arg;
    for (const auto& text : c.mustHave) {
      EXPECT_NE(r.stdoutText.find(text), std::string::npos) << c.arg << ": " << text;
    }
    EXPECT_FALSE(fs::exists(fresh)) << c.arg;
  }
  EXPECT_TRUE(server.Requests().empty());
}

// A closed pipe on standard error (`foreign-backfill 2>&1 | head -1`) ends neither the run
// nor the storing of answers already paid for.
TEST_F(EndToEndTest, AClosedLogPipeIsNoReasonToStop) {
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  auto r = testproc::Run(testproc::Under(Command(server, "e2e-key-123"), "/bin/bash",
                                         {"-c", "\"$0\" 2>&1 | head -n 1; exit ${PIPESTATUS[0]}"}));
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_NE(r.stdoutText.find("backfilling foreign flow for 3 tickers"), std::string::npos);
  EXPECT_EQ(Column("SELECT ticker FROM snapshots ORDER BY id"),
            (std::vector<std::string>{"bbca", "BMRI", "TLKM"}));
}

// SIGTERM (systemctl stop), SIGINT (Ctrl-C) or SIGHUP: no further calls, a readable end in the log,
// status 128 + the signal; a ticker in the middle of its writes is stored whole.
TEST_F(EndToEndTest, ASignalStopsTheRunBetweenTickers) {
  // 100,000 days of one ticker: its transaction is still running when the signal comes.
  std::string big = R"({"symbol":"BBCA","data":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) big += ',';
    big += R"({"date":")" + base::FormatDate(base::CivilFromDays(-i)) +
           R"(","net_foreign_inflow":)" + std::to_string(i) + "}";
  }
  big += "]}";
  struct Case {
    const char* name;
    int signal;
    std::string after;  // sent this long after the stderr text
    std::chrono::milliseconds delay;
    std::string bbcaBody;
    std::string bbcaRows;
  } cases[] = {
      {"SIGTERM in a pause", SIGTERM, "spend 1 credits v2/foreign-flow/BBCA/",
       std::chrono::milliseconds(400), "", "0"},
      {"SIGINT in a pause", SIGINT, "spend 1 credits v2/foreign-flow/BBCA/",
       std::chrono::milliseconds(400), "", "0"},
      // The terminal went away (an ssh session closed): a stop like the others.
      {"SIGHUP in a pause", SIGHUP, "spend 1 credits v2/foreign-flow/BBCA/",
       std::chrono::milliseconds(400), "", "0"},
      {"SIGTERM during the writes", SIGTERM, "spend 1 credits v2/foreign-flow/BBCA/",
       std::chrono::milliseconds(20), big, "100000"},
  };
  for (const auto& c : cases) {
    fake::Server server;
    server.SetHandler(fake::ForeignFlowHandler());
    if (!c.bbcaBody.empty()) server.Script("/v2/foreign-flow/BBCA/", {{.body = c.bbcaBody}});
    ASSERT_TRUE(
        store::Open(dbPath_).value()->Exec("DELETE FROM foreign_flow; DELETE FROM snapshots").ok());
    testproc::Launch launch = Command(server, "e2e-key-123");
    launch.signalWhenStderrHas = c.after;
    launch.signalToSend = c.signal;
    launch.signalDelay = c.delay;
    auto r = testproc::Run(launch);
    const std::string name = c.signal == SIGTERM  ? "SIGTERM"
                             : c.signal == SIGINT ? "SIGINT"
                                                  : "SIGHUP";
    EXPECT_EQ(r.exitCode, 128 + c.signal) << c.name << "\n" << r.stderrText;
    EXPECT_EQ(testproc::LogMessages(r.stderrText), (std::vector<std::string>{
                                                       "backfilling foreign flow for 3 tickers",
                                                       "spend 1 credits v2/foreign-flow/BBCA/",
                                                       "stopped by " + name,
                                                       "done: 1/3 tickers have foreign data now",
                                                   }))
        << c.name;
    EXPECT_EQ(server.Requests().size(), 1u) << c.name;
    EXPECT_EQ(Column("SELECT COUNT(*) FROM snapshots WHERE ticker='bbca'"),
              std::vector<std::string>{"1"})
        << c.name;
    if (c.bbcaRows != "0") {
      EXPECT_EQ(Column("SELECT COUNT(*) FROM foreign_flow WHERE ticker='bbca'"),
                std::vector<std::string>{c.bbcaRows})
          << c.name;
    }
  }
}

// On a terminal a status line sits under the log, erased before every entry and at the end;
// through a pipe (the journal, files) only the log lines are written.
TEST_F(EndToEndTest, StatusLineOnlyOnATerminal) {
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  testproc::Launch launch = Command(server, "e2e-key-123", {"2"});
  launch.env["TERM"] = "xterm";
  launch.env["LANG"] = "C.UTF-8";
  launch.stderrIsTerminal = true;
  auto tty = testproc::Run(launch);
  EXPECT_EQ(tty.exitCode, 0) << tty.stderrText;
  const std::string erase = "\r\x1b[K";
  EXPECT_NE(
      tty.stderrText.find("[1/2] bbca \xc2\xb7 1 stored \xc2\xb7 0 failed \xc2\xb7 1 credits"),
      std::string::npos)
      << tty.stderrText;
  // The second ticker's spend line first erases the status line drawn after the first.
  size_t status1 = tty.stderrText.find("[1/2] bbca");
  size_t spend2 = tty.stderrText.find("spend 1 credits v2/foreign-flow/BMRI/");
  ASSERT_NE(spend2, std::string::npos);
  EXPECT_NE(tty.stderrText.substr(status1, spend2 - status1).find(erase), std::string::npos);
  // Nothing of it is left after the summary.
  size_t done = tty.stderrText.find("done: 2/2 tickers have foreign data now");
  ASSERT_NE(done, std::string::npos);
  EXPECT_EQ(tty.stderrText.find('[', done), std::string::npos) << tty.stderrText.substr(done);

  launch.stderrIsTerminal = false;
  auto pipe = testproc::Run(launch);
  EXPECT_EQ(pipe.exitCode, 0);
  EXPECT_EQ(pipe.stderrText.find('\x1b'), std::string::npos);
  EXPECT_EQ(pipe.stderrText.find('\r'), std::string::npos);
  EXPECT_EQ(testproc::LogMessages(pipe.stderrText).size(), 4u) << pipe.stderrText;
}

// The wall clock stepped an hour forward (time sync after a boot, when the timer's persistent
// start fires) or back partway through a run: every ticker is still asked and stored and
// every pause lasts its 1.2 s, since the deadline and the pauses run on the monotonic clock,
// while the log's stamps, fetched_at and the metrics' timestamps follow the wall clock
// across the step.
TEST_F(EndToEndTest, AWallClockStepMidRunNeitherEndsNorStretchesIt) {
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  auto stamp = [](const std::string& line) {
    std::tm t{};
    EXPECT_EQ(std::sscanf(line.c_str(), "%d/%d/%d %d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                          &t.tm_hour, &t.tm_min, &t.tm_sec),
              6)
        << line;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return static_cast<long long>(timegm(&t));
  };
  for (int step : {3600, -3600}) {
    SCOPED_TRACE(step);
    server.Reset();
    ASSERT_TRUE(store::Open(dbPath_).value()->Exec("DELETE FROM snapshots").ok());
    testproc::Launch launch = Command(server, "e2e-key-123");
    launch.env["LD_PRELOAD"] = FB_CLOCK_STEP_SHIM;
    launch.env["FB_CLOCK_STEP_SECONDS"] = std::to_string(step);
    // After the first call (about 0.1 s in) and before the third (about 2.4 s in).
    launch.env["FB_CLOCK_STEP_AFTER_MS"] = "1500";
    launch.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    launch.env["FOREIGN_BACKFILL_METRICS"] = (dir_ / "fb.prom").string();
    launch.timeout = std::chrono::seconds(30);
    auto started = std::chrono::steady_clock::now();
    auto r = testproc::Run(launch);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(testproc::LogMessages(r.stderrText), (std::vector<std::string>{
                                                       "backfilling foreign flow for 3 tickers",
                                                       "spend 1 credits v2/foreign-flow/BBCA/",
                                                       "spend 1 credits v2/foreign-flow/BMRI/",
                                                       "spend 1 credits v2/foreign-flow/TLKM/",
                                                       "done: 3/3 tickers have foreign data now",
                                                   }));
    EXPECT_EQ(server.Requests().size(), 3u);
    // Three pauses of 1.2 s, neither cut short nor stretched by the step.
    EXPECT_GE(took, std::chrono::milliseconds(3600));
    EXPECT_LT(took, std::chrono::seconds(20));
    // The step took place: the first and last entries' stamps are an hour apart, give or
    // take the run.
    const std::string& text = r.stderrText;
    const std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
    const long long span = stamp(last) - stamp(text);
    EXPECT_GE(span, step) << text;
    EXPECT_LT(span, step + 20) << text;
    EXPECT_EQ(Column("SELECT (SELECT strftime('%s', fetched_at) FROM snapshots ORDER BY id DESC) "
                     "- (SELECT strftime('%s', fetched_at) FROM snapshots ORDER BY id) - " +
                     std::to_string(step) + " BETWEEN 0 AND 20"),
              std::vector<std::string>{"1"});
    // The run's length is measured on the monotonic clock: seconds, not an hour.
    EXPECT_EQ(testproc::PromtoolMetricsProblems((dir_ / "fb.prom").string()), "");
    std::ifstream metrics(dir_ / "fb.prom");
    std::string line;
    double start = 0, end = 0, duration = -1;
    while (std::getline(metrics, line)) {
      std::sscanf(line.c_str(), "foreign_backfill_start_timestamp_seconds %lf", &start);
      std::sscanf(line.c_str(), "foreign_backfill_end_timestamp_seconds %lf", &end);
      std::sscanf(line.c_str(), "foreign_backfill_duration_seconds %lf", &duration);
    }
    EXPECT_GE(end - start, step);
    EXPECT_LT(end - start, step + 20);
    EXPECT_GE(duration, 3.6);
    EXPECT_LT(duration, 20.0);
  }
}

// During a retry wait the status line names the ticker in flight, the attempt and the
// status that caused it; in a locale whose character set is not UTF-8 its fields are parted
// by an ASCII bar. The log lines are those of a run without a terminal.
TEST_F(EndToEndTest, TheStatusLineShowsRetriesInTheLocalesCharacters) {
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  constexpr char kBMRI[] =
      R"({"symbol":"BMRI","data":[{"date":"2025-03-07","net_foreign_inflow":5}]})";
  struct Case {
    const char* lang;  // nullptr: unset
    std::string retrying, separator;
  } cases[] = {
      {"C.UTF-8",
       "[2/2] BMRI \xc2\xb7 attempt 2 after HTTP 503 \xc2\xb7 1 stored \xc2\xb7 0 "
       "failed \xc2\xb7 1 credits \xc2\xb7 about ",
       " \xc2\xb7 "},
      {nullptr, "[2/2] BMRI | attempt 2 after HTTP 503 | 1 stored | 0 failed | 1 credits | about ",
       " | "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang ? c.lang : "unset");
    server.Reset();
    server.Script("/v2/foreign-flow/BMRI/", {{.status = 503}, {.body = kBMRI}});
    testproc::Launch launch = Command(server, "e2e-key-123", {"2"});
    launch.env["TERM"] = "xterm";
    if (c.lang != nullptr) launch.env["LANG"] = c.lang;
    launch.stderrIsTerminal = true;
    auto tty = testproc::Run(launch);
    ASSERT_EQ(tty.exitCode, 0) << tty.stderrText;
    EXPECT_NE(tty.stderrText.find(c.retrying), std::string::npos) << tty.stderrText;
    EXPECT_NE(tty.stderrText.find("[2/2] BMRI" + c.separator + "2 stored"), std::string::npos)
        << tty.stderrText;
    if (c.separator == " | ") {
      EXPECT_EQ(tty.stderrText.find("\xc2\xb7"), std::string::npos) << tty.stderrText;
    }
    EXPECT_EQ(server.Requests().size(), 3u);

    if (c.lang == nullptr) continue;
    server.Reset();
    server.Script("/v2/foreign-flow/BMRI/", {{.status = 503}, {.body = kBMRI}});
    launch.stderrIsTerminal = false;
    auto pipe = testproc::Run(launch);
    EXPECT_EQ(
        testproc::LogMessages(pipe.stderrText),
        (std::vector<std::string>{
            "backfilling foreign flow for 2 tickers", "spend 1 credits v2/foreign-flow/BBCA/",
            "spend 1 credits v2/foreign-flow/BMRI/", "done: 2/2 tickers have foreign data now"}));
  }
}

// A second signal ends the process at once, even while the first waits for the ticker's
// writes to finish (here 100,000 days of one answer).
TEST_F(EndToEndTest, ASecondSignalEndsTheProcessAtOnce) {
  std::string big = R"({"symbol":"BBCA","data":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) big += ',';
    big += R"({"date":")" + base::FormatDate(base::AddDays({1700, 1, 1}, i)) +
           R"(","net_foreign_inflow":)" + std::to_string(i) + "}";
  }
  big += "]}";
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  server.Script("/v2/foreign-flow/BBCA/", {{.body = big}});
  testproc::Launch launch = Command(server, "e2e-key-123");
  launch.signalWhenStderrHas = "spend 1 credits";
  launch.signalCount = 2;
  launch.signalDelay = std::chrono::milliseconds(5);
  auto r = testproc::Run(launch);
  EXPECT_EQ(r.signal, SIGTERM) << r.exitCode << "\n" << r.stderrText;
  EXPECT_EQ(r.stderrText.find("done:"), std::string::npos) << r.stderrText;
  // Killed inside its transaction: nothing of the ticker stays.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM foreign_flow"), std::vector<std::string>{"0"});
}

std::string bytesOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string daysBefore(const std::string& today, int days) {
  return base::FormatDate(base::AddDays(*base::ParseDate(today), -days));
}

// A typo never starts a paid run: an argument that reads as an option and is none is refused
// before anything else, wherever it stands; what does not read as an option is still N.
TEST_F(EndToEndTest, UnknownOptionsAreRefusedBeforeAnything) {
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  const fs::path fresh = dir_ / "never.db";
  const fs::path metrics = dir_ / "fb.prom";
  struct Case {
    std::vector<std::string> args;
    std::string shown;
    std::string like;  // the option named as the one it resembles; empty for none
  } cases[] = {
      {{"--hlep"}, "--hlep", "--help"},
      {{"-v"}, "-v", ""},
      {{"--dry_run"}, "--dry_run", "--dry-run"},
      {{"--Incremental"}, "--Incremental", "--incremental"},
      {{"--incremental=yes"}, "--incremental=yes", "--incremental"},
      {{"--"}, "--", ""},
      {{"-x5"}, "-x5", ""},
      {{"5", "--hlep"}, "--hlep", "--help"},
      {{"--incremental", "-q", "--zzz"}, "-q", ""},          // the first one is named
      {{"--help", "--hlep"}, "--hlep", "--help"},            // even beside --help
      {{"--dry-run", "--dryrun"}, "--dryrun", "--dry-run"},  // and beside --dry-run
      {{"--a\nb\x1b[2J"}, "--a\\nb\\x1B[2J", ""},            // escaped, one line
      // Dashes a text editor or a chat program makes of "--", and a blank before them.
      {{"\u2014dry-run"}, "\u2014dry-run", "--dry-run"},
      {{"\u2013help"}, "\u2013help", "--help"},
      {{"\u2212\u2212dry-run", "3"}, "\u2212\u2212dry-run", "--dry-run"},
      {{" --dry-run"}, " --dry-run", "--dry-run"},
      // Invisible characters before the dashes, named in the echo, and more dashes.
      {{"\u200b--dry-run"}, "\\u200B--dry-run", "--dry-run"},
      {{"\ufeff--help"}, "\\uFEFF--help", "--help"},
      {{"\u00a0--dry-run", "5"}, "\\u00A0--dry-run", "--dry-run"},
      {{"\u2e3a\u2e3adry-run"}, "\u2e3a\u2e3adry-run", "--dry-run"},
      {{"\ufe31dry-run"}, "\ufe31dry-run", "--dry-run"},
      {{"\u2796\u2796dry-run"}, "\u2796\u2796dry-run", "--dry-run"},
      {{"\u02d7\u02d7dry-run"}, "\u02d7\u02d7dry-run", "--dry-run"},
      {{"--since", "2025-02-30"}, "", ""},
      {{"--max-credits", "5", "--max-credits=6"}, "", ""},
      {{"--since", "1989-12-31"}, "", ""},
  };
  for (const auto& c : cases) {
    testproc::Launch launch = Command(server, "e2e-key-123", c.args);
    launch.env["DB_PATH"] = fresh.string();
    launch.env["FOREIGN_BACKFILL_METRICS"] = metrics.string();
    auto r = testproc::Run(launch);
    EXPECT_EQ(r.exitCode, 2) << c.shown;
    if (!c.shown.empty()) {
      EXPECT_EQ(r.stderrText,
                "foreign-backfill: unknown option '" + c.shown + "'\n" +
                    (c.like.empty() ? "" : "foreign-backfill: did you mean '" + c.like + "'?\n") +
                    "Try 'foreign-backfill --help'.\n");
    }
    EXPECT_EQ(r.stdoutText, "") << c.shown;
    EXPECT_FALSE(fs::exists(fresh)) << c.shown;
    EXPECT_FALSE(fs::exists(metrics)) << c.shown;
  }
  EXPECT_TRUE(server.Requests().empty());
}

// A rerun on the same day with --incremental pays only for the ticker that failed.
TEST_F(EndToEndTest, IncrementalRerunCallsOnlyTheTickerThatFailed) {
  fake::Server server;
  // Answers that hold today: the store then knows nothing newer can be out, whatever day the
  // test runs on.
  server.SetHandler(fake::ForeignFlowHandler(fake::Days::kEveryDay));
  server.Script("/v2/foreign-flow/TLKM/", {{.status = 404, .body = "not found"}});
  auto first = RunCommand(server, "e2e-key-123");
  ASSERT_EQ(first.exitCode, 0) << first.stderrText;
  server.Reset();
  const std::string metrics = (dir_ / "fb.prom").string();
  testproc::Launch launch = Command(server, "e2e-key-123", {"--incremental"});
  launch.env["FOREIGN_BACKFILL_METRICS"] = metrics;
  auto r = testproc::Run(launch);
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            (std::vector<std::string>{
                "backfilling foreign flow for 3 tickers",
                "  bbca skipped: stored today",
                "  BMRI skipped: stored today",
                "spend 1 credits v2/foreign-flow/TLKM/",
                "published: " + base::LocalToday(base::RealClock()),
                "done: 3/3 tickers have foreign data now",
            }));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v2/foreign-flow/TLKM/");
  // Never stored before: the 90 days one call may cover.
  std::string today = base::LocalToday(base::RealClock());
  EXPECT_EQ(reqs[0].QueryValue("start"), daysBefore(today, 90));
  EXPECT_EQ(Column("SELECT ticker FROM snapshots ORDER BY id"),
            (std::vector<std::string>{"bbca", "BMRI", "TLKM"}));
  std::string text = bytesOf(metrics);
  EXPECT_NE(text.find("\nforeign_backfill_tickers_skipped 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nforeign_backfill_tickers_limit_skipped 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nforeign_backfill_tickers_stored 1\n"), std::string::npos) << text;
  EXPECT_EQ(testproc::PromtoolMetricsProblems(metrics), "");
}

// The window each ticker asks for follows from its newest stored day.
TEST_F(EndToEndTest, IncrementalWindowsOfANewTickerAndOfGaps) {
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  const std::string today = base::LocalToday(base::RealClock());
  {
    auto db = store::Open(dbPath_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO universe(ticker, close) VALUES('RCNT', 100)").ok());
    for (auto [t, days] : {std::pair{"bbca", 45}, {"BMRI", 120}, {"RCNT", 3}, {"RCNT", 50}}) {
      ASSERT_TRUE((*db)
                      ->Exec("INSERT INTO foreign_flow(ticker, date, net_inflow) VALUES(?, ?, 1)",
                             {std::string(t), daysBefore(today, days)})
                      .ok());
    }
  }
  auto r = testproc::Run(Command(server, "e2e-key-123", {"--incremental", "4"}));
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  std::map<std::string, std::string> starts;
  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.QueryValue("end"), today) << req.target;
    starts[req.path] = req.QueryValue("start").value_or("");
  }
  EXPECT_EQ(starts, (std::map<std::string, std::string>{
                        {"/v2/foreign-flow/BBCA/", daysBefore(today, 44)},  // the day after
                        {"/v2/foreign-flow/BMRI/", daysBefore(today, 90)},  // at most 90 days
                        {"/v2/foreign-flow/TLKM/", daysBefore(today, 90)},  // new
                        {"/v2/foreign-flow/RCNT/", daysBefore(today, 30)},  // up to date
                    }));
  // The gap is filled: 44 days of bbca, weekdays only.
  EXPECT_EQ(Column("SELECT MIN(date) >= '" + daysBefore(today, 44) +
                   "' AND COUNT(*) > 25 FROM foreign_flow WHERE ticker='bbca' AND date > '" +
                   daysBefore(today, 45) + "'"),
            std::vector<std::string>{"1"});
}

class DryRunTest : public EndToEndTest {
 protected:
  // `n` more tickers D0001.. under the three of the fixture.
  void AddTickers(int n) {
    testsupport::SeedUniverse(dbPath_, testsupport::NumberedTickers("D", n, 1999));
  }
  testproc::Result DryRun(const fake::Server& api, std::vector<std::string> args,
                          const std::string& key = "e2e-key-123") {
    testproc::Launch launch = Command(api, key, std::move(args));
    launch.env["FOREIGN_BACKFILL_METRICS"] = (dir_ / "fb.prom").string();
    return testproc::Run(launch);
  }
};

// Over a full universe the plan shows every ticker, what it costs and where the deadline
// cuts it off, and reading it changes nothing: not a byte of the database, not a file of its
// folder, no request, no metrics file, no log entry.
TEST_F(DryRunTest, PlansAFullUniverseAndChangesNothing) {
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  AddTickers(450);
  const std::string today = base::LocalToday(base::RealClock());
  {
    auto db = store::Open(dbPath_);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->SaveSnapshot("bbca", today, "foreign-flow", "{}").ok());
    for (const auto& [ticker, date] :
         {std::pair{"BMRI", daysBefore(today, 45)}, std::pair{"TLKM", daysBefore(today, 200)},
          std::pair{"D0001", daysBefore(today, 2)}}) {
      ASSERT_TRUE((*db)
                      ->Exec("INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES(?,?,1)",
                             {ticker, date})
                      .ok());
    }
  }
  const std::string bytes = bytesOf(dbPath_);
  const auto files = listing(dir_);

  auto r = DryRun(server, {"--dry-run", "--incremental"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  auto out = lines(r.stdoutText);
  ASSERT_EQ(out.size(), 1u + 400u) << r.stdoutText;
  // The table alone: every line has the header's five fields, so it pipes into column or awk.
  for (const std::string& line : out) {
    EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
  }
  const std::string end = "\t" + today + "\t1\t";
  EXPECT_EQ(out[0], "ticker\tstart\tend\tcredits\tnote");
  // D0001 holds the newest stored day, so it asks first whether a newer one is out; bbca,
  // answered today without a stored day, is asked again.
  EXPECT_EQ(out[1], "D0001\t" + daysBefore(today, 30) + end + "probe: newer than " +
                        daysBefore(today, 2) + "?");
  EXPECT_EQ(out[2], "bbca\t" + daysBefore(today, 90) + end + "asked again: answered earlier today");
  EXPECT_EQ(out[3], "BMRI\t" + daysBefore(today, 44) + end + "gap since " + daysBefore(today, 45));
  EXPECT_EQ(out[4], "TLKM\t" + daysBefore(today, 90) + end + "gap since " + daysBefore(today, 200) +
                        "; days before " + daysBefore(today, 90) + " left");
  EXPECT_EQ(out[5], "D0002\t" + daysBefore(today, 90) + end + "new: 90 days");
  EXPECT_EQ(out[400], "D0397\t" + daysBefore(today, 90) + end + "new: 90 days");
  // The totals go to standard error, as plain lines (no log entry's time stamp); when the
  // probe finds nothing newer, every other ticker still lacks that day here.
  EXPECT_EQ(r.stderrText,
            "total: 400 tickers, 400 calls, 334 credits, 532.8 s of pacing; the 400 s deadline "
            "passes before call 335: 334 tickers reached, 66 would fail with deadline exceeded\n"
            "answers count as instant above; at 250 ms an answer the deadline passes before call "
            "277: 276 calls reached\n"
            "if the probes find nothing newer than " +
                daysBefore(today, 2) + ": 400 calls, 334 credits, 532.8 s of pacing\n");

  // Without --incremental, every ticker gets the 30 days; the default 400 reach 334.
  r = DryRun(server, {"--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  out = lines(r.stdoutText);
  ASSERT_EQ(out.size(), 401u) << r.stdoutText;
  EXPECT_EQ(out[1], "bbca\t" + daysBefore(today, 30) + end);
  EXPECT_EQ(r.stderrText,
            "total: 400 tickers, 400 calls, 334 credits, 532.8 s of pacing; the 400 s deadline "
            "passes before call 335: 334 tickers reached, 66 would fail with deadline exceeded\n"
            "answers count as instant above; at 250 ms an answer the deadline passes before call "
            "277: 276 calls reached\n");

  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(bytesOf(dbPath_), bytes);
  EXPECT_EQ(listing(dir_), files);
}

// The options go anywhere on the line; N is the first argument that is not one.
TEST_F(DryRunTest, OptionsInAnyOrder) {
  fake::Server server;
  const auto first = DryRun(server, {"--dry-run", "--incremental", "2"});
  const std::string want = first.stdoutText;
  ASSERT_EQ(lines(want).size(), 3u) << want;
  EXPECT_EQ(first.stderrText,
            "total: 2 tickers, 2 calls, 2 credits, 2.4 s of pacing; the deadline is not reached\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"2", "--dry-run", "--incremental"},
        {"--incremental", "2", "--dry-run"},
        {"--dry-run", "2", "--incremental", "7"},
        {"--incremental", "--dry-run", "--incremental", "2"}}) {
    auto r = DryRun(server, args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.stdoutText, want) << args[0] << " " << args[1];
  }
  // A first non-option that is no number means 400, as without options.
  EXPECT_EQ(lines(DryRun(server, {"--dry-run", "abc", "2"}).stdoutText).size(), 4u);
  EXPECT_TRUE(server.Requests().empty());
}

// A missing file is said and not created; migrations not applied yet are said and not
// applied; a file that cannot be read is one fatal line and exit 1; a key that cannot be
// sent is said. None of them changes anything in the folder.
TEST_F(DryRunTest, SaysWhatItCannotReadAndWritesNothing) {
  fake::Server server;
  const std::string header = "ticker\tstart\tend\tcredits\tnote";
  const std::string none =
      "total: 0 tickers, 0 calls, 0 credits, 0 s of pacing; the deadline is "
      "not reached";
  const fs::path missing = dir_ / "missing.db";
  const fs::path older = dir_ / "older.db";
  const fs::path junk = dir_ / "junk.db";
  {
    testsqlite::RawDB raw(older.string());
    storetest::ApplyFirst(raw, 8);
  }
  std::ofstream(junk) << "this is not a database, just some text long enough to be noticed\n";
  const auto files = listing(dir_);
  const std::string olderBytes = bytesOf(older), junkBytes = bytesOf(junk);

  testproc::Launch launch = Command(server, "e2e-key-123", {"--dry-run", "--incremental"});
  launch.env["DB_PATH"] = missing.string();
  auto r = testproc::Run(launch);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines(r.stdoutText), std::vector<std::string>{header});
  EXPECT_EQ(lines(r.stderrText),
            (std::vector<std::string>{
                none, "database: no file at " + missing.string() +
                          ": nothing to read; a run would create it (its folder must exist and be "
                          "writable), apply the whole schema and select no ticker"}));

  launch.env["DB_PATH"] = older.string();
  r = testproc::Run(launch);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines(r.stdoutText), std::vector<std::string>{header});
  EXPECT_EQ(lines(r.stderrText),
            (std::vector<std::string>{
                none,
                "database: 1 migrations not applied yet (from migrations/0009_universe.sql on): "
                "a run applies them first; this plan reads the database as it is",
                "database: no universe table yet: a run would select no ticker"}));

  launch.env["DB_PATH"] = junk.string();
  r = testproc::Run(launch);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            std::vector<std::string>{"file is not a database (26)"});

  EXPECT_EQ(listing(dir_), files);
  EXPECT_EQ(bytesOf(older), olderBytes);
  EXPECT_EQ(bytesOf(junk), junkBytes);

  for (const auto& [key, why] :
       {std::pair{"", "is empty"}, {"abc\r", "holds a control character"}}) {
    r = DryRun(server, {"--dry-run"}, key);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(lines(r.stdoutText).size(), 4u) << r.stdoutText;
    auto notes = lines(r.stderrText);
    ASSERT_EQ(notes.size(), 2u) << r.stderrText;
    EXPECT_EQ(notes[1], std::string("key: SECTORS_API_KEY ") + why +
                            ": every call would fail before sending, with no credit spent and a "
                            "2 s pause each (6 s in all)");
  }
  EXPECT_TRUE(server.Requests().empty());
}

// Another process in the middle of writing the database does not keep a plan from being read.
TEST_F(DryRunTest, ReadsWhileAnotherProcessWrites) {
  fake::Server server;
  testsqlite::RawDB writer(dbPath_);
  writer.MustExec("BEGIN IMMEDIATE; INSERT INTO universe(ticker, close) VALUES('NEWT', 99999)");
  auto r = DryRun(server, {"--dry-run"});
  writer.MustExec("ROLLBACK");
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(lines(r.stdoutText).size(), 4u) << r.stdoutText;  // the three committed tickers
}

// The state of the whole selection is read in chunks: past the first chunk, every ticker
// must still be planned from its own stored rows. 450 tickers after the fixture's three, each
// with a state that differs from the one 400 places before it: stored today, nothing stored,
// a gap (some reaching further back than 90 days) or a recent day.
TEST_F(DryRunTest, PlansEveryTickerOfALargeSelectionFromItsOwnRows) {
  AddTickers(450);
  const std::string today = base::LocalToday(base::RealClock());
  std::map<std::string, std::string> want;  // the plan's line of each D ticker
  std::string sql = "BEGIN;";
  for (int k = 1; k <= 450; ++k) {
    const std::string t = base::Sprintf("D%04d", k);
    auto store = [&](const std::string& day) {
      sql += "INSERT INTO foreign_flow(ticker, date, net_inflow) VALUES('" + t + "', '" + day +
             "', 1);";
    };
    const std::string call = "\t" + today + "\t1\t";
    switch (k % 7) {
      case 0:
        sql += "INSERT INTO snapshots(ticker, date, source, payload_json, fetched_at) VALUES('" +
               t + "', '" + today + "', 'foreign-flow', '{}', '" + today + "T00:00:00Z');";
        // Another ticker holds today's day (k % 30 == 0 below): answered earlier today, this
        // one lacks it, and is asked again.
        want[t] = t + "\t" + daysBefore(today, 90) + call + "asked again: answered earlier today";
        break;
      case 1:
        want[t] = t + "\t" + daysBefore(today, 90) + call + "new: 90 days";
        break;
      case 2:
      case 3: {
        const int days = 31 + k % 97;  // 31 to 127 days ago
        const std::string newest = daysBefore(today, days);
        store(newest);
        want[t] = days <= 91 ? t + "\t" + daysBefore(today, days - 1) + call + "gap since " + newest
                             : t + "\t" + daysBefore(today, 90) + call + "gap since " + newest +
                                   "; days before " + daysBefore(today, 90) + " left";
        break;
      }
      default:
        store(daysBefore(today, k % 30));
        // Holding today's day, it holds the newest day there can be.
        want[t] = k % 30 == 0 ? t + "\t-\t-\t0\tskipped: nothing newer than " + today + " published"
                              : t + "\t" + daysBefore(today, 30) + call;
    }
  }
  testsqlite::RawDB(dbPath_).MustExec(sql + "COMMIT;");
  ASSERT_FALSE(HasFailure());

  fake::Server server;
  auto r = DryRun(server, {"--dry-run", "--incremental", "1000"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  std::map<std::string, std::string> got;
  for (const std::string& line : lines(r.stdoutText)) {
    if (line.starts_with("D")) got[line.substr(0, line.find('\t'))] = line;
  }
  ASSERT_EQ(got.size(), 450u) << r.stdoutText;
  for (const auto& [ticker, line] : want) EXPECT_EQ(got[ticker], line);
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
