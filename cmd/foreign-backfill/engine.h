// The run engine: the one loop that makes a run's planned calls, for a run and for a dry run.
//
// RunCalls walks the up-to-date calls of a RunPlan (plan.h) in selection order, then its
// history calls, and decides every rule of a run in one place: the pacing after each call, the
// credit limit, who gets history, where the deadline ends the history, and the stop. Each call
// is made through a Caller: the run's makes the request and stores the answer (backfill.cpp),
// the dry run's answers every call at once as the plan assumes and moves a simulated clock
// (dry_run.h). What became of every call is written once into a RunRecord, from which the
// summary, the status line, the metrics and the history's and the credit limit's lines are
// derived.
//
// Single-threaded: everything runs on the caller's thread. The Caller, the effects, the
// deadline and the record must remain live while RunCalls uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/foreign-backfill/pacing.h"
#include "cmd/foreign-backfill/plan.h"
#include "cmd/foreign-backfill/summary.h"
#include "internal/base/clock.h"
#include "internal/base/date.h"
#include "internal/base/deadline.h"
#include "internal/base/log.h"
#include "internal/sectors/client.h"

namespace backfill {

class StatusLine;
class ServiceNotifier;
class StopRequest;

enum class Phase {
  kUpToDate,  // a ticker's call that brings it up to date (or its skip)
  kHistory,   // a history window (--since)
};

// What became of one planned call.
enum class Result {
  kStored,   // answered with data, and the store kept it
  kEmpty,    // answered without a data point
  kSkipped,  // planned as stored or answered today: no call
  kLimit,    // its price would take the credits booked above the limit: no call
  kFailed,   // the call failed (CallOutcome::cause)
  kRefused,  // answered, and the store refused the answer
  kCut,      // a history call the deadline (or a stop) cut: nothing stored, nothing logged
};

// What a Caller reports of one call.
struct CallOutcome {
  Result result = Result::kStored;
  std::optional<sectors::FailureCause> cause;  // kFailed
  // kRefused: the store can write nothing at all (no later call may be paid for), or the
  // store was busy (another process held the lock: passing).
  bool storeUnwritable = false;
  bool storeBusy = false;
  int64_t credits = 0;  // booked for the call
  // kStored: the newest real day of the answer's points (days as base::DaysFromCivil counts).
  std::optional<long long> newest;
  // kEmpty: an answer without data between days the store holds, which a later day's call
  // must confirm before its days count as covered.
  bool suspect = false;
};

// One call to make.
struct CallRequest {
  const std::string& ticker;
  base::CivilDate first, last;  // the window asked for
  bool history = false;         // a history window (else the ticker's up-to-date call)
  // An up-to-date call of a run that keeps the freshness record: the newest day known to be
  // published when the call is made, which the answer reflects.
  std::optional<base::CivilDate> published;
};

// One planned call of a run and what became of it.
struct CallRecord {
  Phase phase = Phase::kUpToDate;
  size_t ticker = 0;  // index in the selection
  // The window asked for; none for a ticker skipped as planned.
  std::optional<DayRange> window;
  int round = 0;  // history calls: from 1
  Result result = Result::kStored;
  std::optional<sectors::FailureCause> cause;
  int64_t price = 0;     // what the call costs by the price list
  int64_t credits = 0;   // what was booked for it
  bool suspect = false;  // CallOutcome::suspect
  // A skip of a ticker that has no data of today (answered today without data, held back by
  // the limit, nothing newer published): not done.
  bool undone = false;
  bool probe = false;         // asked first, to learn whether a newer day is published
  bool nothingNewer = false;  // skipped: it holds the newest day published
  bool again = false;         // answered earlier today, asked again for a newer day
  // A probe: the newest day known before it (it asks for a newer one); a skip for nothing
  // newer: the newest day published.
  std::optional<long long> published;
};

// Why the history phase ended before its last call.
enum class HistoryEnd { kNone, kDeadline, kLimit, kStop, kStore };

// The record of a run's outcomes: every planned call once, in the order of the run, and the
// counts they come to. Add is the one place where the counts change.
class RunRecord {
 public:
  explicit RunRecord(int64_t selected = 0) { tally_.selected = selected; }

