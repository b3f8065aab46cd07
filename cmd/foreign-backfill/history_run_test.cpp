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
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "cmd/foreign-backfill/backfill.h"
#include "cmd/foreign-backfill/history.h"
#include "internal/base/date.h"
#include "internal/store/db.h"
#include "testing/base/fake_clock.h"
#include "testing/base/scoped_tz.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/promtool.h"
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
      if (symbol && refused_.contains(*symbol)) return fake::Answer{.status = 404, .body = "gone"};
      const bool empty =
          symbol && emptyWhen_ && emptyWhen_(*symbol, req.QueryValue("start").value_or(""));
      auto start = req.QueryValue("start"), end = req.QueryValue("end");
      if (!symbol || empty || !start || !end || !base::ParseDate(*start) ||
          !base::ParseDate(*end) || (!publishedThrough_ && !lastDayOf_.contains(*symbol))) {
        return fake::ForeignFlowAnswer(req, symbol.value_or(""), empty);
      }
      // Points up to what the API has published (and, for a suspended ticker, its last day).
      std::string through = std::min(*end, publishedThrough_.value_or(*end));
      if (auto it = lastDayOf_.find(*symbol); it != lastDayOf_.end()) {
        through = std::min(through, it->second);
      }
      return fake::Answer{.body = fake::ForeignFlowBody(*symbol, *start, through)};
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
    w.pacing.runTimeout = runTimeout_;
    w.pacing.pauseAfterAnswer = pauseAfterAnswer_;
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

  // Runs the command once with a status line drawn into a pipe; what was drawn.
  std::string RunDrawingTheStatusLine(std::vector<std::string> args) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    {
      StatusLine status(fds[1]);
      base::Logger log(clock_, status.Sink());
      Wiring w(log);
      w.baseURL = server_.BaseURL();
      w.clock = &clock_;
      w.sleeper = &clock_;
      w.status = &status;
      w.pacing.runTimeout = runTimeout_;
      Inputs in;
      in.args = std::move(args);
      in.dbPath = dbPath_;
      in.apiKeyEnv = "test-key";
      EXPECT_EQ(backfill::Run(in, w).Code(), 0);
    }
    ::close(fds[1]);
    std::string drawn;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) drawn.append(buf, n);
    ::close(fds[0]);
    return drawn;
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
  base::Duration pauseAfterAnswer_ = 1200ms;
  std::string metricsPath_;
  // Answers without data for these (symbol, start); none when empty.
  std::function<bool(const std::string&, const std::string&)> emptyWhen_;
  // The newest day the API has published (every day up to each call's end when none), and
  // the last day of suspended tickers.
  std::optional<std::string> publishedThrough_;
  std::map<std::string, std::string> lastDayOf_;
  std::set<std::string> refused_;  // answered 404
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
  EXPECT_EQ(log[log.size() - 3], "history: complete from " + since);
  EXPECT_EQ(log.back(), "done: 1/1 tickers have foreign data now");
  // Every answer is a snapshot dated by the day it is for (today's, each history window's last
  // day) and a row of the record naming it, answered today.
  EXPECT_EQ(Column("SELECT date FROM snapshots ORDER BY id"),
            (std::vector<std::string>{ago(0), ago(91), ago(182), ago(273), ago(364)}));
  EXPECT_EQ(Column("SELECT COUNT(*) FROM foreign_backfill_coverage c JOIN snapshots s ON "
                   "s.id=c.snapshot_id WHERE c.answered_on='" +
                   ago(0) + "'"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(Column("SELECT MIN(date) FROM foreign_flow"), std::vector<std::string>{ago(364)});

  log = RunOnce({"--since", since});
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_EQ(log, (std::vector<std::string>{
                     "backfilling foreign flow for 1 tickers", "  BBCA skipped: stored today",
                     "history: complete from " + since, "published: " + ago(0),
                     "done: 1/1 tickers have foreign data now"}));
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
  EXPECT_EQ(log[log.size() - 3], "history: 6 windows stored, covered back to " + ago(200) +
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
  EXPECT_EQ(log[log.size() - 3], "history: complete from " + ago(300));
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
  EXPECT_EQ(log[log.size() - 3], "history: 3 windows stored, covered back to " + ago(181) +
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
  // Kept back by the limit: not skipped as answered today.
  EXPECT_NE(text.find("\nforeign_backfill_tickers_skipped 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nforeign_backfill_tickers_limit_skipped 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nforeign_backfill_tickers_failed 0\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("foreign_backfill_history_windows"), std::string::npos) << text;
  EXPECT_NE(text.find("\nforeign_backfill_last_success_timestamp_seconds 0.000\n"),
            std::string::npos)
      << "a run the limit kept from every up-to-date call is no success\n"
      << text;

  log = RunOnce({"--max-credits", "2"});
  EXPECT_EQ(NewCalls().size(), 2u);
  EXPECT_EQ(Starting(log, "  "), std::vector<std::string>{"  CCCC skipped: credit limit"});
  EXPECT_EQ(log.back(), "done: 2/3 tickers have foreign data now");
  metrics = std::ifstream(metricsPath_);
  text.assign(std::istreambuf_iterator<char>(metrics), {});
  EXPECT_EQ(text.find("\nforeign_backfill_last_success_timestamp_seconds 0.000\n"),
            std::string::npos)
      << "a run that made some of its up-to-date calls is one\n"
      << text;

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
  EXPECT_EQ(testproc::PromtoolMetricsProblems(metricsPath_), "");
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

// Where the deadline ends the history, the dry run and the run agree to the call: with a 10 s
// deadline and a 1.25 s pause the fifth call starts with exactly 5 s left, which the history's
// margin still allows.
TEST_F(HistoryRunTest, ThePlanIsTheRunAtTheDeadline) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}, {"BBBB", 800}});
  runTimeout_ = 10s;
  pauseAfterAnswer_ = 1250ms;
  RunOnce({"--since", ago(800), "--dry-run"});
  const std::vector<std::string> planned = PlannedCalls();
  EXPECT_NE(err_.find("deadline ends the history after call 5"), std::string::npos) << err_;
  RunOnce({"--since", ago(800)});
  EXPECT_EQ(NewCalls(), planned);
  EXPECT_EQ(planned.size(), 5u);
}

// An answer without data for a window between stored days is no proof yet: the run says so,
// a later day asks the window once more, and a second answer without data confirms it.
TEST_F(HistoryRunTest, AnEmptyWindowBetweenStoredDaysIsAskedAgainOnALaterDay) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}});
  RunOnce({"--incremental"});
  NewCalls();
  Column("INSERT INTO foreign_flow(ticker, date, net_inflow) VALUES('AAAA', '" + ago(190) +
         "', 1) RETURNING ticker");
  emptyWhen_ = [](const std::string&, const std::string& start) { return start == ago(181); };
  auto log = RunOnce({"--since", ago(181)});
  EXPECT_EQ(NewCalls(), std::vector<std::string>{"AAAA " + ago(181) + " " + ago(91)});
  EXPECT_EQ(Starting(log, "  AAAA history"),
            std::vector<std::string>{"  AAAA history " + ago(181) + " to " + ago(91) +
                                     " answered without data between stored days: asked again "
                                     "on a later day"});
  // The same day it counts: nothing is asked again.
  RunOnce({"--since", ago(181)});
  EXPECT_TRUE(NewCalls().empty());

  clock_.Advance(24h);
  log = RunOnce({"--since", ago(181)});
  const std::vector<std::string> calls = NewCalls();
  ASSERT_EQ(calls.size(), 2u);  // the day's call, then the window once more
  EXPECT_EQ(calls[1], "AAAA " + ago(181) + " " + ago(91));
  EXPECT_TRUE(Starting(log, "  AAAA history").empty());  // confirmed
  clock_.Advance(24h);
  RunOnce({"--since", ago(181)});
  EXPECT_EQ(NewCalls().size(), 1u);  // the day's call alone
}

