/*
 * Turns what the store holds into one fetch decision per ticker, then into the call list of the
 * whole run. PlanRun bulk-reads states, coverage and freshness, lets PlanFromState choose each
 * window, and derives from the finished ticker plans first the publishing probes, then the history
 * rounds. That order is needed: the probes read each plan's newest stored and reflected days, and
 * the history reads its start. The per-ticker vectors share the index of the ticker selection, so
 * none may be reordered or filtered alone.
 */
#include "cmd/foreign-backfill/plan.h"

#include <algorithm>
#include <cinttypes>
#include <limits>
#include <vector>

#include "cmd/foreign-backfill/credentials.h"
#include "internal/base/escape.h"
#include "internal/sectors/client.h"
#include "internal/store/freshness.h"

namespace backfill {
namespace {

// A serial day number, so that dates can be compared and shifted as plain integers.
long long daysOf(base::CivilDate d) { return base::DaysFromCivil(d); }

}  // namespace

TickerPlan WindowPlan(base::CivilDate today) {
  TickerPlan p;
  p.start = base::AddDays(today, -kWindowDays);
  return p;
}

// Starts from the 30-day window and overrides it case by case; a return that changes nothing more
// means kWindow.
TickerPlan PlanFromState(const store::FlowState& state, base::CivilDate today, bool emptyToday) {
  TickerPlan p = WindowPlan(today);
  if (state.snapshotOnDay || emptyToday) {
    p.fetch = state.snapshotOnDay ? Fetch::kSkip : Fetch::kSkipEmpty;
    // WindowPlan has already set a start. Clearing it keeps the rule that a skipped plan has none,
    // so callers must check `fetch` before dereferencing it.
    p.start.reset();
    return p;
  }
  const base::CivilDate oldest = base::AddDays(today, -kHistoryDays);
  if (!state.newestDay) {
    p.fetch = Fetch::kNew;
    p.start = oldest;
    return p;
  }
  auto newest = base::ParseDate(*state.newestDay);
  if (!newest) return p;  // the store gives real days only
  // A newest day exactly 30 days back is still inside the window: for 2025-03-31 the limit is
  // 2025-03-01. A day after today passes here too and gets the plain window.
  if (daysOf(*newest) >= daysOf(today) - kWindowDays) return p;
  p.fetch = Fetch::kGap;
  p.newest = *state.newestDay;
  const base::CivilDate next = base::AddDays(*newest, 1);
  // Strictly earlier, because a gap starting on the oldest day fits in one call. For 2025-03-31
  // the oldest is 2024-12-31: newest 2024-12-30 leaves nothing, newest 2024-12-29 leaves
  // 2024-12-30 unasked.
  p.gapLeft = daysOf(next) < daysOf(oldest);
  p.start = p.gapLeft ? oldest : next;
  return p;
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
             (plan.gapLeft ? "; days before " + base::FormatDate(*plan.start) + " left" : "");
    case Fetch::kWindow:
      break;
  }
  return "";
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
  // Every error but ErrNoAPIKey gets the control character text, so a new kind of refusal in the
  // client's check needs its own wording here.
  return source +
         (base::Is(err, sectors::ErrNoAPIKey) ? " is empty" : " holds a control character");
}

std::optional<long long> CurrentThrough(const TickerPlan& p) {
  std::optional<long long> through;
  if (p.newestDay) through = daysOf(*p.newestDay);
  if (p.reflects && (!through || daysOf(*p.reflects) > *through)) through = daysOf(*p.reflects);
  return through;
}

namespace {

// What the plans say of the API's publishing before any call of the run.
Published publishedOf(const std::vector<TickerPlan>& plans, base::CivilDate today) {
  Published pub;
  // Kept apart from `known`, which a freshness record can push past every stored day. Probes are
  // matched against this one, since a ticker qualifies by a day it really stores.
  std::optional<long long> newestStored;
  for (const TickerPlan& p : plans) {
    if (p.newestDay && (!newestStored || daysOf(*p.newestDay) > *newestStored)) {
      newestStored = daysOf(*p.newestDay);
    }
  }
  std::optional<long long> known = newestStored;
  for (const TickerPlan& p : plans) {
    if (p.reflects && (!known || daysOf(*p.reflects) > *known)) known = daysOf(*p.reflects);
  }
  if (!known) return pub;
  pub.known = base::CivilFromDays(*known);
  // An answer of today whose newest point is today: nothing newer can exist.
  pub.settled = *known >= daysOf(today);
  // With freshness records but no stored day, the result is unsettled and still has no probes.
  if (pub.settled || !newestStored) return pub;
  for (size_t i = 0; i < plans.size() && pub.probes.size() < kProbes; ++i) {
    if (plans[i].newestDay && daysOf(*plans[i].newestDay) == *newestStored) {
      pub.probes.push_back(i);
    }
  }
  return pub;
}

}  // namespace

