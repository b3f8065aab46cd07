#include "cmd/foreign-backfill/plan.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "cmd/foreign-backfill/credentials.h"
#include "internal/base/escape.h"
#include "internal/sectors/client.h"

namespace backfill {
namespace {

long long daysOf(base::CivilDate d) { return base::DaysFromCivil(d); }

// "532.8 s", "400 s": a duration to a tenth of a second, whole seconds without the tenth.
std::string seconds(base::Duration d) {
  const int64_t tenths =
      (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 50) / 100;
  if (tenths % 10 == 0) return base::Sprintf("%" PRId64 " s", tenths / 10);
  return base::Sprintf("%" PRId64 ".%" PRId64 " s", tenths / 10, tenths % 10);
}

// The credits of one foreign-flow call over [start, end], as the client prices it.
int64_t creditsOf(const std::string& ticker, const TickerPlan& plan) {
  if (plan.fetch == Fetch::kSkip) return 0;
  const sectors::Query query = {{"start", {plan.start}}, {"end", {plan.end}}};
  return sectors::costFor("foreign-flow/" + ticker + "/", &query);
}

// The tickers a run would select, read from what the database holds now.
struct Reading {
  std::vector<std::string> tickers;
  std::vector<TickerPlan> plans;
  std::vector<std::string> notes;  // lines after the totals
};

// Reads the database for the plan; an error is fatal.
base::Error readPlan(const Inputs& inputs, const CommandLine& line, base::CivilDate today,
                     Reading& r) {
  const std::string shown = base::EscapeLogText(inputs.dbPath);
  auto opened = store::OpenReadOnly(inputs.dbPath);
  if (!opened) {
    if (!base::Is(opened.error(), store::ErrNoDatabase)) {
      return base::Wrapf(opened.error(), "store: read-only open");
    }
    r.notes.push_back("database: no file at " + shown +
                      ": nothing to read; a run would create it (its folder must exist and be "
                      "writable), apply the whole schema and select no ticker");
    return {};
  }
  store::DB& db = **opened;
  auto schema = store::ReadSchemaState(db);
  if (!schema) return schema.error();
  if (inputs.dbPath.empty()) {
    r.notes.push_back(
        "database: DB_PATH is empty: a run works on a private temporary database, created "
        "empty and deleted at its end");
  }
  if (!schema->pendingMigrations.empty()) {
    r.notes.push_back(base::Sprintf(
        "database: %zu migrations not applied yet (from %s on): a run applies them first; "
        "this plan reads the database as it is",
        schema->pendingMigrations.size(), schema->pendingMigrations.front().c_str()));
  }
  if (!schema->hasUniverse) {
    r.notes.push_back("database: no universe table yet: a run would select no ticker");
  } else {
    auto tickers = db.TopTickers(line.limit);
    if (!tickers) return tickers.error();
    r.tickers = std::move(*tickers);
  }
  if (!line.incremental) {
    r.plans.assign(r.tickers.size(), WindowPlan(today));
  } else if (!schema->hasSnapshots || !schema->hasForeignFlow) {
    r.plans.assign(r.tickers.size(), PlanFromState({}, today));  // nothing can be stored yet
  } else {
    auto plans = PlanTickers(db, r.tickers, today);
    if (!plans) return plans.error();
    r.plans = std::move(*plans);
  }
  return db.Close();
}

}  // namespace

TickerPlan WindowPlan(base::CivilDate today) {
  TickerPlan p;
  p.end = base::FormatDate(today);
  p.start = base::FormatDate(base::AddDays(today, -kWindowDays));
  return p;
}

TickerPlan PlanFromState(const store::FlowState& state, base::CivilDate today) {
  TickerPlan p = WindowPlan(today);
  if (state.snapshotOnDay) {
    p.fetch = Fetch::kSkip;
    p.start.clear();
    p.end.clear();
    return p;
  }
  const base::CivilDate oldest = base::AddDays(today, -kHistoryDays);
  if (!state.newestDay) {
    p.fetch = Fetch::kNew;
    p.start = base::FormatDate(oldest);
    return p;
  }
  auto newest = base::ParseDate(*state.newestDay);
  if (!newest) {
    p.newest = *state.newestDay;
    p.newestUnreadable = true;
    return p;
  }
  if (daysOf(*newest) >= daysOf(today) - kWindowDays) return p;
  p.fetch = Fetch::kGap;
  p.newest = *state.newestDay;
  const base::CivilDate next = base::AddDays(*newest, 1);
  p.gapLeft = daysOf(next) < daysOf(oldest);
  p.start = base::FormatDate(p.gapLeft ? oldest : next);
  return p;
}

base::Result<std::vector<TickerPlan>> PlanTickers(store::DB& db,
                                                  const std::vector<std::string>& tickers,
                                                  base::CivilDate today) {
  auto states = store::ReadFlowStates(db, tickers, kSource, base::FormatDate(today));
  if (!states) return base::Fail(states.error());
  std::vector<TickerPlan> plans;
  plans.reserve(states->size());
  for (const store::FlowState& s : *states) plans.push_back(PlanFromState(s, today));
  return plans;
}

std::string PlanNote(const TickerPlan& plan) {
  switch (plan.fetch) {
    case Fetch::kSkip:
      return "skipped: stored today";
    case Fetch::kNew:
      return "new: " + std::to_string(kHistoryDays) + " days";
    case Fetch::kGap:
      return "gap since " + base::EscapeLogText(plan.newest) +
             (plan.gapLeft ? "; days before " + plan.start + " left" : "");
    case Fetch::kWindow:
      break;
  }
  return plan.newestUnreadable ? "newest stored day unreadable: last 30 days" : "";
}

std::string KeyProblem(const APIKeyReading& key) {
  // The client's own check, so the plan and the run never disagree on a key.
  base::Error err = sectors::CheckAPIKey(key.key);
  if (err.ok()) return "";
  if (key.from == KeyFrom::kNowhere) {
    return "SECTORS_API_KEY is not set and no key credential is passed";
  }
  const std::string source = key.from == KeyFrom::kEnvironment
                                 ? "SECTORS_API_KEY"
                                 : std::string("the key credential ") + kAPIKeyCredential;
  return source +
         (base::Is(err, sectors::ErrNoAPIKey) ? " is empty" : " holds a control character");
}

Forecast ForecastCalls(int64_t calls, const Wiring& wiring) {
  Forecast f;
  f.calls = calls;
  const int64_t answer = std::max<int64_t>(0, wiring.pauseAfterAnswer.count());
  const int64_t timeout = wiring.runTimeout.count();
  if (timeout <= 0) {
    f.reached = 0;
  } else if (answer == 0) {
    f.reached = calls;
  } else {
    f.reached = std::min(calls, (timeout - 1) / answer + 1);
  }
  f.pacing = f.reached * wiring.pauseAfterAnswer + (calls - f.reached) * wiring.pauseAfterError;
  return f;
}

Ending DryRun(const Inputs& inputs, const CommandLine& line, const Wiring& wiring) {
  const base::CivilDate today = base::LocalDate(wiring.clock->Now());
  Reading r;
  if (base::Error err = readPlan(inputs, line, today, r); !err.ok()) {
    wiring.log.Log(err.Text());
    return Ending{.fatal = true};
  }

  std::string out = "ticker\tstart\tend\tcredits\tnote\n";
  int64_t calls = 0, credits = 0;
  for (size_t i = 0; i < r.tickers.size(); ++i) {
    const TickerPlan& p = r.plans[i];
    const bool skip = p.fetch == Fetch::kSkip;
    const int64_t c = creditsOf(r.tickers[i], p);
    if (!skip) ++calls;
    credits += c;
    out += base::EscapeLogText(r.tickers[i]) + "\t" + (skip ? "-" : p.start) + "\t" +
           (skip ? "-" : p.end) + "\t" + std::to_string(c) + "\t" + PlanNote(p) + "\n";
  }
  const Forecast f = ForecastCalls(calls, wiring);
  // Calls after the deadline fail before they are priced; the rest cost what their lines say
  // (one credit each).
  const int64_t spent = calls == 0 ? 0 : credits * f.reached / calls;
  out += base::Sprintf("total: %zu tickers, %" PRId64 " calls, %" PRId64 " credits, %s of pacing",
                       r.tickers.size(), calls, spent, seconds(f.pacing).c_str());
  if (f.reached == calls) {
    out += "; the deadline is not reached\n";
  } else {
    out += base::Sprintf("; the %s deadline passes before call %" PRId64 ": %" PRId64
                         " tickers reached, %" PRId64 " would fail with deadline exceeded\n",
                         seconds(wiring.runTimeout).c_str(), f.reached + 1, f.reached,
                         calls - f.reached);
  }
  for (const std::string& note : r.notes) out += note + "\n";
  auto key = ReadAPIKey(inputs.apiKeyEnv ? inputs.apiKeyEnv->c_str() : nullptr,
                        inputs.credentialsDir.c_str());
  if (!key) {
    out += "key: " + std::string(key.error().Text()) +
           ": a run would end with this fatal line before opening the database\n";
  } else if (std::string why = KeyProblem(*key); !why.empty()) {
    out += "key: " + why +
           ": every call would fail before sending, with no "
           "credit spent and a " +
           seconds(wiring.pauseAfterError) + " pause each (" +
           seconds(calls * wiring.pauseAfterError) + " in all)\n";
  }
  if (wiring.out) wiring.out(out);
  return Ending{};
}

}  // namespace backfill
