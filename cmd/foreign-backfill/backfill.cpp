#include "cmd/foreign-backfill/backfill.h"

#include <cinttypes>
#include <optional>
#include <string>
#include <utility>

#include "cmd/foreign-backfill/credentials.h"
#include "cmd/foreign-backfill/metrics.h"
#include "cmd/foreign-backfill/plan.h"
#include "cmd/foreign-backfill/run_lock.h"
#include "cmd/foreign-backfill/summary.h"
#include "internal/base/date.h"
#include "internal/base/deadline.h"
#include "internal/base/escape.h"
#include "internal/sectors/client.h"
#include "internal/sectors/types.h"
#include "internal/store/db.h"

namespace backfill {
namespace {

// The tickers of a run and, with --incremental, what each one asks for (index for index).
struct Selection {
  std::vector<std::string> tickers;
  RunPlan plan;  // plan.today is empty without --incremental
  // The day the plans were made for, which the loop keeps as its end (so a run planned just
  // before midnight asks for what it planned); without plans the loop reads the day itself.
  std::optional<base::CivilDate> plannedFor;
};

// Selects the tickers and, with --incremental, plans them; an error is the store's, and fatal.
// An incremental run keeps the coverage record: the table is made (and the snapshots written
// without it taken in) before anything is planned or paid for.
base::Result<Selection> selectAndPlan(store::DB& db, const CommandLine& line,
                                      const base::Clock& clock) {
  auto tickers = db.TopTickers(line.limit);
  if (!tickers) return base::Fail(tickers.error());
  Selection selection{std::move(*tickers), {}, std::nullopt};
  if (line.incremental) {
    if (base::Error err = store::PrepareCoverage(db, kSource); !err.ok()) return base::Fail(err);
    selection.plannedFor = base::LocalDate(clock.Now());
    auto plan = PlanRun(db, selection.tickers, *selection.plannedFor, true, line.since);
    if (!plan) return base::Fail(plan.error());
    selection.plan = std::move(*plan);
  }
  return selection;
}

// What became of one ticker.
enum class Outcome {
  kStored,   // its answer held data, and the store kept it
  kEmpty,    // its answer held no data point
  kSkipped,  // planned as stored or answered today, or stopped by the credit limit: no call
  kFailed,   // its call failed (cause), or the store refused its answer (no cause)
  kCut,      // a history call the deadline (or a stop) cut: nothing stored, nothing logged
};

struct TickerOutcome {
  Outcome outcome = Outcome::kStored;
  std::optional<sectors::FailureCause> cause;  // kFailed by the call
  // kFailed by the store, which can write nothing at all: no later ticker may pay for a call.
  bool storeUnwritable = false;
};

// The run's loop over its tickers, then (with --since) over the history calls: the pacing,
// the deadline, the credit limit, the stop and the progress; each call's own story is call.
class Loop {
 public:
  Loop(store::DB& db, sectors::Client& client, const base::Deadline& deadline,
       const Selection& selection, const CommandLine& line, const Wiring& wiring, Summary& summary)
      : db_(db),
        client_(client),
        deadline_(deadline),
        selection_(selection),
        line_(line),
        wiring_(wiring),
        log_(wiring.log),
        summary_(summary),
        today_(selection.plannedFor.value_or(base::LocalDate(wiring.clock->Now()))),
        window_(WindowPlan(today_)),
        answeredToday_(selection.tickers.size(), false) {}

  // Walks the selection with the window [today − 30 days, today] (local dates, fixed once at
  // its start), or each ticker's plan; then the history calls. Stops before the next call when
  // the store cannot be written or a stop is requested. Logs the credit limit's and the
  // history's lines, not the summary.
  Ending walk();

