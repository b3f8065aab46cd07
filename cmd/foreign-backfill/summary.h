// What a run came to: the counts of its tickers and its failures by cause. The loop fills one
// Summary in and the run's summary line, its status line and its metrics file read it.
//
// The causes are named once, in kCauses: the metrics file writes its `cause` labels from it,
// in its order. A plain value; no state, no threads of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace backfill {

// Where a ticker's failure came from.
enum class Cause { kNoKey, kHTTP4xx, kHTTP5xx, kTransport, kDeadline, kDecode, kStore };

struct CauseName {
  Cause cause;
  const char* label;  // the `cause` label value of foreign_backfill_failures
};

// Every cause once, in the order of the enum.
inline constexpr std::array kCauses = {
    CauseName{Cause::kNoKey, "no_key"},
    CauseName{Cause::kHTTP4xx, "http_4xx"},  // and every other failed call
    CauseName{Cause::kHTTP5xx, "http_5xx"},
    CauseName{Cause::kTransport, "transport"},
    CauseName{Cause::kDeadline, "deadline"},
    CauseName{Cause::kDecode, "decode"},
    CauseName{Cause::kStore, "store"},
};
inline constexpr size_t kCauseCount = kCauses.size();
static_assert(kCauseCount == static_cast<size_t>(Cause::kStore) + 1,
              "every cause has one row in kCauses");
consteval bool causesInEnumOrder() {
  for (size_t i = 0; i < kCauseCount; ++i) {
    if (static_cast<size_t>(kCauses[i].cause) != i) return false;
  }
  return true;
}
static_assert(causesInEnumOrder(), "kCauses lists the causes in the order of the enum");

struct Summary {
  int64_t selected = 0;
  int64_t stored = 0;  // tickers whose answer held data and was stored
  // With --incremental: tickers already stored today, so not called.
  int64_t skipped = 0;
  int64_t empty = 0;   // answers without data points
  int64_t failed = 0;  // calls or writes that failed
  std::array<int64_t, kCauseCount> failuresByCause{};
  int64_t credits = 0;

  // Tickers that have their data now: stored by this run or already today.
  int64_t Done() const { return stored + skipped; }
  int64_t& FailuresOf(Cause c) { return failuresByCause[static_cast<size_t>(c)]; }
  int64_t FailuresOf(Cause c) const { return failuresByCause[static_cast<size_t>(c)]; }
};

}  // namespace backfill
