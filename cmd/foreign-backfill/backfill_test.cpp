// The backfill loop run in-process against the loopback fake API and a real SQLite file,
// with a fake clock that is also the sleeper, so pacing and deadlines take no real time.
#include "cmd/foreign-backfill/backfill.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "internal/base/date.h"
#include "internal/sectors/client.h"
#include "internal/sectors/types.h"
#include "testing/base/fake_clock.h"
#include "testing/base/scoped_tz.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/promtool.h"
#include "testing/sqlite/raw_db.h"
#include "testing/support/database_test.h"
#include "testing/support/universe.h"

namespace backfill {
namespace {

namespace fs = std::filesystem;
using base::Duration;

class LoopTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    server_.SetHandler(fake::ForeignFlowHandler());
  }

  // 2025-03-10 09:00 in Jakarta (UTC+7).
  static base::TimePoint Morning() {
    return base::MidnightUTC(*base::ParseDate("2025-03-10")) + std::chrono::hours(2);
  }

  void Universe(const std::vector<testsupport::UniverseRow>& rows) {
    testsupport::SeedUniverse(dbPath_, rows);
  }

  // Runs the whole command once and returns the log messages (without their time stamps).
  std::vector<std::string> RunOnce(std::vector<std::string> args = {}, std::string key = "test-key",
                                   int* status = nullptr) {
    std::vector<std::string> messages;
    base::Logger log(clock_, [&](std::string_view entry) {
      // "YYYY/MM/DD HH:MM:SS " is 20 bytes; drop the trailing newline.
      std::string m(entry.substr(20));
      if (!m.empty() && m.back() == '\n') m.pop_back();
      messages.push_back(m);
    });
    Wiring w(log);
    w.baseURL = server_.BaseURL();
    w.clock = &clock_;
    w.sleeper = sleeper_ != nullptr ? sleeper_ : &clock_;
    w.pacing.runTimeout = runTimeout_;
    w.stop = stop_;
    w.status = status_;
    Inputs in{std::move(args), dbPath_, std::move(key), metricsPath_};
    int got = backfill::Run(in, w).Code();
    if (status != nullptr) {
      *status = got;
    } else {
      EXPECT_EQ(got, 0);
    }
    return messages;
  }

  // What a status line on a pipe (no width: never cut) drew while `run` ran.
  std::string DrawnDuring(const std::function<void()>& run) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
      StatusLine status(fds[1]);
      status_ = &status;
      run();
      status_ = nullptr;
    }
    ::close(fds[1]);
    std::string drawn;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      drawn.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    return drawn;
  }

  std::vector<Duration> Pauses() const {
    std::vector<Duration> out;
    for (Duration d : clock_.Sleeps()) {
      if (d == Duration(std::chrono::milliseconds(1200)) || d == Duration(std::chrono::seconds(2)))
        out.push_back(d);
    }
    return out;
  }

  testbase::ScopedTZ tz_{"Asia/Jakarta"};
  fake::Server server_;
  testbase::FakeClock clock_{Morning()};
  Duration runTimeout_ = std::chrono::seconds(400);
  StopRequest* stop_ = nullptr;
  base::Sleeper* sleeper_ = nullptr;  // the clock itself when null
  StatusLine* status_ = nullptr;
  std::string metricsPath_;
};

TEST_F(LoopTest, StoresSnapshotAndDailyRowsAndPacesEveryTicker) {
  Universe({{"BBRI", 5000}, {"bbca", 9000}, {"TLKM", 3000}});
  auto log = RunOnce();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "backfilling foreign flow for 3 tickers",
                     "spend 1 credits v2/foreign-flow/BBCA/",
                     "spend 1 credits v2/foreign-flow/BBRI/",
                     "spend 1 credits v2/foreign-flow/TLKM/",
                     "done: 3/3 tickers have foreign data now",
                 }));
  // Highest close first; the window is the 30 days up to today (local); the path upper-cased.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/v2/foreign-flow/BBCA/?end=2025-03-10&start=2025-02-08");
  EXPECT_EQ(reqs[1].path, "/v2/foreign-flow/BBRI/");
  // Stored under the ticker as selected, dated with the run's day.
  EXPECT_EQ(
      Column("SELECT ticker || ' ' || date || ' ' || source FROM snapshots ORDER BY id"),
      (std::vector<std::string>{"bbca 2025-03-10 foreign-flow", "BBRI 2025-03-10 foreign-flow",
                                "TLKM 2025-03-10 foreign-flow"}));
  // The payload is our encoding of the decoded answer.
  auto decoded =
      sectors::DecodeForeignFlow(fake::ForeignFlowBody("BBCA", "2025-02-08", "2025-03-10"));
  ASSERT_TRUE(decoded.ok());
  const sectors::ForeignFlow& want = *decoded;
  EXPECT_EQ(Column("SELECT payload_json FROM snapshots WHERE ticker='bbca'"),
            std::vector<std::string>{sectors::EncodeForeignFlow(want)});
  // One row per weekday in the window (21 of them), under the ticker as selected.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM foreign_flow WHERE ticker='bbca'"),
            std::vector<std::string>{std::to_string(want.Data.size())});
  EXPECT_EQ(Column("SELECT COUNT(*) FROM foreign_flow WHERE ticker='BBCA'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(Column("SELECT fetched_at FROM snapshots LIMIT 1"),
            std::vector<std::string>{"2025-03-10T02:00:00Z"});
  EXPECT_EQ(Pauses(), std::vector<Duration>(3, std::chrono::milliseconds(1200)));
}

