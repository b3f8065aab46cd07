// Runs with --since and --max-credits in-process against the loopback fake and a real SQLite
// file, with a fake clock that is also the sleeper: the windows a run asks for and in which
// order, what it stores and records as covered, where the deadline and the credit limit end
// it, and that a dry run lists exactly the requests the run then makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "cmd/foreign-backfill/backfill.h"
#include "cmd/foreign-backfill/history.h"
#include "internal/base/date.h"
#include "internal/store/db.h"
#include "testing/base/fake_clock.h"
#include "testing/base/scoped_tz.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/support/database_test.h"
#include "testing/support/universe.h"

namespace backfill {
namespace {

using namespace std::chrono_literals;

const base::CivilDate kToday = *base::ParseDate("2025-03-10");  // a Monday

// The day `n` days before the run's day, as YYYY-MM-DD.
std::string ago(int n) { return base::FormatDate(base::AddDays(kToday, -n)); }

class HistoryRunTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    server_.SetHandler([this](const fake::Request& req) {
      auto symbol = fake::ForeignFlowSymbol(req);
      const bool empty =
          symbol && emptyWhen_ && emptyWhen_(*symbol, req.QueryValue("start").value_or(""));
      return fake::ForeignFlowAnswer(req, symbol.value_or(""), empty);
    });
  }

  // 09:00 in Jakarta on the run's day.
  static base::TimePoint Morning() { return base::MidnightUTC(kToday) + std::chrono::hours(2); }

  // Runs the command once; the log messages without their time stamps.
  std::vector<std::string> RunOnce(std::vector<std::string> args, int want = 0) {
    std::vector<std::string> messages;
    out_.clear();
    err_.clear();
    base::Logger log(clock_, [&](std::string_view entry) {
      std::string m(entry.substr(20));
      if (!m.empty() && m.back() == '\n') m.pop_back();
      messages.push_back(m);
    });
    Wiring w(log);
    w.baseURL = server_.BaseURL();
    w.clock = &clock_;
    w.sleeper = &clock_;
    w.runTimeout = runTimeout_;
    w.out = [this](std::string_view s) { out_ += s; };
    w.err = [this](std::string_view s) { err_ += s; };
    Inputs in;
    in.args = std::move(args);
    in.dbPath = dbPath_;
    in.apiKeyEnv = "test-key";
    in.metricsPath = metricsPath_;
    EXPECT_EQ(backfill::Run(in, w).Code(), want);
    return messages;
  }

  // The requests the fake got since the last call, as "SYMBOL start end".
  std::vector<std::string> NewCalls() {
    auto reqs = server_.Requests();
    std::vector<std::string> out;
    for (size_t i = seen_; i < reqs.size(); ++i) {
      out.push_back(fake::ForeignFlowSymbol(reqs[i]).value_or("?") + " " +
                    reqs[i].QueryValue("start").value_or("") + " " +
                    reqs[i].QueryValue("end").value_or(""));
    }
    seen_ = reqs.size();
    return out;
  }

  // The dry run's calls, as "TICKER start end" (skipped lines left out), from its table.
  std::vector<std::string> PlannedCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(out_);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
      if (f.size() >= 3 && f[1] != "-") calls.push_back(f[0] + " " + f[1] + " " + f[2]);
    }
    return calls;
  }

  // Lines of `messages` that start with `prefix`.
  static std::vector<std::string> Starting(const std::vector<std::string>& messages,
                                           const std::string& prefix) {
    std::vector<std::string> out;
    std::copy_if(messages.begin(), messages.end(), std::back_inserter(out),
                 [&](const std::string& m) { return m.starts_with(prefix); });
    return out;
  }

  testbase::ScopedTZ tz_{"Asia/Jakarta"};
  fake::Server server_;
  testbase::FakeClock clock_{Morning()};
  base::Duration runTimeout_ = 400s;
  std::string metricsPath_;
  // Answers without data for these (symbol, start); none when empty.
  std::function<bool(const std::string&, const std::string&)> emptyWhen_;
  std::string out_, err_;
  size_t seen_ = 0;
};

