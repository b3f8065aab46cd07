// The store writes of one ticker, as the backfill makes them: one snapshot and one upsert per
// point, each statement committed on its own. On tmpfs (/dev/shm) and on the disk of the
// temporary folder, for 22 points (a 30-day window of weekdays) and 30. A second figure does
// the same writes inside one transaction, to show what the commits themselves cost.
// Prints figures; passes or fails on nothing.
//
//   build/<dir>/bench/writes_bench [--benchmark_min_time=2s]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/date.h"
#include "internal/store/db.h"

namespace {

namespace fs = std::filesystem;

std::string dbIn(const fs::path& dir) {
  return (dir / ("fb-writes-bench-" + std::to_string(getpid()) + ".db")).string();
}

// One ticker's writes into a migrated database in `dir`; `oneTransaction` wraps them in
// BEGIN/COMMIT.
void tickerWrites(benchmark::State& state, const fs::path& dir, bool oneTransaction) {
  const std::string path = dbIn(dir);
  fs::remove(path);
  auto db = store::Open(path);
  if (!db) {
    state.SkipWithError(std::string(db.error().Text()).c_str());
    return;
  }
  const int points = static_cast<int>(state.range(0));
  std::string payload = R"({"symbol":"BBCA","start":"2025-01-01","end":"2025-01-31","data":[)";
  for (int i = 0; i < points; ++i) {
    payload += R"({"date":"2025-01-01","net_foreign_inflow":-1234567890},)";
  }
  payload.back() = ']';
  payload += '}';
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    if (oneTransaction) (void)(*db)->Exec("BEGIN");
    benchmark::DoNotOptimize((*db)->SaveSnapshot("BBCA", "2025-01-31", "foreign-flow", payload));
    for (int i = 0; i < points; ++i) {
      const std::string date = base::FormatDate(base::AddDays({2025, 1, 1}, i));
      benchmark::DoNotOptimize(
          (*db)->UpsertForeignFlow("BBCA", date, static_cast<double>(round * 1000 + i)));
    }
    if (oneTransaction) (void)(*db)->Exec("COMMIT");
  }
  state.counters["statements"] = static_cast<double>(points + 1);
  (void)(*db)->Close();
  fs::remove(path);
}

void BM_TickerWritesTmpfs(benchmark::State& s) { tickerWrites(s, "/dev/shm", false); }
void BM_TickerWritesDisk(benchmark::State& s) { tickerWrites(s, fs::temp_directory_path(), false); }
void BM_TickerWritesTmpfsOneTransaction(benchmark::State& s) { tickerWrites(s, "/dev/shm", true); }
void BM_TickerWritesDiskOneTransaction(benchmark::State& s) {
  tickerWrites(s, fs::temp_directory_path(), true);
}

BENCHMARK(BM_TickerWritesTmpfs)->Arg(22)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickerWritesDisk)->Arg(22)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickerWritesTmpfsOneTransaction)->Arg(22)->Arg(30)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TickerWritesDiskOneTransaction)->Arg(22)->Arg(30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