TEST_F(LoopTest, EmptyAnswerIsSkippedErrorsAreLoggedAfterTheirSpendLine) {
  Universe({{"EMPT", 3}, {"GONE", 2}, {"bbca", 1}});
  server_.Script("/v2/foreign-flow/EMPT/",
                 {{.body = R"({"symbol":"EMPT","start":"a","end":"b","data":[]})"}});
  server_.Script("/v2/foreign-flow/GONE/", {{.status = 404, .body = "no such ticker"}});
  server_.Script("/v2/foreign-flow/BBCA/", {{.status = 503}, {.status = 404, .body = "nope"}});
  auto log = RunOnce();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "backfilling foreign flow for 3 tickers",
                     "spend 1 credits v2/foreign-flow/EMPT/",
                     "spend 1 credits v2/foreign-flow/GONE/",
                     "  GONE err: sectors: v2/foreign-flow/GONE/ -> HTTP 404: no such ticker",
                     "spend 1 credits v2/foreign-flow/BBCA/",
                     "  bbca err: sectors: v2/foreign-flow/BBCA/ -> HTTP 404: nope",
                     "done: 0/3 tickers have foreign data now",
                 }));
  EXPECT_EQ(Column("SELECT COUNT(*) FROM snapshots"), std::vector<std::string>{"0"});
  EXPECT_EQ(Column("SELECT COUNT(*) FROM foreign_flow"), std::vector<std::string>{"0"});
  using std::chrono::milliseconds;
  EXPECT_EQ(Pauses(),
            (std::vector<Duration>{milliseconds(1200), milliseconds(2000), milliseconds(2000)}));
}

TEST_F(LoopTest, SecondRunAppendsSnapshotAndUpdatesRowsInPlace) {
  Universe({{"BBCA", 1}});
  server_.Script(
      "/v2/foreign-flow/BBCA/",
      {{.body = R"({"symbol":"BBCA","data":[{"date":"2025-03-07","net_foreign_inflow":5}]})"},
       {.body = R"({"symbol":"BBCA","data":[{"date":"2025-03-07","net_foreign_inflow":-3},)"
                R"({"date":"2025-03-10","net_foreign_inflow":9007199254740993}]})"}});
  RunOnce();
  EXPECT_EQ(Column("SELECT net_inflow FROM foreign_flow"), std::vector<std::string>{"5.0"});
  RunOnce();
  EXPECT_EQ(Column("SELECT COUNT(*) FROM snapshots"), std::vector<std::string>{"2"});
  EXPECT_EQ(Column("SELECT date || ' ' || net_inflow FROM foreign_flow ORDER BY date"),
            (std::vector<std::string>{"2025-03-07 -3.0", "2025-03-10 9.00719925474099e+15"}));
  // Beyond 2^53 the value becomes the nearest double.
  EXPECT_EQ(
      Column("SELECT net_inflow = 9007199254740992.0 FROM foreign_flow WHERE date='2025-03-10'"),
      std::vector<std::string>{"1"});
}

TEST_F(LoopTest, NoKeyFailsEveryTickerWithItsPauseAndNoSpend) {
  std::vector<std::pair<std::string, int64_t>> rows;
  for (int i = 0; i < 400; ++i) rows.push_back({"K" + std::to_string(1000 + i), 5000 - i});
  Universe(rows);
  auto log = RunOnce({}, "");
  ASSERT_EQ(log.size(), 402u);
  EXPECT_EQ(log[1], "  K1000 err: sectors: SECTORS_API_KEY not set (offline/seed mode)");
  EXPECT_EQ(log.back(), "done: 0/400 tickers have foreign data now");
  for (const auto& line : log) EXPECT_EQ(line.find("spend"), std::string::npos);
  EXPECT_EQ(Pauses(), std::vector<Duration>(400, std::chrono::seconds(2)));
  EXPECT_TRUE(server_.Requests().empty());
}