// A new ticker and a year: today's 90-day call, then four windows, newest first, none longer
// than the cap, none overlapping; every day of the year asked for once. A rerun asks nothing.
TEST_F(HistoryRunTest, AYearOfANewTickerNewestFirst) {
  testsupport::SeedUniverse(dbPath_, {{"BBCA", 9000}});
  const std::string since = ago(365);
  auto log = RunOnce({"--since", since});
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{
                            "BBCA " + ago(90) + " " + ago(0),
                            "BBCA " + ago(181) + " " + ago(91),
                            "BBCA " + ago(272) + " " + ago(182),
                            "BBCA " + ago(363) + " " + ago(273),
                            "BBCA " + ago(365) + " " + ago(364),
                        }));
  EXPECT_EQ(log.front(), "backfilling foreign flow for 1 tickers");
  EXPECT_EQ(Starting(log, "spend ").size(), 5u);
  EXPECT_EQ(log[log.size() - 2], "history: complete from " + since);
  EXPECT_EQ(log.back(), "done: 1/1 tickers have foreign data now");
  // Every answer is a snapshot dated today and a row of the record naming it.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM snapshots WHERE date='" + ago(0) + "'"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(Column("SELECT COUNT(*) FROM foreign_backfill_coverage c JOIN snapshots s ON "
                   "s.id=c.snapshot_id WHERE c.answered_on='" +
                   ago(0) + "'"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(Column("SELECT MIN(date) FROM foreign_flow"), std::vector<std::string>{ago(364)});

  log = RunOnce({"--since", since});
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_EQ(log,
            (std::vector<std::string>{
                "backfilling foreign flow for 1 tickers", "  BBCA skipped: stored today",
                "history: complete from " + since, "done: 1/1 tickers have foreign data now"}));
}

// Round 1 asks each ticker for its newest uncovered window in selection order, round 2 for
// the next; a ticker whose up-to-date call failed gets no history in the run.
TEST_F(HistoryRunTest, RoundsAcrossTickersAndNoneForAFailedOne) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}, {"BBBB", 800}, {"CCCC", 700}, {"DDDD", 600}});
  server_.Script("/v2/foreign-flow/CCCC/", {{.status = 404, .body = "gone"}});
  auto log = RunOnce({"--since", ago(200)});
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{
                            "AAAA " + ago(90) + " " + ago(0),
                            "BBBB " + ago(90) + " " + ago(0),
                            "CCCC " + ago(90) + " " + ago(0),
                            "DDDD " + ago(90) + " " + ago(0),
                            "AAAA " + ago(181) + " " + ago(91),
                            "BBBB " + ago(181) + " " + ago(91),
                            "DDDD " + ago(181) + " " + ago(91),
                            "AAAA " + ago(200) + " " + ago(182),
                            "BBBB " + ago(200) + " " + ago(182),
                            "DDDD " + ago(200) + " " + ago(182),
                        }));
  // CCCC's two windows are left; the tickers answered reach back to the --since day.
  EXPECT_EQ(log[log.size() - 2], "history: 6 windows stored, covered back to " + ago(200) +
                                     "; 2 left (about 1 more run)");
  EXPECT_EQ(log.back(), "done: 3/4 tickers have foreign data now");
}

// Runs from before the record (plain daily runs) left snapshots whose windows count as
// covered: only the holes between them and the days before them are asked for, each hole a
// window of its own.
TEST_F(HistoryRunTest, SnapshotsOfEarlierRunsCountAndHolesAreAskedForAlone) {
  testsupport::SeedUniverse(dbPath_, {{"BBCA", 9000}});
  // Plain runs 120, 100 and 1 day ago: [−150, −120], [−130, −100] and [−31, −1] stored. What
  // they asked was not kept, so each covers the span of its points, weekdays: [−150, −122],
  // [−130, −101] and [−31, −3] (−120, −100 and −1 fall on a Sunday, a Saturday, a Sunday).
  for (int back : {120, 100, 1}) {
    clock_.Set(Morning() - std::chrono::hours(24 * back));
    RunOnce({});
  }
  clock_.Set(Morning());
  EXPECT_EQ(Column("SELECT COUNT(*) FROM sqlite_master WHERE name='foreign_backfill_coverage'"),
            std::vector<std::string>{"0"});
  NewCalls();
  RunOnce({"--since", ago(160)});
  // Today's call takes [−30, 0]; left, newest first: the hole [−100, −32], then [−160, −151].
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{
                            "BBCA " + ago(30) + " " + ago(0),
                            "BBCA " + ago(100) + " " + ago(32),
                            "BBCA " + ago(160) + " " + ago(151),
                        }));
}