// How many more runs the history needs is projected from a trading day, when every selected
// ticker needs its up-to-date call, not from a run whose tickers were all stored already;
// with the day's passes named, from all of them.
TEST_F(HistoryRunTest, TheProjectionCountsATradingDaysUpToDateCalls) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}, {"BBBB", 800}, {"CCCC", 700}});
  RunOnce({"--incremental"});
  NewCalls();
  // Every ticker stored today: the three credits all go to history.
  auto log = RunOnce({"--since", ago(400), "--max-credits", "3", "--dry-run"});
  EXPECT_NE(err_.find("12 windows from " + ago(400) +
                      " in 4 rounds, 3 in this run; 9 left after "
                      "it: a run like this one at this credit limit and the deadline has no room "
                      "for history after its 3 up-to-date calls\n"),
            std::string::npos)
      << err_;
  log = RunOnce({"--since", ago(400), "--max-credits", "3"});
  EXPECT_EQ(NewCalls().size(), 3u);
  EXPECT_EQ(Starting(log, "history:"),
            std::vector<std::string>{"history: 3 windows stored, covered back to " + ago(181) +
                                     "; 9 left (a run like this one at this credit limit and the "
                                     "deadline has no room for them)"});
  // Two passes a day of three credits each: three windows a day.
  log = RunOnce({"--since", ago(400), "--max-credits", "3", "--pass", "2/2"});
  EXPECT_EQ(Starting(log, "history:"),
            std::vector<std::string>{"history: 3 windows stored, covered back to " + ago(272) +
                                     "; 6 left (about 2 more days of 2 passes)"});
}

