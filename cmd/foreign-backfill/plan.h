// What each ticker of a run asks the API for: the plan of a run.
//
// Without --incremental every ticker gets the same window, the 30 days ending today. With it,
// the window of each ticker follows from what the store holds (store::FlowState, read for the
// whole selection before the first call): skipped when a snapshot dated today exists or the
// API answered today without data, the last 90 days when no day is stored, from the day after
// the newest stored day (but at most 90 days back) when that day is more than 30 days old, else
// the 30-day window. With a history day (--since), the days from it to today that no stored
// answer covers (store::ReadCoverage), once today's calls have covered theirs, become history
// calls in rounds (history.h). The plan is played through as the run will, under the
// credit limit and the deadline by the run engine (engine.h), for a run and for a dry run
// (dry_run.h). Pure functions, but PlanRun (which reads the store); all run on
// the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/foreign-backfill/credentials.h"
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
  // The first day asked for (the window ends on the run's day); unset when skipped.
  std::optional<base::CivilDate> start;
  std::string newest;  // the newest stored day, for kGap
  // kGap: the gap reaches further back than 90 days; the days after `newest` and before
  // `start` stay missing.
  bool gapLeft = false;
  // --incremental: the newest stored day, when it reads; the newest day the API had published
  // when the ticker's latest up-to-date answer was stored (store/freshness.h); and, for a
  // ticker skipped as answered today, the first day to ask for when it must be asked again.
  std::optional<base::CivilDate> newestDay, reflects, askFrom;
};

// The 30 days ending `today`.
TickerPlan WindowPlan(base::CivilDate today);
// The plan of a ticker whose stored state is `state`, in a run that ends `today`;
// `emptyToday`: the API answered its up-to-date call of today without data.
TickerPlan PlanFromState(const store::FlowState& state, base::CivilDate today,
                         bool emptyToday = false);

// What an incremental run knows of what the API has published before its first call, and
// the probes that ask when that is not settled.
struct Published {
  // The newest day known to be published: the newest day stored for any selected ticker (or
  // recorded as published for one); none when nothing is stored.
  std::optional<base::CivilDate> known;
  // `known` is the run's day: nothing newer can exist, so no probe is needed.
  bool settled = false;
  // The tickers that ask whether a newer day is out (at most kProbes, in selection order):
  // the first whose newest stored day is `known`. Empty when settled.
  std::vector<size_t> probes;
};
inline constexpr size_t kProbes = 3;

// The day `p`'s ticker holds all the API has published up to: the later of its newest stored
// day and the day its latest answer reflects; none when neither is known.
std::optional<long long> CurrentThrough(const TickerPlan& p);

// The calls of a whole run: each selected ticker's up-to-date call (index for index with the
// selection), then, with a history day, the history calls in the order the run makes them.
struct RunPlan {
  std::vector<TickerPlan> today;
  std::optional<base::CivilDate> since;
  std::vector<HistoryCall> history;
  // With a history day: each ticker's days from it on that the store covers before the run.
  std::vector<std::vector<DayRange>> stored;
  // --incremental: what the API is known to have published, and the probes.
  std::optional<Published> published;
};

// Reads what the store holds of `tickers` (one pass each for the states, the coverage and the
// freshness record) and
// plans a run ending `today`: without `incremental` every ticker's 30-day window and no
// history. The history windows count today's calls as answered (a ticker whose call fails or
// is not made gets none of them in the run). `hasTables`: snapshots and foreign_flow exist
// (a dry run on a database that a run has not migrated yet reads nothing of them).
base::Result<RunPlan> PlanRun(store::DB& db, const std::vector<std::string>& tickers,
                              base::CivilDate today, bool incremental,
                              std::optional<base::CivilDate> since, bool hasTables = true);

// The credits of one foreign-flow call of `ticker`, as the client books it.
int64_t CreditsOf(const std::string& ticker);

// The dry run's note for a plan: "" for the 30-day window, else "skipped: stored today",
// "skipped: answered today with no data", "new: 90 days", "gap since <newest>", "gap since
// <newest>; days before <start> left".
std::string PlanNote(const TickerPlan& plan);

// Why a key cannot be used: empty when it can be sent; otherwise a text for the dry run that
// names where the key came from ("SECTORS_API_KEY is empty", "the key credential
// sectors-api-key holds a control character", "SECTORS_API_KEY is not set and no key
// credential is passed"). Never shows the key.
std::string KeyProblem(const APIKeyReading& key);

}  // namespace backfill
