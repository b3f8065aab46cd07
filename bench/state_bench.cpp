// What --incremental reads before each call, over a universe of 400 tickers with 250 stored
// days each and today's snapshot for every fourth, on the disk of the temporary folder:
//   - PerTicker: store::ReadFlowState for each ticker in turn (one statement, two index
//     searches, compiled for every ticker);
//   - WholeList: store::ReadFlowStates, one query for the whole selection (the form the
//     command uses);
//   - PlanTickers: the command's whole addition (PlanRun of --incremental: the reads plus
//     each ticker's window);
//   - Coverage: store::ReadCoverage over the same 400 tickers, each with a year of daily
//     30-day answers (261 weekdays) and four history windows in the coverage record (106,000
//     answers), read back to a year ago (what --since adds before the first call), on the
//     record as runs leave it (PrepareCoverage merged each ticker's rows per stretch);
//   - CoverageUnmerged: the same answers one row each, as they are written;
//   - CoverageEarlierForm: the same year in the record of an earlier release, read as a run
//     would bring it to this form (until its first run does);
//   - CoverageFromSnapshots: the same year held by snapshots alone (a database filled before
//     the record), read from their payloads as JSON;
//   - PrepareCoverageMerge, PrepareCoverageEarlierForm: the first PrepareCoverage of a run
//     over the unmerged record (it merges 106,000 rows) and over the earlier form (it brings
//     every row to this form, then merges), each on a fresh copy of the file;
//   - PlanRunSince: the whole plan of a --since run a year back over the merged record
//     (states, coverage, windows, rounds).
// Every payload holds one point (the figures that read payloads grow with their size). The
// per_ticker counter is the time per ticker. Prints figures; passes or fails on nothing.
//
//   build/<dir>/bench/state_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cmd/foreign-backfill/plan.h"
#include "internal/base/date.h"
#include "internal/store/coverage.h"
#include "internal/store/db.h"
#include "internal/store/state.h"

