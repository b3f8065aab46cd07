// What each ticker of a run asks the API for, and the dry run that prints it with its cost.
//
// Without --incremental every ticker gets the same window, the 30 days ending today. With it,
// the window of each ticker follows from what the store holds (store::FlowState, read for the
// whole selection before the first call): skipped when a snapshot dated today exists or the
// API answered today without data, the last 90 days when no day is stored, from the day after
// the newest stored day (but at most 90 days back) when that day is more than 30 days old, else
// the 30-day window. With a history day (--since), the days from it to today that no stored
// answer covers (store::ReadCoverage), once today's calls have covered theirs, become history
// calls in rounds (history.h). SimulateRun plays a plan through as the run will, under the
// credit limit and the deadline: the dry run prints what it says. Pure functions, but
// PlanTickers and PlanRun (which read the store) and DryRun (which also writes to the wiring's
// outputs); all run on the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/foreign-backfill/command_line.h"
#include "cmd/foreign-backfill/credentials.h"
#include "cmd/foreign-backfill/exit_status.h"
#include "cmd/foreign-backfill/history.h"
#include "internal/base/date.h"
#include "internal/base/error.h"
#include "internal/sectors/endpoints.h"
#include "internal/store/coverage.h"
#include "internal/store/db.h"
#include "internal/store/state.h"