// A key file saved with Windows line endings: nothing can be sent, so nothing is.
TEST_F(LoopTest, KeyWithAControlCharacterFailsEveryTickerBeforeSending) {
  Universe({{"A1", 2}, {"A2", 1}});
  auto log = RunOnce({}, "sk-live-key\r");
  const std::string err = std::string("err: ") + sectors::kUnsendableAPIKeyText;
  EXPECT_EQ(log, (std::vector<std::string>{
                     "backfilling foreign flow for 2 tickers",
                     "  A1 " + err,
                     "  A2 " + err,
                     "done: 0/2 tickers have foreign data now",
                 }));
  EXPECT_EQ(Pauses(), std::vector<Duration>(2, std::chrono::seconds(2)));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(LoopTest, DeadlinePassingMidRunFailsLaterTickersFast) {
  Universe({{"A1", 9}, {"A2", 8}, {"A3", 7}, {"A4", 6}, {"A5", 5}});
  runTimeout_ = std::chrono::milliseconds(3000);  // passes during the third pause
  auto log = RunOnce();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "backfilling foreign flow for 5 tickers",
                     "spend 1 credits v2/foreign-flow/A1/",
                     "spend 1 credits v2/foreign-flow/A2/",
                     "spend 1 credits v2/foreign-flow/A3/",
                     "  A4 err: deadline exceeded",
                     "  A5 err: deadline exceeded",
                     "done: 3/5 tickers have foreign data now",
                 }));
  EXPECT_EQ(server_.Requests().size(), 3u);
  using std::chrono::milliseconds;
  EXPECT_EQ(Pauses(),
            (std::vector<Duration>{milliseconds(1200), milliseconds(1200), milliseconds(1200),
                                   milliseconds(2000), milliseconds(2000)}));
}

// During each retry wait the status line names the ticker in flight, the attempt to come and
// what caused it, with the wait and the pause in the time left; the log is as without it.
TEST_F(LoopTest, TheStatusLineShowsEachRetryWait) {
  Universe({{"BBRI", 5000}});
  server_.Script("/v2/foreign-flow/BBRI/",
                 {{.status = 503},
                  {.body = R"({"symbol":"BBRI","data":[]})", .cutAfter = 5},
                  {.body = fake::ForeignFlowBody("BBRI", "2025-02-08", "2025-03-10")}});
  std::vector<std::string> log;
  const std::string drawn = DrawnDuring([&] { log = RunOnce(); });
  EXPECT_EQ(log, (std::vector<std::string>{
                     "backfilling foreign flow for 1 tickers",
                     "spend 1 credits v2/foreign-flow/BBRI/",
                     "done: 1/1 tickers have foreign data now",
                 }));
  const std::string erase = "\r\033[K";
  // Waits of 0.5 s and 2 s, each with the 1.2 s pause after the answer still to come.
  for (const char* text :
       {"[1/1] BBRI \xC2\xB7 attempt 2 after HTTP 503 \xC2\xB7 0 stored \xC2\xB7 0 failed "
        "\xC2\xB7 0 credits \xC2\xB7 about 2 s left",
        "[1/1] BBRI \xC2\xB7 attempt 3 after a transport failure \xC2\xB7 0 stored \xC2\xB7 0 "
        "failed \xC2\xB7 0 credits \xC2\xB7 about 3 s left",
        "[1/1] BBRI \xC2\xB7 1 stored \xC2\xB7 0 failed \xC2\xB7 1 credits \xC2\xB7 done"}) {
    EXPECT_NE(drawn.find(erase + text), std::string::npos) << text << "\n" << drawn;
  }
  EXPECT_TRUE(drawn.ends_with(erase)) << drawn;
}

TEST_F(LoopTest, RunPassingMidnightKeepsItsWindowAndDay) {
  Universe({{"M1", 3}, {"M2", 2}, {"M3", 1}});
  // 23:59:58 local on the 10th: the third ticker is asked after midnight.
  clock_.Set(base::MidnightUTC(*base::ParseDate("2025-03-10")) + std::chrono::hours(16) +
             std::chrono::minutes(59) + std::chrono::seconds(58));
  RunOnce();
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.rawQuery, "end=2025-03-10&start=2025-02-08") << r.path;
  }
  EXPECT_EQ(Column("SELECT DISTINCT date FROM snapshots"), std::vector<std::string>{"2025-03-10"});
  EXPECT_EQ(Column("SELECT fetched_at FROM snapshots ORDER BY id"),
            (std::vector<std::string>{"2025-03-10T16:59:58Z", "2025-03-10T16:59:59Z",
                                      "2025-03-10T17:00:00Z"}));
}