namespace {

namespace fs = std::filesystem;

constexpr int kTickers = 400;
constexpr int kDays = 250;
const base::CivilDate kToday = *base::ParseDate("2025-06-30");

struct Fixture {
  std::string path;
  std::unique_ptr<store::DB> db;
  std::vector<std::string> tickers;
  std::string today = base::FormatDate(kToday);
};

// A migrated database with the universe's stored state, built once per process.
Fixture& fixture() {
  static Fixture made = [] {
    Fixture f;
    f.path = (fs::temp_directory_path() / ("fb-state-bench-" + std::to_string(getpid()) + ".db"))
                 .string();
    fs::remove(f.path);
    auto db = store::Open(f.path);
    if (!db) return f;
    f.db = std::move(*db);
    std::vector<store::DB::DayFlow> days;
    std::vector<std::string> dates;
    for (int d = 0; d < kDays; ++d)
      dates.push_back(base::FormatDate(base::AddDays(kToday, -d - 1)));
    for (const std::string& date : dates) days.push_back({date, 1.0});
    for (int i = 0; i < kTickers; ++i) {
      f.tickers.push_back("T" + std::to_string(1000 + i));
      const std::string snapshotDay = i % 4 == 0 ? f.today : dates[0];
      if (!f.db->SaveTickerAnswer(
                   f.tickers.back(), snapshotDay, "foreign-flow", [] { return std::string("{}"); },
                   days.size(), [&days](size_t d) { return days[d]; })
               .ok()) {
        f.db.reset();
        return f;
      }
    }
    return f;
  }();
  return made;
}

void perTicker(benchmark::State& state) {
  auto& f = fixture();
  if (!f.db) return state.SkipWithError("no database");
  for (auto _ : state) {
    for (const std::string& t : f.tickers) {
      auto s = store::ReadFlowState(*f.db, t, "foreign-flow", f.today);
      if (!s) return state.SkipWithError(std::string(s.error().Text()).c_str());
      benchmark::DoNotOptimize(s);
    }
  }
  state.counters["per_ticker"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTickers,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void wholeList(benchmark::State& state) {
  auto& f = fixture();
  if (!f.db) return state.SkipWithError("no database");
  for (auto _ : state) {
    auto s = store::ReadFlowStates(*f.db, f.tickers, "foreign-flow", f.today);
    if (!s) return state.SkipWithError(std::string(s.error().Text()).c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["per_ticker"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTickers,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void planTickers(benchmark::State& state) {
  auto& f = fixture();
  if (!f.db) return state.SkipWithError("no database");
  for (auto _ : state) {
    auto p = backfill::PlanRun(*f.db, f.tickers, kToday, /*incremental=*/true, std::nullopt);
    if (!p) return state.SkipWithError(std::string(p.error().Text()).c_str());
    benchmark::DoNotOptimize(p);
  }
  state.counters["per_ticker"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTickers,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A year of a daily schedule for 400 tickers: one answer a weekday (its 30 days), and four
// history windows, in the record as runs leave it, one row per answer, in the earlier form's
// record, or as snapshots alone.
enum class Year { kMerged, kUnmerged, kEarlier, kSnapshots };

struct YearFixture {
  std::string path;
  std::unique_ptr<store::DB> db;
  std::vector<std::string> tickers;
};

// The earlier release's record, as that release made it.
constexpr char kEarlierRecord[] =
    "CREATE TABLE foreign_backfill_coverage (\n"
    "  ticker TEXT NOT NULL,\n"
    "  first_day TEXT NOT NULL,\n"
    "  last_day TEXT NOT NULL,\n"
    "  answered_on TEXT NOT NULL,\n"
    "  points INTEGER,\n"
    "  snapshot_id INTEGER\n"
    ");\n"
    "CREATE INDEX idx_foreign_backfill_coverage_ticker_last_day\n"
    "  ON foreign_backfill_coverage(ticker, last_day, first_day, answered_on, points);\n"
    "CREATE INDEX idx_foreign_backfill_coverage_snapshot_id\n"
    "  ON foreign_backfill_coverage(snapshot_id)";

YearFixture makeYear(Year kind) {
  YearFixture f;
  f.path = (fs::temp_directory_path() / ("fb-coverage-bench-" + std::to_string(getpid()) + "-" +
                                         std::to_string(static_cast<int>(kind)) + ".db"))
               .string();
  fs::remove(f.path);
  auto db = store::Open(f.path);
  if (!db) return f;
  f.db = std::move(*db);
  const bool record = kind != Year::kSnapshots;
  if (kind == Year::kEarlier && !f.db->Exec(kEarlierRecord).ok()) return {};
  if (record && kind != Year::kEarlier && !store::PrepareCoverage(*f.db, "foreign-flow").ok()) {
    return {};
  }
  if (!f.db->Exec("BEGIN").ok()) return {};
  const long long today = base::DaysFromCivil(kToday);
  for (int i = 0; i < kTickers; ++i) {
    const std::string t = "T" + std::to_string(1000 + i);
    f.tickers.push_back(t);
    std::vector<std::pair<long long, long long>> windows;
    for (long long d = today - 365; d <= today; ++d) {
      if (((d + 3) % 7 + 7) % 7 < 5) windows.emplace_back(d - 30, d);
    }
    for (long long end = today - 395; end > today - 395 - 4 * 91; end -= 91) {
      windows.emplace_back(end - 90, end);
    }
    for (const auto& [first, last] : windows) {
      const std::string a = base::FormatDate(base::CivilFromDays(first));
      const std::string b = base::FormatDate(base::CivilFromDays(last));
      const std::string payload = R"({"symbol":")" + t + R"(","start":")" + a + R"(","end":")" + b +
                                  R"(","data":[{"date":")" + b +
                                  R"(","net_foreign_inflow":123456789}]})";
      if (!f.db->SaveSnapshot(t, b, "foreign-flow", payload).ok()) return {};
      if (record && !f.db->Exec("INSERT INTO foreign_backfill_coverage(ticker,first_day,last_day,"
                                "answered_on,points,snapshot_id) VALUES(?,?,?,?,1,"
                                "last_insert_rowid())",
                                {t, a, b, b})
                         .ok()) {
        return {};
      }
    }
  }
  if (!f.db->Exec("COMMIT").ok()) return {};
  if (kind == Year::kMerged && !store::PrepareCoverage(*f.db, "foreign-flow").ok()) return {};
  return f;
}

// The fixtures made so far, by kind: each is made once, when a benchmark first needs it.
std::array<std::optional<YearFixture>, 4>& years() {
  static std::array<std::optional<YearFixture>, 4> made;
  return made;
}

YearFixture& yearFixture(Year kind) {
  auto& f = years()[static_cast<size_t>(kind)];
  if (!f) f = makeYear(kind);
  return *f;
}

void coverage(benchmark::State& state, Year kind) {
  auto& f = yearFixture(kind);
  if (!f.db) return state.SkipWithError("no database");
  const std::string from = base::FormatDate(base::AddDays(kToday, -365));
  const std::string today = base::FormatDate(kToday);
  for (auto _ : state) {
    auto c = store::ReadCoverage(*f.db, f.tickers, "foreign-flow", from, today);
    if (!c) return state.SkipWithError(std::string(c.error().Text()).c_str());
    benchmark::DoNotOptimize(c);
  }
  state.counters["per_ticker"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTickers,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The first PrepareCoverage over a copy of the fixture's file, made afresh each round.
void prepareCoverage(benchmark::State& state, Year kind) {
  auto& f = yearFixture(kind);
  if (!f.db) return state.SkipWithError("no database");
  const std::string copy = f.path + "-copy";
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(f.path, copy, fs::copy_options::overwrite_existing);
    auto db = store::Open(copy);
    if (!db) return state.SkipWithError(std::string(db.error().Text()).c_str());
    state.ResumeTiming();
    if (base::Error err = store::PrepareCoverage(**db, "foreign-flow"); !err.ok()) {
      return state.SkipWithError(std::string(err.Text()).c_str());
    }
    state.PauseTiming();
    (void)(*db)->Close();
    state.ResumeTiming();
  }
  fs::remove(copy);
  fs::remove(copy + "-journal");
}

void planRunSince(benchmark::State& state) {
  auto& f = yearFixture(Year::kMerged);
  if (!f.db) return state.SkipWithError("no database");
  for (auto _ : state) {
    auto p = backfill::PlanRun(*f.db, f.tickers, kToday, true, base::AddDays(kToday, -365));
    if (!p) return state.SkipWithError(std::string(p.error().Text()).c_str());
    benchmark::DoNotOptimize(p);
  }
  state.counters["per_ticker"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTickers,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PerTicker(benchmark::State& s) { perTicker(s); }
void BM_WholeList(benchmark::State& s) { wholeList(s); }
void BM_PlanTickers(benchmark::State& s) { planTickers(s); }

BENCHMARK(BM_PerTicker)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeList)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanTickers)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Coverage(benchmark::State& s) { coverage(s, Year::kMerged); }
void BM_CoverageUnmerged(benchmark::State& s) { coverage(s, Year::kUnmerged); }
void BM_CoverageEarlierForm(benchmark::State& s) { coverage(s, Year::kEarlier); }
void BM_CoverageFromSnapshots(benchmark::State& s) { coverage(s, Year::kSnapshots); }
void BM_PrepareCoverageMerge(benchmark::State& s) { prepareCoverage(s, Year::kUnmerged); }
void BM_PrepareCoverageEarlierForm(benchmark::State& s) { prepareCoverage(s, Year::kEarlier); }
void BM_PlanRunSince(benchmark::State& s) { planRunSince(s); }
BENCHMARK(BM_Coverage)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoverageUnmerged)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoverageEarlierForm)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoverageFromSnapshots)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareCoverageMerge)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareCoverageEarlierForm)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanRunSince)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& f = fixture();
  if (f.db) (void)f.db->Close();
  fs::remove(f.path);
  for (auto& y : years()) {
    if (!y) continue;
    if (y->db) (void)y->db->Close();
    fs::remove(y->path);
  }
  return 0;
}