namespace backfill {

// The source of the snapshots this command writes and plans from.
inline constexpr char kSource[] = "foreign-flow";

inline constexpr int kWindowDays = 30;                       // the window of a run
inline constexpr int kHistoryDays = sectors::maxSeriesDays;  // what one call may cover

enum class Fetch {
  kWindow,     // the 30 days ending today
  kNew,        // nothing stored yet: the 90 days ending today
  kGap,        // the newest stored day is older than the window: from the day after it
  kSkip,       // stored today: no call
  kSkipEmpty,  // the API answered today without data (a record of this run's day): no call
};

struct TickerPlan {
  Fetch fetch = Fetch::kWindow;
  std::string start, end;  // the window asked for, YYYY-MM-DD; both empty when skipped
  std::string newest;      // the newest stored day, for kGap (and an unreadable one)
  // kGap: the gap reaches further back than 90 days; the days after `newest` and before
  // `start` stay missing.
  bool gapLeft = false;
  // The newest stored day does not read as a date: the 30-day window, as without the option.
  bool newestUnreadable = false;
};

// The 30 days ending `today`.
TickerPlan WindowPlan(base::CivilDate today);
// The plan of a ticker whose stored state is `state`, in a run that ends `today`;
// `emptyToday`: the API answered its up-to-date call of today without data.
TickerPlan PlanFromState(const store::FlowState& state, base::CivilDate today,
                         bool emptyToday = false);
// Reads what is stored of `tickers` (store::ReadFlowStates: one query for the whole
// selection, the snapshot dated `today`) and plans each, index for index; an error is the
// store's.
base::Result<std::vector<TickerPlan>> PlanTickers(store::DB& db,
                                                  const std::vector<std::string>& tickers,
                                                  base::CivilDate today);

// The calls of a whole run: each selected ticker's up-to-date call (index for index with the
// selection), then, with a history day, the history calls in the order the run makes them.
struct RunPlan {
  std::vector<TickerPlan> today;
  std::optional<base::CivilDate> since;
  std::vector<HistoryCall> history;
  // With a history day: each ticker's days from it on that the store covers before the run.
  std::vector<std::vector<DayRange>> stored;
};

// Reads what the store holds of `tickers` (one pass for the states, one for the coverage) and
// plans a run ending `today`: without `incremental` every ticker's 30-day window and no
// history. The history windows count today's calls as answered (a ticker whose call fails or
// is not made gets none of them in the run). `hasTables`: snapshots and foreign_flow exist
// (a dry run on a database that a run has not migrated yet reads nothing of them).
base::Result<RunPlan> PlanRun(store::DB& db, const std::vector<std::string>& tickers,
                              base::CivilDate today, bool incremental,
                              std::optional<base::CivilDate> since, bool hasTables = true);

// The credits of one foreign-flow call of `ticker` over [start, end], as the client prices it.
int64_t CreditsOf(const std::string& ticker, const std::string& start, const std::string& end);

// A run's calls as it will make them when every call is answered: what the credit limit and
// the deadline leave of a RunPlan.
struct SimulatedCall {
  enum Kind {
    kCall,       // an up-to-date call
    kSkip,       // skipped as planned (stored today, answered today without data)
    kSkipLimit,  // its up-to-date call would pass the credit limit
    kHistory,    // a history call
  };
  Kind kind = kCall;
  size_t ticker = 0;
  std::string start, end;  // empty when skipped
  int64_t credits = 0;
  int round = 0;              // history calls: from 1
  bool pastDeadline = false;  // an up-to-date call that starts after the deadline and fails
};
struct Simulation {
  std::vector<SimulatedCall> lines;  // every ticker's up-to-date line, then the history calls
  int64_t calls = 0;                 // calls made (up-to-date and history)
  int64_t reached = 0;               // of them, those that start before the deadline
  int64_t credits = 0;               // credits booked
  int64_t limitSkipped = 0;          // up-to-date calls the limit stopped
  int64_t historyPlanned = 0, historyMade = 0;
  int historyRounds = 0;             // rounds planned
  bool deadlineEndsHistory = false;  // history calls were left for the deadline
  bool limitStops = false;           // calls were left for the credit limit
  base::Duration pacing{};
  // Windows left after the run, and the runs still needed for them (nullopt: a run has no
  // room for history at this limit and deadline).
  int64_t historyLeft = 0;
  std::optional<int64_t> runsNeeded;
};
Simulation SimulateRun(const std::vector<std::string>& tickers, const RunPlan& plan,
                       std::optional<int64_t> maxCredits, const Wiring& wiring);

// The dry run's note for a plan: "" for the 30-day window, else "skipped: stored today",
// "skipped: answered today with no data", "new: 90 days", "gap since <newest>", "gap since
// <newest>; days before <start> left" or "newest stored day unreadable: last 30 days".
std::string PlanNote(const TickerPlan& plan);

// Why a key cannot be used: empty when it can be sent; otherwise a text for the dry run that
// names where the key came from ("SECTORS_API_KEY is empty", "the key credential
// sectors-api-key holds a control character", "SECTORS_API_KEY is not set and no key
// credential is passed"). Never shows the key.
std::string KeyProblem(const APIKeyReading& key);

// How the pacing and the deadline play out over `calls` calls that are all answered: the
// k-th call starts (k − 1) pauses after the start, so those that start before the deadline
// are reached, and each later one fails at once and takes the error pause.
struct Forecast {
  int64_t calls = 0;
  int64_t reached = 0;  // calls that start before the deadline
  base::Duration pacing{};
};
Forecast ForecastCalls(int64_t calls, const Wiring& wiring);

// The dry run's standard output: a header and one tab-separated line per call in the order
// the run makes them (ticker, start, end, credits, note; `-` for the window of a skipped
// ticker, `history` in the note of a history call).
std::string FormatDryRunTable(const std::vector<std::string>& tickers, const RunPlan& plan,
                              const Simulation& sim);
// The totals: calls, credits, pacing, where the deadline or the credit limit cuts the run, and
// with a history day the windows, those left and the runs and trading days they need.
std::string FormatDryRunTotals(size_t tickers, const RunPlan& plan, const Simulation& sim,
                               std::optional<int64_t> maxCredits, base::CivilDate today,
                               const Wiring& wiring);

// --dry-run: opens the database read-only (never creating, migrating or journaling it),
// selects and plans the tickers as a run would (`line`'s N, --incremental, --since and
// --max-credits), and writes the table (FormatDryRunTable) to wiring.out, then the totals and
// lines on a missing database, migrations not applied yet, an N read as the default and a key
// that cannot be sent to wiring.err (the log when null). Ends fatal after one fatal log line
// when the database cannot be read. Calls nothing, writes no metrics, logs nothing else.
Ending DryRun(const Inputs& inputs, const CommandLine& line, const Wiring& wiring);

}  // namespace backfill