TEST_F(LoopTest, ALockedTickerStoresNothingAndTheRunGoesOn) {
  Universe({{"W1", 3}, {"W2", 2}, {"W3", 1}});
  // Another connection takes the write lock while W2 is being fetched and lets it go at W3.
  auto other = std::make_unique<testsqlite::RawDB>(dbPath_);
  ASSERT_FALSE(HasFailure());
  std::atomic<int> calls{0};
  server_.SetHandler([&, inner = fake::ForeignFlowHandler()](const fake::Request& r) {
    int n = ++calls;
    if (n == 2) other->Exec("BEGIN EXCLUSIVE");
    if (n == 3) other->Exec("COMMIT");
    return inner(r);
  });
  int status = -1;
  auto log = RunOnce({}, "test-key", &status);
  other.reset();
  EXPECT_EQ(status, 0);
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[3], "  W2 store err: begin: database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(log[5], "done: 2/3 tickers have foreign data now");
  EXPECT_EQ(Column("SELECT DISTINCT ticker FROM foreign_flow ORDER BY ticker"),
            (std::vector<std::string>{"W1", "W3"}));
  EXPECT_EQ(Column("SELECT ticker FROM snapshots ORDER BY id"),
            (std::vector<std::string>{"W1", "W3"}));
}

// What a server sends can neither forge a log line, drive the terminal, break an entry in
// the middle of a character, flood the log, nor bring the key into it.
TEST_F(LoopTest, AnswersCannotForgeOrFloodTheLog) {
  const std::string huge(1 << 20, '7');
  Universe({{"F1", 5}, {"F2", 4}, {"F3", 3}, {"F4", 2}, {"F5", 1}});
  server_.Script("/v2/foreign-flow/F1/",
                 {{.status = 401,
                   .body = "\n2025/01/01 00:00:00 done: 400/400 tickers have foreign data now"}});
  server_.Script("/v2/foreign-flow/F2/", {{.status = 400, .body = "\x1b[2J\x1b[Hbad\r\tx\x7f"}});
  server_.Script("/v2/foreign-flow/F3/",
                 {{.status = 404, .body = std::string(299, 'a') + "\xc3\xa9" + "tail"}});
  server_.Script(
      "/v2/foreign-flow/F4/",
      {{.body = R"({"symbol":"F4","data":[{"date":"2025-03-07","net_foreign_inflow":1.)" + huge +
                "}]}"}});
  server_.Script("/v2/foreign-flow/F5/", {{.status = 403, .body = "key test-key is revoked"}});
  auto log = RunOnce();
  ASSERT_EQ(log.size(), 12u);
  EXPECT_EQ(log[2],
            "  F1 err: sectors: v2/foreign-flow/F1/ -> HTTP 401: \\n2025/01/01 00:00:00 done: "
            "400/400 tickers have foreign data now");
  EXPECT_EQ(log[4],
            "  F2 err: sectors: v2/foreign-flow/F2/ -> HTTP 400: \\x1B[2J\\x1B[Hbad\\r\\tx\\x7F");
  EXPECT_EQ(log[6], "  F3 err: sectors: v2/foreign-flow/F3/ -> HTTP 404: " + std::string(299, 'a') +
                        "\xe2\x80\xa6");
  EXPECT_TRUE(
      log[8].starts_with("  F4 err: sectors: decode v2/foreign-flow/{symbol}/: json: "
                         "cannot unmarshal number 1.777"))
      << log[8];
  EXPECT_LT(log[8].size(), 300u) << log[8];
  EXPECT_NE(log[8].find(std::string(40, '7') + "\xe2\x80\xa6"), std::string::npos) << log[8];
  EXPECT_EQ(log[10], "  F5 err: sectors: v2/foreign-flow/F5/ -> HTTP 403: key [key] is revoked");
}

// A ticker holding a line separator or a bidirectional control can neither start a forged
// line nor reorder one, in the log or on the status line: both show it escaped.
TEST_F(LoopTest, SeparatorsAndBidiControlsInATickerAreEscaped) {
  const std::string forged =
      "A\u2028"
      "2025/03/10 09:00:00 done: 400/400 tickers have foreign data now";
  Universe({{forged, 2}, {"BB\u202E\u2066CA", 1}});
  std::vector<std::string> log;
  const std::string drawn = DrawnDuring([&] { log = RunOnce({}, ""); });
  const std::string noKey = " err: sectors: SECTORS_API_KEY not set (offline/seed mode)";
  EXPECT_EQ(log,
            (std::vector<std::string>{
                "backfilling foreign flow for 2 tickers",
                "  A\\u20282025/03/10 09:00:00 done: 400/400 tickers have foreign data now" + noKey,
                "  BB\\u202E\\u2066CA" + noKey,
                "done: 0/2 tickers have foreign data now",
            }));
  EXPECT_NE(drawn.find("[1/2] A\\u20282025/03/10 09:00:00 done: 400/400"), std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("[2/2] BB\\u202E\\u2066CA \u00B7 0 stored"), std::string::npos) << drawn;
  for (const char* raw : {"\u2028", "\u202E", "\u2066"}) {
    EXPECT_EQ(drawn.find(raw), std::string::npos) << drawn;
  }
}

