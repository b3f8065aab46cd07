/*
 * Turns the days already covered into an ordered list of calls and projects how long the rest will
 * take. UncoveredWindows finds one ticker's gaps, Rounds merges such lists into call order, and
 * RoundCount depends on that order. CallsBeforeHistoryEnds gives the capacity of one run, from
 * which RunsNeeded works out the days left.
 */
#include "cmd/foreign-backfill/history.h"

#include <algorithm>
#include <limits>

namespace backfill {

std::vector<DayRange> UncoveredWindows(const std::vector<DayRange>& covered, long long since,
                                       long long today) {
  std::vector<DayRange> out;
  long long end = today;  // the newest day not yet placed
  // Walks the covered stretches from the newest: the gap above each is cut into windows.
  auto emit = [&](long long gapFirst) {
    while (end >= gapFirst) {
      // With a 90-day span, a gap from t-200 to t becomes [t-90, t], [t-181, t-91] and [t-200,
      // t-182].
      const long long start = std::max(gapFirst, end - kHistoryWindowSpan);
      out.push_back({start, end});
      end = start - 1;
    }
  };
  for (auto it = covered.rbegin(); it != covered.rend() && end >= since; ++it) {
    if (it->first > end) continue;  // after today
    // A stretch that reaches `end` leaves no gap, so this emits nothing.
    emit(std::max(since, it->last + 1));
    end = std::min(end, it->first - 1);
  }
  // What lies below the oldest stretch, or the whole range when nothing is covered.
  if (end >= since) emit(since);
  return out;
}

std::vector<HistoryCall> Rounds(const std::vector<std::vector<DayRange>>& windows) {
  std::vector<HistoryCall> calls;
  size_t rounds = 0, total = 0;
  for (const auto& w : windows) {
    rounds = std::max(rounds, w.size());
    total += w.size();
  }
  calls.reserve(total);
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t t = 0; t < windows.size(); ++t) {
      // A ticker with fewer windows drops out of later rounds: counts of 2, 1 and 2 give calls for
      // tickers 0, 1, 2, 0, 2.
      if (r < windows[t].size()) calls.push_back({t, windows[t][r], static_cast<int>(r + 1)});
    }
  }
  return calls;
}

int RoundCount(const std::vector<HistoryCall>& calls) {
  // Holds only while the calls stay in the ascending round order Rounds appends them in.
  return calls.empty() ? 0 : calls.back().round;
}

int64_t CallsStartingWithin(std::chrono::milliseconds room, std::chrono::milliseconds pause) {
  if (room.count() <= 0) return 0;
  if (pause.count() <= 0) return std::numeric_limits<int64_t>::max();
  // Rounds up: 5000 ms of room with a 1200 ms pause gives 4999 / 1200 + 1 = 5 calls, the last at
  // 4800 ms.
  return (room.count() - 1) / pause.count() + 1;
}

int64_t CallsBeforeHistoryEnds(std::chrono::milliseconds runTimeout,
                               std::chrono::milliseconds pauseAfterAnswer) {
  return CallsStartingWithin(runTimeout - std::chrono::milliseconds(kHistoryMargin),
                             pauseAfterAnswer);
}

std::optional<int64_t> RunsNeeded(int64_t windowsLeft, int64_t dailyCalls, int64_t callsPerRun,
                                  std::optional<int64_t> maxCredits, int64_t passes) {
  if (windowsLeft <= 0) return 0;
  int64_t perRun = callsPerRun;
  if (maxCredits) perRun = std::min(perRun, *maxCredits);
  // Also keeps the division below from dividing by zero.
  passes = std::max<int64_t>(1, passes);
  // The day's room, without passing the 64-bit range.
  int64_t perDay = perRun > std::numeric_limits<int64_t>::max() / passes
                       ? std::numeric_limits<int64_t>::max()
                       : perRun * passes;
  // Taken off once a day, not once a pass: 3 calls a run, 2 passes and 3 daily calls leave 3, so 6
  // windows need 2 days.
  perDay -= dailyCalls;
  if (perDay <= 0) return std::nullopt;
  return 1 + (windowsLeft - 1) / perDay;  // rounded up, without passing the 64-bit range
}

int64_t PassCount(std::string_view pass) {
  const size_t slash = pass.find('/');
  if (slash == std::string_view::npos) return 1;
  int64_t n = 0;
  for (char c : pass.substr(slash + 1)) {
    // The size check comes before the multiplication, so a long number falls back to 1 instead of
    // overflowing.
    if (c < '0' || c > '9' || n > 1000000) return 1;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? n : 1;
}

base::CivilDate AddTradingDays(base::CivilDate day, int64_t n) {
  long long d = base::DaysFromCivil(day);
  // 1970-01-01 was a Thursday: (d + 3) % 7 is 0 on Mondays.
  auto weekday = [](long long x) { return ((x + 3) % 7 + 7) % 7; };
  for (int64_t left = n; left > 0;) {
    ++d;
    // Weekend days pass without being counted, but a holiday on a weekday counts.
    if (weekday(d) < 5) --left;
  }
  return base::CivilFromDays(d);
}

std::optional<long long> Frontier(const std::vector<std::vector<DayRange>>& covered,
                                  long long today) {
  std::optional<long long> frontier;
  for (const auto& ranges : covered) {
    auto it = std::find_if(ranges.begin(), ranges.end(), [today](const DayRange& r) {
      return r.first <= today && today <= r.last;
    });
    if (it == ranges.end()) continue;
    // The ticker with the shortest reach decides: starts of t-365 and t-200 give t-200.
    frontier = std::max(frontier.value_or(it->first), it->first);
  }
  return frontier;
}

}  // namespace backfill