base::Result<RunPlan> PlanRun(store::DB& db, const std::vector<std::string>& tickers,
                              base::CivilDate today, bool incremental,
                              std::optional<base::CivilDate> since, bool hasTables) {
  RunPlan plan;
  plan.since = since;
  if (!incremental) {
    // The store is not read here, so `published`, `stored` and `history` stay unset or empty even
    // when `since` is given.
    plan.today.assign(tickers.size(), WindowPlan(today));
    return plan;
  }
  const std::string day = base::FormatDate(today);
  // These defaults stand when there are no tables: with no newest day and no snapshot, each ticker
  // is planned as kNew.
  std::vector<store::FlowState> states(tickers.size());
  std::vector<store::Coverage> coverage(tickers.size());
  std::vector<std::optional<base::CivilDate>> reflects(tickers.size());
  if (hasTables) {  // else nothing can be stored yet
    auto read = store::ReadFlowStates(db, tickers, kSource, day);
    if (!read) return base::Fail(read.error());
    states = std::move(*read);
    // Without a history day only today's answers without data matter, and only the record
    // holds those; with one, every stored answer from that day on.
    auto covered = store::ReadCoverage(db, tickers, kSource, since ? base::FormatDate(*since) : day,
                                       day, since.has_value());
    if (!covered) return base::Fail(covered.error());
    coverage = std::move(*covered);
    auto fresh = store::ReadFreshness(db, tickers);
    if (!fresh) return base::Fail(fresh.error());
    reflects = std::move(*fresh);
  }
  plan.today.reserve(tickers.size());
  for (size_t i = 0; i < tickers.size(); ++i) {
    const store::FlowState& state = states[i];
    TickerPlan p = PlanFromState(state, today, !state.snapshotOnDay && coverage[i].emptyOnDay);
    if (p.fetch == Fetch::kSkip || p.fetch == Fetch::kSkipEmpty) {
      // Replans the ticker as if today had not been answered; `emptyToday` falls back to false.
      // With newest day 2025-02-14 and today 2025-03-31, askFrom becomes 2025-02-15.
      store::FlowState unanswered = state;
      unanswered.snapshotOnDay = false;
      p.askFrom = PlanFromState(unanswered, today).start;
    }
    if (state.newestDay) p.newestDay = base::ParseDate(*state.newestDay);
    p.reflects = reflects[i];
    plan.today.push_back(std::move(p));
  }
  plan.published = publishedOf(plan.today, today);
  if (!since) return plan;
  const long long first = daysOf(*since), last = daysOf(today);
  std::vector<std::vector<DayRange>> windows(tickers.size());
  plan.stored.reserve(tickers.size());
  for (size_t i = 0; i < tickers.size(); ++i) {
    std::vector<DayRange>& covered = coverage[i].days;
    // Copied before AddRange below changes `covered` in place, so `stored` keeps only what the
    // store held before the run.
    plan.stored.push_back(covered);
    const TickerPlan& p = plan.today[i];
    if (p.fetch != Fetch::kSkip && p.fetch != Fetch::kSkipEmpty) {
      // Only skipped plans lack a start, so the dereference holds. The range is clipped to the
      // history day: with since 2025-01-01, a start of 2024-12-31 counts from 2025-01-01.
      store::AddRange(covered, {std::max(first, daysOf(*p.start)), last});
    }
    windows[i] = UncoveredWindows(covered, first, last);
  }
  plan.history = Rounds(windows);
  return plan;
}

int64_t CreditsOf(const std::string& ticker) { return sectors::ForeignFlowCredits(ticker); }

}  // namespace backfill