  // Records `c` and counts it: a ticker's up-to-date call (or skip) into the ticker counts, a
  // history call into the history's, failed calls of both phases under their cause, refused
  // answers of both under the store's, credits from both.
  void Add(const CallRecord& c);
  // The history windows of the plan that this run did not answer.
  void SetHistoryLeft(int64_t left) { tally_.historyLeft = left; }
  // The newest day the API was seen to publish (EngineEnding::published).
  void SetPublished(std::optional<base::CivilDate> day) { published_ = day; }
  std::optional<base::CivilDate> Published() const { return published_; }

  const std::vector<CallRecord>& Calls() const { return calls_; }
  const Summary& Tally() const { return tally_; }

  // Calls made (neither skipped nor held back by the limit) and, of them, those the deadline
  // failed before they were sent.
  int64_t CallsMade() const;
  int64_t FailedByDeadline() const;

 private:
  std::vector<CallRecord> calls_;
  Summary tally_;
  std::optional<base::CivilDate> published_;
};

// Makes one call: asks the API for `ticker` over [first, last] (`history`: a history window)
// and does with the answer what the run does.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual CallOutcome Call(const CallRequest& call, const base::Deadline& deadline) = 0;
  // Calls `hook` before each retry wait of the calls that follow; an empty hook removes it.
  virtual void OnRetry(std::function<void(const sectors::Retry&)> hook) { (void)hook; }
};

// What the engine tells the outside while it runs; every pointer may be null (the dry run's
// are), the sleeper never.
struct Effects {
  base::Sleeper* sleeper = nullptr;
  base::Logger* log = nullptr;  // the skip lines; none when null
  StopRequest* stop = nullptr;
  StatusLine* status = nullptr;
  ServiceNotifier* notify = nullptr;
  std::string pass;  // --pass, for the status
};

// How the engine's walk ended.
struct EngineEnding {
  HistoryEnd historyEnd = HistoryEnd::kNone;
  bool storeUnwritable = false;  // stopped before the next call: the store can write nothing
  bool limitReached = false;     // the credit limit held a call back
  int stopSignal = 0;
  // --incremental: the newest day the API was seen to publish (what the store held, or a
  // newer day an answer of this run held); none when nothing is known.
  std::optional<base::CivilDate> published;
};

// Walks `plan` (index for index with `tickers`) under `deadline`, making every call through
// `caller` and recording it in `record`: each up-to-date call in selection order (skipped as
// planned, or held back when its price would take the credits booked above `maxCredits`),
// after the probes when the plan has them (plan.published): a ticker is then current, and
// skipped, only when it holds the newest day published (CurrentThrough), which the probes'
// answers tell when the store cannot (a newer day in one of them, or nothing newer than the
// newest stored; a run whose probes all fail asks every ticker not current today);
// paced by the pause after an answer or after an error; then, with a history day, the history
// calls of the tickers whose up-to-date call was answered or planned as done, until none is
// left, less than kHistoryMargin is left of the deadline, the limit is reached, a stop is
// requested, or the store cannot be written. A store that refuses two answers in a row for
// another reason than a lock stops the run as one that can write nothing. Stops before the
// next call when a stop is requested. `today` is the run's day: the end of every up-to-date
// window.
EngineEnding RunCalls(const std::vector<std::string>& tickers, const RunPlan& plan,
                      base::CivilDate today, std::optional<int64_t> maxCredits,
                      const Pacing& pacing, const base::Deadline& deadline, Caller& caller,
                      const Effects& effects, RunRecord& record);

// The pause that follows a call's outcome: the error pause when the call itself failed, else
// the answer's (an answer the store refused included: the API did answer).
base::Duration PauseAfter(Result result, const Pacing& pacing);

}  // namespace backfill
