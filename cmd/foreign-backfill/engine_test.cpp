// The run engine's rules as tables in memory: a caller of the test's own answers each call as
// the case says, on a fake clock that is also the sleeper. The pacing and the deadline, the
// credit limit in both phases, who gets history, a store that stops the run, and what the
// record counts; then the dry run's play of a plan and its totals.
#include "cmd/foreign-backfill/engine.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmd/foreign-backfill/dry_run.h"
#include "testing/base/fake_clock.h"

namespace backfill {
namespace {

using namespace std::chrono_literals;

base::CivilDate day(const char* text) { return *base::ParseDate(text); }

// Answers each call with what `answer` gives for (ticker, history), booking a credit for
// every answered or refused one; notes every call as "TICKER" or "TICKER h".
class TableCaller final : public Caller {
 public:
  using Answer = std::function<CallOutcome(const std::string&, bool)>;
  explicit TableCaller(Answer answer) : answer_(std::move(answer)) {}

  CallOutcome Call(const CallRequest& c, const base::Deadline& deadline) override {
    const std::string& ticker = c.ticker;
    const bool history = c.history;
    calls.push_back(ticker + (history ? " h" : ""));
    if (!deadline.Err().ok()) {
      return history ? CallOutcome{.result = Result::kCut}
                     : CallOutcome{.result = Result::kFailed,
                                   .cause = sectors::FailureCause::kDeadline};
    }
    CallOutcome o = answer_(ticker, history);
    if (o.result != Result::kFailed && o.result != Result::kCut) o.credits = 1;
    return o;
  }

  std::vector<std::string> calls;

