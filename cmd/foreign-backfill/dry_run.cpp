/*
 * Forecasts a run without making one: the database is read into a Reading, its plan is played
 * through RunCalls, and the RunRecord that results is turned into a table and totals. One
 * simulated clock serves as the deadline's clock and as the engine's sleeper, so pauses and
 * assumed answer times alone bring the deadline closer. DryRun may play the same plan up to three
 * times, each with a fresh record. The first play supplies the table and the main totals, and the
 * later ones add a line each. Reading must come first, because every play depends on the ticker
 * order fixed there.
 */
#include "cmd/foreign-backfill/dry_run.h"

#include <cinttypes>
#include <string>
#include <utility>
#include <vector>

#include "cmd/foreign-backfill/credentials.h"
#include "internal/base/deadline.h"
#include "internal/base/escape.h"
#include "internal/store/db.h"

namespace backfill {
namespace {

// "532.8 s", "400 s": a duration to a tenth of a second, whole seconds without the tenth.
std::string seconds(base::Duration d) {
  // Adding 50 ms before dividing by 100 rounds half a tenth up: 532750 ms gives 5328 tenths and
  // prints "532.8 s", while 400049 ms gives 4000 and prints "400 s".
  const int64_t tenths =
      (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 50) / 100;
  if (tenths % 10 == 0) return base::Sprintf("%" PRId64 " s", tenths / 10);
  return base::Sprintf("%" PRId64 ".%" PRId64 " s", tenths / 10, tenths % 10);
}

// "1 call", "2 calls": the command's own texts say one in the singular.
std::string count(int64_t n, const char* one, const char* many) {
  // Zero takes the plural, as in "0 calls".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The tickers a run would select, read from what the database holds now.
struct Reading {
  // Call records and plan.today refer to a ticker by its position here, so the order must not
  // change once the plan is made.
  std::vector<std::string> tickers;
  RunPlan plan;
  // Stored without a line break; DryRun adds one to each.
  std::vector<std::string> notes;  // lines after the totals
};

// Reads the database for the plan; an error is fatal.
base::Error readPlan(const Inputs& inputs, const CommandLine& line, base::CivilDate today,
                     const Wiring& wiring, Reading& r) {
  // Fills `r` step by step, so after an error it may be half filled and must not be used. A
  // missing database file is the one failed open that counts as success: tickers and plan keep
  // their defaults and a note explains why.
  const std::string shown = base::EscapeLogText(inputs.dbPath);
  store::OpenOptions openOptions;
  // A stop ends a wait for another process's lock, as in a run.
  if (wiring.stop != nullptr) {
    // The lambda copies the pointer, not the reference to `wiring`; the object it points to must
    // live as long as the store may ask.
    openOptions.stopWaiting = [stop = wiring.stop] { return stop->Signal() != 0; };
  }
  auto opened = store::OpenReadOnly(inputs.dbPath, std::move(openOptions));
  if (!opened) {
    if (!base::Is(opened.error(), store::ErrNoDatabase)) {
      return base::Wrapf(opened.error(), "store: read-only open");
    }
    r.notes.push_back("database: no file at " + shown +
                      ": nothing to read; a run would create it (its folder must exist and be "
                      "writable), apply the whole schema and select no ticker");
    return {};
  }
  // A reference into `opened`, valid only while that lives; what the plan needs is moved into `r`
  // before returning.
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
  // Without the table the query is not tried at all; the ticker list stays empty and the plan
  // below is made for no tickers.
  if (!schema->hasUniverse) {
    r.notes.push_back("database: no universe table yet: a run would select no ticker");
  } else {
    auto tickers = db.TopTickers(line.limit);
    if (!tickers) return tickers.error();
    r.tickers = std::move(*tickers);
  }
  // One flag covers both tables: a database that has just one of them is reported to PlanRun as
  // false, like one that has neither.
  const bool tables = schema->hasSnapshots && schema->hasForeignFlow;
  auto plan = PlanRun(db, r.tickers, today, line.incremental, line.since, tables);
  if (!plan) return plan.error();
  r.plan = std::move(*plan);
  // A failed close is returned like any other error, so DryRun then ends fatal although `r` is
  // already complete.
  return db.Close();
}

// A clock of the dry run's own: it stands still but for the pauses, which move it at once.
class PlayClock final : public base::Clock, public base::Sleeper {
 public:
  // Time starts at zero, not at the real date; the day being planned for is passed separately as
  // `today`. Both readings add the same two sums and so move together.
  base::TimePoint Now() const override { return base::TimePoint{} + slept_ + passed_; }
  base::MonoTime Monotonic() const override { return base::MonoTime{} + slept_ + passed_; }
  void Sleep(base::Duration d) override {
    // Zero or negative pauses are ignored, so the clock cannot run backwards. Nothing really
    // waits, however long the pause.
    if (d > base::Duration::zero()) slept_ += std::chrono::duration_cast<base::Duration>(d);
  }
  base::Duration Slept() const { return slept_; }
  // Time that passes without a pause (an answer's own).
  void Pass(base::Duration d) { passed_ += d; }

 private:
  // Kept apart because only pauses count as pacing in the totals, while both bring the deadline
  // closer.
  base::Duration slept_{}, passed_{};
};

// Answers every call at once with data whose newest day is `through`, and books its price, as
// the plan assumes; a call that starts once the deadline has passed fails before it is priced,
// as the client's does.
class PlayCaller final : public Caller {
 public:
  // `clock` must be the one the deadline was built on, or the latency would not count against the
  // deadline; it must also outlive the caller.
  PlayCaller(long long through, base::Duration latency, PlayClock& clock)
      : through_(through), latency_(latency), clock_(clock) {}
  CallOutcome Call(const CallRequest& c, const base::Deadline& deadline) override {
    // Checked before the latency is added, so a call that starts in time is answered even if its
    // answer ends late. With a 1000 ms deadline and 250 ms answers, a call starting at 900 ms is
    // stored at 1150 ms, and the next one fails. Neither failure moves the clock or books credits.
    if (!deadline.Err().ok()) {
      if (c.history) return {.result = Result::kCut};
      return {.result = Result::kFailed, .cause = sectors::FailureCause::kDeadline};
    }
    // The answer's own time, when one is assumed.
    clock_.Pass(latency_);
    // The price depends on the ticker alone, so a history window costs as much as that ticker's
    // up-to-date call.
    return {.result = Result::kStored, .credits = CreditsOf(c.ticker), .newest = through_};
  }

 private:
  const long long through_;
  const base::Duration latency_;
  PlayClock& clock_;
};

}  // namespace

// `plan` must have been made for these `tickers` in this order, and `record` should be new: the
// totals are read from its whole tally, so earlier calls would be counted too.
DryRunTotals PlayPlan(const std::vector<std::string>& tickers, const RunPlan& plan,
                      base::CivilDate today, std::optional<int64_t> maxCredits,
                      const Pacing& pacing, RunRecord& record,
                      std::optional<base::CivilDate> answersThrough, int64_t passes,
                      base::Duration latency) {
  PlayClock clock;
  const base::Deadline deadline = base::Deadline::After(clock, pacing.runTimeout);
  PlayCaller caller(base::DaysFromCivil(answersThrough.value_or(today)), latency, clock);
  // Pauses must go to the clock the deadline reads; with another sleeper the play would never see
  // pacing use up the run's time.
  const Effects effects{.sleeper = &clock};
  const EngineEnding ending =
      RunCalls(tickers, plan, today, maxCredits, pacing, deadline, caller, effects, record);
  const Summary& s = record.Tally();
  DryRunTotals t;
  t.calls = record.CallsMade();
  // Calls that failed at the deadline are still calls made, so they are subtracted here to find
  // those that started in time.
  t.reached = t.calls - record.FailedByDeadline();
  t.credits = s.credits;
  t.limitSkipped = s.limitSkipped;
  t.historyPlanned = static_cast<int64_t>(plan.history.size());
  t.historyMade = s.historyStored;
  t.historyRounds = RoundCount(plan.history);
  t.deadlineEndsHistory = ending.historyEnd == HistoryEnd::kDeadline;
  t.limitStops = ending.limitReached;
  t.pacing = clock.Slept();
  // Needs both history counts set above, and feeds the RunsNeeded projection below.
  t.historyLeft = t.historyPlanned - t.historyMade;
  const auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  // A trading day's runs: every selected ticker's up-to-date call, then history as far as
  // they allow.
  t.passes = passes;
  // The room per run is worked out from the timeout and the pause after an answer; `latency`
  // affects it only through the windows this play left over.
  t.runsNeeded =
      RunsNeeded(t.historyLeft, static_cast<int64_t>(tickers.size()),
                 CallsBeforeHistoryEnds(ms(pacing.runTimeout), ms(pacing.pauseAfterAnswer)),
                 maxCredits, passes);
  return t;
}

std::string FormatDryRunTable(const std::vector<std::string>& tickers, const RunPlan& plan,
                              const RunRecord& record) {
  const auto day = [](long long d) { return base::FormatDate(base::CivilFromDays(d)); };
  std::string out = "ticker\tstart\tend\tcredits\tnote\n";
  for (const CallRecord& c : record.Calls()) {
    std::string note;
    const bool skipped = c.result == Result::kSkipped || c.result == Result::kLimit;
    const TickerPlan& p = plan.today[c.ticker];
    // The first match wins: a history record is noted as "history" whatever its result, so the
    // limit text here is for up-to-date calls.
    if (c.phase == Phase::kHistory) {
      note = "history";
    } else if (c.result == Result::kLimit) {
      note = "skipped: credit limit";
    } else if (c.nothingNewer && c.published) {
      note = "skipped: nothing newer than " + day(*c.published) + " published";
    } else if (c.again) {
      note = "asked again: answered earlier today";
    } else {
      note = PlanNote(p);
    }
    // Replaces the note chosen above, which is why the credit limit text has to be added again at
    // the end.
    if (c.probe && c.published) {
      // The probe's own window keeps its note (a new ticker's, a gap's) after the question.
      const std::string window = c.again || p.fetch == Fetch::kSkip ? "" : PlanNote(p);
      note = "probe: newer than " + day(*c.published) + "?" + (window.empty() ? "" : "; " + window);
      if (c.result == Result::kLimit) note += "; skipped: credit limit";
    }
    std::string start = "-", end = "-";
    if (!skipped && c.window) {
      start = day(c.window->first);
      end = day(c.window->last);
    }
    out += base::EscapeLogText(tickers[c.ticker]) + "\t" + start + "\t" + end + "\t" +
           std::to_string(skipped ? 0 : c.price) + "\t" + note + "\n";
  }
  return out;
}

std::string FormatDryRunTotals(size_t tickers, const RunPlan& plan, const DryRunTotals& sim,
                               std::optional<int64_t> maxCredits, base::CivilDate today,
                               const Pacing& pacing) {
  std::string out = "total: " + count(static_cast<int64_t>(tickers), "ticker", "tickers") + ", " +
                    count(sim.calls, "call", "calls") + ", " +
                    count(sim.credits, "credit", "credits") + ", " + seconds(sim.pacing) +
                    " of pacing";
  // Calls failing at the deadline take precedence over history being cut. With 400 calls and 388
  // reached, the text names call 389 and says 12 would fail.
  if (sim.reached < sim.calls) {
    out += "; the " + seconds(pacing.runTimeout) + " deadline passes before call " +
           std::to_string(sim.reached + 1) + ": " +
           count(sim.reached, "ticker reached", "tickers reached") + ", " +
           std::to_string(sim.calls - sim.reached) + " would fail with deadline exceeded";
  } else if (sim.deadlineEndsHistory) {
    out += "; the " + seconds(pacing.runTimeout) + " deadline ends the history after call " +
           std::to_string(sim.calls);
  } else {
    out += "; the deadline is not reached";
  }
  if (sim.limitStops && maxCredits) {
    // Adds held-back up-to-date calls to unplayed history windows: 3 and 40 give "43 calls left
    // for a later run".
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
  // With several passes `runsNeeded` already counts trading days, so it goes to AddTradingDays as
  // it is. With one pass a run and a trading day are the same number, and the last return can use
  // it likewise.
  if (sim.passes > 1) {
    const std::string day = "a trading day's " + std::to_string(sim.passes) + " passes";
    if (!sim.runsNeeded) {
      return out + day + " at " + limits + " have no room for history after " +
             count(static_cast<int64_t>(tickers), "up-to-date call", "up-to-date calls") + "\n";
    }
    return out + "about " + count(*sim.runsNeeded, "more trading day", "more trading days") +
           " of " + std::to_string(sim.passes) + " passes at " + limits + ", complete on " +
           base::FormatDate(AddTradingDays(today, *sim.runsNeeded)) + "\n";
  }
  if (!sim.runsNeeded) {
    return out + "a run like this one at " + limits + " has no room for history after its " +
           count(static_cast<int64_t>(tickers), "up-to-date call", "up-to-date calls") + "\n";
  }
  return out + "about " + count(*sim.runsNeeded, "more run", "more runs") + " like this one at " +
         limits + ", complete on " + base::FormatDate(AddTradingDays(today, *sim.runsNeeded)) +
         " with one run a trading day\n";
}

Ending DryRun(const Inputs& inputs, const CommandLine& line, base::CivilDate today,
              const Wiring& wiring) {
  Reading r;
  // The error is held until the stop has been checked: an open that gave up because of a signal
  // also returns an error, and would otherwise be logged as fatal.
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
  RunRecord record(static_cast<int64_t>(r.tickers.size()));
  const DryRunTotals sim = PlayPlan(r.tickers, r.plan, today, line.maxCredits, wiring.pacing,
                                    record, std::nullopt, PassCount(line.pass));
  std::string notes =
      FormatDryRunTotals(r.tickers.size(), r.plan, sim, line.maxCredits, today, wiring.pacing);
  // Only a plan that already meets the deadline with instant answers gets this second forecast. If
  // each call is followed by a 2 s pause, 200 calls start within 400 s; at 250 ms an answer they
  // start every 2.25 s, and 178 do.
  if (sim.reached < sim.calls || sim.deadlineEndsHistory) {
    // The plan counts answers as instant; each answer's own time moves the deadline earlier.
    RunRecord slow(static_cast<int64_t>(r.tickers.size()));
    const DryRunTotals t = PlayPlan(r.tickers, r.plan, today, line.maxCredits, wiring.pacing, slow,
                                    std::nullopt, PassCount(line.pass), kStatedAnswerTime);
    const std::string at =
        "answers count as instant above; at " +
        std::to_string(
            std::chrono::duration_cast<std::chrono::milliseconds>(kStatedAnswerTime).count()) +
        " ms an answer the deadline ";
    if (t.reached < t.calls) {
      notes += at + "passes before call " + std::to_string(t.reached + 1) + ": " +
               count(t.reached, "call", "calls") + " reached\n";
    } else {
      notes += at + "ends the history after call " + std::to_string(t.calls) + "\n";
    }
  }
  if (r.plan.published && !r.plan.published->probes.empty()) {
    // The plan above is the most the run spends: the probes find a new day. When they find
    // nothing newer, the tickers that hold the newest day are skipped.
    RunRecord quiet(static_cast<int64_t>(r.tickers.size()));
    // Relies on the planner setting `known` whenever it plans probes. Answering with that same day
    // is what makes the probes find nothing newer.
    const base::CivilDate known = *r.plan.published->known;
    const DryRunTotals q = PlayPlan(r.tickers, r.plan, today, line.maxCredits, wiring.pacing, quiet,
                                    known, PassCount(line.pass));
    notes += "if the probes find nothing newer than " + base::FormatDate(known) + ": " +
             count(q.calls, "call", "calls") + ", " + count(q.credits, "credit", "credits") + ", " +
             seconds(q.pacing) + " of pacing\n";
  }
  for (const std::string& note : r.notes) notes += note + "\n";
  if (line.unreadLimit) {
    notes += "N: '" + EchoArgument(*line.unreadLimit) + "' is not a number: the default " +
             std::to_string(kDefaultLimit) + "\n";
  }
  // A variable that is set but empty must arrive as a non-null pointer, since null is what sends
  // ReadAPIKey to the credential file.
  auto key = ReadAPIKey(inputs.apiKeyEnv ? inputs.apiKeyEnv->c_str() : nullptr,
                        inputs.credentialsDir.c_str());
  // A key problem only adds a note; the plan is still printed and the ending stays a normal one.
  if (!key) {
    notes += "key: " + std::string(key.error().Text()) +
             ": a run would end with this fatal line before opening the database\n";
  } else if (std::string why = KeyProblem(*key); !why.empty()) {
    // The sum in brackets is the first play's calls times the error pause: 30 calls at 2 s give
    // "60 s in all".
    notes += "key: " + why + ": every call would fail before sending, with no credit spent and a " +
             seconds(wiring.pacing.pauseAfterError) + " pause each";
    // Without a call there is no pause to add up.
    if (sim.calls > 0)
      notes += " (" + seconds(sim.calls * wiring.pacing.pauseAfterError) + " in all)";
    notes += "\n";
  }
  // `record` is the first play's, so the table matches the main totals and not the later
  // forecasts. Without `out` the table is dropped, whereas the notes fall back to the log.
  if (wiring.out) wiring.out(FormatDryRunTable(r.tickers, r.plan, record));
  if (wiring.err) {
    wiring.err(notes);
  } else {
    wiring.log.Log(notes);
  }
  return Ending{};
}

}  // namespace backfill
