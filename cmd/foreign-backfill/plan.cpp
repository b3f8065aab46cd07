/*
 * Works out which foreign-flow calls a run would make and prints that plan with its cost, sending
 * nothing. PlanRun turns stored state into one TickerPlan per ticker and, given a history day,
 * into rounds of history windows. SimulateRun then plays those calls through under the credit
 * limit and the deadline, and the two Format functions only render its result. DryRun ties the
 * steps together: it reads the database, simulates, formats, and adds notes on the database, the
 * ticker limit and the key. Tickers, TickerPlans and coverage are matched by index throughout, so
 * their order must not change between steps.
 */
#include "cmd/foreign-backfill/plan.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <vector>

#include "cmd/foreign-backfill/credentials.h"
#include "internal/base/escape.h"
#include "internal/sectors/client.h"

namespace backfill {
namespace {

long long daysOf(base::CivilDate d) { return base::DaysFromCivil(d); }

// "532.8 s", "400 s": a duration to a tenth of a second, whole seconds without the tenth.
std::string seconds(base::Duration d) {
  // Adding 50 ms before the integer division rounds to the nearest tenth: 1249 ms gives 12 tenths
  // and "1.2 s", 1250 ms gives 13 and "1.3 s". 400000 ms gives 4000 tenths, which divides evenly
  // and prints as "400 s".
  const int64_t tenths =
      (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 50) / 100;
  if (tenths % 10 == 0) return base::Sprintf("%" PRId64 " s", tenths / 10);
  return base::Sprintf("%" PRId64 ".%" PRId64 " s", tenths / 10, tenths % 10);
}

// How many calls start before the deadline when each answered one is followed by the
// answer's pause.
int64_t callsBeforeDeadline(const Wiring& wiring) {
  // Both durations go in as milliseconds, so a pause of 1.2 s keeps its fraction. With a 400 s
  // timeout the result is 334, because call 334 starts after 333 pauses, at 399.6 s.
  return CallsStartingWithin(
      std::chrono::duration_cast<std::chrono::milliseconds>(wiring.runTimeout),
      std::chrono::duration_cast<std::chrono::milliseconds>(wiring.pauseAfterAnswer));
}

// "1 call", "2 calls": the command's own texts say one in the singular.
std::string count(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The tickers a run would select, read from what the database holds now.
struct Reading {
  std::vector<std::string> tickers;
  RunPlan plan;
  std::vector<std::string> notes;  // lines after the totals
};

// Reads the database for the plan; an error is fatal.
base::Error readPlan(const Inputs& inputs, const CommandLine& line, base::CivilDate today,
                     const Wiring& wiring, Reading& r) {
  const std::string shown = base::EscapeLogText(inputs.dbPath);
  store::OpenOptions openOptions;
  // A stop ends a wait for another process's lock, as in a run.
  if (wiring.stop != nullptr) {
    // The lambda copies the pointer and not the stop object, so that object has to outlive the
    // open.
    openOptions.stopWaiting = [stop = wiring.stop] { return stop->Signal() != 0; };
  }
  auto opened = store::OpenReadOnly(inputs.dbPath, std::move(openOptions));
  if (!opened) {
    // A missing file is an answer, not a failure: the plan stays empty and a note explains it.
    // Because r.plan never receives the history day on this path, the totals print no history line
    // even when one was asked for.
    if (!base::Is(opened.error(), store::ErrNoDatabase)) {
      return base::Wrapf(opened.error(), "store: read-only open");
    }
    r.notes.push_back("database: no file at " + shown +
                      ": nothing to read; a run would create it (its folder must exist and be "
                      "writable), apply the whole schema and select no ticker");
    return {};
  }
  store::DB& db = **opened;
  // The schema is read before any table is queried, since the flags it returns decide which of the
  // queries below may run at all.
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
  // Both tables must exist before PlanRun may query them. With only one present, every ticker is
  // planned as if nothing were stored.
  const bool tables = schema->hasSnapshots && schema->hasForeignFlow;
  auto plan = PlanRun(db, r.tickers, today, line.incremental, line.since, tables);
  if (!plan) return plan.error();
  r.plan = std::move(*plan);
  // A failed close is returned like any other error, so DryRun ends fatal and prints no plan even
  // though r is already filled.
  return db.Close();
}

}  // namespace

TickerPlan WindowPlan(base::CivilDate today) {
  TickerPlan p;
  p.end = base::FormatDate(today);
  p.start = base::FormatDate(base::AddDays(today, -kWindowDays));
  return p;
}

// Starts from the 30-day window and changes only what the state calls for, so the checks run from
// strongest to weakest: skip, nothing stored, unreadable day, recent enough, gap. Apart from the
// skips, every outcome keeps today as its end.
TickerPlan PlanFromState(const store::FlowState& state, base::CivilDate today, bool emptyToday) {
  TickerPlan p = WindowPlan(today);
  if (state.snapshotOnDay || emptyToday) {
    // A stored snapshot wins over an empty answer when both are true, so the note reports the
    // stored data.
    p.fetch = state.snapshotOnDay ? Fetch::kSkip : Fetch::kSkipEmpty;
    // A skipped plan has no window, so code that parses `start` must check `fetch` first, as
    // PlanRun does.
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
  // A stored day that does not parse cannot be measured against today, so the plan falls back to
  // the plain window and keeps the raw text in `newest`.
  auto newest = base::ParseDate(*state.newestDay);
  if (!newest) {
    p.newest = *state.newestDay;
    p.newestUnreadable = true;
    return p;
  }
  // The boundary belongs to the window: for today 2025-03-31, a newest day of 2025-03-01 stays
  // here and 2025-02-28 becomes a gap. A newest day in the future also passes this test and gets
  // the plain window.
  if (daysOf(*newest) >= daysOf(today) - kWindowDays) return p;
  p.fetch = Fetch::kGap;
  p.newest = *state.newestDay;
  const base::CivilDate next = base::AddDays(*newest, 1);
  // For today 2025-03-31 the oldest day is 2024-12-31. A newest day of 2024-12-30 makes `next`
  // equal to it, so nothing is left out; 2024-12-29 makes `next` one day earlier, so the start is
  // moved up to the oldest day and the flag is set.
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
    case Fetch::kSkipEmpty:
      return "skipped: answered today with no data";
    case Fetch::kNew:
      return "new: " + std::to_string(kHistoryDays) + " days";
    case Fetch::kGap:
      return "gap since " + base::EscapeLogText(plan.newest) +
             (plan.gapLeft ? "; days before " + plan.start + " left" : "");
    // The window case leaves the switch because it has two notes: an unreadable newest day is also
    // planned as kWindow and is told apart only by its flag.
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
  // CheckAPIKey's errors are read as two kinds: ErrNoAPIKey means empty, and whatever else it
  // returns is reported as a control character. A new kind of error there needs its own text here.
  return source +
         (base::Is(err, sectors::ErrNoAPIKey) ? " is empty" : " holds a control character");
}

Forecast ForecastCalls(int64_t calls, const Wiring& wiring) {
  Forecast f;
  f.calls = calls;
  f.reached = std::min(calls, callsBeforeDeadline(wiring));
  // Calls past the deadline take the error pause instead of the answer pause. With pauses of 1.2 s
  // and 2 s and 334 calls reached, 335 calls take 334 × 1.2 + 2 = 402.8 s.
  f.pacing = f.reached * wiring.pauseAfterAnswer + (calls - f.reached) * wiring.pauseAfterError;
  return f;
}

base::Result<RunPlan> PlanRun(store::DB& db, const std::vector<std::string>& tickers,
                              base::CivilDate today, bool incremental,
                              std::optional<base::CivilDate> since, bool hasTables) {
  RunPlan plan;
  plan.since = since;
  // Without the option nothing is read from the store: each ticker gets the plain window, and
  // `history` and `stored` stay empty.
  if (!incremental) {
    plan.today.assign(tickers.size(), WindowPlan(today));
    return plan;
  }
  if (!hasTables) {
    plan.today.assign(tickers.size(), PlanFromState({}, today));  // nothing can be stored yet
  } else {
    auto states = PlanTickers(db, tickers, today);
    if (!states) return base::Fail(states.error());
    plan.today = std::move(*states);
  }
  const std::string day = base::FormatDate(today);
  // Sized to the selection even when there are no tables, so the loops below can index it without
  // checking.
  std::vector<store::Coverage> coverage(tickers.size());
  if (hasTables) {
    // Without a history day only today's answers without data matter, and only the record
    // holds those; with one, every stored answer from that day on.
    auto read = store::ReadCoverage(db, tickers, kSource, since ? base::FormatDate(*since) : day,
                                    day, since.has_value());
    if (!read) return base::Fail(read.error());
    coverage = std::move(*read);
  }
  for (size_t i = 0; i < tickers.size(); ++i) {
    TickerPlan& p = plan.today[i];
    // PlanTickers knows nothing of answers without data, so they are merged in here. Tickers
    // already skipped as stored today keep that reason.
    if (p.fetch != Fetch::kSkip && coverage[i].emptyOnDay) {
      p = PlanFromState({}, today, /*emptyToday=*/true);
    }
  }
  if (!since) return plan;
  const long long first = daysOf(*since), last = daysOf(today);
  std::vector<std::vector<DayRange>> windows(tickers.size());
  plan.stored.reserve(tickers.size());
  for (size_t i = 0; i < tickers.size(); ++i) {
    std::vector<DayRange>& covered = coverage[i].days;
    // The copy has to be taken before AddRange below, which adds today's call to the same vector;
    // `stored` must show only what was there before the run.
    plan.stored.push_back(covered);
    const TickerPlan& p = plan.today[i];
    // Skipped plans have an empty start, and dereferencing its failed parse would be undefined, so
    // they are left out. For the others the range is clipped to the history day: a window from
    // 2026-11-21 with a history day of 2026-12-01 adds only the days from 2026-12-01.
    if (p.fetch != Fetch::kSkip && p.fetch != Fetch::kSkipEmpty) {
      store::AddRange(covered, {std::max(first, daysOf(*base::ParseDate(p.start))), last});
    }
    windows[i] = UncoveredWindows(covered, first, last);
  }
  plan.history = Rounds(windows);
  return plan;
}

int64_t CreditsOf(const std::string& ticker, const std::string& start, const std::string& end) {
  // Path and query are built only to be priced by the client's own cost function, so the plan
  // needs no price table of its own.
  const sectors::Query query = {{"start", {start}}, {"end", {end}}};
  return sectors::costFor("foreign-flow/" + ticker + "/", &query);
}

Simulation SimulateRun(const std::vector<std::string>& tickers, const RunPlan& plan,
                       std::optional<int64_t> maxCredits, const Wiring& wiring) {
  Simulation s;
  const auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  // The up-to-date calls that start before the deadline (ForecastCalls' rule), and the calls
  // of both phases after which no history call starts.
  const int64_t beforeDeadline = callsBeforeDeadline(wiring);
  const int64_t historyEnd =
      CallsBeforeHistoryEnds(ms(wiring.runTimeout), ms(wiring.pauseAfterAnswer));
  // Marks tickers whose up-to-date call is not answered. PlanRun counted that call's days as
  // covered when it cut the history windows, so history for such a ticker would rest on days that
  // never arrived.
  std::vector<bool> noHistory(tickers.size(), false);
  int64_t pastDeadline = 0;
  for (size_t i = 0; i < tickers.size() && i < plan.today.size(); ++i) {
    const TickerPlan& p = plan.today[i];
    SimulatedCall line;
    line.ticker = i;
    if (p.fetch == Fetch::kSkip || p.fetch == Fetch::kSkipEmpty) {
      line.kind = SimulatedCall::kSkip;
      s.lines.push_back(std::move(line));
      continue;
    }
    const int64_t price = CreditsOf(tickers[i], p.start, p.end);
    // A call that lands exactly on the limit is still made. The loop goes on after a refusal, so a
    // later, cheaper call may still fit, whereas the history loop below ends at its first refusal.
    if (maxCredits && s.credits + price > *maxCredits) {
      line.kind = SimulatedCall::kSkipLimit;
      ++s.limitSkipped;
      s.limitStops = true;
      noHistory[i] = true;
      s.lines.push_back(std::move(line));
      continue;
    }
    line.start = p.start;
    line.end = p.end;
    line.credits = price;
    ++s.calls;
    // `calls` is raised before the comparison, so it is the 1-based number of this call: with 334
    // calls before the deadline, call 334 is reached and call 335 is late.
    if (s.calls <= beforeDeadline) {
      ++s.reached;
      s.credits += price;
    } else {
      // Fails before it is priced, so nothing is booked, and gets no history.
      line.pastDeadline = true;
      ++pastDeadline;
      noHistory[i] = true;
    }
    s.lines.push_back(std::move(line));
  }
  // Taken before the history loop raises `calls`, because RunsNeeded wants the up-to-date calls
  // alone.
  const int64_t upToDate = s.calls;
  s.historyPlanned = static_cast<int64_t>(plan.history.size());
  s.historyRounds = RoundCount(plan.history);
  for (const HistoryCall& h : plan.history) {
    // The windows passed over here are still part of historyPlanned, so they end up in historyLeft
    // as work for a later run.
    if (noHistory[h.ticker]) continue;
    const std::string start = base::FormatDate(base::CivilFromDays(h.window.first));
    const std::string end = base::FormatDate(base::CivilFromDays(h.window.last));
    // Compares the calls of both phases together, so many up-to-date calls can leave no room for
    // history. The deadline is tested before the limit and either one breaks out, so this loop
    // sets just one of the two flags.
    if (s.calls >= historyEnd) {
      s.deadlineEndsHistory = true;
      break;
    }
    const int64_t price = CreditsOf(tickers[h.ticker], start, end);
    if (maxCredits && s.credits + price > *maxCredits) {
      s.limitStops = true;
      break;
    }
    ++s.calls;
    ++s.reached;
    ++s.historyMade;
    s.credits += price;
    s.lines.push_back(SimulatedCall{.kind = SimulatedCall::kHistory,
                                    .ticker = h.ticker,
                                    .start = start,
                                    .end = end,
                                    .credits = price,
                                    .round = h.round});
  }
  s.pacing = s.reached * wiring.pauseAfterAnswer + pastDeadline * wiring.pauseAfterError;
  s.historyLeft = s.historyPlanned - s.historyMade;
  // Later runs like this one: the same up-to-date calls, then history as far as they allow.
  s.runsNeeded = RunsNeeded(s.historyLeft, upToDate, historyEnd, maxCredits);
  return s;
}

std::string FormatDryRunTable(const std::vector<std::string>& tickers, const RunPlan& plan,
                              const Simulation& sim) {
  std::string out = "ticker\tstart\tend\tcredits\tnote\n";
  for (const SimulatedCall& c : sim.lines) {
    std::string note;
    switch (c.kind) {
      case SimulatedCall::kCall:
      case SimulatedCall::kSkip:
        note = PlanNote(plan.today[c.ticker]);
        break;
      case SimulatedCall::kSkipLimit:
        note = "skipped: credit limit";
        break;
      case SimulatedCall::kHistory:
        note = "history";
        break;
    }
    // Both kinds of skip leave `start` empty in SimulateRun, so this one test puts dashes in both
    // window columns; their credits print as 0.
    const bool skipped = c.start.empty();
    out += base::EscapeLogText(tickers[c.ticker]) + "\t" + (skipped ? "-" : c.start) + "\t" +
           (skipped ? "-" : c.end) + "\t" + std::to_string(c.credits) + "\t" + note + "\n";
  }
  return out;
}

std::string FormatDryRunTotals(size_t tickers, const RunPlan& plan, const Simulation& sim,
                               std::optional<int64_t> maxCredits, base::CivilDate today,
                               const Wiring& wiring) {
  std::string out = "total: " + count(static_cast<int64_t>(tickers), "ticker", "tickers") + ", " +
                    count(sim.calls, "call", "calls") + ", " +
                    count(sim.credits, "credit", "credits") + ", " + seconds(sim.pacing) +
                    " of pacing";
  // Only late up-to-date calls make these two differ, as each history call raises both. This case
  // is tested first because deadlineEndsHistory can be set in the same run, and the late calls
  // matter more to the reader.
  if (sim.reached < sim.calls) {
    out += "; the " + seconds(wiring.runTimeout) + " deadline passes before call " +
           std::to_string(sim.reached + 1) + ": " +
           count(sim.reached, "ticker reached", "tickers reached") + ", " +
           std::to_string(sim.calls - sim.reached) + " would fail with deadline exceeded";
  } else if (sim.deadlineEndsHistory) {
    out += "; the " + seconds(wiring.runTimeout) + " deadline ends the history after call " +
           std::to_string(sim.calls);
  } else {
    out += "; the deadline is not reached";
  }
  if (sim.limitStops && maxCredits) {
    // Adds the up-to-date calls refused by the limit to all history windows not made: one refused
    // and five windows left print as "6 calls".
    out += "; credit limit of " + std::to_string(*maxCredits) +
           " reached: " + count(sim.limitSkipped + sim.historyLeft, "call", "calls") +
           " left for a later run";
  }
  out += "\n";
  if (!plan.since) return out;
  const std::string since = base::FormatDate(*plan.since);
  if (sim.historyPlanned == 0) return out + "history: complete from " + since + "\n";
  out += "history: " + count(sim.historyPlanned, "window", "windows") + " from " + since + " in " +
         count(sim.historyRounds, "round", "rounds") + ", ";
  if (sim.historyLeft == 0) return out + "all in this run: complete today\n";
  out += std::to_string(sim.historyMade) + " in this run; " + std::to_string(sim.historyLeft) +
         " left after it: ";
  const std::string limits = maxCredits ? "this credit limit and the deadline" : "the deadline";
  if (!sim.runsNeeded) {
    return out + "a run like this one at " + limits + " has no room for history after its " +
           count(sim.calls - sim.historyMade, "up-to-date call", "up-to-date calls") + "\n";
  }
  return out + "about " + count(*sim.runsNeeded, "more run", "more runs") + " like this one at " +
         limits + ", complete on " + base::FormatDate(AddTradingDays(today, *sim.runsNeeded)) +
         " with one run a trading day\n";
}

Ending DryRun(const Inputs& inputs, const CommandLine& line, const Wiring& wiring) {
  // The day is read once and passed on, so the plan, the simulation and the completion date agree
  // even if midnight passes meanwhile.
  const base::CivilDate today = base::LocalDate(wiring.clock->Now());
  Reading r;
  const base::Error err = readPlan(inputs, line, today, wiring, r);
  // A stop (most often while the open waits for a lock) ends the dry run without its plan.
  if (const int sig = wiring.stop != nullptr ? wiring.stop->Signal() : 0; sig != 0) {
    wiring.log.Log(base::Sprintf("stopped by %s\n", SignalName(sig).c_str()));
    return Ending{.stopSignal = sig};
  }
  if (!err.ok()) {
    wiring.log.Log(err.Text());
    return Ending{.fatal = true};
  }
  const Simulation sim = SimulateRun(r.tickers, r.plan, line.maxCredits, wiring);
  std::string notes =
      FormatDryRunTotals(r.tickers.size(), r.plan, sim, line.maxCredits, today, wiring);
  for (const std::string& note : r.notes) notes += note + "\n";
  if (line.unreadLimit) {
    notes += "N: '" + EchoArgument(*line.unreadLimit) + "' is not a number: the default " +
             std::to_string(kDefaultLimit) + "\n";
  }
  // A null pointer stands for a variable that is not set, which is different from one set to an
  // empty string; KeyProblem has a separate text for each.
  auto key = ReadAPIKey(inputs.apiKeyEnv ? inputs.apiKeyEnv->c_str() : nullptr,
                        inputs.credentialsDir.c_str());
  if (!key) {
    // A key that cannot be read or sent only adds a note: the table is still written and the dry
    // run still ends normally.
    notes += "key: " + std::string(key.error().Text()) +
             ": a run would end with this fatal line before opening the database\n";
  } else if (std::string why = KeyProblem(*key); !why.empty()) {
    notes += "key: " + why + ": every call would fail before sending, with no credit spent and a " +
             seconds(wiring.pauseAfterError) + " pause each (" +
             seconds(sim.calls * wiring.pauseAfterError) + " in all)\n";
  }
  if (wiring.out) wiring.out(FormatDryRunTable(r.tickers, r.plan, sim));
  if (wiring.err) {
    wiring.err(notes);
  } else {
    wiring.log.Log(notes);
  }
  return Ending{};
}

}  // namespace backfill