 private:
  Answer answer_;
};

CallOutcome stored(const std::string&, bool) { return {.result = Result::kStored}; }

// Three tickers, the second stored today, and history windows for all of them: AAAA two,
// BBBB one, CCCC two.
struct ThreeTickers {
  base::CivilDate today = day("2026-12-21");
  std::vector<std::string> tickers = {"AAAA", "BBBB", "CCCC"};
  RunPlan plan;
  ThreeTickers() {
    plan.since = day("2026-06-01");
    plan.today = {PlanFromState({"2026-12-18", false}, today),
                  PlanFromState({std::nullopt, true}, today), PlanFromState({}, today)};
    const long long t = base::DaysFromCivil(today);
    plan.history = Rounds({{{t - 121, t - 31}, {t - 212, t - 122}},
                           {{t - 200, t - 190}},
                           {{t - 181, t - 91}, {t - 203, t - 182}}});
  }
};

// "AAAA call;BBBB skip;CCCC limit;AAAA h1;" from a record.
std::string shape(const std::vector<std::string>& tickers, const RunRecord& record) {
  std::string out;
  for (const CallRecord& c : record.Calls()) {
    out += tickers[c.ticker];
    switch (c.result) {
      case Result::kSkipped:
        out += " skip";
        break;
      case Result::kLimit:
        out += " limit";
        break;
      case Result::kFailed:
        out += c.cause == sectors::FailureCause::kDeadline ? " late" : " failed";
        break;
      case Result::kRefused:
        out += " refused";
        break;
      case Result::kCut:
        out += " cut";
        break;
      case Result::kStored:
      case Result::kEmpty:
        out += c.phase == Phase::kHistory ? " h" + std::to_string(c.round) : " call";
        break;
    }
    out += ";";
  }
  return out;
}

struct Walk {
  RunRecord record;
  EngineEnding ending;
  std::vector<std::string> calls;
  std::vector<base::Duration> sleeps;
};

Walk walk(const ThreeTickers& t, TableCaller::Answer answer, std::optional<int64_t> limit = {},
          base::Duration timeout = 400s, base::Duration pause = 1s) {
  testbase::FakeClock clock(base::MidnightUTC(t.today));
  Pacing pacing;
  pacing.runTimeout = timeout;
  pacing.pauseAfterAnswer = pause;
  const base::Deadline deadline = base::Deadline::After(clock, pacing.runTimeout);
  TableCaller caller(std::move(answer));
  Walk w{RunRecord(static_cast<int64_t>(t.tickers.size())), {}, {}, {}};
  w.ending = RunCalls(t.tickers, t.plan, t.today, limit, pacing, deadline, caller,
                      Effects{.sleeper = &clock}, w.record);
  w.calls = caller.calls;
  w.sleeps = clock.Sleeps();
  return w;
}

// A run played through: the order of its calls, and where the credit limit and the deadline
// cut it, in both phases.
TEST(EngineTest, TheLimitAndTheDeadlineInBothPhases) {
  const ThreeTickers t;
  struct Case {
    const char* what;
    std::optional<int64_t> limit;
    base::Duration timeout;
    const char* lines;
    int64_t credits, left;
    bool limitReached;
    HistoryEnd end;
  } cases[] = {
      {"no limit", std::nullopt, 400s,
       "AAAA call;BBBB skip;CCCC call;AAAA h1;BBBB h1;CCCC h1;AAAA h2;CCCC h2;", 7, 0, false,
       HistoryEnd::kNone},
      {"limit 0", 0, 400s, "AAAA limit;BBBB skip;CCCC limit;", 0, 5, true, HistoryEnd::kLimit},
      {"limit 1: the second call and all history", 1, 400s, "AAAA call;BBBB skip;CCCC limit;", 1, 5,
       true, HistoryEnd::kLimit},
      {"limit mid-round", 4, 400s, "AAAA call;BBBB skip;CCCC call;AAAA h1;BBBB h1;", 4, 3, true,
       HistoryEnd::kLimit},
      // Calls start at 0, 1, 2 and 3 s: the fourth with 5 s left, the fifth with 4.
      {"the deadline ends the history", std::nullopt, 8s,
       "AAAA call;BBBB skip;CCCC call;AAAA h1;BBBB h1;", 4, 3, false, HistoryEnd::kDeadline},
      {"the deadline passes in the first phase", std::nullopt, 1s, "AAAA call;BBBB skip;CCCC late;",
       1, 5, false, HistoryEnd::kDeadline},
  };
  for (const auto& c : cases) {
    const Walk w = walk(t, stored, c.limit, c.timeout);
    EXPECT_EQ(shape(t.tickers, w.record), c.lines) << c.what;
    EXPECT_EQ(w.record.Tally().credits, c.credits) << c.what;
    EXPECT_EQ(w.record.Tally().historyLeft, c.left) << c.what;
    EXPECT_EQ(w.ending.limitReached, c.limitReached) << c.what;
    EXPECT_EQ(w.ending.historyEnd, c.end) << c.what;
  }
}

// What the record counts for each outcome of either phase, and who gets history.
TEST(EngineTest, TheRecordCountsEachOutcomeOnce) {
  const ThreeTickers t;
  using FC = sectors::FailureCause;
  struct Case {
    const char* what;
    TableCaller::Answer answer;
    const char* lines;
    // stored, empty, failed, historyStored, historyEmpty, historyFailed, store, http5xx
    std::vector<int64_t> counts;
    bool stops;
  } cases[] = {
      {"a failed up-to-date call: no history for that ticker",
       [](const std::string& s, bool h) {
         if (s == "AAAA" && !h)
           return CallOutcome{.result = Result::kFailed, .cause = FC::kHTTP5xx};
         return CallOutcome{.result = Result::kStored};
       },
       "AAAA failed;BBBB skip;CCCC call;BBBB h1;CCCC h1;CCCC h2;",
       {1, 0, 1, 3, 0, 0, 0, 1},
       false},
      {"failed and empty history windows count apart, and under their cause",
       [](const std::string& s, bool h) {
         if (h && s == "AAAA") return CallOutcome{.result = Result::kFailed, .cause = FC::kHTTP5xx};
         if (h && s == "CCCC") return CallOutcome{.result = Result::kEmpty};
         return CallOutcome{.result = Result::kStored};
       },
       "AAAA call;BBBB skip;CCCC call;AAAA failed;BBBB h1;CCCC h1;AAAA failed;CCCC h2;",
       {2, 0, 0, 3, 2, 2, 0, 2},
       false},
      {"a store that can write nothing stops the history as it stops the daily calls",
       [](const std::string&, bool h) {
         if (h) return CallOutcome{.result = Result::kRefused, .storeUnwritable = true};
         return CallOutcome{.result = Result::kStored};
       },
       "AAAA call;BBBB skip;CCCC call;AAAA refused;",
       {2, 0, 0, 0, 0, 1, 1, 0},
       true},
      {"two refusals in a row stop the run",
       [](const std::string&, bool) { return CallOutcome{.result = Result::kRefused}; },
       "AAAA refused;BBBB skip;CCCC refused;",
       {0, 0, 2, 0, 0, 0, 2, 0},
       true},
      {"refusals for a lock do not",
       [](const std::string&, bool) {
         return CallOutcome{.result = Result::kRefused, .storeBusy = true};
       },
       "AAAA refused;BBBB skip;CCCC refused;BBBB refused;",
       {0, 0, 2, 0, 0, 1, 3, 0},
       false},
  };
  for (const auto& c : cases) {
    const Walk w = walk(t, c.answer);
    EXPECT_EQ(shape(t.tickers, w.record), c.lines) << c.what;
    const Summary& s = w.record.Tally();
    EXPECT_EQ((std::vector<int64_t>{s.stored, s.empty, s.failed, s.historyStored, s.historyEmpty,
                                    s.historyFailed, s.storeFailures, s.FailuresOf(FC::kHTTP5xx)}),
              c.counts)
        << c.what;
    EXPECT_EQ(w.ending.storeUnwritable, c.stops) << c.what;
    EXPECT_EQ(s.Done(), s.stored + 1) << c.what;  // BBBB was stored today
  }
}

// The pause after each call: the answer's after an answer (one the store refused included),
// the error's after a failure, none after a skip.
TEST(EngineTest, ThePauseFollowsTheOutcome) {
  ThreeTickers t;
  t.plan.since.reset();
  t.plan.history.clear();
  const Walk w = walk(t, [](const std::string& s, bool) {
    if (s == "AAAA") return CallOutcome{.result = Result::kRefused, .storeBusy = true};
    return CallOutcome{.result = Result::kFailed, .cause = sectors::FailureCause::kTransport};
  });
  EXPECT_EQ(w.sleeps, (std::vector<base::Duration>{1s, 2s}));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"AAAA", "CCCC"}));
}