// The status line names the history phase and its round.
TEST_F(HistoryRunTest, TheStatusLineShowsThePhase) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}});
  const std::string drawn = RunDrawingTheStatusLine({"--since", ago(200)});
  EXPECT_NE(drawn.find("[1/2] AAAA \u00B7 history 1/2 \u00B7 1 stored"), std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("[2/2] AAAA \u00B7 history 2/2 \u00B7 1 stored"), std::string::npos)
      << drawn;
  // After the up-to-date call, the two windows to come count: 1.2 s of pause and 2 × 1.2 s.
  EXPECT_NE(
      drawn.find(
          "[1/1] AAAA \u00B7 1 stored \u00B7 0 failed \u00B7 1 credits \u00B7 about 4 s left"),
      std::string::npos)
      << drawn;
}

// In the history phase the estimate stops at the deadline, where the history ends.
TEST_F(HistoryRunTest, TheStatusLineEstimateStopsAtTheDeadline) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}});
  runTimeout_ = 8s;
  const std::string drawn = RunDrawingTheStatusLine({"--since", ago(800)});
  // The first window's call at 1.2 s: after its pause 5.6 s are left, so one more window
  // starts before the last 5 s, not the other six.
  EXPECT_NE(drawn.find("[1/8] AAAA \u00B7 history 1/8 \u00B7 1 stored \u00B7 0 failed \u00B7 "
                       "2 credits \u00B7 about 2 s left"),
            std::string::npos)
      << drawn;
}

// --incremental over the days of a week: what the API has published decides who is current.
class FreshnessRunTest : public HistoryRunTest {
 protected:
  // The day `n` days after the first run's day.
  static std::string later(int n) { return base::FormatDate(base::AddDays(kToday, n)); }
  // 17:30 in Jakarta, `n` days after the first run's day.
  void EveningOf(int n) {
    clock_.Set(Morning() + std::chrono::hours(24 * n) + std::chrono::minutes(510));
  }
};

// A start during the day stores answers that end before the day's close: the evening's run
// learns from one probe that a newer day is out and asks every ticker again; its second pass
// finds it settled and asks nothing.
TEST_F(FreshnessRunTest, AMorningRunDoesNotKeepTheEveningsDay) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}, {"BBBB", 800}, {"CCCC", 700}});
  publishedThrough_ = ago(3);  // Friday's close
  auto log = RunOnce({"--incremental"});
  EXPECT_EQ(NewCalls().size(), 3u);
  EXPECT_EQ(log[log.size() - 2], "published: " + ago(3));

  EveningOf(0);
  publishedThrough_ = ago(0);
  metricsPath_ = (dir_ / "fb.prom").string();
  log = RunOnce({"--incremental"});
  {
    // The day learned, as its 00:00 in Jakarta.
    std::ifstream metrics(metricsPath_);
    const std::string text((std::istreambuf_iterator<char>(metrics)), {});
    const auto midnight = std::chrono::duration_cast<std::chrono::seconds>(
        (base::MidnightUTC(kToday) - 7h).time_since_epoch());
    EXPECT_NE(text.find("\nforeign_backfill_published_day_timestamp_seconds " +
                        std::to_string(midnight.count()) + "\n"),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"AAAA " + ago(30) + " " + ago(0),
                                                  "BBBB " + ago(30) + " " + ago(0),
                                                  "CCCC " + ago(30) + " " + ago(0)}));
  EXPECT_EQ(log[log.size() - 2], "published: " + ago(0));
  EXPECT_EQ(log.back(), "done: 3/3 tickers have foreign data now");

  log = RunOnce({"--incremental"});
  EXPECT_TRUE(NewCalls().empty());
  EXPECT_EQ(Starting(log, "  "), (std::vector<std::string>{"  AAAA skipped: stored today",
                                                           "  BBBB skipped: stored today",
                                                           "  CCCC skipped: stored today"}));
}

