#include "cmd/foreign-backfill/backfill.h"

#include <cinttypes>
#include <optional>
#include <string>
#include <utility>

#include "cmd/foreign-backfill/credentials.h"
#include "cmd/foreign-backfill/dry_run.h"
#include "cmd/foreign-backfill/engine.h"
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
#include "internal/store/freshness.h"

namespace backfill {
namespace {

// The tickers of a run and what each one asks for (index for index).
struct Selection {
  std::vector<std::string> tickers;
  RunPlan plan;
};

// Selects the tickers and plans them for `today`; an error is the store's, and fatal. An
// incremental run keeps the coverage record: the table is made (and the snapshots written
// without it taken in) before anything is planned or paid for.
base::Result<Selection> selectAndPlan(store::DB& db, const CommandLine& line,
                                      base::CivilDate today) {
  auto tickers = db.TopTickers(line.limit);
  if (!tickers) return base::Fail(tickers.error());
  Selection selection{std::move(*tickers), {}};
  if (line.incremental) {
    if (base::Error err = store::PrepareCoverage(db, kSource); !err.ok()) return base::Fail(err);
    if (base::Error err = store::PrepareFreshness(db); !err.ok()) return base::Fail(err);
  }
  auto plan = PlanRun(db, selection.tickers, today, line.incremental, line.since);
  if (!plan) return base::Fail(plan.error());
  selection.plan = std::move(*plan);
  return selection;
}

// The run's caller: asks the client and stores what it answers. Logs each failed call and
// each refused answer; the client's spend hook logs the spend lines.
class StoringCaller final : public Caller {
 public:
  StoringCaller(store::DB& db, sectors::Client& client, base::Logger& log, const base::Clock& clock,
                base::CivilDate today, bool keepsRecord, const int64_t& booked)
      : db_(db),
        client_(client),
        log_(log),
        clock_(clock),
        today_(base::FormatDate(today)),
        todayDays_(base::DaysFromCivil(today)),
        keepsRecord_(keepsRecord),
        booked_(booked) {}

  CallOutcome Call(const CallRequest& c, const base::Deadline& deadline) override {
    const int64_t before = booked_;
    CallOutcome o =
        call(c.ticker, base::FormatDate(c.first), base::FormatDate(c.last), c.history, deadline);
    o.credits = booked_ - before;
    if (keepsRecord_ && !c.history) o = recordFreshness(c, o);
    return o;
  }
  void OnRetry(std::function<void(const sectors::Retry&)> hook) override {
    client_.OnRetry(std::move(hook));
  }

 private:
  CallOutcome call(const std::string& ticker, const std::string& start, const std::string& end,
                   bool history, const base::Deadline& deadline);
  // Stores an answer with data: the snapshot (dated `dated`) first, then its days from the
  // decoded record.
  CallOutcome storeAnswer(const std::string& ticker, const std::string& dated,
                          sectors::ForeignFlow flow, const store::AnsweredWindow* covered);
  // The store's refusal of an answer: its line.
  CallOutcome storeFailed(const std::string& ticker, const base::Error& err);
  // After an up-to-date answer is stored: what the API had published when it was fetched.
  CallOutcome recordFreshness(const CallRequest& c, CallOutcome o);