// A newer day that an answer after the probes shows (the probes all held nothing newer)
// raises the bar for the tickers after it: they are asked, not skipped as current.
TEST(EngineTest, ANewerDayAfterTheProbesIsAskedFor) {
  const base::CivilDate today = day("2026-12-21"), known = day("2026-12-18");
  const std::vector<std::string> tickers = {"AAAA", "BBBB", "CCCC", "DDDD"};
  RunPlan plan;
  for (size_t i = 0; i < tickers.size(); ++i) {
    TickerPlan p = PlanFromState({"2026-12-18", false}, today);
    p.newestDay = known;
    plan.today.push_back(p);
  }
  plan.today[1].newestDay = day("2026-12-17");  // BBBB lags, so it is asked
  plan.published = Published{.known = known, .settled = false, .probes = {0}};
  ThreeTickers t;
  t.tickers = tickers;
  t.plan = plan;
  t.today = today;
  const long long k = base::DaysFromCivil(known);
  const Walk w = walk(t, [k](const std::string& s, bool) {
    // The probe's ticker is suspended; BBBB, asked because it lags, shows the new day.
    return CallOutcome{.result = Result::kStored, .newest = s == "BBBB" ? k + 1 : k};
  });
  EXPECT_EQ(w.calls, (std::vector<std::string>{"AAAA", "BBBB", "CCCC", "DDDD"}));
}