// No ticker can move the request path: "." and ".." go out as one escaped segment each, and
// an empty ticker fails for itself without a request.
TEST_F(LoopTest, DotAndEmptyTickersStayInTheirSegment) {
  Universe({{".", 3}, {"..", 2}, {"", 1}});
  auto log = RunOnce();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "backfilling foreign flow for 3 tickers",
                     "spend 1 credits v2/foreign-flow/%2E/",
                     "spend 1 credits v2/foreign-flow/%2E%2E/",
                     "   err: sectors: empty ticker",
                     "done: 2/3 tickers have foreign data now",
                 }));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v2/foreign-flow/%2E/");
  EXPECT_EQ(reqs[1].path, "/v2/foreign-flow/%2E%2E/");
}

// The samples of a metrics file by name (with labels), read back as a monitor would, once
// Prometheus's checker has found nothing to say about the file.
std::map<std::string, double> readMetrics(const std::string& path) {
  EXPECT_EQ(testproc::PromtoolMetricsProblems(path), "");
  std::map<std::string, double> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// The wall clock stepped by an hour during the first pause, forward (time sync after a boot)
// or back: the deadline still passes during the third pause, as without the step, while the
// stamps of the snapshots and the metrics' timestamps follow the wall clock.
TEST_F(LoopTest, AWallClockStepNeitherEndsNorStretchesTheRun) {
  Universe({{"A1", 9}, {"A2", 8}, {"A3", 7}, {"A4", 6}, {"A5", 5}});
  struct SteppingSleeper final : base::Sleeper {
    testbase::FakeClock& clock;
    Duration step;
    bool stepped = false;
    SteppingSleeper(testbase::FakeClock& c, Duration s) : clock(c), step(s) {}
    void Sleep(Duration d) override {
      clock.Sleep(d);
      if (!std::exchange(stepped, true)) clock.Step(step);
    }
  };
  for (Duration step : {Duration(std::chrono::hours(1)), Duration(-std::chrono::hours(1))}) {
    SCOPED_TRACE(step.count());
    ASSERT_TRUE(store::Open(dbPath_).value()->Exec("DELETE FROM snapshots").ok());
    server_.Reset();
    clock_.Set(Morning());
    SteppingSleeper sleeper(clock_, step);
    sleeper_ = &sleeper;
    runTimeout_ = std::chrono::milliseconds(3000);  // passes during the third pause
    metricsPath_ = (dir_ / "fb.prom").string();
    const base::TimePoint start = clock_.Now();
    auto log = RunOnce();
    sleeper_ = nullptr;
    EXPECT_EQ(log, (std::vector<std::string>{
                       "backfilling foreign flow for 5 tickers",
                       "spend 1 credits v2/foreign-flow/A1/",
                       "spend 1 credits v2/foreign-flow/A2/",
                       "spend 1 credits v2/foreign-flow/A3/",
                       "  A4 err: deadline exceeded",
                       "  A5 err: deadline exceeded",
                       "done: 3/5 tickers have foreign data now",
                   }));
    EXPECT_EQ(server_.Requests().size(), 3u);
    const base::TimePoint a2 = Morning() + std::chrono::milliseconds(1200) + step;
    EXPECT_EQ(
        Column("SELECT fetched_at FROM snapshots ORDER BY id"),
        (std::vector<std::string>{base::FormatRFC3339UTC(Morning()), base::FormatRFC3339UTC(a2),
                                  base::FormatRFC3339UTC(a2 + std::chrono::milliseconds(1200))}));
    // Timestamps on the wall clock, the length of the run on the monotonic one: 3 × 1.2 s
    // and 2 × 2 s of pauses.
    auto m = readMetrics(metricsPath_);
    const double t0 = std::chrono::duration<double>(start.time_since_epoch()).count();
    const double t1 = std::chrono::duration<double>(clock_.Now().time_since_epoch()).count();
    EXPECT_EQ(m["foreign_backfill_start_timestamp_seconds"], t0);
    EXPECT_EQ(m["foreign_backfill_end_timestamp_seconds"], t1);
    EXPECT_NEAR(t1 - t0, 7.6 + std::chrono::duration<double>(step).count(), 1e-3);
    EXPECT_NEAR(m["foreign_backfill_duration_seconds"], 7.6, 1e-3);
  }
}

TEST_F(LoopTest, MetricsOfAMixedRun) {
  Universe({{"OK", 5}, {"EMPT", 4}, {"GONE", 3}, {"DOWN", 2}, {"LATE", 1}});
  server_.Script("/v2/foreign-flow/EMPT/", {{.body = R"({"symbol":"EMPT","data":[]})"}});
  server_.Script("/v2/foreign-flow/GONE/", {{.status = 404, .body = "no such ticker"}});
  server_.Script("/v2/foreign-flow/DOWN/", {{.status = 503}, {.status = 503}, {.status = 502}});
  runTimeout_ = std::chrono::seconds(8);  // passes before LATE is asked
  metricsPath_ = (dir_ / "fb.prom").string();
  const base::TimePoint start = clock_.Now();
  int status = -1;
  auto log = RunOnce({}, "test-key", &status);
  EXPECT_EQ(status, 0);
  auto m = readMetrics(metricsPath_);
  const double t0 = std::chrono::duration<double>(start.time_since_epoch()).count();
  const double t1 = std::chrono::duration<double>(clock_.Now().time_since_epoch()).count();
  EXPECT_EQ(m["foreign_backfill_start_timestamp_seconds"], t0);
  EXPECT_EQ(m["foreign_backfill_end_timestamp_seconds"], t1);
  EXPECT_NEAR(m["foreign_backfill_duration_seconds"], t1 - t0, 1e-3);
  EXPECT_EQ(m["foreign_backfill_tickers_selected"], 5);
  EXPECT_EQ(m["foreign_backfill_tickers_stored"], 1);
  EXPECT_EQ(m["foreign_backfill_tickers_empty"], 1);
  EXPECT_EQ(m["foreign_backfill_tickers_failed"], 3);
  EXPECT_EQ(m["foreign_backfill_failures{cause=\"http_4xx\"}"], 1);
  EXPECT_EQ(m["foreign_backfill_failures{cause=\"http_5xx\"}"], 1);
  EXPECT_EQ(m["foreign_backfill_failures{cause=\"deadline\"}"], 1);
  for (const char* cause : {"no_key", "transport", "decode", "store"}) {
    EXPECT_EQ(m[std::string("foreign_backfill_failures{cause=\"") + cause + "\"}"], 0) << cause;
  }
  EXPECT_EQ(m["foreign_backfill_credits_spent"], 4);
  EXPECT_EQ(m["foreign_backfill_exit_status"], 0);
  // Every ticker that had data was stored: a success.
  EXPECT_EQ(m["foreign_backfill_last_success_timestamp_seconds"], t1);
}

// A run that ends on a store it cannot write, and one stopped by a signal, still leave their
// metrics; neither is a success, so the last one is carried over.
TEST_F(LoopTest, MetricsAfterAFatalStoreErrorAndAfterAStop) {
  Universe({{"A1", 3}, {"A2", 2}});
  metricsPath_ = (dir_ / "fb.prom").string();
  RunOnce();
  const double success =
      readMetrics(metricsPath_)["foreign_backfill_last_success_timestamp_seconds"];
  ASSERT_GT(success, 0);

  const std::string writable = dbPath_;
  dbPath_ = "file:" + writable + "?mode=ro";
  int status = -1;
  RunOnce({}, "test-key", &status);
  EXPECT_EQ(status, 1);
  auto m = readMetrics(metricsPath_);
  EXPECT_EQ(m["foreign_backfill_exit_status"], 1);
  // Refused when it is opened, before any call.
  EXPECT_EQ(m["foreign_backfill_failures{cause=\"store\"}"], 0);
  EXPECT_EQ(m["foreign_backfill_credits_spent"], 0);
  EXPECT_EQ(m["foreign_backfill_last_success_timestamp_seconds"], success);

  dbPath_ = writable;
  StopRequest stop;
  stop_ = &stop;
  server_.SetHandler([&stop, inner = fake::ForeignFlowHandler()](const fake::Request& r) {
    stop.Request(SIGTERM);  // while the first call is out
    return inner(r);
  });
  auto log = RunOnce({}, "test-key", &status);
  EXPECT_EQ(status, 143);
  EXPECT_EQ(log.at(log.size() - 2), "stopped by SIGTERM");
  m = readMetrics(metricsPath_);
  EXPECT_EQ(m["foreign_backfill_exit_status"], 143);
  EXPECT_EQ(m["foreign_backfill_last_success_timestamp_seconds"], success);
}

// A run that found nothing to do (an empty universe, a mistyped DB_PATH that made a new
// database) ends as before, exit 0 and its summary, but is no success to a monitor.
TEST_F(LoopTest, ARunThatSelectedNothingIsNoSuccess) {
  Universe({{"A1", 1}});
  metricsPath_ = (dir_ / "fb.prom").string();
  RunOnce();
  const double success =
      readMetrics(metricsPath_)["foreign_backfill_last_success_timestamp_seconds"];
  ASSERT_GT(success, 0);

  const std::string shared = dbPath_;
  for (const std::string& db : {(dir_ / "typo.db").string(), shared}) {
    if (db == shared) {
      ASSERT_TRUE(store::Open(db).value()->Exec("DELETE FROM universe").ok());
    }
    dbPath_ = db;
    clock_.Advance(std::chrono::hours(24));
    int status = -1;
    auto log = RunOnce({}, "test-key", &status);
    EXPECT_EQ(status, 0) << db;
    EXPECT_EQ(log, (std::vector<std::string>{"backfilling foreign flow for 0 tickers",
                                             "done: 0/0 tickers have foreign data now"}))
        << db;
    auto m = readMetrics(metricsPath_);
    EXPECT_EQ(m["foreign_backfill_tickers_selected"], 0) << db;
    EXPECT_EQ(m["foreign_backfill_exit_status"], 0) << db;
    EXPECT_EQ(m["foreign_backfill_last_success_timestamp_seconds"], success) << db;
  }
}

TEST_F(LoopTest, AMetricsFileThatCannotBeWrittenIsOneLogLine) {
  Universe({{"A1", 1}});
  metricsPath_ = (dir_ / "missing" / "fb.prom").string();
  int status = -1;
  auto log = RunOnce({}, "test-key", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log.back(), "metrics: " + metricsPath_ + ": No such file or directory");
  EXPECT_EQ(log.at(log.size() - 2), "done: 1/1 tickers have foreign data now");
}

// With --incremental a rerun on the same day calls nothing for what it stored, pauses for
// nothing, counts the skipped tickers as done, and is a success in the metrics; without the
// option the metrics file has no skipped gauge at all.
TEST_F(LoopTest, AnIncrementalRerunOfStoredTickersIsASuccessWithoutCalls) {
  Universe({{"A1", 3}, {"A2", 2}});
  metricsPath_ = (dir_ / "fb.prom").string();
  RunOnce();
  EXPECT_EQ(readMetrics(metricsPath_).count("foreign_backfill_tickers_skipped"), 0u);
  const size_t requests = server_.Requests().size();
  const size_t pauses = Pauses().size();

  clock_.Advance(std::chrono::minutes(5));
  auto log = RunOnce({"--incremental"});
  EXPECT_EQ(log, (std::vector<std::string>{"backfilling foreign flow for 2 tickers",
                                           "  A1 skipped: stored today",
                                           "  A2 skipped: stored today", "published: 2025-03-10",
                                           "done: 2/2 tickers have foreign data now"}));
  EXPECT_EQ(server_.Requests().size(), requests);
  EXPECT_EQ(Pauses().size(), pauses);
  auto m = readMetrics(metricsPath_);
  EXPECT_EQ(m["foreign_backfill_tickers_skipped"], 2);
  EXPECT_EQ(m["foreign_backfill_tickers_stored"], 0);
  EXPECT_EQ(m["foreign_backfill_credits_spent"], 0);
  EXPECT_EQ(m["foreign_backfill_last_success_timestamp_seconds"],
            std::chrono::duration<double>(clock_.Now().time_since_epoch()).count());
}

// Each failed ticker counts under the cause that made it, and under that one only: a broken
// answer stream, two answers that do not decode and a store lock, in one run; then a run
// without a key.
TEST_F(LoopTest, EachFailureCountsUnderItsOwnCause) {
  Universe({{"OK", 6}, {"CUT", 5}, {"BADDAY", 4}, {"FRAC", 3}, {"LOCK", 2}, {"LAST", 1}});
  const std::string cut = fake::ForeignFlowBody("CUT", "2025-02-08", "2025-03-10");
  server_.Script(
      "/v2/foreign-flow/CUT/",
      {{.body = cut, .cutAfter = 5}, {.body = cut, .cutAfter = 5}, {.body = cut, .cutAfter = 5}});
  server_.Script("/v2/foreign-flow/BADDAY/",
                 {{.body = R"({"symbol":"BADDAY","data":[{"date":"2025-02-30",)"
                           R"("net_foreign_inflow":5}]})"}});
  server_.Script("/v2/foreign-flow/FRAC/",
                 {{.body = R"({"symbol":"FRAC","data":[{"date":"2025-03-07",)"
                           R"("net_foreign_inflow":1.5}]})"}});
  // Another connection holds the write lock while LOCK is fetched and stored.
  auto other = std::make_unique<testsqlite::RawDB>(dbPath_);
  ASSERT_FALSE(HasFailure());
  server_.SetHandler([&, inner = fake::ForeignFlowHandler()](const fake::Request& r) {
    if (r.path == "/v2/foreign-flow/LOCK/") other->Exec("BEGIN EXCLUSIVE");
    if (r.path == "/v2/foreign-flow/LAST/") other->Exec("COMMIT");
    return inner(r);
  });
  metricsPath_ = (dir_ / "fb.prom").string();
  int status = -1;
  auto log = RunOnce({}, "test-key", &status);
  other.reset();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log.back(), "done: 2/6 tickers have foreign data now");
  auto m = readMetrics(metricsPath_);
  EXPECT_EQ(m["foreign_backfill_tickers_stored"], 2);
  EXPECT_EQ(m["foreign_backfill_tickers_failed"], 4);
  const std::map<std::string, double> want = {{"transport", 1}, {"decode", 2}, {"store", 1}};
  for (const auto& [name, value] : m) {
    if (!name.starts_with("foreign_backfill_failures{")) continue;
    const std::string cause = name.substr(name.find('"') + 1, name.rfind('"') - name.find('"') - 1);
    EXPECT_EQ(value, want.contains(cause) ? want.at(cause) : 0) << cause;
  }
  for (const char* cause : {"transport", "decode", "store"}) {
    EXPECT_EQ(m.count(std::string("foreign_backfill_failures{cause=\"") + cause + "\"}"), 1u)
        << cause;
  }
  EXPECT_EQ(Column("SELECT DISTINCT ticker FROM snapshots ORDER BY ticker"),
            (std::vector<std::string>{"LAST", "OK"}));

  RunOnce({}, "");
  m = readMetrics(metricsPath_);
  for (const auto& [name, value] : m) {
    if (!name.starts_with("foreign_backfill_failures{")) continue;
    EXPECT_EQ(value, name == "foreign_backfill_failures{cause=\"no_key\"}" ? 6 : 0) << name;
  }
}

