#include "cmd/foreign-backfill/engine.h"

#include <algorithm>
#include <string>
#include <utility>

#include "cmd/foreign-backfill/notify.h"
#include "cmd/foreign-backfill/status_line.h"
#include "cmd/foreign-backfill/stop.h"
#include "internal/base/escape.h"

namespace backfill {

void RunRecord::Add(const CallRecord& c) {
  calls_.push_back(c);
  Summary& t = tally_;
  t.credits += c.credits;
  const bool history = c.phase == Phase::kHistory;
  switch (c.result) {
    case Result::kStored:
      ++(history ? t.historyStored : t.stored);
      break;
    case Result::kEmpty:
      if (history) {
        ++t.historyStored;
        ++t.historyEmpty;
        if (c.suspect) ++t.historySuspect;
      } else {
        ++t.empty;
      }
      break;
    case Result::kSkipped:
    case Result::kLimit:
      // History calls are never skipped one by one: the phase ends instead.
      ++t.skipped;
      if (c.result == Result::kLimit) ++t.limitSkipped;
      if (c.result == Result::kLimit || c.undone) ++t.skippedUndone;
      break;
    case Result::kFailed:
      ++(history ? t.historyFailed : t.failed);
      if (c.cause) ++t.FailuresOf(*c.cause);
      break;
    case Result::kRefused:
      ++(history ? t.historyFailed : t.failed);
      ++t.storeFailures;
      break;
    case Result::kCut:
      break;
  }
}

int64_t RunRecord::CallsMade() const {
  int64_t n = 0;
  for (const CallRecord& c : calls_)
    n += c.result != Result::kSkipped && c.result != Result::kLimit;
  return n;
}

int64_t RunRecord::FailedByDeadline() const {
  int64_t n = 0;
  for (const CallRecord& c : calls_) {
    n += c.result == Result::kFailed && c.cause == sectors::FailureCause::kDeadline;
  }
  return n;
}

base::Duration PauseAfter(Result result, const Pacing& pacing) {
  return result == Result::kFailed ? pacing.pauseAfterError : pacing.pauseAfterAnswer;
}

namespace {

// One walk over a plan; see RunCalls.
class Engine {
 public:
  Engine(const std::vector<std::string>& tickers, const RunPlan& plan, base::CivilDate today,
         std::optional<int64_t> maxCredits, const Pacing& pacing, const base::Deadline& deadline,
         Caller& caller, const Effects& effects, RunRecord& record)
      : tickers_(tickers),
        plan_(plan),
        today_(today),
        maxCredits_(maxCredits),
        pacing_(pacing),
        deadline_(deadline),
        caller_(caller),
        fx_(effects),
        record_(record),
        answeredToday_(tickers.size(), false) {}

  EngineEnding walk();

 private:
  // The up-to-date phase: the probes first, then every other ticker in selection order.
  void upToDatePhase();
  // A ticker's up-to-date call (what became of it), or its skip (none).
  std::optional<CallOutcome> upToDate(size_t i, bool probe);
  // The history calls, until none is left or the phase ends.
  void history();
  // Makes the call and records it; false when the run must make no further call.
  CallOutcome call(size_t i, DayRange window, Phase phase, int round, bool probe, bool again);
  // The newest day the store knew to be published before the run.
  std::optional<long long> knownDay() const {
    if (!plan_.published || !plan_.published->known) return std::nullopt;
    return base::DaysFromCivil(*plan_.published->known);
  }
  // True when a call of `price` credits would take the credits booked above the limit.
  bool overLimit(int64_t price) const {
    return maxCredits_ && record_.Tally().credits + price > *maxCredits_;
  }
  // Ends the run after a refusal that no later call can escape, or that repeats.
  bool storeStops(const CallOutcome& o);
  void pause(size_t i, Result result, bool paced);
  void showProgress(const std::string& ticker, base::Duration pause, const sectors::Retry* retry);
  void log(const std::string& line) const {
    if (fx_.log != nullptr) fx_.log->Log(line);
  }
  int stopped() const { return fx_.stop != nullptr ? fx_.stop->Signal() : 0; }
  bool showing() const { return fx_.status != nullptr || fx_.notify != nullptr; }