  store::DB& db_;
  sectors::Client& client_;
  base::Logger& log_;
  const base::Clock& clock_;
  const std::string today_;
  const long long todayDays_;
  const bool keepsRecord_;  // --incremental: every answer goes into the coverage record
  const int64_t& booked_;   // the credits the client has booked in this run
};

CallOutcome StoringCaller::call(const std::string& ticker, const std::string& start,
                                const std::string& end, bool history,
                                const base::Deadline& deadline) {
  // The run's day bounds the answer's points, whenever the call is made.
  auto flow = client_.ForeignFlow(deadline, ticker, start, end, base::CivilFromDays(todayDays_));
  if (!flow) {
    const sectors::FailureCause cause = sectors::ClassifyFailure(flow.error());
    // The deadline (or a stop, which cancels it) cut a history call: the window waits for the
    // next run.
    if (history && (cause == sectors::FailureCause::kDeadline ||
                    deadline.Remaining() <= base::Duration::zero())) {
      return {.result = Result::kCut};
    }
    // Built by concatenation: an echoed answer may hold a NUL byte, where %s would stop.
    log_.Log("  " + ticker + " err: " + std::string(flow.error().Text()) + "\n");
    return {.result = Result::kFailed, .cause = cause};
  }
  // Runs with --incremental keep the coverage record of every answer, with data or without.
  // The record takes what was asked and what the answer named (copied: the record moves on).
  const store::AnsweredWindow window{.askedFirst = start,
                                     .askedLast = end,
                                     .namedStart = flow->Start,
                                     .namedEnd = flow->End,
                                     .answeredOn = today_};
  const store::AnsweredWindow* covered = keepsRecord_ ? &window : nullptr;
  if (!flow->Data.empty()) {
    // The newest real day of the answer, which tells what the API has published.
    std::optional<long long> newest;
    for (const sectors::ForeignPoint& p : flow->Data) {
      const std::optional<base::CivilDate> d = base::ParseDate(p.Date);
      if (!d) continue;
      const long long n = base::DaysFromCivil(*d);
      if (n <= todayDays_ && (!newest || n > *newest)) newest = n;
    }
    // A snapshot is dated by the day it is for: a history window's by its last day.
    CallOutcome o = storeAnswer(ticker, history ? end : today_, std::move(*flow), covered);
    o.newest = newest;
    return o;
  }
  CallOutcome o{.result = Result::kEmpty};
  if (covered != nullptr) {
    auto recorded = store::RecordEmptyAnswer(db_, ticker, window);
    if (!recorded) return storeFailed(ticker, recorded.error());
    // An answer without data between stored days is no proof yet: another day asks again.
    o.suspect = *recorded == store::EmptyAnswer::kSuspect;
    if (history && o.suspect) {
      log_.Log("  " + ticker + " history " + start + " to " + end +
               " answered without data between stored days: asked again on a later day\n");
    }
  }
  return o;
}

CallOutcome StoringCaller::storeAnswer(const std::string& ticker, const std::string& dated,
                                       sectors::ForeignFlow flow,
                                       const store::AnsweredWindow* covered) {
  // The days go from the record, then the payload is made of it and the record freed before
  // the payload's row is built, so an 8 MiB answer is held about twice at a time, never more.
  base::Error err = db_.SaveTickerAnswer(
      ticker, dated, kSource,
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
  if (err.ok()) return {.result = Result::kStored};
  return storeFailed(ticker, err);
}

CallOutcome StoringCaller::recordFreshness(const CallRequest& c, CallOutcome o) {
  if (o.result != Result::kStored && o.result != Result::kEmpty) return o;
  std::optional<long long> through;
  if (c.published) through = base::DaysFromCivil(*c.published);
  if (o.newest && (!through || *o.newest > *through)) through = o.newest;
  if (!through) return o;
  base::Error err = store::RecordFreshness(db_, c.ticker, base::CivilFromDays(*through),
                                           base::FormatRFC3339UTC(clock_.Now()));
  if (err.ok()) return o;
  CallOutcome refused = storeFailed(c.ticker, err);
  refused.credits = o.credits;
  return refused;
}

CallOutcome StoringCaller::storeFailed(const std::string& ticker, const base::Error& err) {
  log_.Log("  " + ticker + " store err: " + std::string(err.Text()) + "\n");
  return {.result = Result::kRefused,
          .storeUnwritable = store::IsUnwritable(err),
          // A lock another process held: passing.
          .storeBusy = store::DatabaseKind(err) == &store::kBusyKind};
}

// " (2 without data, 1 to be asked again)": the windows answered without data, apart; "" when
// none was.
std::string emptyWindows(const Summary& s) {
  if (s.historyEmpty == 0) return "";
  std::string text = " (" + std::to_string(s.historyEmpty) + " without data";
  if (s.historySuspect > 0) text += ", " + std::to_string(s.historySuspect) + " to be asked again";
  return text + ")";
}

// The history's line before the summary, from what the store held and what the run answered.
void logHistory(base::Logger& log, const Selection& selection, const RunRecord& record,
                base::CivilDate since, base::CivilDate today, std::optional<int64_t> maxCredits,
                const Pacing& pacing, int64_t passes) {
  const Summary& s = record.Tally();
  const std::string sinceText = base::FormatDate(since);
  if (s.historyLeft == 0) {
    log.Log("history: complete from " + sinceText + "\n");
    return;
  }
  // What each ticker covers now: what the store held, and the windows this run answered.
  std::vector<std::vector<store::DayRange>> covered = selection.plan.stored;
  covered.resize(selection.tickers.size());
  const long long first = base::DaysFromCivil(since), last = base::DaysFromCivil(today);
  for (const CallRecord& c : record.Calls()) {
    if (!c.window || (c.result != Result::kStored && c.result != Result::kEmpty)) continue;
    DayRange w = *c.window;
    w.first = std::max(first, w.first);
    if (w.first <= w.last) store::AddRange(covered[c.ticker], w);
  }
  const std::optional<long long> frontier = Frontier(covered, last);
  const auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  // A trading day's runs make every selected ticker's up-to-date call, then history.
  const std::optional<int64_t> runs =
      RunsNeeded(s.historyLeft, static_cast<int64_t>(selection.tickers.size()),
                 CallsBeforeHistoryEnds(ms(pacing.runTimeout), ms(pacing.pauseAfterAnswer)),
                 maxCredits, passes);
  std::string text = "history: " + std::to_string(s.historyStored) +
                     (s.historyStored == 1 ? " window" : " windows") + " stored" + emptyWindows(s) +
                     ", covered back to " +
                     (frontier ? base::FormatDate(base::CivilFromDays(*frontier)) : "-") + "; " +
                     std::to_string(s.historyLeft) + " left (";
  const std::string limits = maxCredits ? " at this credit limit and the deadline" : "";
  if (runs && passes > 1) {
    text += "about " + std::to_string(*runs) + (*runs == 1 ? " more day of " : " more days of ") +
            std::to_string(passes) + " passes)";
  } else if (runs) {
    text += "about " + std::to_string(*runs) + (*runs == 1 ? " more run)" : " more runs)");
  } else if (passes > 1) {
    text += "a day's " + std::to_string(passes) + " passes" + limits +
            " have no room for them after every ticker's up-to-date call)";
  } else {
    text += "a run like this one" + (limits.empty() ? " before the deadline" : limits) +
            " has no room for them)";
  }
  log.Log(text + "\n");
}

// The client, the deadline and the engine over the selection, then the summary's lines. The
// run's deadline starts before the selection.
Ending backfill(store::DB& db, const APIKeyReading& key, const CommandLine& line,
                base::CivilDate today, const Wiring& wiring, RunRecord& record) {
  base::Logger& log = wiring.log;
  auto client = sectors::Client::New(wiring.baseURL, key.key,
                                     sectors::Options{
                                         .clock = wiring.clock,
                                         .sleeper = wiring.sleeper,
                                         .extraCAFile = wiring.extraCAFile,
                                         .keyFromCredential = key.from == KeyFrom::kCredential,
                                     });
  base::Deadline deadline = base::Deadline::After(*wiring.clock, wiring.pacing.runTimeout);
  int64_t booked = 0;
  client->OnSpend([&log, &booked](const std::string& endpoint, int64_t /*calls*/, int64_t c) {
    booked += c;
    log.Printf("spend %" PRId64 " credits %s\n", c, endpoint.c_str());
  });
  // A stop ends the call in flight: cancelling the deadline fails it at once.
  if (wiring.stop != nullptr) wiring.stop->OnRequest([&deadline] { deadline.Cancel(); });

  Ending ending;
  if (auto selection = selectAndPlan(db, line, today); !selection) {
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
    record = RunRecord(static_cast<int64_t>(selection->tickers.size()));
    StoringCaller caller(db, *client, log, *wiring.clock, today, line.incremental, booked);
    const Effects effects{.sleeper = wiring.sleeper,
                          .log = &log,
                          .stop = wiring.stop,
                          .status = wiring.status,
                          .notify = wiring.notify,
                          .pass = line.pass};
    const EngineEnding walked =
        RunCalls(selection->tickers, selection->plan, today, line.maxCredits, wiring.pacing,
                 deadline, caller, effects, record);
    ending.storeUnwritable = walked.storeUnwritable;
    ending.stopSignal = walked.stopSignal;
    const Summary& s = record.Tally();
    if (walked.limitReached && line.maxCredits) {
      const int64_t left = s.limitSkipped + s.historyLeft;
      log.Printf("credit limit of %" PRId64 " reached: %" PRId64 " %s left for a later run\n",
                 *line.maxCredits, left, left == 1 ? "call" : "calls");
    }
    if (line.since) {
      logHistory(log, *selection, record, *line.since, today, line.maxCredits, wiring.pacing,
                 PassCount(line.pass));
    }
    if (walked.published) log.Log("published: " + base::FormatDate(*walked.published) + "\n");
    record.SetPublished(walked.published);
    if (wiring.status != nullptr) wiring.status->Clear();
    if (ending.stopSignal != 0) {
      log.Printf("stopped by %s\n", SignalName(ending.stopSignal).c_str());
    }
    const std::string done = base::Sprintf(
        "done: %" PRId64 "/%" PRId64 " tickers have foreign data now", s.Done(), s.selected);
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
                 base::CivilDate today, RunLock& runLock, RunRecord& record) {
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
  const Ending ending = backfill(db, *key, line, today, wiring, record);
  if (base::Error err = db.Close(); !err.ok()) log.Log(err.Text());
  return ending;
}

// The metrics of a run that ended with `status`, and whether it counts as a success: it
// exited 0, lost no answer to the store, selected at least one ticker and got at least one
// answer to an up-to-date call (a ticker skipped as stored today is done: a run whose every
// ticker was stored today already is one), so a keyless run, one whose every call failed, one
// that the credit limit kept from every up-to-date call and one that found nothing to do (an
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
  // A ticker the credit limit held back is not answered.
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
  // The run's day, read once: every window of the run ends on it, whenever the run passes
  // midnight.
  const base::CivilDate today = base::LocalDate(wiring.clock->Now());
  const CommandLine line = ParseCommandLine(inputs.args, today, inputs.underUnit);
  if (std::optional<ExitStatus> status = answerWithoutRunning(line, wiring)) return *status;
  if (line.dryRun) return ExitStatusOf(DryRun(inputs, line, today, wiring));

  const base::TimePoint started = wiring.clock->Now();
  const base::MonoTime startedMono = wiring.clock->Monotonic();
  RunRecord record;
  // One run at a time per database: taken before the store opens the file, released after
  // the store is closed and the metrics are written.
  RunLock runLock;
  const ExitStatus status = ExitStatusOf(underLock(inputs, line, wiring, today, runLock, record));

  if (!inputs.metricsPath.empty()) {
    RunMetrics m = metricsOf(record.Tally(), status, started, wiring.clock->Now(), line);
    m.publishedDay = record.Published();
    m.elapsed = wiring.clock->Monotonic() - startedMono;
    if (base::Error err = WriteMetricsFile(inputs.metricsPath, m, runLock.File()); !err.ok()) {
      wiring.log.Log(err.Text());
    }
  }
  return status;
}

}  // namespace backfill
