// What a run came to: the counts of its tickers and its failures by cause. The run's record
// (engine.h) counts every call into one Summary as it is recorded, and the run's summary line,
// its status line and its metrics file read it.
//
// A failed call counts under the client's own cause (sectors::FailureCause), whose metric
// label kCallCauses gives; an answer the store refused counts under "store". A plain value; no
// state, no threads of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "internal/sectors/client.h"

namespace backfill {

struct CauseLabel {
  sectors::FailureCause cause;
  const char* label;  // the `cause` label value of foreign_backfill_failures
};

// Every cause of the client's once, in the order of its enum.
inline constexpr std::array kCallCauses = {
    CauseLabel{sectors::FailureCause::kNoKey, "no_key"},
    CauseLabel{sectors::FailureCause::kHTTP4xx, "http_4xx"},
    CauseLabel{sectors::FailureCause::kHTTP5xx, "http_5xx"},
    CauseLabel{sectors::FailureCause::kTransport, "transport"},
    CauseLabel{sectors::FailureCause::kDeadline, "deadline"},
    CauseLabel{sectors::FailureCause::kDecode, "decode"},
    // A final status that is no refusal (204, 302), a version-1 path, an empty ticker.
    CauseLabel{sectors::FailureCause::kOther, "other"},
};
inline constexpr size_t kCallCauseCount = kCallCauses.size();
static_assert(kCallCauseCount == static_cast<size_t>(sectors::FailureCause::kOther) + 1,
              "every cause of the client's has one row in kCallCauses");
consteval bool causesInEnumOrder() {
  for (size_t i = 0; i < kCallCauseCount; ++i) {
    if (static_cast<size_t>(kCallCauses[i].cause) != i) return false;
  }
  return true;
}
static_assert(causesInEnumOrder(), "kCallCauses lists the causes in the order of the enum");
// The label of the answers the store refused.
inline constexpr char kStoreCauseLabel[] = "store";

struct Summary {
  int64_t selected = 0;
  int64_t stored = 0;  // tickers whose answer held data and was stored
  // Tickers not called: with --incremental those stored today or answered today without
  // data; with --max-credits those whose call the credit limit stopped.
  int64_t skipped = 0;
  // Of the skipped, those that have no data of today: the credit limit's and those answered
  // today without data. They are not done.
  int64_t skippedUndone = 0;
  int64_t limitSkipped = 0;  // of those, the credit limit's
  // With --since: history windows answered and stored (with data or without) in this run, of
  // them those answered without data, those whose call failed or whose answer the store
  // refused, and those of the run's plan left for a later run.
  int64_t historyStored = 0, historyEmpty = 0, historyFailed = 0, historyLeft = 0;
  // Of the empty ones, those between stored days: a later day asks them again.
  int64_t historySuspect = 0;
  int64_t empty = 0;   // answers without data points
  int64_t failed = 0;  // tickers whose up-to-date call failed or whose answer was refused
  // Failed calls of both phases, by the client's cause.
  std::array<int64_t, kCallCauseCount> callFailures{};
  int64_t storeFailures = 0;  // answers of both phases the store refused
  int64_t credits = 0;

  // Tickers that have their data now: stored by this run or already today.
  int64_t Done() const { return stored + skipped - skippedUndone; }
  int64_t& FailuresOf(sectors::FailureCause c) { return callFailures[static_cast<size_t>(c)]; }
  int64_t FailuresOf(sectors::FailureCause c) const { return callFailures[static_cast<size_t>(c)]; }
};

}  // namespace backfill
