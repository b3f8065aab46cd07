// The windows of --incremental at their boundaries, the dry run's notes, the key check and
// the deadline forecast.
#include "cmd/foreign-backfill/plan.h"

#include <gtest/gtest.h>

namespace backfill {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the text must be a valid YYYY-MM-DD date.
base::CivilDate day(const char* text) { return *base::ParseDate(text); }

// Walks the newest stored day back from today across both boundaries, 30 and 90 days, with a case
// on each side of them. The note is checked with the window because PlanNote depends on flags that
// the dates alone do not show.
TEST(PlanTest, WindowFromWhatIsStored) {
  const base::CivilDate today = day("2025-03-31");  // today − 30 = 03-01, today − 90 = 2024-12-31
  struct Case {
    const char* what;
    store::FlowState state;
    Fetch fetch;
    const char* start;  // "" when skipped
    const char* note;
  } cases[] = {
      {"nothing stored", {}, Fetch::kNew, "2024-12-31", "new: 90 days"},
      {"stored today, no rows", {std::nullopt, true}, Fetch::kSkip, "", "skipped: stored today"},
      {"stored today beats a gap", {"2024-01-01", true}, Fetch::kSkip, "", "skipped: stored today"},
      {"yesterday", {"2025-03-30", false}, Fetch::kWindow, "2025-03-01", ""},
      {"exactly 30 days ago", {"2025-03-01", false}, Fetch::kWindow, "2025-03-01", ""},
      {"31 days ago", {"2025-02-28", false}, Fetch::kGap, "2025-03-01", "gap since 2025-02-28"},
      {"45 days ago", {"2025-02-14", false}, Fetch::kGap, "2025-02-15", "gap since 2025-02-14"},
      {"91 days ago: the day after is the oldest asked",
       {"2024-12-30", false},
       Fetch::kGap,
       "2024-12-31",
       "gap since 2024-12-30"},
      {"92 days ago: one day left",
       {"2024-12-29", false},
       Fetch::kGap,
       "2024-12-31",
       "gap since 2024-12-29; days before 2024-12-31 left"},
      {"a year ago",
       {"2024-03-31", false},
       Fetch::kGap,
       "2024-12-31",
       "gap since 2024-03-31; days before 2024-12-31 left"},
      {"in the future", {"2099-01-01", false}, Fetch::kWindow, "2025-03-01", ""},
      {"not a date",
       {"2025-1-5", false},
       Fetch::kWindow,
       "2025-03-01",
       "newest stored day unreadable: last 30 days"},
  };
  for (const auto& c : cases) {
    // `emptyToday` is left at its default of false, so kSkipEmpty does not occur in these cases.
    TickerPlan p = PlanFromState(c.state, today);
    EXPECT_EQ(p.fetch, c.fetch) << c.what;
    EXPECT_EQ(p.start, c.start) << c.what;
    EXPECT_EQ(p.end, c.fetch == Fetch::kSkip ? "" : "2025-03-31") << c.what;
    EXPECT_EQ(PlanNote(p), c.note) << c.what;
  }
  // Without the option: the 30 days ending today, across a month and a year end.
  EXPECT_EQ(WindowPlan(day("2025-03-02")).start, "2025-01-31");
  // Counting back 30 days from 2025-01-15, 15 days reach 2024-12-31 and the other 15 reach
  // 2024-12-16.
  EXPECT_EQ(WindowPlan(day("2025-01-15")).start, "2024-12-16");
}

TEST(PlanTest, KeysThatCannotBeSent) {
  auto env = [](std::string key) { return APIKeyReading{std::move(key), KeyFrom::kEnvironment}; };
  EXPECT_EQ(KeyProblem(env("abc-123")), "");
  EXPECT_EQ(KeyProblem(env(" abc ")), "");  // the client trims blanks around it
  EXPECT_EQ(KeyProblem(env("")), "SECTORS_API_KEY is empty");
  EXPECT_EQ(KeyProblem(env(" \t ")), "SECTORS_API_KEY is empty");
  // A trailing carriage return is not trimmed as the blanks above are, so a key taken from a line
  // with a Windows line ending is refused.
  EXPECT_EQ(KeyProblem(env("abc\r")), "SECTORS_API_KEY holds a control character");
  // The explicit length of 4 keeps the NUL inside the string. Without it the constructor would
  // stop at "ab", and the case would test an ordinary key.
  EXPECT_EQ(KeyProblem(env(std::string("ab\0c", 4))), "SECTORS_API_KEY holds a control character");
  EXPECT_EQ(KeyProblem(env("ab\x7f")), "SECTORS_API_KEY holds a control character");
  EXPECT_EQ(KeyProblem(APIKeyReading{"abc\r", KeyFrom::kCredential}),
            "the key credential sectors-api-key holds a control character");
  // A default reading has no source, which is what selects the "not set" text over "is empty".
  EXPECT_EQ(KeyProblem(APIKeyReading{}),
            "SECTORS_API_KEY is not set and no key credential is passed");
}

// The cases sit on both sides of the last call that starts in time. For 400 calls, 334 answered
// ones take 400.8 s and the 66 late ones 132 s, 532.8 s in all.
TEST(PlanTest, ForecastOfThePacingAndTheDeadline) {
  base::Logger log;
  Wiring w(log);  // 400 s, 1.2 s after an answer, 2 s after an error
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
    Forecast f = ForecastCalls(c.calls, w);
    EXPECT_EQ(f.reached, c.reached) << c.calls;
    EXPECT_EQ(f.pacing, c.pacing) << c.calls;
  }
}