// On a day the exchange publishes nothing (a weekday holiday), each pass buys its probes and
// the calls of the tickers that lag, nothing else: a suspended top ticker, answered after the
// newest day was out, is current and never chosen to probe; one that failed is asked.
TEST_F(FreshnessRunTest, ANonTradingDayBuysTheProbesAndWhatLags) {
  testsupport::SeedUniverse(
      dbPath_,
      {{"SUSP", 990}, {"AAAA", 900}, {"BBBB", 800}, {"CCCC", 700}, {"DDDD", 600}, {"FAIL", 500}});
  lastDayOf_["SUSP"] = ago(10);
  EveningOf(0);
  publishedThrough_ = ago(0);
  refused_ = {"FAIL"};
  RunOnce({"--incremental"});
  EXPECT_EQ(NewCalls().size(), 6u);
  // The second pass: settled by Monday's answers. SUSP was asked before any answer told that
  // Monday was out, so it is asked once more; then its answer reflects Monday.
  RunOnce({"--incremental"});
  EXPECT_EQ(NewCalls(), (std::vector<std::string>{"SUSP " + ago(30) + " " + ago(0),
                                                  "FAIL " + ago(90) + " " + ago(0)}));

  refused_.clear();
  EveningOf(1);  // nothing newer than Monday is published on Tuesday
  const std::string nothing = " skipped: nothing newer than " + ago(0) + " published";
  std::vector<std::string> probes = {"AAAA " + later(1 - 30) + " " + later(1),
                                     "BBBB " + later(1 - 30) + " " + later(1),
                                     "CCCC " + later(1 - 30) + " " + later(1)};
  auto log = RunOnce({"--incremental"});
  std::vector<std::string> want = probes;
  want.push_back("FAIL " + later(1 - 90) + " " + later(1));  // it lags: nothing stored
  EXPECT_EQ(NewCalls(), want);
  EXPECT_EQ(Starting(log, "  "),
            (std::vector<std::string>{"  SUSP" + nothing, "  DDDD" + nothing}));
  EXPECT_EQ(log[log.size() - 2], "published: " + ago(0));
  EXPECT_EQ(log.back(), "done: 4/6 tickers have foreign data now");
  // The second pass: the probes alone.
  log = RunOnce({"--incremental"});
  EXPECT_EQ(NewCalls(), probes);
  EXPECT_EQ(Starting(log, "  "), (std::vector<std::string>{"  SUSP" + nothing, "  DDDD" + nothing,
                                                           "  FAIL skipped: stored today"}));
  EXPECT_EQ(log.back(), "done: 4/6 tickers have foreign data now");

  // Wednesday's close is out: one probe finds it, and every ticker is asked, the suspended
  // one too.
  EveningOf(2);
  publishedThrough_ = later(2);
  RunOnce({"--incremental"});
  EXPECT_EQ(NewCalls().size(), 6u);
}

// The dry run lists the probes first and the rest as the run makes them when a newer day is
// out; its totals say what a run spends when none is. Against an API that has published a new
// day the run is the plan; against one that has not, it makes only the probes.
TEST_F(FreshnessRunTest, TheDryRunShowsTheProbes) {
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}, {"BBBB", 800}, {"CCCC", 700}, {"DDDD", 600}});
  EveningOf(0);
  publishedThrough_ = ago(0);
  RunOnce({"--incremental"});
  NewCalls();

  EveningOf(1);
  RunOnce({"--incremental", "--dry-run"});
  const std::string w = "\t" + later(1 - 30) + "\t" + later(1) + "\t1\t";
  EXPECT_EQ(out_,
            "ticker\tstart\tend\tcredits\tnote\n"
            "AAAA" +
                w + "probe: newer than " + ago(0) +
                "?\n"
                "BBBB" +
                w + "\nCCCC" + w + "\nDDDD" + w + "\n");
  EXPECT_NE(err_.find("if the probes find nothing newer than " + ago(0) +
                      ": 3 calls, 3 credits, 3.6 s of pacing\n"),
            std::string::npos)
      << err_;
  const std::vector<std::string> planned = PlannedCalls();
  publishedThrough_ = later(1);
  RunOnce({"--incremental"});
  EXPECT_EQ(NewCalls(), planned);

  EveningOf(2);  // Wednesday: nothing newer than Tuesday
  RunOnce({"--incremental"});
  EXPECT_EQ(NewCalls().size(), 3u);
}

}  // namespace
}  // namespace backfill
