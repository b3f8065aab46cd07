#include "cmd/foreign-backfill/backfill.h"

#include <signal.h>
#include <string.h>

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <optional>
#include <string>

#include "cmd/foreign-backfill/metrics.h"
#include "cmd/foreign-backfill/plan.h"
#include "cmd/foreign-backfill/run_lock.h"
#include "internal/base/date.h"
#include "internal/base/escape.h"
#include "internal/sectors/types.h"

namespace backfill {
namespace {

using namespace std::chrono_literals;

constexpr char kUsage[] =
    "Usage: foreign-backfill [N] [--incremental] [--dry-run]\n"
    "\n"
    "Brings the daily net foreign inflow of the N tickers with the highest close in the\n"
    "database's universe up to date from the market-data API (the last 30 days), then exits.\n"
    "N is a positive decimal number; anything else, or none, means 400. Options go anywhere\n"
    "on the line; N is the first argument that is not one.\n"
    "\n"
    "  --incremental  skip the tickers stored today (no call, no credit), ask 90 days for a\n"
    "                 ticker with no stored day, and from the day after the newest stored day\n"
    "                 (at most 90 days back) when that is more than 30 days ago\n"
    "  --dry-run      print what a run would ask for and cost (tab-separated, one line per\n"
    "                 ticker, then the totals and the deadline forecast) without calling the\n"
    "                 API or writing anything; the database is only read\n"
    "\n"
    "Environment:\n"
    "  DB_PATH                   the SQLite database (a path or a file: URI; empty: a private\n"
    "                            temporary one). After '?', connection parameters:\n"
    "                            _busy_timeout=MS, _txlock=deferred|immediate|exclusive,\n"
    "                            _pragma=NAME(VALUE), vfs=NAME\n"
    "  SECTORS_API_KEY           the API key; without it every ticker fails\n"
    "  FOREIGN_BACKFILL_METRICS  a file to write run metrics to (Prometheus text format);\n"
    "                            never the database or a file it did not write\n"
    "\n"
    "One run at a time per database: a second one exits 1 at once. An answer is stored\n"
    "whole or not at all: one with a point whose date is not a real day written YYYY-MM-DD\n"
    "fails its ticker, and so does one whose stored form would pass the 8 MiB answer limit.\n"
    "\n"
    "Exit status: 0 when the run reaches its summary; 1 when another run holds the database\n"
    "or the store cannot be opened, migrated, read or written; 2 for an unknown option\n"
    "(nothing is run); 128 + the signal's number when stopped by a signal (143 for SIGTERM,\n"
    "130 for SIGINT, 129 for SIGHUP).\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Full reference: see foreign-backfill(1).\n";

// The cause a failed call counts under. The switch has no default, so a cause the client adds
// does not build until it is counted here.
Cause causeOf(const base::Error& err) {
  switch (sectors::ClassifyFailure(err)) {
    case sectors::FailureCause::kNoKey:
      return Cause::kNoKey;
    case sectors::FailureCause::kHTTP5xx:
      return Cause::kHTTP5xx;
    case sectors::FailureCause::kTransport:
      return Cause::kTransport;
    case sectors::FailureCause::kDeadline:
      return Cause::kDeadline;
    case sectors::FailureCause::kDecode:
      return Cause::kDecode;
    case sectors::FailureCause::kHTTP4xx:
    case sectors::FailureCause::kOther:  // another final status, or refused before sending
      return Cause::kHTTP4xx;
  }
  return Cause::kHTTP4xx;  // not reached: every cause returns above
}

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

}  // namespace

base::Error fmtSscan(std::string_view s, int64_t* value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return errBad;
    int digit = c - '0';
    if (!saturated && v > (kMax - digit) / 10) saturated = true;
    if (!saturated) v = v * 10 + digit;
  }
  if (s.empty()) return errBad;
  *value = saturated ? kMax : v;
  return base::OK();
}

int64_t TickerLimit(const std::vector<std::string>& args) {
  int64_t n = kDefaultLimit;
  auto first = std::find_if_not(args.begin(), args.end(), IsOptionLike);
  if (first == args.end() || first->empty()) return n;
  int64_t v = 0;
  if (!fmtSscan(*first, &v).ok() || v < 1) return n;
  return v;
}

