#include "cmd/foreign-backfill/backfill.h"

#include <signal.h>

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

std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

// The tickers of a run and, with --incremental, what each one asks for (index for index).
struct Selection {
  std::vector<std::string> tickers;
  std::vector<TickerPlan> plans;  // empty without --incremental
  // The day the plans were made for, which the loop keeps as its end (so a run planned just
  // before midnight asks for what it planned); without plans the loop reads the day itself.
  std::optional<base::CivilDate> plannedFor;
};

// Selects the tickers and, with --incremental, plans them; an error is the store's, and fatal.
base::Result<Selection> selectAndPlan(store::DB& db, const CommandLine& line,
                                      const base::Clock& clock) {
  auto tickers = db.TopTickers(line.limit);
  if (!tickers) return base::Fail(tickers.error());
  Selection selection{std::move(*tickers), {}, std::nullopt};
  if (line.incremental) {
    selection.plannedFor = base::LocalDate(clock.Now());
    auto plans = PlanTickers(db, selection.tickers, *selection.plannedFor);
    if (!plans) return base::Fail(plans.error());
    selection.plans = std::move(*plans);
  }
  return selection;
}

// What became of one ticker.
enum class Outcome {
  kStored,   // its answer held data, and the store kept it
  kEmpty,    // its answer held no data point
  kSkipped,  // planned as stored today: no call
  kFailed,   // its call failed (cause), or the store refused its answer (no cause)
};

struct TickerOutcome {
  Outcome outcome = Outcome::kStored;
  std::optional<sectors::FailureCause> cause;  // kFailed by the call
  // kFailed by the store, which can write nothing at all: no later ticker may pay for a call.
  bool storeUnwritable = false;
};

// The run's loop over its tickers: the pacing, the deadline, the stop and the progress; each
// ticker's own story is runTicker.
class Loop {
 public:
  Loop(store::DB& db, sectors::Client& client, const base::Deadline& deadline,
       const Selection& selection, const Wiring& wiring, Summary& summary)
      : db_(db),
        client_(client),
        deadline_(deadline),
        selection_(selection),
        wiring_(wiring),
        log_(wiring.log),
        summary_(summary),
        today_(selection.plannedFor.value_or(base::LocalDate(wiring.clock->Now()))),
        window_(WindowPlan(today_)) {}

  // Walks the selection with the window [today − 30 days, today] (local dates, fixed once at
  // its start), or each ticker's plan. Stops before the next call when the store cannot be
  // written or a stop is requested. Does not log the summary.
  Ending walk();

 private:
  // One ticker: its call (or none), its line when it fails, its writes; counted into the
  // summary.
  TickerOutcome runTicker(const std::string& ticker, const TickerPlan& plan);
  // Stores an answer with data: the snapshot first, then its days from the decoded record.
  TickerOutcome storeAnswer(const std::string& ticker, sectors::ForeignFlow flow);
  // Counts and logs the outcome of the writes.
  TickerOutcome countStored(const std::string& ticker, const base::Error& err);
  // Redraws the status line for `ticker`, the next call `pause` away; during a retry wait,
  // with the attempt and its cause.
  void showProgress(const std::string& ticker, base::Duration pause, const sectors::Retry* retry);
  int stopped() const { return wiring_.stop != nullptr ? wiring_.stop->Signal() : 0; }

  store::DB& db_;
  sectors::Client& client_;
  const base::Deadline& deadline_;
  const Selection& selection_;
  const Wiring& wiring_;
  base::Logger& log_;
  Summary& summary_;
  const base::CivilDate today_;
  const TickerPlan window_;
  int64_t visited_ = 0;
  const std::string* inFlight_ = nullptr;  // the ticker whose call is under way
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
  for (const std::string& ticker : selection_.tickers) {
    if (stopped() != 0) break;
    ++visited_;
    const TickerPlan& plan = selection_.plans.empty() ? window_ : selection_.plans[visited_ - 1];
    const TickerOutcome o = runTicker(ticker, plan);
    if (o.storeUnwritable) {
      ending.storeUnwritable = true;
      break;
    }
    // The pause paces calls, and a skip makes none.
    const bool paced = o.outcome != Outcome::kSkipped;
    const bool callFailed = o.outcome == Outcome::kFailed && o.cause.has_value();
    const base::Duration pause = callFailed ? wiring_.pauseAfterError : wiring_.pauseAfterAnswer;
    showProgress(ticker, pause, nullptr);
    if (stopped() != 0) break;  // no pause before the end
    if (paced) wiring_.sleeper->Sleep(pause);
  }
  if (wiring_.status != nullptr || wiring_.notify != nullptr) client_.OnRetry({});
  // The first signal stays recorded, so one read covers a stop at any point of the loop.
  ending.stopSignal = stopped();
  return ending;
}

