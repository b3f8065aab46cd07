// The built command, compiled against the loopback fake API, run as a process with real
// pacing: exact log lines, stored rows, payload bytes, and one connection for the whole run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "cmd/foreign-backfill/test_support.h"
#include "internal/base/date.h"
#include "internal/store/db.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/process.h"

namespace {

namespace fs = std::filesystem;

class EndToEndTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto db = store::Open(dbPath_);
    ASSERT_TRUE(db) << db.error().Text();
    for (auto [t, c] : {std::pair{"bbca", 9000}, {"BMRI", 6000}, {"TLKM", 3000}}) {
      ASSERT_TRUE((*db)
                      ->Exec("INSERT INTO universe(ticker, close) VALUES(?, ?)",
                             {std::string(t), int64_t{c}})
                      .ok());
    }
  }

  testproc::Launch Command(const std::string& key, std::vector<std::string> args = {}) {
    testproc::Launch launch;
    launch.program = FB_LOOPBACK_COMMAND_PATH;
    launch.args = std::move(args);
    launch.env = testproc::BaseEnv();
    launch.env["DB_PATH"] = dbPath_;
    launch.env["SECTORS_API_KEY"] = key;
    launch.timeout = std::chrono::seconds(60);
    return launch;
  }
  testproc::Result RunCommand(const std::string& key) { return testproc::Run(Command(key)); }
};

TEST_F(EndToEndTest, ThreeTickerRunOverOneConnection) {
  fake::Server server(fake::Options{.port = FB_LOOPBACK_PORT});
  server.SetHandler(fake::ForeignFlowHandler());
  // One answer with extra members and texts that need escaping, to pin the payload's bytes.
  server.Script("/v2/foreign-flow/BMRI/",
                {{.body = R"({"symbol":"BMRI <&>","start":"s","end":"e","note":"dropped",)"
                          R"("data":[{"date":"2025-03-07","net_foreign_inflow":-1250000000,)"
                          R"("extra":1}]})"}});
  server.Script("/v2/foreign-flow/TLKM/", {{.status = 500}, {.status = 500}, {.status = 500}});

  auto started = std::chrono::steady_clock::now();
  auto r = RunCommand("e2e-key-123");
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
  fake::Server server(fake::Options{.port = FB_LOOPBACK_PORT});
  server.SetHandler(fake::ForeignFlowHandler());
  const std::string fresh = (dir_ / "never.db").string();
  struct Case {
    std::string arg;
    std::vector<std::string> mustHave;
  } cases[] = {
      {"--help",
       {"Usage: foreign-backfill [N]", "DB_PATH", "_busy_timeout", "SECTORS_API_KEY",
        "FOREIGN_BACKFILL_METRICS", "Exit status", "see foreign-backfill(1)"}},
      {"-h", {"Usage: foreign-backfill [N]"}},
      {"--version", {"foreign-backfill 0.", "\nSQLite 3.", "\nlibcurl "}},
  };
  for (const auto& c : cases) {
    testproc::Launch launch = Command("e2e-key-123", {c.arg, "5"});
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
  fake::Server server(fake::Options{.port = FB_LOOPBACK_PORT});
  server.SetHandler(fake::ForeignFlowHandler());
  testproc::Launch launch = Command("e2e-key-123");
  launch.args = {"-c", "\"$0\" 2>&1 | head -n 1; exit ${PIPESTATUS[0]}", launch.program};
  launch.program = "/bin/bash";
  auto r = testproc::Run(launch);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_NE(r.stdoutText.find("backfilling foreign flow for 3 tickers"), std::string::npos);
  EXPECT_EQ(Column("SELECT ticker FROM snapshots ORDER BY id"),
            (std::vector<std::string>{"bbca", "BMRI", "TLKM"}));
}

// SIGTERM (systemctl stop) or SIGINT (Ctrl-C): no further calls, a readable end in the log,
// status 128 + the signal; a ticker in the middle of its writes is stored whole.
TEST_F(EndToEndTest, ASignalStopsTheRunBetweenTickers) {
  // 100,000 days of one ticker: its transaction is still running when the signal comes.
  std::string big = R"({"symbol":"BBCA","data":[)";
  for (int i = 0; i < 100000; ++i) {
    if (i > 0) big += ',';
    big += R"({"date":")" + base::FormatDate(base::CivilFromDays(i)) +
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
      {"SIGTERM during the writes", SIGTERM, "spend 1 credits v2/foreign-flow/BBCA/",
       std::chrono::milliseconds(20), big, "100000"},
  };
  for (const auto& c : cases) {
    fake::Server server(fake::Options{.port = FB_LOOPBACK_PORT});
    server.SetHandler(fake::ForeignFlowHandler());
    if (!c.bbcaBody.empty()) server.Script("/v2/foreign-flow/BBCA/", {{.body = c.bbcaBody}});
    ASSERT_TRUE(
        store::Open(dbPath_).value()->Exec("DELETE FROM foreign_flow; DELETE FROM snapshots").ok());
    testproc::Launch launch = Command("e2e-key-123");
    launch.signalWhenStderrHas = c.after;
    launch.signalToSend = c.signal;
    launch.signalDelay = c.delay;
    auto r = testproc::Run(launch);
    const std::string name = c.signal == SIGTERM ? "SIGTERM" : "SIGINT";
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
  fake::Server server(fake::Options{.port = FB_LOOPBACK_PORT});
  server.SetHandler(fake::ForeignFlowHandler());
  testproc::Launch launch = Command("e2e-key-123", {"2"});
  launch.env["TERM"] = "xterm";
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

// A second signal ends the process at once, even while the first waits for the ticker's
// writes (here for a lock that another connection holds, with a long busy timeout).
TEST_F(EndToEndTest, ASecondSignalEndsTheProcessAtOnce) {
  fake::Server server(fake::Options{.port = FB_LOOPBACK_PORT});
  server.SetHandler(fake::ForeignFlowHandler());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(dbPath_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  testproc::Launch launch = Command("e2e-key-123");
  launch.env["DB_PATH"] = dbPath_ + "?_busy_timeout=30000";
  launch.signalWhenStderrHas = "spend 1 credits";
  launch.signalCount = 2;
  launch.signalDelay = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  auto r = testproc::Run(launch);
  auto took = std::chrono::steady_clock::now() - started;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(r.signal, SIGTERM) << r.exitCode << "\n" << r.stderrText;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(r.stderrText.find("done:"), std::string::npos) << r.stderrText;
}

}  // namespace