bool IsOptionLike(std::string_view arg) {
  if (arg.starts_with("--")) return true;
  if (arg.size() < 2 || arg[0] != '-') return false;
  const char c = arg[1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (const std::string& arg : args) {
    if (!IsOptionLike(arg)) continue;
    if (arg == "--help" || arg == "-h") {
      // The first of --help and --version is the one that answers.
      if (!line.version) line.help = true;
    } else if (arg == "--version") {
      if (!line.help) line.version = true;
    } else if (arg == "--incremental") {
      line.incremental = true;
    } else if (arg == "--dry-run") {
      line.dryRun = true;
    } else if (!line.unknown) {
      line.unknown = arg;
    }
  }
  line.limit = TickerLimit(args);
  return line;
}

std::string Usage() { return kUsage; }

namespace {

// How the work of a run ended; the exit status follows from it (exitStatus).
struct Ending {
  // A fatal line was logged before the loop: the key's credential cannot be read, another run
  // holds the run lock, the store cannot be opened or migrated, or the selection failed.
  bool fatal = false;
  // The store refused a write that no later ticker can escape; the loop stopped there.
  bool storeUnwritable = false;
  // The signal that stopped the loop, 0 when it ran to the end.
  int stopSignal = 0;
};

// The one place the exit status is decided.
int exitStatus(const Ending& ending) {
  if (ending.fatal) return 1;
  if (ending.stopSignal != 0) return 128 + ending.stopSignal;
  return ending.storeUnwritable ? 1 : 0;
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

// The per-ticker loop over the selection with the window [today − 30 days, today] (local
// dates, fixed once at its start). Logs one line per failed ticker and counts into `summary`
// (whose credits the run's spend hook adds to); does not log the summary. Stops early, before
// the next call, when the store cannot be written or a stop is requested. With plans, each
// ticker asks for its plan's start instead, and one planned as skipped is not called: one
// line, counted as done, no pause.
Ending loop(store::DB& db, sectors::Client& client, const base::Deadline& deadline,
            const Selection& selection, const Wiring& wiring, Summary& summary) {
  base::Logger& log = wiring.log;
  const std::vector<std::string>& tickers = selection.tickers;
  const base::CivilDate today = selection.plannedFor.value_or(base::LocalDate(wiring.clock->Now()));
  const TickerPlan window = WindowPlan(today);
  const std::string& end = window.end;
  auto stopped = [&wiring] { return wiring.stop != nullptr ? wiring.stop->Signal() : 0; };

  summary.selected = static_cast<int64_t>(tickers.size());
  int64_t visited = 0;
  // Redraws the status line for `ticker`, the next call `pause` away, the tickers after it
  // still to come; during a retry wait, with the attempt and its cause.
  auto showProgress = [&](const std::string& ticker, base::Duration pause,
                          const sectors::Retry* retry) {
    if (wiring.status == nullptr && wiring.notify == nullptr) return;
    Progress p;
    p.index = visited;
    p.total = summary.selected;
    p.ticker = base::EscapeLogText(ticker);
    p.stored = summary.stored;
    p.skipped = summary.skipped;
    p.failed = summary.failed;
    p.credits = summary.credits;
    if (retry != nullptr) {
      p.attempt = retry->attempt;
      p.retryStatus = retry->status;
    }
    p.left = pause + EstimateLeft(summary.selected - visited, deadline.Remaining() - pause,
                                  wiring.pauseAfterAnswer, wiring.pauseAfterError);
    if (wiring.status != nullptr) wiring.status->Set(FormatStatus(p, wiring.status->Separator()));
    if (wiring.notify != nullptr) wiring.notify->Progress(FormatStatus(p, kSeparatorASCII));
  };
  // During a retry wait the status line names the ticker in flight; the wait, the answer's
  // pause and the tickers after it are still to come.
  const std::string* inFlight = nullptr;
  if (wiring.status != nullptr || wiring.notify != nullptr) {
    client.OnRetry([&](const sectors::Retry& r) {
      if (inFlight != nullptr) showProgress(*inFlight, r.wait + wiring.pauseAfterAnswer, &r);
    });
  }
  auto fetch = [&](const std::string& ticker, const std::string& start) {
    inFlight = &ticker;
    auto flow = client.ForeignFlow(deadline, ticker, start, end);
    inFlight = nullptr;
    return flow;
  };
  Ending ending;
  for (const std::string& ticker : tickers) {
    if (stopped() != 0) break;
    ++visited;
    base::Duration pause = wiring.pauseAfterAnswer;
    bool paced = true;
    const TickerPlan& plan = selection.plans.empty() ? window : selection.plans[visited - 1];
    if (plan.fetch == Fetch::kSkip) {
      // The pause paces calls, and a skip makes none.
      log.Log("  " + ticker + " skipped: stored today\n");
      ++summary.skipped;
      paced = false;
    } else if (auto flow = fetch(ticker, plan.start); !flow) {
      // Built by concatenation: an echoed answer may hold a NUL byte, where %s would stop.
      log.Log("  " + ticker + " err: " + std::string(flow.error().Text()) + "\n");
      ++summary.failed;
      ++summary.FailuresOf(causeOf(flow.error()));
      pause = wiring.pauseAfterError;
    } else if (flow->Data.empty()) {
      ++summary.empty;
    } else {
      // The record goes before the payload's row is built, and the day rows are read back
      // out of the payload: an 8 MiB answer is held about twice at a time, never more.
      const size_t points = flow->Data.size();
      const std::string payload = sectors::EncodeForeignFlow(*flow);
      // Moved out and freed at once (assigning {} would keep the texts' buffers).
      (void)sectors::ForeignFlow(std::move(*flow));
      sectors::PayloadPoints read(payload);
      base::Error err = db.SaveTickerAnswer(ticker, end, kSource, payload, points, [&read](size_t) {
        store::DB::DayFlow day{};
        int64_t net = 0;
        if (read.Next(&day.date, &net)) day.net = static_cast<double>(net);
        return day;
      });
      if (err.ok()) {
        ++summary.stored;
      } else {
        log.Log("  " + ticker + " store err: " + std::string(err.Text()) + "\n");
        ++summary.failed;
        ++summary.FailuresOf(Cause::kStore);
        // Every later ticker would pay for its call and meet the same refusal.
        if (store::IsUnwritable(err)) {
          ending.storeUnwritable = true;
          break;
        }
      }
    }
    showProgress(ticker, pause, nullptr);
    if (stopped() != 0) break;  // no pause before the end
    if (paced) wiring.sleeper->Sleep(pause);
  }
  if (wiring.status != nullptr || wiring.notify != nullptr) client.OnRetry({});
  // The first signal stays recorded, so one read covers a stop at any point of the loop.
  ending.stopSignal = stopped();
  return ending;
}

// The client, the deadline and the loop over the selection, then the summary's lines. The
// run's deadline starts before the selection.
Ending backfill(store::DB& db, const Inputs& inputs, const CommandLine& line, const Wiring& wiring,
                Summary& summary) {
  base::Logger& log = wiring.log;
  auto client = sectors::Client::New(
      wiring.baseURL, inputs.apiKey,
      sectors::Options{
          .clock = wiring.clock, .sleeper = wiring.sleeper, .extraCAFile = wiring.extraCAFile});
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
    ending = loop(db, *client, deadline, *selection, wiring, summary);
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

// Takes the run lock, opens the store and runs the backfill over it; logs every fatal line.
// `runLock` outlives the store, which is closed here.
Ending underLock(const Inputs& inputs, const CommandLine& line, const Wiring& wiring,
                 RunLock& runLock, Summary& summary) {
  base::Logger& log = wiring.log;
  if (!inputs.apiKeyError.ok()) {
    log.Log(inputs.apiKeyError.Text());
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
    log.Log(opened.error().Text());
    return Ending{.fatal = true};
  }
  store::DB& db = **opened;
  db.SetClock(*wiring.clock);
  const Ending ending = backfill(db, inputs, line, wiring, summary);
  if (base::Error err = db.Close(); !err.ok()) log.Log(err.Text());
  return ending;
}

// The metrics of a run that ended with `status`, and whether it counts as a success: it
// exited 0, lost no answer to the store, selected at least one ticker and got at least one
// answer (a skipped ticker is done: a run whose every ticker was stored today already is
// one), so a keyless run, one whose every call failed and one that found nothing to do (an
// empty universe, a mistyped DB_PATH that made a new database) are none.
RunMetrics metricsOf(const Summary& summary, int status, base::TimePoint start, base::TimePoint end,
                     bool incremental) {
  RunMetrics m;
  m.start = start;
  m.end = end;
  m.summary = summary;
  m.incremental = incremental;
  m.exitStatus = status;
  const bool answered = summary.selected > 0 && summary.Done() + summary.empty > 0;
  m.success = status == 0 && summary.FailuresOf(Cause::kStore) == 0 && answered;
  return m;
}

// The answers that run nothing: the refusal of an unknown option, --help and --version.
std::optional<int> answerWithoutRunning(const CommandLine& line, const Wiring& wiring) {
  if (line.unknown) {
    std::string text = "foreign-backfill: unknown option '" + base::EscapeLogText(*line.unknown) +
                       "'\nTry 'foreign-backfill --help'.\n";
    if (wiring.err) {
      wiring.err(text);
    } else {
      wiring.log.Log(text);
    }
    return 2;
  }
  if (line.help) {
    if (wiring.out) wiring.out(Usage());
    return 0;
  }
  if (line.version) {
    if (wiring.out) wiring.out("foreign-backfill " FB_VERSION "\n" + wiring.libraryVersions);
    return 0;
  }
  return std::nullopt;
}

}  // namespace

int Run(const Inputs& inputs, const Wiring& wiring) {
  const CommandLine line = ParseCommandLine(inputs.args);
  if (std::optional<int> status = answerWithoutRunning(line, wiring)) return *status;
  if (line.dryRun) return DryRun(inputs, line, wiring);

  const base::TimePoint started = wiring.clock->Now();
  const base::MonoTime startedMono = wiring.clock->Monotonic();
  Summary summary;
  // One run at a time per database: taken before the store opens the file, released after
  // the store is closed and the metrics are written.
  RunLock runLock;
  const int status = exitStatus(underLock(inputs, line, wiring, runLock, summary));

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