// An answer without data covers its window: the next run does not ask again, and a ticker
// answered today without data is not bought again the same day.
TEST_F(HistoryRunTest, AnEmptyAnswerCoversItsWindow) {
  testsupport::SeedUniverse(dbPath_, {{"NEWT", 900}, {"GOTO", 800}});
  // NEWT was listed 100 days ago: older windows are empty. GOTO never has data.
  emptyWhen_ = [](const std::string& symbol, const std::string& start) {
    return symbol == "GOTO" || start < ago(100);
  };
  RunOnce({"--since", ago(300)});
  auto first = NewCalls();
  EXPECT_EQ(first.size(), 2u + 2u * 3u) << first.size();
  EXPECT_EQ(Column("SELECT COUNT(*) FROM foreign_backfill_coverage WHERE points=0"),
            std::vector<std::string>{"7"});  // GOTO's four answers, NEWT's three windows

  // The same day: GOTO is not bought again, NEWT is stored today.
  auto log = RunOnce({"--incremental"});
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_EQ(Starting(log, "  "), (std::vector<std::string>{
                                     "  NEWT skipped: stored today",
                                     "  GOTO skipped: answered today with no data",
                                 }));
  EXPECT_EQ(log.back(), "done: 1/2 tickers have foreign data now");

  // The next day: the daily calls alone, as --incremental decides them.
  clock_.Advance(24h);
  log = RunOnce({"--since", ago(300)});
  const std::string tomorrow = base::FormatDate(base::AddDays(kToday, 1));
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{
                            "NEWT " + ago(29) + " " + tomorrow,
                            "GOTO " + ago(89) + " " + tomorrow,
                        }));
  EXPECT_EQ(log[log.size() - 2], "history: complete from " + ago(300));
}

// The deadline ends the history quietly: no call starts in its last seconds, nothing is
// logged as failed, and what is left waits for the next run.
TEST_F(HistoryRunTest, TheDeadlineEndsTheHistoryQuietly) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}, {"BBBB", 800}});
  runTimeout_ = 10s;  // calls start at 0, 1.2, ... 4.8 s: before 10 s less the 5 s margin
  auto log = RunOnce({"--since", ago(400)});
  EXPECT_EQ(NewCalls().size(), 5u);
  for (const std::string& m : log) {
    EXPECT_EQ(m.find("deadline"), std::string::npos) << m;
    EXPECT_EQ(m.find(" err: "), std::string::npos) << m;
  }
  // 5 calls a run, 2 of them daily: 3 history windows a run.
  EXPECT_EQ(log[log.size() - 2], "history: 3 windows stored, covered back to " + ago(181) +
                                     "; 5 left (about 2 more runs)");
}

