#include "cmd/foreign-backfill/backfill.h"

#include <cinttypes>
#include <limits>
#include <string>

#include "internal/base/date.h"
#include "internal/sectors/endpoints.h"
#include "internal/sectors/types.h"

namespace backfill {
namespace {

constexpr char kSelectTickers[] = "SELECT ticker FROM universe ORDER BY close DESC LIMIT ?";
constexpr char kSource[] = "foreign-flow";

// The first failed write of a ticker, and how many failed.
struct WriteFailures {
  std::string first;
  base::Error err;
  int failed = 0;
  int total = 0;

  void Add(base::Error e, const std::string& what) {
    ++total;
    if (!e) return;
    if (failed++ == 0) {
      first = what;
      err = std::move(e);
    }
  }
};

}  // namespace

const errT* fmtSscan(std::string_view s, int64_t* value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return &errBad;
    int digit = c - '0';
    if (!saturated && v > (kMax - digit) / 10) saturated = true;
    if (!saturated) v = v * 10 + digit;
  }
  if (s.empty()) return &errBad;
  *value = saturated ? kMax : v;
  return nullptr;
}

int64_t TickerLimit(const std::vector<std::string>& args) {
  int64_t n = kDefaultLimit;
  if (args.empty() || args[0].empty()) return n;
  int64_t v = 0;
  if (fmtSscan(args[0], &v) != nullptr || v < 1) return n;
  return v;
}

Summary Loop(store::DB& db, sectors::Client& client, const base::Deadline& deadline,
             const std::vector<std::string>& tickers, const Wiring& wiring) {
  base::Logger& log = *wiring.log;
  base::TimePoint now = wiring.clock->Now();
  base::CivilDate today = base::LocalDate(now);
  const std::string end = base::FormatDate(today);
  const std::string start = base::FormatDate(base::AddDays(today, -30));

  Summary summary;
  summary.selected = static_cast<int64_t>(tickers.size());
  for (const std::string& ticker : tickers) {
    auto flow = sectors::FetchForeignFlow(client, deadline, ticker, start, end);
    if (!flow) {
      std::string text(flow.error().Text());
      log.Printf("  %s err: %s\n", ticker.c_str(), text.c_str());
      wiring.sleeper->Sleep(wiring.pauseAfterError);
      continue;
    }
    if (!flow->Data.empty()) {
      // A ticker counts as done only when everything it brought was stored.
      WriteFailures writes;
      writes.Add(db.SaveSnapshot(ticker, end, kSource, sectors::EncodeForeignFlow(*flow)),
                 "snapshot");
      for (const sectors::ForeignPoint& p : flow->Data) {
        writes.Add(db.UpsertForeignFlow(ticker, p.Date, static_cast<double>(p.NetForeignInflow)),
                   "foreign_flow " + p.Date);
      }
      if (writes.failed == 0) {
        ++summary.done;
      } else {
        std::string text(writes.err.Text());
        log.Printf("  %s store err: %s: %s (%d of %d writes failed)\n", ticker.c_str(),
                   writes.first.c_str(), text.c_str(), writes.failed, writes.total);
      }
    }
    wiring.sleeper->Sleep(wiring.pauseAfterAnswer);
  }
  return summary;
}

int Run(const Inputs& inputs, const Wiring& wiring) {
  base::Logger& log = *wiring.log;
  const int64_t limit = TickerLimit(inputs.args);

  auto opened = store::Open(inputs.dbPath);
  if (!opened) log.Fatal(opened.error().Text());
  store::DB& db = **opened;
  db.SetClock(*wiring.clock);

  sectors::Options options = wiring.clientOptions;
  if (options.clock == nullptr) options.clock = wiring.clock;
  if (options.sleeper == nullptr) options.sleeper = wiring.sleeper;
  auto client = sectors::Client::New(wiring.baseURL, inputs.apiKey, options);
  base::Deadline deadline = base::Deadline::After(*wiring.clock, wiring.runTimeout);
  client->OnSpend([&log](const std::string& endpoint, int64_t /*calls*/, int64_t credits) {
    log.Printf("spend %" PRId64 " credits %s\n", credits, endpoint.c_str());
  });

  std::vector<std::string> tickers;
  {
    auto rows = db.Query(kSelectTickers, {store::Value(limit)});
    if (!rows) log.Fatal(rows.error().Text());
    while (rows->Next()) {
      auto ticker = rows->Text(0);
      if (!ticker) log.Fatal(ticker.error().Text());
      tickers.push_back(std::move(*ticker));
    }
    rows->Close();
  }
  log.Printf("backfilling foreign flow for %zu tickers\n", tickers.size());

  Summary summary = Loop(db, *client, deadline, tickers, wiring);
  log.Printf("done: %" PRId64 "/%" PRId64 " tickers have foreign data now\n", summary.done,
             summary.selected);

  deadline.Cancel();
  db.Close();
  return 0;
}

}  // namespace backfill