TickerOutcome Loop::runTicker(const std::string& ticker, const TickerPlan& plan) {
  if (plan.fetch == Fetch::kSkip) {
    log_.Log("  " + ticker + " skipped: stored today\n");
    ++summary_.skipped;
    return {.outcome = Outcome::kSkipped};
  }
  inFlight_ = &ticker;
  auto flow = client_.ForeignFlow(deadline_, ticker, plan.start, window_.end);
  inFlight_ = nullptr;
  if (!flow) {
    // Built by concatenation: an echoed answer may hold a NUL byte, where %s would stop.
    log_.Log("  " + ticker + " err: " + std::string(flow.error().Text()) + "\n");
    const sectors::FailureCause cause = sectors::ClassifyFailure(flow.error());
    ++summary_.failed;
    ++summary_.FailuresOf(cause);
    return {.outcome = Outcome::kFailed, .cause = cause};
  }
  if (flow->Data.empty()) {
    ++summary_.empty;
    return {.outcome = Outcome::kEmpty};
  }
  return storeAnswer(ticker, std::move(*flow));
}

TickerOutcome Loop::storeAnswer(const std::string& ticker, sectors::ForeignFlow flow) {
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
      });
  return countStored(ticker, err);
}

TickerOutcome Loop::countStored(const std::string& ticker, const base::Error& err) {
  if (err.ok()) {
    ++summary_.stored;
    return {.outcome = Outcome::kStored};
  }
  log_.Log("  " + ticker + " store err: " + std::string(err.Text()) + "\n");
  ++summary_.failed;
  ++summary_.storeFailures;
  // Every later ticker would pay for its call and meet the same refusal.
  return {.outcome = Outcome::kFailed, .storeUnwritable = store::IsUnwritable(err)};
}

void Loop::showProgress(const std::string& ticker, base::Duration pause,
                        const sectors::Retry* retry) {
  if (wiring_.status == nullptr && wiring_.notify == nullptr) return;
  Progress p;
  p.index = visited_;
  p.total = summary_.selected;
  p.ticker = base::EscapeLogText(ticker);
  p.stored = summary_.stored;
  p.skipped = summary_.skipped;
  p.failed = summary_.failed;
  p.credits = summary_.credits;
  if (retry != nullptr) {
    p.attempt = retry->attempt;
    p.retryStatus = retry->status;
  }
  p.left = pause + EstimateLeft(summary_.selected - visited_, deadline_.Remaining() - pause,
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
    log.Log(selection.error().Text());
    ending.fatal = true;
  } else {
    log.Printf("backfilling foreign flow for %zu tickers\n", selection->tickers.size());
    ending = Loop(db, *client, deadline, *selection, wiring, summary).walk();
    if (wiring.status != nullptr) wiring.status->Clear();
    if (ending.stopSignal != 0) {
      log.Printf("stopped by %s\n", signalName(ending.stopSignal).c_str());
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
      log.Printf("stopped by %s\n", signalName(sig).c_str());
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
                     base::TimePoint end, bool incremental) {
  RunMetrics m;
  m.start = start;
  m.end = end;
  m.summary = summary;
  m.incremental = incremental;
  m.exitStatus = status.Code();
  const bool answered = summary.selected > 0 && summary.Done() + summary.empty > 0;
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
    RunMetrics m = metricsOf(summary, status, started, wiring.clock->Now(), line.incremental);
    m.elapsed = wiring.clock->Monotonic() - startedMono;
    if (base::Error err = WriteMetricsFile(inputs.metricsPath, m, runLock.File()); !err.ok()) {
      wiring.log.Log(err.Text());
    }
  }
  return status;
}

}  // namespace backfill