// A run played through: the order of its calls, and where the credit limit and the deadline
// cut it, in both phases.
TEST(PlanTest, SimulatedRunUnderTheLimitAndTheDeadline) {
  const base::CivilDate today = day("2026-12-21");
  const std::vector<std::string> tickers = {"AAAA", "BBBB", "CCCC"};
  RunPlan plan;
  plan.since = day("2026-06-01");
  // Gives one ticker of each sort: AAAA was stored three days ago and gets the window, BBBB is
  // stored today and is skipped, CCCC has nothing stored and gets the long window.
  plan.today = {PlanFromState({"2026-12-18", false}, today),
                PlanFromState({std::nullopt, true}, today), PlanFromState({}, today)};
  const long long t = base::DaysFromCivil(today);
  // Day ranges per ticker, in the order of `tickers`, newest first. Rounds takes the first range
  // of each ticker as round 1 and the second as round 2, which gives the order AAAA, BBBB, CCCC,
  // AAAA, CCCC. BBBB gets its history although its up-to-date call is skipped, since a planned
  // skip does not block history.
  plan.history = Rounds({{{t - 121, t - 31}, {t - 212, t - 122}},
                         {{t - 200, t - 190}},
                         {{t - 181, t - 91}, {t - 203, t - 182}}});
  base::Logger log;
  Wiring w(log);
  // With a pause of one second, call k starts at k − 1 seconds, so the timeouts below can be read
  // as call counts.
  w.pauseAfterAnswer = 1s;
  // Flattens a simulation into one string, so each case compares the order, kind and round of its
  // calls at once and a failure shows the whole run.
  auto shape = [&](const Simulation& sim) {
    std::string out;
    for (const SimulatedCall& c : sim.lines) {
      out += tickers[c.ticker];
      switch (c.kind) {
        case SimulatedCall::kCall:
          out += c.pastDeadline ? " late" : " call";
          break;
        case SimulatedCall::kSkip:
          out += " skip";
          break;
        case SimulatedCall::kSkipLimit:
          out += " limit";
          break;
        case SimulatedCall::kHistory:
          out += " h" + std::to_string(c.round);
          break;
      }
      out += ";";
    }
    return out;
  };
  // Each call here costs one credit, so `credits` equals the answered calls. With a limit of 4,
  // CCCC's first history call would make 5 and is refused, leaving 3 of 5 windows.
  struct Case {
    const char* what;
    std::optional<int64_t> limit;
    base::Duration timeout;
    const char* lines;
    int64_t calls, credits, left;
    bool limitStops, deadlineEndsHistory;
  } cases[] = {
      {"no limit", std::nullopt, 400s,
       "AAAA call;BBBB skip;CCCC call;AAAA h1;BBBB h1;CCCC h1;AAAA h2;CCCC h2;", 7, 7, 0, false,
       false},
      {"limit 0", 0, 400s, "AAAA limit;BBBB skip;CCCC limit;", 0, 0, 5, true, false},
      {"limit 1: the second call and all history", 1, 400s, "AAAA call;BBBB skip;CCCC limit;", 1, 1,
       5, true, false},
      {"limit mid-round", 4, 400s, "AAAA call;BBBB skip;CCCC call;AAAA h1;BBBB h1;", 4, 4, 3, true,
       false},
      {"the deadline ends the history", std::nullopt, 8s, "AAAA call;BBBB skip;CCCC call;AAAA h1;",
       3, 3, 4, false, true},
      {"the deadline passes in the first phase", std::nullopt, 1s, "AAAA call;BBBB skip;CCCC late;",
       2, 1, 5, false, true},
  };
  for (const auto& c : cases) {
    w.runTimeout = c.timeout;
    // At 8 s, eight calls could start in time, yet history ends after three, so its cut-off comes
    // well before the deadline. At 1 s, the second call would start exactly on the deadline and
    // counts as late; AAAA was answered, so its history reaches the cut-off check and sets the
    // flag.
    const Simulation sim = SimulateRun(tickers, plan, c.limit, w);
    EXPECT_EQ(shape(sim), c.lines) << c.what;
    EXPECT_EQ(sim.calls, c.calls) << c.what;
    EXPECT_EQ(sim.credits, c.credits) << c.what;
    EXPECT_EQ(sim.historyLeft, c.left) << c.what;
    EXPECT_EQ(sim.limitStops, c.limitStops) << c.what;
    EXPECT_EQ(sim.deadlineEndsHistory, c.deadlineEndsHistory) << c.what;
  }
}

TEST(PlanTest, TotalsOfAHistoryRun) {
  const base::CivilDate today = day("2026-12-21");  // a Monday
  base::Logger log;
  Wiring w(log);
  RunPlan plan;
  plan.since = day("2025-12-21");
  // Filled by hand to test the text alone, so the numbers need not fit together: `calls` stays 1
  // even where 230 history calls are said to be made. `limitSkipped` stays 0, so the calls left at
  // the limit equal the windows left.
  Simulation sim;
  sim.calls = 1;
  sim.reached = 1;
  sim.credits = 1;
  sim.pacing = 1200ms;
  struct Case {
    const char* what;
    int64_t planned, made, left;
    // An empty `runs` means that no number of runs like this one would finish, which is different
    // from 0. `limit` only affects the wording.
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
    // Six more runs after Monday 2026-12-21 fall on the 22nd to the 25th, the 28th and the 29th.
    // Only the weekend is passed over; 25 December counts as a trading day.
    EXPECT_EQ(FormatDryRunTotals(1, plan, sim, c.limit, today, w), c.want) << c.what;
  }
}

}  // namespace
}  // namespace backfill
