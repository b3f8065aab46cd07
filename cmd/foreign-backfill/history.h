// The history phase's arithmetic: which windows of the past a ticker still needs, newest
// first; the rounds that interleave the tickers; and how many runs and trading days the rest
// will take. Pure functions of their arguments, thread-safe.
//
// Days are counted as base::DaysFromCivil counts them. A window is at most what one call
// covers for its one credit: its start is at most 90 days before its end (both included, as
// the 90-day cap of the client counts), and it never holds a day already covered, so a hole
// between two covered stretches is asked for on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/date.h"
#include "internal/sectors/endpoints.h"
#include "internal/store/coverage.h"

namespace backfill {

// The longest a history window reaches back from its end, in days (the client's cap).
inline constexpr long long kHistoryWindowSpan = sectors::maxSeriesDays;
// No history call starts when less than this is left of the run's deadline: a call it would
// cut stores nothing, so the window is left to the next run.
inline constexpr std::chrono::seconds kHistoryMargin{5};

using DayRange = store::DayRange;

// The days from `since` to `today` that `covered` (ascending, disjoint, not touching) does not
// hold, cut into windows newest first: from the newest uncovered day back at most
// kHistoryWindowSpan days or to the day after a covered one, whichever comes first.
std::vector<DayRange> UncoveredWindows(const std::vector<DayRange>& covered, long long since,
                                       long long today);

// One history call of a run: the ticker (its index in the selection), the window and the
// round (from 1) it belongs to.
struct HistoryCall {
  size_t ticker = 0;
  DayRange window;
  int round = 0;
};

// The rounds over the selection: round r asks each ticker that has an r-th window for it, in
// selection order, so every ticker's history reaches back about equally far after any run.
std::vector<HistoryCall> Rounds(const std::vector<std::vector<DayRange>>& windows);

// The number of rounds in `calls` (the last call's round; 0 for none).
int RoundCount(const std::vector<HistoryCall>& calls);

// How many calls start within `room` when each is followed by `pause`: the k-th starts (k − 1)
// pauses after the first, so it must start before `room` has passed. Every call when the pause
// is none; no call when there is no room.
int64_t CallsStartingWithin(std::chrono::milliseconds room, std::chrono::milliseconds pause);

// How many calls a run can make before the deadline stops the history: CallsStartingWithin the
// deadline less kHistoryMargin, in which no history call starts.
int64_t CallsBeforeHistoryEnds(std::chrono::milliseconds runTimeout,
                               std::chrono::milliseconds pauseAfterAnswer);

// The trading days still needed for `windowsLeft` windows when each trading day's `passes`
// runs first make `dailyCalls` up-to-date calls between them (one for each selected ticker)
// and then history calls as far as each run's deadline (`callsPerRun`, from
// CallsBeforeHistoryEnds) and credit limit (`maxCredits` at one credit a call) allow; nullopt
// when the day's runs leave no room for history. With one pass a day, the runs still needed.
std::optional<int64_t> RunsNeeded(int64_t windowsLeft, int64_t dailyCalls, int64_t callsPerRun,
                                  std::optional<int64_t> maxCredits, int64_t passes = 1);

// The number of passes a day that `pass` (--pass K/N, as written) names: N; 1 when empty.
int64_t PassCount(std::string_view pass);

// The `n`-th weekday (Monday to Friday) after `day`; `day` itself for n = 0.
base::CivilDate AddTradingDays(base::CivilDate day, int64_t n);

// The oldest day from which each of `tickers`' coverage holds every day up to `today`: the
// latest start among the covered stretches that reach today; nullopt when none reaches today.
// Tickers whose coverage does not reach today are not counted.
std::optional<long long> Frontier(const std::vector<std::vector<DayRange>>& covered,
                                  long long today);

}  // namespace backfill
