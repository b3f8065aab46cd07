#include "cmd/foreign-backfill/backfill.h"

#include <signal.h>
#include <string.h>

#include <cinttypes>
#include <limits>
#include <string>

#include "cmd/foreign-backfill/metrics.h"
#include "internal/base/date.h"
#include "internal/base/escape.h"
#include "internal/sectors/types.h"

namespace backfill {
namespace {

using namespace std::chrono_literals;

constexpr char kSource[] = "foreign-flow";

constexpr char kUsage[] =
    "Usage: foreign-backfill [N]\n"
    "\n"
    "Brings the daily net foreign inflow of the N tickers with the highest close in the\n"
    "database's universe up to date from the market-data API (the last 30 days), then exits.\n"
    "N is a positive decimal number; anything else, or none, means 400.\n"
    "\n"
    "Environment:\n"
    "  DB_PATH                   the SQLite database (a path or a file: URI; empty: a private\n"
    "                            temporary one). After '?', connection parameters:\n"
    "                            _busy_timeout=MS, _txlock=deferred|immediate|exclusive,\n"
    "                            _pragma=NAME(VALUE), vfs=NAME\n"
    "  SECTORS_API_KEY           the API key; without it every ticker fails\n"
    "  FOREIGN_BACKFILL_METRICS  a file to write run metrics to (Prometheus text format)\n"
    "\n"
    "Exit status: 0 when the run reaches its summary; 1 when the store cannot be opened,\n"
    "migrated, read or written; 128 + the signal's number when stopped by a signal (143 for\n"
    "SIGTERM, 130 for SIGINT).\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Full reference: see foreign-backfill(1).\n";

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
      break;
  }
  return Cause::kHTTP4xx;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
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
  if (args.empty() || args[0].empty()) return n;
  int64_t v = 0;
  if (!fmtSscan(args[0], &v).ok() || v < 1) return n;
  return v;
}

std::string Usage() { return kUsage; }

void Loop(store::DB& db, sectors::Client& client, const base::Deadline& deadline,
          const std::vector<std::string>& tickers, const Wiring& wiring, Summary& summary) {
  base::Logger& log = *wiring.log;
  base::TimePoint now = wiring.clock->Now();
  base::CivilDate today = base::LocalDate(now);
  const std::string end = base::FormatDate(today);
  const std::string start = base::FormatDate(base::AddDays(today, -30));
  auto stopped = [&wiring] { return wiring.stop != nullptr ? wiring.stop->Signal() : 0; };

  summary.selected = static_cast<int64_t>(tickers.size());
  int64_t visited = 0;
  for (const std::string& ticker : tickers) {
    if (stopped() != 0) break;
    ++visited;
    base::Duration pause = wiring.pauseAfterAnswer;
    auto flow = client.ForeignFlow(deadline, ticker, start, end);
    if (!flow) {
      // Built by concatenation: an echoed answer may hold a NUL byte, where %s would stop.
      log.Log("  " + ticker + " err: " + std::string(flow.error().Text()) + "\n");
      ++summary.failed;
      ++summary.failuresByCause[static_cast<size_t>(causeOf(flow.error()))];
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
        ++summary.done;
      } else {
        log.Log("  " + ticker + " store err: " + std::string(err.Text()) + "\n");
        ++summary.failed;
        ++summary.failuresByCause[static_cast<size_t>(Cause::kStore)];
        // Every later ticker would pay for its call and meet the same refusal.
        if (store::IsUnwritable(err)) {
          summary.storeUnwritable = true;
          break;
        }
      }
    }
    if (wiring.status != nullptr) {
      Progress p;
      p.index = visited;
      p.total = summary.selected;
      p.ticker = base::EscapeLogText(ticker);
      p.stored = summary.done;
      p.failed = summary.failed;
      p.credits = summary.credits;
      p.left = pause + EstimateLeft(summary.selected - visited, deadline.Remaining() - pause,
                                    wiring.pauseAfterAnswer, wiring.pauseAfterError);
      wiring.status->Set(FormatStatus(p));
    }
    if (stopped() != 0) break;  // no pause before the end
    wiring.sleeper->Sleep(pause);
  }
  // The first signal stays recorded, so one read covers a stop at any point of the loop.
  summary.stopSignal = stopped();
}