// --max-credits: 0 makes no call at all; fewer credits than tickers leave the rest skipped,
// not failed and not done; a limit inside the history stops it mid-round.
TEST_F(HistoryRunTest, TheCreditLimitInBothPhases) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}, {"BBBB", 800}, {"CCCC", 700}});
  metricsPath_ = (dir_ / "fb.prom").string();
  auto log = RunOnce({"--max-credits", "0"});
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "backfilling foreign flow for 3 tickers",
                     "  AAAA skipped: credit limit",
                     "  BBBB skipped: credit limit",
                     "  CCCC skipped: credit limit",
                     "credit limit of 0 reached: 3 calls left for a later run",
                     "done: 0/3 tickers have foreign data now",
                 }));
  std::ifstream metrics(metricsPath_);
  std::string text((std::istreambuf_iterator<char>(metrics)), {});
  EXPECT_NE(text.find("\nforeign_backfill_tickers_skipped 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nforeign_backfill_tickers_failed 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("foreign_backfill_history_windows"), std::string::npos) << text;
  EXPECT_EQ(text.find("foreign_backfill_last_success_timestamp_seconds 0\n"), std::string::npos)
      << "a run cut by the limit alone is a success\n"
      << text;

  log = RunOnce({"--max-credits", "2"});
  EXPECT_EQ(NewCalls().size(), 2u);
  EXPECT_EQ(Starting(log, "  "), std::vector<std::string>{"  CCCC skipped: credit limit"});
  EXPECT_EQ(log.back(), "done: 2/3 tickers have foreign data now");

  // The next day, with history: 3 daily calls, then 2 of round 1's 3 windows.
  clock_.Advance(24h);
  NewCalls();
  log = RunOnce({"--since", ago(100), "--max-credits", "5"});
  auto calls = NewCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_TRUE(calls[3].starts_with("AAAA ")) << calls[3];
  EXPECT_TRUE(calls[4].starts_with("BBBB ")) << calls[4];
  EXPECT_EQ(Starting(log, "credit limit"),
            std::vector<std::string>{"credit limit of 5 reached: 1 call left for a later run"});
  metrics = std::ifstream(metricsPath_);
  text.assign(std::istreambuf_iterator<char>(metrics), {});
  EXPECT_NE(text.find("\nforeign_backfill_history_windows_stored 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nforeign_backfill_history_windows_left 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nforeign_backfill_credits_spent 5\n"), std::string::npos) << text;
}

// On the same database and day, the calls a dry run lists are exactly the requests the run
// then makes, in order: over a fresh database, one partly covered, one with holes, one with
// empty windows and answers, and limits that cut either phase.
TEST_F(HistoryRunTest, ThePlanIsTheRun) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}, {"BBBB", 800}, {"CCCC", 700}, {"EMPT", 600}});
  emptyWhen_ = [](const std::string& symbol, const std::string& start) {
    return symbol == "EMPT" || (symbol == "CCCC" && start < ago(150));
  };
  struct Step {
    const char* what;
    int daysLater;  // the clock moves on before the step
    std::vector<std::string> args;
  } steps[] = {
      {"fresh", 0, {"--since", ago(200)}},
      {"the same day again", 0, {"--since", ago(200)}},
      {"partly covered, further back, under a limit",
       1,
       {"--since", ago(400), "--max-credits", "9"}},
      {"a limit inside the first phase", 1, {"--since", ago(400), "--max-credits", "2"}},
      {"holes left by the limits", 1, {"--since", ago(500), "4"}},
      {"after a gap of weeks", 40, {"--since", ago(500)}},
      {"without history", 1, {"--incremental"}},
      {"without options", 0, {}},
  };
  std::vector<size_t> sizes;
  for (const Step& step : steps) {
    clock_.Advance(std::chrono::hours(24 * step.daysLater));
    std::vector<std::string> dry = step.args;
    dry.push_back("--dry-run");
    RunOnce(dry);
    const std::vector<std::string> planned = PlannedCalls();
    EXPECT_TRUE(NewCalls().empty()) << step.what;
    RunOnce(step.args);
    EXPECT_EQ(NewCalls(), planned) << step.what << "\n" << out_;
    sizes.push_back(planned.size());
  }
  // Each state asked for something of its own (the same day again: nothing): 4 daily calls
  // and 2 rounds; 9 credits; 2; 4 daily and the rest back to 500 days; the gap of each ticker.
  EXPECT_EQ(sizes, (std::vector<size_t>{12, 0, 9, 2, 15, 4, 4, 4}));
}

// The status line names the history phase and its round.
TEST_F(HistoryRunTest, TheStatusLineShowsThePhase) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}});
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StatusLine status(fds[1]);
    base::Logger log(clock_, status.Sink());
    Wiring w(log);
    w.baseURL = server_.BaseURL();
    w.clock = &clock_;
    w.sleeper = &clock_;
    w.status = &status;
    Inputs in;
    in.args = {"--since", ago(200)};
    in.dbPath = dbPath_;
    in.apiKeyEnv = "test-key";
    EXPECT_EQ(backfill::Run(in, w).Code(), 0);
  }
  ::close(fds[1]);
  std::string drawn;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) drawn.append(buf, n);
  ::close(fds[0]);
  EXPECT_NE(drawn.find("[1/2] AAAA \u00B7 history 1/2 \u00B7 1 stored"), std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("[2/2] AAAA \u00B7 history 2/2 \u00B7 1 stored"), std::string::npos)
      << drawn;
}

}  // namespace
}  // namespace backfill
