// The store writes of one ticker's answer, on tmpfs (/dev/shm) and on the disk of the
// temporary folder:
//   - SaveTickerAnswer, as the backfill makes them: the snapshot and one upsert per point in
//     one transaction, for 22 points (a 30-day window of weekdays) and 30, and for an answer
//     of 150,000 points (about 8.2 MB of payload, near the 8 MiB body cap), each round a new
//     ticker so that every row is an insert;
//   - SaveTickerAnswerRecord: the same on tmpfs with the coverage record's row in the
//     transaction (a run with --incremental), for 22 and 150,000 points;
//   - for comparison, the way the writes were made before: SaveSnapshot and the day's upsert
//     (the statement SaveTickerAnswer runs) each committed on its own, 22 and 30 points.
// Real time, since on disk most of it is spent waiting for syncs. Prints figures; passes or
// fails on nothing.
//
//   build/<dir>/bench/writes_bench [--benchmark_filter=SaveTickerAnswer] [--benchmark_min_time=2s]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/date.h"
#include "internal/store/coverage.h"
#include "internal/store/db.h"

namespace {

namespace fs = std::filesystem;

std::string dbIn(const fs::path& dir) {
  return (dir / ("fb-writes-bench-" + std::to_string(getpid()) + ".db")).string();
}

// An answer of `points` consecutive days from 1970-01-01 and its payload, as the backfill
// passes them to the store.
struct Answer {
  std::vector<std::string> dates;
  std::string payload;
};

Answer makeAnswer(int points) {
  Answer a;
  a.payload = R"({"symbol":"BBCA","start":"","end":"","data":[)";
  for (int i = 0; i < points; ++i) {
    a.dates.push_back(base::FormatDate(base::CivilFromDays(i)));
    if (i > 0) a.payload += ',';
    a.payload += R"({"date":")" + a.dates.back() + R"(","net_foreign_inflow":-1234567890})";
  }
  a.payload += "]}";
  return a;
}

// Opens a fresh migrated database in `dir`; skips the benchmark when it cannot.
std::unique_ptr<store::DB> openFresh(benchmark::State& state, const std::string& path) {
  fs::remove(path);
  auto db = store::Open(path);
  if (!db) {
    state.SkipWithError(std::string(db.error().Text()).c_str());
    return nullptr;
  }
  return std::move(*db);
}

void closeAndRemove(std::unique_ptr<store::DB> db, const std::string& path) {
  (void)db->Close();
  fs::remove(path);
  fs::remove(path + "-journal");
  fs::remove(path + "-wal");
  fs::remove(path + "-shm");
}

// One ticker's answer per round through SaveTickerAnswer. Small answers update the same
// rows round after round (a daily re-run); the large one is stored under a new ticker each
// round, all inserts.
void saveTickerAnswer(benchmark::State& state, const fs::path& dir, const std::string& params = "",
                      bool record = false) {
  const std::string path = dbIn(dir);
  fs::remove(path + "-wal");
  auto db = openFresh(state, path + params);
  if (!db) return;
  if (record) {
    if (base::Error err = store::PrepareCoverage(*db, "foreign-flow"); !err.ok()) {
      return state.SkipWithError(std::string(err.Text()).c_str());
    }
  }
  const int points = static_cast<int>(state.range(0));
  const Answer answer = makeAnswer(points);
  const bool newTickerEachRound = points > 1000;
  std::vector<store::DB::DayFlow> days(answer.dates.size());
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    for (size_t i = 0; i < days.size(); ++i) {
      days[i] = {answer.dates[i], static_cast<double>(round * 1000 + static_cast<int64_t>(i))};
    }
    const std::string ticker = newTickerEachRound ? "T" + std::to_string(round) : "BBCA";
    const store::AnsweredWindow window{answer.dates.front(), answer.dates.back(),
                                       answer.dates.front(), answer.dates.back(), "2025-01-31"};
    if (base::Error err = db->SaveTickerAnswer(
            ticker, "2025-01-31", "foreign-flow", [&answer] { return answer.payload; }, days.size(),
            [&days](size_t i) { return days[i]; }, record ? &window : nullptr);
        !err.ok()) {
      state.SkipWithError(std::string(err.Text()).c_str());
      break;
    }
  }
  state.counters["points"] = points;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answer.payload.size()));
  closeAndRemove(std::move(db), path);
}

// The same writes with every statement committed on its own (the earlier write path).
void statementByStatement(benchmark::State& state, const fs::path& dir) {
  const std::string path = dbIn(dir);
  auto db = openFresh(state, path);
  if (!db) return;
  const int points = static_cast<int>(state.range(0));
  const Answer answer = makeAnswer(points);
  int64_t round = 0;
  for (auto _ : state) {
    ++round;
    benchmark::DoNotOptimize(
        db->SaveSnapshot("BBCA", "2025-01-31", "foreign-flow", answer.payload));
    for (int i = 0; i < points; ++i) {
      benchmark::DoNotOptimize(
          db->Exec("INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES(?,?,?)"
                   " ON CONFLICT(ticker,date) DO UPDATE SET net_inflow=excluded.net_inflow",
                   {std::string("BBCA"), answer.dates[i], static_cast<double>(round * 1000 + i)}));
    }
  }
  state.counters["statements"] = points + 1;
  closeAndRemove(std::move(db), path);
}

void BM_SaveTickerAnswerTmpfs(benchmark::State& s) { saveTickerAnswer(s, "/dev/shm"); }
void BM_SaveTickerAnswerDisk(benchmark::State& s) {
  saveTickerAnswer(s, fs::temp_directory_path());
}
// The same on disk with a write-ahead log (synchronous stays FULL, SQLite's default).
void BM_SaveTickerAnswerDiskWAL(benchmark::State& s) {
  saveTickerAnswer(s, fs::temp_directory_path(), "?_pragma=journal_mode(WAL)");
}
void BM_SaveTickerAnswerRecordTmpfs(benchmark::State& s) {
  saveTickerAnswer(s, "/dev/shm", "", true);
}
void BM_StatementByStatementTmpfs(benchmark::State& s) { statementByStatement(s, "/dev/shm"); }
void BM_StatementByStatementDisk(benchmark::State& s) {
  statementByStatement(s, fs::temp_directory_path());
}

BENCHMARK(BM_SaveTickerAnswerTmpfs)->Arg(22)->Arg(30)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveTickerAnswerDisk)->Arg(22)->Arg(30)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveTickerAnswerDiskWAL)->Arg(22)->UseRealTime()->Unit(benchmark::kMicrosecond);
// A second or more each: a fixed number of rounds, for a mean rather than one sample.
BENCHMARK(BM_SaveTickerAnswerTmpfs)
    ->Arg(150000)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTickerAnswerDisk)
    ->Arg(150000)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveTickerAnswerRecordTmpfs)->Arg(22)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SaveTickerAnswerRecordTmpfs)
    ->Arg(150000)
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatementByStatementTmpfs)
    ->Arg(22)
    ->Arg(30)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatementByStatementDisk)
    ->Arg(22)
    ->Arg(30)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