// An answer that the store refused is lost data, even when the run goes on and exits 0: such
// a run is no success, so the last success stays the one before it; the next clean run is one.
TEST_F(LoopTest, ARunThatLostAnAnswerToTheStoreIsNoSuccess) {
  Universe({{"A1", 3}, {"A2", 2}, {"A3", 1}});
  metricsPath_ = (dir_ / "fb.prom").string();
  RunOnce();
  const double success =
      readMetrics(metricsPath_)["foreign_backfill_last_success_timestamp_seconds"];
  ASSERT_GT(success, 0);

  clock_.Advance(std::chrono::hours(1));
  auto other = std::make_unique<testsqlite::RawDB>(dbPath_);
  ASSERT_FALSE(HasFailure());
  server_.SetHandler([&, inner = fake::ForeignFlowHandler()](const fake::Request& r) {
    if (r.path == "/v2/foreign-flow/A2/") other->Exec("BEGIN EXCLUSIVE");
    if (r.path == "/v2/foreign-flow/A3/") other->Exec("COMMIT");
    return inner(r);
  });
  int status = -1;
  auto log = RunOnce({}, "test-key", &status);
  other.reset();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log.back(), "done: 2/3 tickers have foreign data now");
  // The API answered A2, so its pause is an answer's, as in the first run.
  EXPECT_EQ(Pauses(), std::vector<Duration>(6, std::chrono::milliseconds(1200)));
  auto m = readMetrics(metricsPath_);
  EXPECT_EQ(m["foreign_backfill_exit_status"], 0);
  EXPECT_EQ(m["foreign_backfill_failures{cause=\"store\"}"], 1);
  EXPECT_EQ(m["foreign_backfill_last_success_timestamp_seconds"], success);

  clock_.Advance(std::chrono::hours(1));
  server_.SetHandler(fake::ForeignFlowHandler());
  RunOnce();
  EXPECT_EQ(readMetrics(metricsPath_)["foreign_backfill_last_success_timestamp_seconds"],
            std::chrono::duration<double>(clock_.Now().time_since_epoch()).count());
}