 private:
  // One ticker's up-to-date call (or none), counted into the summary.
  TickerOutcome runTicker(const std::string& ticker, const TickerPlan& plan);
  // The history calls, in their rounds, until none is left, the deadline nears, the credit
  // limit is reached, a stop is requested or the store cannot be written.
  Ending runHistory();
  // One call over [start, end] and what becomes of its answer: its line when it fails, its
  // writes (with the coverage record in runs that keep it). With `history`, a call the
  // deadline cuts is kCut and logs nothing.
  TickerOutcome call(const std::string& ticker, const std::string& start, bool history,
                     const std::string& end);
  // Stores an answer with data: the snapshot first, then its days from the decoded record.
  TickerOutcome storeAnswer(const std::string& ticker, sectors::ForeignFlow flow,
                            const store::AnsweredWindow* covered);
  // The store's refusal of an answer: its line, counted.
  TickerOutcome storeFailed(const std::string& ticker, const base::Error& err);
  // The pause after a call: the error pause when the call itself failed, else the answer's
  // (an answer the store refused included: the API did answer).
  base::Duration pauseAfter(const TickerOutcome& o) const {
    const bool callFailed = o.outcome == Outcome::kFailed && o.cause.has_value();
    return callFailed ? wiring_.pauseAfterError : wiring_.pauseAfterAnswer;
  }
  // True when a call of `price` credits would take the credits booked above --max-credits.
  bool overLimit(int64_t price) const {
    return line_.maxCredits && summary_.credits + price > *line_.maxCredits;
  }
  // Redraws the status line for `ticker`, the next call `pause` away; during a retry wait,
  // with the attempt and its cause.
  void showProgress(const std::string& ticker, base::Duration pause, const sectors::Retry* retry);
  // The history's line before the summary.
  void logHistory();
  int stopped() const { return wiring_.stop != nullptr ? wiring_.stop->Signal() : 0; }