// The dry run's play: how the pacing and the deadline come out over n answered calls.
TEST(DryRunTest, ThePacingAndTheDeadlineOfAPlayedPlan) {
  const base::CivilDate today = day("2026-12-21");
  struct Case {
    int64_t calls, reached;
    base::Duration pacing;
  } cases[] = {
      {0, 0, 0s},
      {2, 2, 2400ms},
      {334, 334, 334 * 1200ms},  // the last call starts at 399.6 s
      {335, 334, 334 * 1200ms + 2s},
      {400, 334, 334 * 1200ms + 66 * 2s},
  };
  for (const auto& c : cases) {
    std::vector<std::string> tickers(static_cast<size_t>(c.calls), "T");
    RunPlan plan;
    plan.today.assign(tickers.size(), WindowPlan(today));
    RunRecord record(c.calls);
    const DryRunTotals totals = PlayPlan(tickers, plan, today, std::nullopt, Pacing{}, record);
    EXPECT_EQ(totals.calls, c.calls) << c.calls;
    EXPECT_EQ(totals.reached, c.reached) << c.calls;
    EXPECT_EQ(totals.pacing, c.pacing) << c.calls;
    EXPECT_EQ(totals.credits, c.reached) << c.calls;
  }
}

TEST(DryRunTest, TotalsOfAHistoryRun) {
  const base::CivilDate today = day("2026-12-21");  // a Monday
  RunPlan plan;
  plan.since = day("2025-12-21");
  DryRunTotals sim;
  sim.calls = 1;
  sim.reached = 1;
  sim.credits = 1;
  sim.pacing = 1200ms;
  struct Case {
    const char* what;
    int64_t planned, made, left;
    std::optional<int64_t> runs, limit;
    bool limitStops;
    const char* want;
  } cases[] = {
      {"one of everything", 0, 0, 0, 0, std::nullopt, false,
       "total: 1 ticker, 1 call, 1 credit, 1.2 s of pacing; the deadline is not reached\n"
       "history: complete from 2025-12-21\n"},
      {"all in this run", 4, 4, 0, 0, std::nullopt, false,
       "total: 1 ticker, 1 call, 1 credit, 1.2 s of pacing; the deadline is not reached\n"
       "history: 4 windows from 2025-12-21 in 1 round, all in this run: complete today\n"},
      {"runs left", 1600, 230, 1370, 6, std::nullopt, false,
       "total: 1 ticker, 1 call, 1 credit, 1.2 s of pacing; the deadline is not reached\n"
       "history: 1600 windows from 2025-12-21 in 1 round, 230 in this run; 1370 left after it: "
       "about 6 more runs like this one at the deadline, complete on 2026-12-29 with one run a "
       "trading day\n"},
      {"one run left under a limit", 2, 1, 1, 1, 1, true,
       "total: 1 ticker, 1 call, 1 credit, 1.2 s of pacing; the deadline is not reached; credit "
       "limit of 1 reached: 1 call left for a later run\n"
       "history: 2 windows from 2025-12-21 in 1 round, 1 in this run; 1 left after it: about 1 "
       "more run like this one at this credit limit and the deadline, complete on 2026-12-22 with "
       "one run a "
       "trading day\n"},
      {"no room", 2, 0, 2, std::nullopt, 1, true,
       "total: 1 ticker, 1 call, 1 credit, 1.2 s of pacing; the deadline is not reached; credit "
       "limit of 1 reached: 2 calls left for a later run\n"
       "history: 2 windows from 2025-12-21 in 1 round, 0 in this run; 2 left after it: a run like "
       "this one at this credit limit and the deadline has no room for history after its 1 "
       "up-to-date call\n"},
  };
  for (const auto& c : cases) {
    sim.historyPlanned = c.planned;
    sim.historyMade = c.made;
    sim.historyLeft = c.left;
    sim.historyRounds = c.planned > 0 ? 1 : 0;
    sim.runsNeeded = c.runs;
    sim.limitStops = c.limitStops;
    EXPECT_EQ(FormatDryRunTotals(1, plan, sim, c.limit, today, Pacing{}), c.want) << c.what;
  }
}

}  // namespace
}  // namespace backfill