namespace {

// The metrics of a run that ended with `status`, and whether it counts as a success: it
// exited 0, lost no answer to the store, and got at least one answer (unless nothing was
// selected), so a keyless run or one whose every call failed is none.
RunMetrics metricsOf(const Summary& summary, int status, base::TimePoint start,
                     base::TimePoint end) {
  RunMetrics m;
  m.start = start;
  m.end = end;
  m.selected = summary.selected;
  m.stored = summary.done;
  m.empty = summary.empty;
  m.failed = summary.failed;
  m.failuresByCause = summary.failuresByCause;
  m.credits = summary.credits;
  m.exitStatus = status;
  const bool answered = summary.selected == 0 || summary.done + summary.empty > 0;
  m.success =
      status == 0 && summary.failuresByCause[static_cast<size_t>(Cause::kStore)] == 0 && answered;
  return m;
}

}  // namespace

int Run(const Inputs& inputs, const Wiring& wiring) {
  if (!inputs.args.empty()) {
    const std::string& first = inputs.args[0];
    if (first == "--help" || first == "-h") {
      if (wiring.out) wiring.out(Usage());
      return 0;
    }
    if (first == "--version") {
      if (wiring.out) {
        wiring.out("foreign-backfill " FB_VERSION "\n" + wiring.libraryVersions);
      }
      return 0;
    }
  }

  base::Logger& log = *wiring.log;
  const base::TimePoint started = wiring.clock->Now();
  Summary summary;
  auto finish = [&](int status) {
    if (wiring.status != nullptr) wiring.status->Clear();
    if (!inputs.metricsPath.empty()) {
      RunMetrics m = metricsOf(summary, status, started, wiring.clock->Now());
      if (base::Error err = WriteMetricsFile(inputs.metricsPath, m); !err.ok()) {
        log.Log(err.Text());
      }
    }
    return status;
  };

  const int64_t limit = TickerLimit(inputs.args);
  auto opened = store::Open(inputs.dbPath);
  if (!opened) {
    log.Log(opened.error().Text());
    return finish(1);
  }
  store::DB& db = **opened;
  db.SetClock(*wiring.clock);

  sectors::Options options = wiring.clientOptions;
  if (options.clock == nullptr) options.clock = wiring.clock;
  if (options.sleeper == nullptr) options.sleeper = wiring.sleeper;
  auto client = sectors::Client::New(wiring.baseURL, inputs.apiKey, options);
  base::Deadline deadline = base::Deadline::After(*wiring.clock, wiring.runTimeout);
  client->OnSpend([&log, &summary](const std::string& endpoint, int64_t /*calls*/, int64_t c) {
    summary.credits += c;
    log.Printf("spend %" PRId64 " credits %s\n", c, endpoint.c_str());
  });
  // A stop ends the call in flight: cancelling the deadline fails it at once.
  if (wiring.stop != nullptr) wiring.stop->OnRequest([&deadline] { deadline.Cancel(); });

  int status = 0;
  auto tickers = db.TopTickers(limit);
  if (!tickers) {
    log.Log(tickers.error().Text());
    status = 1;
  } else {
    log.Printf("backfilling foreign flow for %zu tickers\n", tickers->size());
    Loop(db, *client, deadline, *tickers, wiring, summary);
    if (wiring.status != nullptr) wiring.status->Clear();
    if (summary.stopSignal != 0) {
      log.Printf("stopped by %s\n", signalName(summary.stopSignal).c_str());
      status = 128 + summary.stopSignal;
    } else if (summary.storeUnwritable) {
      status = 1;
    }
    log.Printf("done: %" PRId64 "/%" PRId64 " tickers have foreign data now\n", summary.done,
               summary.selected);
  }

  if (wiring.stop != nullptr) wiring.stop->ClearHooks();
  deadline.Cancel();
  if (base::Error err = db.Close(); !err.ok()) log.Log(err.Text());
  return finish(status);
}

}  // namespace backfill
