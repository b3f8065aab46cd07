// What each ticker of a run asks the API for, and the dry run that prints it with its cost.
//
// Without --incremental every ticker gets the same window, the 30 days ending today. With it,
// the window of each ticker follows from what the store holds (store::FlowState, read for the
// whole selection before the first call): skipped when a snapshot dated today exists, the last 90
// days when no day is stored, from the day after the newest stored day (but at most 90 days back)
// when that day is more than 30 days old, else the 30-day window. Pure functions, but PlanTickers
// (which reads the store) and DryRun (which also writes to the wiring's output); all run on
// the caller's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/foreign-backfill/command_line.h"
#include "cmd/foreign-backfill/credentials.h"
#include "cmd/foreign-backfill/exit_status.h"
#include "internal/base/date.h"
#include "internal/base/error.h"
#include "internal/sectors/endpoints.h"
#include "internal/store/db.h"
#include "internal/store/state.h"

namespace backfill {

// The source of the snapshots this command writes and plans from.
inline constexpr char kSource[] = "foreign-flow";

inline constexpr int kWindowDays = 30;                       // the window of a run
inline constexpr int kHistoryDays = sectors::maxSeriesDays;  // what one call may cover

enum class Fetch {
  kWindow,  // the 30 days ending today
  kNew,     // nothing stored yet: the 90 days ending today
  kGap,     // the newest stored day is older than the window: from the day after it
  kSkip,    // stored today: no call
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
// The plan of a ticker whose stored state is `state`, in a run that ends `today`.
TickerPlan PlanFromState(const store::FlowState& state, base::CivilDate today);
// Reads what is stored of `tickers` (store::ReadFlowStates: one query for the whole
// selection, the snapshot dated `today`) and plans each, index for index; an error is the
// store's.
base::Result<std::vector<TickerPlan>> PlanTickers(store::DB& db,
                                                  const std::vector<std::string>& tickers,
                                                  base::CivilDate today);

// The dry run's note for a plan: "" for the 30-day window, else "skipped: stored today",
// "new: 90 days", "gap since <newest>", "gap since <newest>; days before <start> left" or
// "newest stored day unreadable: last 30 days".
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

// --dry-run: opens the database read-only (never creating, migrating or journaling it),
// selects the tickers as a run would (`line`'s N and --incremental), and writes the plan to
// wiring.out: a header, one tab-separated line per ticker (ticker, start, end, credits,
// note), a totals line with the deadline forecast, and lines on a missing database,
// migrations not applied yet and a key that cannot be sent. Ends fatal after one fatal log
// line when the database cannot be read. Calls nothing, writes no metrics, logs nothing else.
Ending DryRun(const Inputs& inputs, const CommandLine& line, const Wiring& wiring);

}  // namespace backfill
