// The built command, compiled against the loopback fake API, run as a process with real
// pacing: exact log lines, stored rows, payload bytes, and one connection for the whole run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/foreign-backfill/test_support.h"
#include "internal/base/date.h"
#include "internal/store/db.h"
#include "testing/fake_sectors/fake_server.h"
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
      ASSERT_FALSE((*db)->Exec("INSERT INTO universe(ticker, close) VALUES(?, ?)",
                               {std::string(t), int64_t{c}}));
    }
  }

  testproc::Result RunCommand(const std::string& key) {
    testproc::Launch launch;
    launch.program = FB_LOOPBACK_COMMAND_PATH;
    launch.env = testproc::BaseEnv();
    launch.env["DB_PATH"] = dbPath_;
    launch.env["SECTORS_API_KEY"] = key;
    launch.timeout = std::chrono::seconds(60);
    return testproc::Run(launch);
  }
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

TEST_F(EndToEndTest, NoKeyRunSendsNothing) {
  fake::Server server(fake::Options{.port = FB_LOOPBACK_PORT});
  server.SetHandler(fake::ForeignFlowHandler());
  auto r = RunCommand("");
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  auto lines = testproc::LogMessages(r.stderrText);
  ASSERT_EQ(lines.size(), 5u) << r.stderrText;
  EXPECT_EQ(lines[1], "  bbca err: sectors: SECTORS_API_KEY not set (offline/seed mode)");
  EXPECT_EQ(lines[4], "done: 0/3 tickers have foreign data now");
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Column("SELECT COUNT(*) FROM snapshots"), std::vector<std::string>{"0"});
}

}  // namespace