  store::DB& db_;
  sectors::Client& client_;
  const base::Deadline& deadline_;
  const Selection& selection_;
  const CommandLine& line_;
  const Wiring& wiring_;
  base::Logger& log_;
  Summary& summary_;
  const base::CivilDate today_;
  const TickerPlan window_;
  // Per ticker: its up-to-date call was answered, or it was planned as done today; only those
  // get history calls.
  std::vector<bool> answeredToday_;
  int64_t visited_ = 0;
  const std::string* inFlight_ = nullptr;  // the ticker whose call is under way
  // The history phase: the call under way (from 1) and the calls of the plan, for the status
  // line, and its round.
  int64_t historyCall_ = 0;
  int historyRound_ = 0;
  bool limitReached_ = false;
  int64_t upToDateCalls_ = 0;  // the up-to-date calls made
  // The history windows stored in this run, by ticker.
  std::vector<std::pair<size_t, store::DayRange>> storedWindows_;
};

Ending Loop::walk() {
  summary_.selected = static_cast<int64_t>(selection_.tickers.size());
  // During a retry wait the status line names the ticker in flight; the wait, the answer's
  // pause and the tickers after it are still to come.
  if (wiring_.status != nullptr || wiring_.notify != nullptr) {
    client_.OnRetry([this](const sectors::Retry& r) {
      if (inFlight_ != nullptr) showProgress(*inFlight_, r.wait + wiring_.pauseAfterAnswer, &r);
    });
  }
  Ending ending;
  const std::vector<TickerPlan>& plans = selection_.plan.today;
  for (const std::string& ticker : selection_.tickers) {
    if (stopped() != 0) break;
    ++visited_;
    const TickerPlan& plan = plans.empty() ? window_ : plans[visited_ - 1];
    const TickerOutcome o = runTicker(ticker, plan);
    if (o.storeUnwritable) {
      ending.storeUnwritable = true;
      break;
    }
    const bool answered = o.outcome == Outcome::kStored || o.outcome == Outcome::kEmpty;
    answeredToday_[visited_ - 1] =
        answered || plan.fetch == Fetch::kSkip || plan.fetch == Fetch::kSkipEmpty;
    // The pause paces calls, and a skip makes none.
    const bool paced = o.outcome != Outcome::kSkipped;
    const base::Duration pause = pauseAfter(o);
    showProgress(ticker, pause, nullptr);
    if (stopped() != 0) break;  // no pause before the end
    if (paced) wiring_.sleeper->Sleep(pause);
  }
  if (!ending.storeUnwritable && stopped() == 0 && line_.since) ending = runHistory();
  if (wiring_.status != nullptr || wiring_.notify != nullptr) client_.OnRetry({});
  if (line_.since) {
    summary_.historyLeft =
        static_cast<int64_t>(selection_.plan.history.size()) - summary_.historyStored;
  }
  if (limitReached_ && line_.maxCredits) {
    const int64_t left = summary_.limitSkipped + summary_.historyLeft;
    log_.Printf("credit limit of %" PRId64 " reached: %" PRId64 " %s left for a later run\n",
                *line_.maxCredits, left, left == 1 ? "call" : "calls");
  }
  if (line_.since) logHistory();
  // The first signal stays recorded, so one read covers a stop at any point of the loop.
  ending.stopSignal = stopped();
  return ending;
}

TickerOutcome Loop::runTicker(const std::string& ticker, const TickerPlan& plan) {
  if (plan.fetch == Fetch::kSkip || plan.fetch == Fetch::kSkipEmpty) {
    log_.Log("  " + ticker + " " + PlanNote(plan) + "\n");
    ++summary_.skipped;
    if (plan.fetch == Fetch::kSkipEmpty) ++summary_.skippedUndone;
    return {.outcome = Outcome::kSkipped};
  }
  if (overLimit(CreditsOf(ticker, plan.start, window_.end))) {
    log_.Log("  " + ticker + " skipped: credit limit\n");
    ++summary_.skipped;
    ++summary_.skippedUndone;
    ++summary_.limitSkipped;
    limitReached_ = true;
    return {.outcome = Outcome::kSkipped};
  }
  ++upToDateCalls_;
  const TickerOutcome o = call(ticker, plan.start, false, window_.end);
  switch (o.outcome) {
    case Outcome::kStored:
      ++summary_.stored;
      break;
    case Outcome::kEmpty:
      ++summary_.empty;
      break;
    case Outcome::kFailed:
      ++summary_.failed;
      if (o.cause) ++summary_.FailuresOf(*o.cause);
      break;
    case Outcome::kSkipped:
    case Outcome::kCut:
      break;
  }
  return o;
}

Ending Loop::runHistory() {
  Ending ending;
  const std::vector<HistoryCall>& calls = selection_.plan.history;
  for (const HistoryCall& h : calls) {
    ++historyCall_;
    if (!answeredToday_[h.ticker]) continue;
    if (stopped() != 0) break;
    // The deadline ends the phase quietly: a call it would cut stores nothing.
    if (deadline_.Remaining() < kHistoryMargin) break;
    const std::string& ticker = selection_.tickers[h.ticker];
    const std::string start = base::FormatDate(base::CivilFromDays(h.window.first));
    const std::string end = base::FormatDate(base::CivilFromDays(h.window.last));
    if (overLimit(CreditsOf(ticker, start, end))) {
      limitReached_ = true;
      break;
    }
    historyRound_ = h.round;
    const TickerOutcome o = call(ticker, start, true, end);
    if (o.outcome == Outcome::kCut) break;
    if (o.storeUnwritable) {
      ending.storeUnwritable = true;
      break;
    }
    if (o.outcome == Outcome::kStored || o.outcome == Outcome::kEmpty) {
      ++summary_.historyStored;
      storedWindows_.emplace_back(h.ticker, h.window);
    }
    const base::Duration pause = pauseAfter(o);
    showProgress(ticker, pause, nullptr);
    if (stopped() != 0) break;
    wiring_.sleeper->Sleep(pause);
  }
  return ending;
}

TickerOutcome Loop::call(const std::string& ticker, const std::string& start, bool history,
                         const std::string& end) {
  inFlight_ = &ticker;
  auto flow = client_.ForeignFlow(deadline_, ticker, start, end);
  inFlight_ = nullptr;
  if (!flow) {
    const sectors::FailureCause cause = sectors::ClassifyFailure(flow.error());
    // The deadline (or a stop, which cancels it) cut a history call: the window waits for the
    // next run.
    if (history && (cause == sectors::FailureCause::kDeadline ||
                    deadline_.Remaining() <= base::Duration::zero())) {
      return {.outcome = Outcome::kCut};
    }
    // Built by concatenation: an echoed answer may hold a NUL byte, where %s would stop.
    log_.Log("  " + ticker + " err: " + std::string(flow.error().Text()) + "\n");
    return {.outcome = Outcome::kFailed, .cause = cause};
  }
  // Runs with --incremental keep the coverage record of every answer, with data or without.
  // The record takes what was asked and what the answer named (copied: the record moves on).
  const store::AnsweredWindow window{.askedFirst = start,
                                     .askedLast = end,
                                     .namedStart = flow->Start,
                                     .namedEnd = flow->End,
                                     .answeredOn = window_.end};
  const store::AnsweredWindow* covered = line_.incremental ? &window : nullptr;
  if (!flow->Data.empty()) return storeAnswer(ticker, std::move(*flow), covered);
  if (covered != nullptr) {
    if (auto recorded = store::RecordEmptyAnswer(db_, ticker, window); !recorded) {
      return storeFailed(ticker, recorded.error());
    }
  }
  return {.outcome = Outcome::kEmpty};
}

TickerOutcome Loop::storeAnswer(const std::string& ticker, sectors::ForeignFlow flow,
                                const store::AnsweredWindow* covered) {
  // The days go from the record, then the payload is made of it and the record freed before
  // the payload's row is built, so an 8 MiB answer is held about twice at a time, never more.
  base::Error err = db_.SaveTickerAnswer(
      ticker, window_.end, kSource,
      [&flow] {
        std::string payload = sectors::EncodeForeignFlow(flow);
        {
          const sectors::ForeignFlow gone = std::move(flow);
        }
        return payload;
      },
      flow.Data.size(),
      [&flow](size_t i) {
        const sectors::ForeignPoint& p = flow.Data[i];
        return store::DB::DayFlow{p.Date, static_cast<double>(p.NetForeignInflow)};
      },
      covered);
  if (err.ok()) return {.outcome = Outcome::kStored};
  return storeFailed(ticker, err);
}

TickerOutcome Loop::storeFailed(const std::string& ticker, const base::Error& err) {
  log_.Log("  " + ticker + " store err: " + std::string(err.Text()) + "\n");
  ++summary_.storeFailures;
  // Every later ticker would pay for its call and meet the same refusal.
  return {.outcome = Outcome::kFailed, .storeUnwritable = store::IsUnwritable(err)};
}

void Loop::logHistory() {
  const std::string since = base::FormatDate(*line_.since);
  if (summary_.historyLeft == 0) {
    log_.Log("history: complete from " + since + "\n");
    return;
  }
  // What each ticker covers now: what the store held, today's answer and the windows stored.
  std::vector<std::vector<store::DayRange>> covered = selection_.plan.stored;
  covered.resize(selection_.tickers.size());
  const long long first = base::DaysFromCivil(*line_.since), last = base::DaysFromCivil(today_);
  for (size_t i = 0; i < covered.size(); ++i) {
    const TickerPlan& p = selection_.plan.today[i];
    if (answeredToday_[i] && !p.start.empty()) {
      store::AddRange(covered[i],
                      {std::max(first, base::DaysFromCivil(*base::ParseDate(p.start))), last});
    }
  }
  for (const auto& [ticker, window] : storedWindows_) store::AddRange(covered[ticker], window);
  const std::optional<long long> frontier = Frontier(covered, last);
  const auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  const std::optional<int64_t> runs =
      RunsNeeded(summary_.historyLeft, upToDateCalls_,
                 CallsBeforeHistoryEnds(ms(wiring_.runTimeout), ms(wiring_.pauseAfterAnswer)),
                 line_.maxCredits);
  std::string text = "history: " + std::to_string(summary_.historyStored) +
                     (summary_.historyStored == 1 ? " window" : " windows") +
                     " stored, covered back to " +
                     (frontier ? base::FormatDate(base::CivilFromDays(*frontier)) : "-") + "; " +
                     std::to_string(summary_.historyLeft) + " left (";
  if (runs) {
    text += "about " + std::to_string(*runs) + (*runs == 1 ? " more run)" : " more runs)");
  } else {
    text += "a run like this one at this credit limit and the deadline has no room for them)";
  }
  log_.Log(text + "\n");
}

void Loop::showProgress(const std::string& ticker, base::Duration pause,
                        const sectors::Retry* retry) {
  if (wiring_.status == nullptr && wiring_.notify == nullptr) return;
  Progress p;
  p.index = visited_;
  p.total = summary_.selected;
  if (historyRound_ > 0) {
    // The history phase counts its calls, and names its round.
    p.index = historyCall_;
    p.total = static_cast<int64_t>(selection_.plan.history.size());
    p.phase = "history " + std::to_string(historyRound_) + "/" +
              std::to_string(RoundCount(selection_.plan.history));
  }
  p.pass = line_.pass;
  p.ticker = base::EscapeLogText(ticker);
  p.stored = summary_.stored;
  p.skipped = summary_.skipped;
  p.failed = summary_.failed;
  p.credits = summary_.credits;
  if (retry != nullptr) {
    p.attempt = retry->attempt;
    p.retryStatus = retry->status;
  }
  p.left = pause + EstimateLeft(p.total - p.index, deadline_.Remaining() - pause,
                                wiring_.pauseAfterAnswer, wiring_.pauseAfterError);
  if (wiring_.status != nullptr) wiring_.status->Set(FormatStatus(p, wiring_.status->Separator()));
  if (wiring_.notify != nullptr) wiring_.notify->Progress(FormatStatus(p, kSeparatorASCII));
}

// The client, the deadline and the loop over the selection, then the summary's lines. The
// run's deadline starts before the selection.
Ending backfill(store::DB& db, const APIKeyReading& key, const CommandLine& line,
                const Wiring& wiring, Summary& summary) {
  base::Logger& log = wiring.log;
  auto client = sectors::Client::New(wiring.baseURL, key.key,
                                     sectors::Options{
                                         .clock = wiring.clock,
                                         .sleeper = wiring.sleeper,
                                         .extraCAFile = wiring.extraCAFile,
                                         .keyFromCredential = key.from == KeyFrom::kCredential,
                                     });
  base::Deadline deadline = base::Deadline::After(*wiring.clock, wiring.runTimeout);
  client->OnSpend([&log, &summary](const std::string& endpoint, int64_t /*calls*/, int64_t c) {
    summary.credits += c;
    log.Printf("spend %" PRId64 " credits %s\n", c, endpoint.c_str());
  });
  // A stop ends the call in flight: cancelling the deadline fails it at once.
  if (wiring.stop != nullptr) wiring.stop->OnRequest([&deadline] { deadline.Cancel(); });

  Ending ending;
  if (auto selection = selectAndPlan(db, line, *wiring.clock); !selection) {
    // A wait for the coverage record's lock that a stop ended is the stop, not a failure.
    const int sig = wiring.stop != nullptr ? wiring.stop->Signal() : 0;
    if (base::Is(selection.error(), store::ErrStopped) && sig != 0) {
      log.Printf("stopped by %s\n", SignalName(sig).c_str());
      ending.stopSignal = sig;
    } else {
      log.Log(selection.error().Text());
      ending.fatal = true;
    }
  } else {
    log.Printf("backfilling foreign flow for %zu tickers\n", selection->tickers.size());
    ending = Loop(db, *client, deadline, *selection, line, wiring, summary).walk();
    if (wiring.status != nullptr) wiring.status->Clear();
    if (ending.stopSignal != 0) {
      log.Printf("stopped by %s\n", SignalName(ending.stopSignal).c_str());
    }
    const std::string done =
        base::Sprintf("done: %" PRId64 "/%" PRId64 " tickers have foreign data now", summary.Done(),
                      summary.selected);
    log.Log(done + "\n");
    if (wiring.notify != nullptr) wiring.notify->Final(done);
  }

  if (wiring.stop != nullptr) wiring.stop->ClearHooks();
  deadline.Cancel();
  return ending;
}

// Reads the key, takes the run lock, opens the store and runs the backfill over it; logs
// every fatal line. `runLock` outlives the store, which is closed here.
Ending underLock(const Inputs& inputs, const CommandLine& line, const Wiring& wiring,
                 RunLock& runLock, Summary& summary) {
  base::Logger& log = wiring.log;
  auto key = ReadAPIKey(inputs.apiKeyEnv ? inputs.apiKeyEnv->c_str() : nullptr,
                        inputs.credentialsDir.c_str());
  if (!key) {
    log.Log(key.error().Text());
    return Ending{.fatal = true};
  }
  if (base::Error err = runLock.Take(inputs.dbPath); !err.ok()) {
    log.Log(err.Text());
    return Ending{.fatal = true};
  }
  store::OpenOptions openOptions;
  // A stop ends a wait for another process's lock too, within a fraction of a second.
  if (wiring.stop != nullptr) {
    openOptions.stopWaiting = [stop = wiring.stop] { return stop->Signal() != 0; };
  }
  auto opened = store::Open(inputs.dbPath, std::move(openOptions));
  if (!opened) {
    // A wait for a lock that a stop ended is the stop, not a broken database.
    if (const int sig = wiring.stop != nullptr ? wiring.stop->Signal() : 0; sig != 0) {
      log.Printf("stopped by %s\n", SignalName(sig).c_str());
      return Ending{.stopSignal = sig};
    }
    log.Log(opened.error().Text());
    return Ending{.fatal = true};
  }
  store::DB& db = **opened;
  db.SetClock(*wiring.clock);
  const Ending ending = backfill(db, *key, line, wiring, summary);
  if (base::Error err = db.Close(); !err.ok()) log.Log(err.Text());
  return ending;
}

// The metrics of a run that ended with `status`, and whether it counts as a success: it
// exited 0, lost no answer to the store, selected at least one ticker and got at least one
// answer (a skipped ticker is done: a run whose every ticker was stored today already is
// one), so a keyless run, one whose every call failed and one that found nothing to do (an
// empty universe, a mistyped DB_PATH that made a new database) are none.
RunMetrics metricsOf(const Summary& summary, ExitStatus status, base::TimePoint start,
                     base::TimePoint end, const CommandLine& line) {
  RunMetrics m;
  m.start = start;
  m.end = end;
  m.summary = summary;
  m.incremental = line.incremental || line.maxCredits.has_value();
  m.history = line.since.has_value();
  m.exitStatus = status.Code();
  // A ticker the credit limit held back is no failure: a run cut by the limit alone is one.
  const bool answered =
      summary.selected > 0 && summary.Done() + summary.empty + summary.limitSkipped > 0;
  m.success = status == ExitStatus::Success() && summary.storeFailures == 0 && answered;
  return m;
}

// The answers that run nothing: the refusal of a command line, --help and --version; none
// when the line asks for a run or a dry run.
std::optional<ExitStatus> answerWithoutRunning(const CommandLine& line, const Wiring& wiring) {
  if (line.refusal) {
    if (wiring.err) {
      wiring.err(*line.refusal);
    } else {
      wiring.log.Log(*line.refusal);
    }
    return ExitStatusOf(Ending{.refused = true});
  }
  if (line.help) {
    if (wiring.out) wiring.out(Usage());
    return ExitStatusOf(Ending{});
  }
  if (line.version) {
    if (wiring.out) wiring.out("foreign-backfill " FB_VERSION "\n" + wiring.libraryVersions);
    return ExitStatusOf(Ending{});
  }
  return std::nullopt;
}

}  // namespace

ExitStatus Run(const Inputs& inputs, const Wiring& wiring) {
  const CommandLine line = ParseCommandLine(inputs.args, base::LocalDate(wiring.clock->Now()));
  if (std::optional<ExitStatus> status = answerWithoutRunning(line, wiring)) return *status;
  if (line.dryRun) return ExitStatusOf(DryRun(inputs, line, wiring));

  const base::TimePoint started = wiring.clock->Now();
  const base::MonoTime startedMono = wiring.clock->Monotonic();
  Summary summary;
  // One run at a time per database: taken before the store opens the file, released after
  // the store is closed and the metrics are written.
  RunLock runLock;
  const ExitStatus status = ExitStatusOf(underLock(inputs, line, wiring, runLock, summary));

  if (!inputs.metricsPath.empty()) {
    RunMetrics m = metricsOf(summary, status, started, wiring.clock->Now(), line);
    m.elapsed = wiring.clock->Monotonic() - startedMono;
    if (base::Error err = WriteMetricsFile(inputs.metricsPath, m, runLock.File()); !err.ok()) {
      wiring.log.Log(err.Text());
    }
  }
  return status;
}

}  // namespace backfill
