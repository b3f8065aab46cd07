// --dry-run: the run engine (engine.h) driven by a caller that answers every call at once, as
// the plan assumes (with data), books its price and moves a clock of its own by the pauses, so
// the deadline, the credit limit and who gets history are decided by the same rules as in a
// run. Nothing is requested, written or logged; the database is only read. Runs on the
// caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/foreign-backfill/command_line.h"
#include "cmd/foreign-backfill/engine.h"
#include "cmd/foreign-backfill/exit_status.h"
#include "cmd/foreign-backfill/plan.h"
#include "internal/base/date.h"

namespace backfill {

// What a dry run's totals say, derived from the record of the played plan.
struct DryRunTotals {
  int64_t calls = 0;         // calls made (up-to-date and history)
  int64_t reached = 0;       // of them, those that start before the deadline
  int64_t credits = 0;       // credits booked
  int64_t limitSkipped = 0;  // up-to-date calls the limit held back
  int64_t historyPlanned = 0, historyMade = 0;
  int historyRounds = 0;             // rounds planned
  bool deadlineEndsHistory = false;  // history calls were left for the deadline
  bool limitStops = false;           // calls were left for the credit limit
  base::Duration pacing{};           // the pauses, in all
  // Windows left after the run, and the runs still needed for them (nullopt: a run has no
  // room for history at this limit and deadline).
  int64_t historyLeft = 0;
  std::optional<int64_t> runsNeeded;  // trading days of `passes` runs
  int64_t passes = 1;                 // runs a trading day (--pass K/N)
};

// Plays `plan` through the run engine as a run on `today` would make it when every call is
// answered with data up to `answersThrough` (today when none: the probes find a new day);
// `record` receives every call. The history's projection counts `passes` runs a trading day;
// each answer takes `latency` of the run's time.
DryRunTotals PlayPlan(const std::vector<std::string>& tickers, const RunPlan& plan,
                      base::CivilDate today, std::optional<int64_t> maxCredits,
                      const Pacing& pacing, RunRecord& record,
                      std::optional<base::CivilDate> answersThrough = std::nullopt,
                      int64_t passes = 1, base::Duration latency = {});

// The time an answer is assumed to take in the dry run's second forecast (the first counts
// answers as instant).
inline constexpr base::Duration kStatedAnswerTime = std::chrono::milliseconds(250);

// The dry run's standard output: a header and one tab-separated line per call in the order
// the run makes them (ticker, start, end, credits, note; `-` for the window of a skipped
// ticker, `history` in the note of a history call).
std::string FormatDryRunTable(const std::vector<std::string>& tickers, const RunPlan& plan,
                              const RunRecord& record);
// The totals: calls, credits, pacing, where the deadline or the credit limit cuts the run, and
// with a history day the windows, those left and the runs and trading days they need.
std::string FormatDryRunTotals(size_t tickers, const RunPlan& plan, const DryRunTotals& totals,
                               std::optional<int64_t> maxCredits, base::CivilDate today,
                               const Pacing& pacing);

// --dry-run on `today`: opens the database read-only (never creating, migrating or
// journaling it), selects and plans the tickers as a run would (`line`'s N, --incremental,
// --since and --max-credits), plays the plan, and writes the table (FormatDryRunTable) to
// wiring.out, then the totals and lines on a missing database, migrations not applied yet, an
// N read as the default and a key that cannot be sent to wiring.err (the log when null). Ends
// fatal after one fatal log line when the database cannot be read. Calls nothing, writes no
// metrics, logs nothing else.
Ending DryRun(const Inputs& inputs, const CommandLine& line, base::CivilDate today,
              const Wiring& wiring);

}  // namespace backfill