  const std::vector<std::string>& tickers_;
  const RunPlan& plan_;
  const base::CivilDate today_;
  const std::optional<int64_t> maxCredits_;
  const Pacing& pacing_;
  const base::Deadline& deadline_;
  Caller& caller_;
  const Effects& fx_;
  RunRecord& record_;
  EngineEnding ending_;
  // Per ticker: its up-to-date call was answered, or it was planned as done today; only those
  // get history calls.
  std::vector<bool> answeredToday_;
  int64_t visited_ = 0;
  const std::string* inFlight_ = nullptr;
  // The history phase: the call under way (from 1) and its round, for the status line.
  int64_t historyCall_ = 0;
  int historyRound_ = 0;
  bool lastRefused_ = false;  // the previous call's answer was refused, not for a lock
  // --incremental: the newest day seen published so far (the store's, then the answers'), and
  // the day a ticker must hold to be current, once the probes have told it.
  std::optional<long long> seen_, through_;
};

EngineEnding Engine::walk() {
  // During a retry wait the status line names the ticker in flight; the wait, the answer's
  // pause and the calls after it are still to come.
  if (showing()) {
    caller_.OnRetry([this](const sectors::Retry& r) {
      if (inFlight_ != nullptr) showProgress(*inFlight_, r.wait + pacing_.pauseAfterAnswer, &r);
    });
  }
  upToDatePhase();
  if (!ending_.storeUnwritable && stopped() == 0 && plan_.since) history();
  if (showing()) caller_.OnRetry({});
  if (plan_.since) {
    record_.SetHistoryLeft(static_cast<int64_t>(plan_.history.size()) -
                           record_.Tally().historyStored);
  }
  // The first signal stays recorded, so one read covers a stop at any point of the walk.
  ending_.stopSignal = stopped();
  if (seen_) ending_.published = base::CivilFromDays(*seen_);
  return ending_;
}

void Engine::upToDatePhase() {
  const size_t n = std::min(tickers_.size(), plan_.today.size());
  std::vector<bool> probed(n, false);
  if (const std::optional<Published>& pub = plan_.published) {
    if (pub->known) seen_ = base::DaysFromCivil(*pub->known);
    bool answered = false, newer = false;
    for (size_t i : pub->probes) {
      if (i >= n || stopped() != 0 || ending_.storeUnwritable) break;
      probed[i] = true;
      ++visited_;
      const std::optional<CallOutcome> o = upToDate(i, true);
      if (!o || (o->result != Result::kStored && o->result != Result::kEmpty)) continue;
      answered = true;
      if (o->newest && *o->newest > base::DaysFromCivil(*pub->known)) {
        newer = true;
        break;  // a new day is out: every ticker short of it is asked anyway
      }
    }
    const long long today = base::DaysFromCivil(today_);
    // Settled, or a newer day seen: that day. Probes that answered with nothing newer: the
    // newest stored. No answer to tell (no probe, or every probe failed): a new day may be
    // out, so every ticker not current today is asked.
    if (pub->settled) {
      through_ = today;
    } else if (newer || (answered && seen_)) {
      through_ = seen_;
    } else {
      through_ = today;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (probed[i]) continue;
    if (stopped() != 0 || ending_.storeUnwritable) break;
    ++visited_;
    (void)upToDate(i, false);
  }
}

std::optional<CallOutcome> Engine::upToDate(size_t i, bool probe) {
  const TickerPlan& p = plan_.today[i];
  const std::string& ticker = tickers_[i];
  const bool plannedSkip = p.fetch == Fetch::kSkip || p.fetch == Fetch::kSkipEmpty;
  std::optional<base::CivilDate> start = p.start;
  if (through_ && !probe) {
    // A ticker is current when it holds the newest day published; a new ticker never is.
    const std::optional<long long> current = CurrentThrough(p);
    if (p.fetch != Fetch::kNew && current && *current >= *through_) {
      if (!plannedSkip) {
        log("  " + ticker + " skipped: nothing newer than " +
            base::FormatDate(base::CivilFromDays(*through_)) + " published\n");
        answeredToday_[i] = true;  // it has all there is
        record_.Add({.phase = Phase::kUpToDate,
                     .ticker = i,
                     .result = Result::kSkipped,
                     .undone = true,
                     .nothingNewer = true,
                     .published = through_});
        pause(i, Result::kSkipped, false);
        return std::nullopt;
      }
    } else if (plannedSkip) {
      start = p.askFrom;  // answered earlier today, before the newest day was out
    }
  }
  if (probe && plannedSkip) start = p.askFrom;
  const bool again = plannedSkip && start.has_value();
  if (!start) {
    log("  " + ticker + " " + PlanNote(p) + "\n");
    answeredToday_[i] = true;  // done today already
    record_.Add({.phase = Phase::kUpToDate,
                 .ticker = i,
                 .result = Result::kSkipped,
                 .undone = p.fetch == Fetch::kSkipEmpty});
    pause(i, Result::kSkipped, false);
    return std::nullopt;
  }
  const DayRange window{base::DaysFromCivil(*start), base::DaysFromCivil(today_)};
  const int64_t price = CreditsOf(ticker);
  if (overLimit(price)) {
    log("  " + ticker + " skipped: credit limit\n");
    record_.Add({.phase = Phase::kUpToDate,
                 .ticker = i,
                 .window = window,
                 .result = Result::kLimit,
                 .price = price,
                 .probe = probe,
                 .again = again,
                 .published = probe ? knownDay() : std::nullopt});
    ending_.limitReached = true;
    pause(i, Result::kLimit, false);
    return std::nullopt;
  }
  const CallOutcome o = call(i, window, Phase::kUpToDate, 0, probe, again);
  answeredToday_[i] = o.result == Result::kStored || o.result == Result::kEmpty;
  // An incremental run learns from every answer what is published (a plain run nothing); a
  // newer day than the probes told raises the bar for the tickers after this one.
  if (plan_.published && o.newest && (!seen_ || *o.newest > *seen_)) {
    seen_ = o.newest;
    if (through_ && *through_ < *seen_) through_ = seen_;
  }
  if (storeStops(o)) return o;
  pause(i, o.result, true);
  return o;
}

void Engine::history() {
  for (const HistoryCall& h : plan_.history) {
    ++historyCall_;
    if (h.ticker >= answeredToday_.size() || !answeredToday_[h.ticker]) continue;
    if (stopped() != 0) {
      ending_.historyEnd = HistoryEnd::kStop;
      return;
    }
    // The deadline ends the phase quietly: a call it would cut stores nothing.
    if (deadline_.Remaining() < kHistoryMargin) {
      ending_.historyEnd = HistoryEnd::kDeadline;
      return;
    }
    if (overLimit(CreditsOf(tickers_[h.ticker]))) {
      ending_.limitReached = true;
      ending_.historyEnd = HistoryEnd::kLimit;
      return;
    }
    historyRound_ = h.round;
    const CallOutcome o = call(h.ticker, h.window, Phase::kHistory, h.round, false, false);
    if (o.result == Result::kCut) {
      ending_.historyEnd = stopped() != 0 ? HistoryEnd::kStop : HistoryEnd::kDeadline;
      return;
    }
    if (storeStops(o)) {
      ending_.historyEnd = HistoryEnd::kStore;
      return;
    }
    pause(h.ticker, o.result, true);
    if (stopped() != 0) {
      ending_.historyEnd = HistoryEnd::kStop;
      return;
    }
  }
}

CallOutcome Engine::call(size_t i, DayRange window, Phase phase, int round, bool probe,
                         bool again) {
  const std::string& ticker = tickers_[i];
  inFlight_ = &ticker;
  std::optional<base::CivilDate> published;
  if (plan_.published && phase == Phase::kUpToDate && seen_) {
    published = base::CivilFromDays(*seen_);
  }
  const CallOutcome o = caller_.Call(CallRequest{.ticker = ticker,
                                                 .first = base::CivilFromDays(window.first),
                                                 .last = base::CivilFromDays(window.last),
                                                 .history = phase == Phase::kHistory,
                                                 .published = published},
                                     deadline_);
  inFlight_ = nullptr;
  record_.Add({.phase = phase,
               .ticker = i,
               .window = window,
               .round = round,
               .result = o.result,
               .cause = o.cause,
               .price = CreditsOf(ticker),
               .credits = o.credits,
               .suspect = o.suspect,
               .probe = probe,
               .again = again,
               .published = probe ? knownDay() : std::nullopt});
  return o;
}

bool Engine::storeStops(const CallOutcome& o) {
  const bool refused = o.result == Result::kRefused && !o.storeBusy;
  // Every later ticker would pay for its call and meet the same refusal: a store that can
  // write nothing at all, or one that refused the last two answers alike.
  if (o.storeUnwritable || (refused && lastRefused_)) {
    ending_.storeUnwritable = true;
    return true;
  }
  lastRefused_ = refused;
  return false;
}

void Engine::pause(size_t i, Result result, bool paced) {
  // The pause paces calls, and a skip makes none; no pause before the end of a stopped run.
  const base::Duration d = PauseAfter(result, pacing_);
  showProgress(tickers_[i], d, nullptr);
  if (stopped() != 0 || !paced) return;
  fx_.sleeper->Sleep(d);
}

void Engine::showProgress(const std::string& ticker, base::Duration pause,
                          const sectors::Retry* retry) {
  if (!showing()) return;
  const Summary& s = record_.Tally();
  Progress p;
  p.index = visited_;
  p.total = static_cast<int64_t>(tickers_.size());
  if (historyRound_ > 0) {
    // The history phase counts its calls, and names its round.
    p.index = historyCall_;
    p.total = static_cast<int64_t>(plan_.history.size());
    p.phase = "history " + std::to_string(historyRound_) + "/" +
              std::to_string(RoundCount(plan_.history));
  }
  p.pass = fx_.pass;
  p.ticker = base::EscapeLogText(ticker);
  p.stored = s.stored;
  p.skipped = s.skipped;
  p.failed = s.failed;
  p.credits = s.credits;
  if (retry != nullptr) {
    p.attempt = retry->attempt;
    p.retryStatus = retry->status;
  }
  const auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d);
  };
  const base::Duration answer = pacing_.pauseAfterAnswer;
  const base::Duration deadlineLeft = deadline_.Remaining() - pause;
  // The history calls still to come that start before the deadline's margin, `room` from now.
  const auto history = [&](int64_t toCome, base::Duration room) {
    const int64_t fit = CallsStartingWithin(ms(room - kHistoryMargin), ms(answer));
    return std::min(toCome, fit) * answer;
  };
  if (historyRound_ > 0) {
    p.left = pause + history(p.total - p.index, deadlineLeft);
  } else {
    const base::Duration daily =
        EstimateLeft(p.total - p.index, deadlineLeft, answer, pacing_.pauseAfterError);
    const int64_t planned = plan_.since ? static_cast<int64_t>(plan_.history.size()) : 0;
    p.moreToCome = planned > 0;
    p.left = pause + daily +
             (planned > 0 ? history(planned, deadlineLeft - daily) : base::Duration::zero());
  }
  if (fx_.status != nullptr) fx_.status->Set(FormatStatus(p, fx_.status->Separator()));
  if (fx_.notify != nullptr) fx_.notify->Progress(FormatStatus(p, kSeparatorASCII));
}

}  // namespace

EngineEnding RunCalls(const std::vector<std::string>& tickers, const RunPlan& plan,
                      base::CivilDate today, std::optional<int64_t> maxCredits,
                      const Pacing& pacing, const base::Deadline& deadline, Caller& caller,
                      const Effects& effects, RunRecord& record) {
  return Engine(tickers, plan, today, maxCredits, pacing, deadline, caller, effects, record).walk();
}

}  // namespace backfill