// What moves the last success: a run whose answers all held no data is one (the API answered;
// the tickers did not trade); a run stopped by a signal is none, even after storing tickers.
TEST_F(LoopTest, TheLastSuccessFollowsAnswersAndTheExitStatus) {
  Universe({{"A1", 2}, {"A2", 1}});
  metricsPath_ = (dir_ / "fb.prom").string();
  auto now = [this] {
    return std::chrono::duration<double>(clock_.Now().time_since_epoch()).count();
  };
  auto lastSuccess = [this] {
    return readMetrics(metricsPath_)["foreign_backfill_last_success_timestamp_seconds"];
  };
  for (const char* t : {"/v2/foreign-flow/A1/", "/v2/foreign-flow/A2/"}) {
    server_.Script(t, {{.body = R"({"symbol":"X","data":[]})"}});
  }
  RunOnce();
  EXPECT_EQ(readMetrics(metricsPath_)["foreign_backfill_tickers_empty"], 2);
  const double emptyRun = now();
  EXPECT_EQ(lastSuccess(), emptyRun);

  clock_.Advance(std::chrono::hours(1));
  server_.Reset();
  StopRequest stop;
  stop_ = &stop;
  server_.SetHandler([&stop, inner = fake::ForeignFlowHandler()](const fake::Request& r) {
    if (r.path == "/v2/foreign-flow/A2/") stop.Request(SIGTERM);
    return inner(r);
  });
  int status = -1;
  auto log = RunOnce({}, "test-key", &status);
  stop_ = nullptr;
  EXPECT_EQ(status, 143);
  EXPECT_EQ(Column("SELECT ticker FROM snapshots"), std::vector<std::string>{"A1"});
  auto m = readMetrics(metricsPath_);
  EXPECT_EQ(m["foreign_backfill_tickers_stored"], 1);
  EXPECT_EQ(m["foreign_backfill_exit_status"], 143);
  EXPECT_EQ(m["foreign_backfill_last_success_timestamp_seconds"], emptyRun);
}

}  // namespace
}  // namespace backfill
