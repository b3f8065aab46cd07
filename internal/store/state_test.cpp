// The reads that an incremental run and a dry run make: a ticker's stored state (both forms,
// which must agree), the schema's state, and the read-only open, which must leave a database,
// its folder and a missing name exactly as they were.
#include "internal/store/state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/base/date.h"
#include "testing/store/testutil.h"

namespace store {
namespace {

using storetest::TempDir;

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class FlowStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(path_);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // NEWT has nothing; OLD has two days; TODAY has a snapshot dated the day asked about, and
    // one of another source; bbca (lower case) is not BBCA.
    ASSERT_TRUE(db_->Exec("INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES"
                          "('OLD','2025-01-02',1),('OLD','2025-02-03',2),('TODAY','2025-03-07',3),"
                          "('bbca','2025-03-01',4);"
                          "INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at) VALUES"
                          "('TODAY','2025-03-10','foreign-flow','{}','t'),"
                          "('OLD','2025-03-10','other','{}','t'),"
                          "('OLD','2025-03-09','foreign-flow','{}','t')")
                    .ok());
  }

  TempDir dir_;
  std::string path_ = dir_.File("state.db");
  std::unique_ptr<DB> db_;
};

TEST_F(FlowStateTest, NewestDayAndTodaysSnapshotPerTicker) {
  struct Case {
    std::string ticker;
    std::optional<std::string> newest;
    bool snapshot;
  } cases[] = {
      {"NEWT", std::nullopt, false},
      {"OLD", "2025-02-03", false},  // other source, other day: no
                                     // snapshot today
      {"TODAY", "2025-03-07", true},
      {"BBCA", std::nullopt, false},
      {"bbca", "2025-03-01", false},
  };
  std::vector<std::string> tickers;
  for (const auto& c : cases) {
    auto s = ReadFlowState(*db_, c.ticker, "foreign-flow", "2025-03-10");
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->newestDay, c.newest) << c.ticker;
    EXPECT_EQ(s->snapshotOnDay, c.snapshot) << c.ticker;
    tickers.push_back(c.ticker);
  }
  // The whole-list form, over more than one chunk, says the same index for index.
  std::vector<std::string> many;
  for (int i = 0; i < 250; ++i) many.insert(many.end(), tickers.begin(), tickers.end());
  auto all = ReadFlowStates(*db_, many, "foreign-flow", "2025-03-10");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), many.size());
  for (size_t i = 0; i < many.size(); ++i) {
    const auto& c = cases[i % std::size(cases)];
    EXPECT_EQ((*all)[i].newestDay, c.newest) << i;
    EXPECT_EQ((*all)[i].snapshotOnDay, c.snapshot) << i;
  }
}

// The newest day is the newest real calendar day not after the day asked about; other stored
// values are ignored, in both forms.
TEST_F(FlowStateTest, TheNewestDayIsARealDayNotAfterToday) {
  struct Case {
    std::string ticker;
    std::vector<std::string> stored;
    std::optional<std::string> newest;
  } cases[] = {
      {"FAR", {"2025-01-09", "9999-12-31"}, "2025-01-09"},
      {"TEXT", {"2025-01-09", "abc"}, "2025-01-09"},
      {"AHEAD", {"2025-01-09", "2025-03-11"}, "2025-01-09"},
      {"ONTHEDAY", {"2025-01-09", "2025-03-10"}, "2025-03-10"},
      {"NODAY", {"2025-01-09", "2025-02-30"}, "2025-01-09"},
      {"SHAPE", {"2025-01-09", "2025-1-10", "2025-03-01x", " 2025-03-02"}, "2025-01-09"},
      {"JUNK", {"abc", ""}, std::nullopt},
      {"EMPTY", {""}, std::nullopt},
      {"PLAIN", {"2024-12-31", "2025-01-09"}, "2025-01-09"},
      {"LEAP", {"2024-02-29", "2025-02-29"}, "2024-02-29"},
  };
  std::vector<std::string> tickers;
  for (const auto& c : cases) {
    for (const std::string& d : c.stored) {
      ASSERT_TRUE(
          db_->Exec("INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES(?,?,1)", {c.ticker, d})
              .ok());
    }
    tickers.push_back(c.ticker);
  }
  auto all = ReadFlowStates(*db_, tickers, "foreign-flow", "2025-03-10");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto one = ReadFlowState(*db_, c.ticker, "foreign-flow", "2025-03-10");
    ASSERT_TRUE(one) << one.error().Text();
    for (const FlowState& s : {*one, (*all)[i]}) {
      EXPECT_EQ(s.newestDay, c.newest) << c.ticker;
    }
  }
}

// Over more than one chunk, every ticker's state is its own: 1000 distinct tickers, each with
// a newest day of its own and every third with today's snapshot.
TEST_F(FlowStateTest, ManyDistinctTickersAcrossChunks) {
  constexpr int kTickers = 1000;
  std::vector<std::string> tickers;
  ASSERT_TRUE(db_->Exec("BEGIN").ok());
  for (int i = 0; i < kTickers; ++i) {
    std::string t = base::Sprintf("T%04d", i);
    ASSERT_TRUE(db_->Exec("INSERT INTO foreign_flow(ticker,date,net_inflow) "
                          "VALUES(?1,date('2020-01-01','+' || ?2 || ' days'),1),"
                          "(?1,'2019-12-31',1)",
                          {t, int64_t{i}})
                    .ok());
    if (i % 3 == 0) {
      ASSERT_TRUE(db_->Exec("INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at) "
                            "VALUES(?,'2025-03-10','foreign-flow','{}','t')",
                            {t})
                      .ok());
    }
    tickers.push_back(std::move(t));
  }
  ASSERT_TRUE(db_->Exec("COMMIT").ok());
  // Out of order, so that neither the names nor the positions line up with the rows.
  std::reverse(tickers.begin(), tickers.end());
  auto all = ReadFlowStates(*db_, tickers, "foreign-flow", "2025-03-10");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), tickers.size());
  for (size_t k = 0; k < tickers.size(); ++k) {
    const int i = kTickers - 1 - static_cast<int>(k);
    const std::string want = base::FormatDate(base::AddDays(base::CivilDate{2020, 1, 1}, i));
    EXPECT_EQ((*all)[k].newestDay, want) << tickers[k];
    EXPECT_EQ((*all)[k].snapshotOnDay, i % 3 == 0) << tickers[k];
  }
}

// Both lookups of the statements the store runs, per ticker and for a whole list, are index
// searches on the migrated schema; only the list itself is scanned.
TEST_F(FlowStateTest, TheLookupsAreIndexed) {
  std::vector<std::string> statements;
  db_->SetTrace([&statements](std::string_view sql) { statements.emplace_back(sql); });
  ASSERT_TRUE(ReadFlowState(*db_, "OLD", "foreign-flow", "2025-03-10"));
  ASSERT_TRUE(ReadFlowStates(*db_, {"OLD", "NEWT"}, "foreign-flow", "2025-03-10"));
  db_->SetTrace({});
  ASSERT_EQ(statements.size(), 2u);
  testsqlite::RawDB raw(path_);
  for (const std::string& sql : statements) {
    std::string text;
    for (const auto& row : raw.Rows("EXPLAIN QUERY PLAN " + sql)) text += row.back() + "\n";
    EXPECT_NE(text.find("SEARCH foreign_flow USING COVERING INDEX "
                        "sqlite_autoindex_foreign_flow_1 (ticker=? AND date<?)"),
              std::string::npos)
        << sql << "\n"
        << text;
    EXPECT_NE(text.find("SEARCH snapshots USING COVERING INDEX idx_snapshots_ticker_date_source "
                        "(ticker=? AND date=? AND source=?)"),
              std::string::npos)
        << sql << "\n"
        << text;
    EXPECT_EQ(text.find("SCAN foreign_flow"), std::string::npos) << text;
    EXPECT_EQ(text.find("SCAN snapshots"), std::string::npos) << text;
  }
}

TEST(ReadOnlyOpen, AMissingFileIsSaidAndNotCreated) {
  TempDir dir;
  auto before = listing(dir.Path());
  for (const std::string& name :
       {dir.File("missing.db"), dir.File("missing.db") + "?_busy_timeout=10",
        "file:" + dir.File("missing.db")}) {
    auto db = OpenReadOnly(name);
    ASSERT_FALSE(db) << name;
    EXPECT_TRUE(base::Is(db.error(), ErrNoDatabase)) << name << ": " << db.error().Text();
  }
  EXPECT_EQ(listing(dir.Path()), before);
  // A folder that does not exist either is just as missing.
  EXPECT_TRUE(base::Is(OpenReadOnly(dir.File("no/such.db")).error(), ErrNoDatabase));
  // A refused connection parameter is refused as by Open.
  auto bad = OpenReadOnly(dir.File("x.db") + "?_busy_timout=1");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), ErrNoDatabase));
}

TEST(ReadOnlyOpen, ReadsWithoutWritingMigratingOrJournaling) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  {
    testsqlite::RawDB raw(path);
    storetest::ApplyFirst(raw, 8);  // the universe's migration not applied yet
  }
  const std::string bytes = bytesOf(path);
  const auto files = listing(dir.Path());

  // _pragma parameters are for a connection that writes: not run.
  auto db = OpenReadOnly(path + "?_pragma=journal_mode(wal)");
  ASSERT_TRUE(db) << db.error().Text();
  auto schema = ReadSchemaState(**db);
  ASSERT_TRUE(schema) << schema.error().Text();
  EXPECT_TRUE(schema->hasJournal);
  EXPECT_EQ(schema->pendingMigrations, std::vector<std::string>{"migrations/0009_universe.sql"});
  EXPECT_FALSE(schema->hasUniverse);
  EXPECT_TRUE(schema->hasSnapshots);
  EXPECT_TRUE(schema->hasForeignFlow);
  auto state = ReadFlowState(**db, "BBCA", "foreign-flow", "2025-03-10");
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_FALSE(state->newestDay);
  // A write is refused by SQLite itself.
  base::Error write = (*db)->Exec("INSERT INTO meta(key, value) VALUES('k','v')");
  EXPECT_FALSE(write.ok());
  EXPECT_EQ(write.Code() & 0xFF, 8) << write.Text();  // SQLITE_READONLY
  EXPECT_TRUE((*db)->Close().ok());

  EXPECT_EQ(bytesOf(path), bytes);
  EXPECT_EQ(listing(dir.Path()), files);

  // A database without a journal has every migration pending.
  const std::string bare = dir.File("bare.db");
  {
    testsqlite::RawDB raw(bare);
    raw.MustExec("CREATE TABLE t(x)");
  }
  auto bareDb = OpenReadOnly(bare);
  ASSERT_TRUE(bareDb);
  auto bareSchema = ReadSchemaState(**bareDb);
  ASSERT_TRUE(bareSchema);
  EXPECT_FALSE(bareSchema->hasJournal);
  EXPECT_EQ(bareSchema->pendingMigrations, storetest::AllMigrationNames());
}

// Another process in the middle of a write transaction (its RESERVED lock, its journal) does
// not keep a read-only look from reading what was committed.
TEST(ReadOnlyOpen, ReadsBesideAWriterInItsTransaction) {
  TempDir dir;
  const std::string path = dir.File("shared.db");
  ASSERT_TRUE(Open(path));
  testsqlite::RawDB writer(path);
  writer.MustExec("INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES('A','2025-01-01',1)");
  writer.MustExec(
      "BEGIN IMMEDIATE; INSERT INTO foreign_flow(ticker,date,net_inflow) "
      "VALUES('A','2025-02-01',1)");
  auto db = OpenReadOnly(path + "?_busy_timeout=0");
  ASSERT_TRUE(db) << db.error().Text();
  auto state = ReadFlowState(**db, "A", "foreign-flow", "2025-03-10");
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->newestDay, "2025-01-01");
  writer.MustExec("ROLLBACK");
}

// ---- A read-only look in each journal mode ------------------------------------------------

// Every file of a folder with a digest of its bytes, its size and its mode, as one line each:
// what a read-only look must leave as it was.
std::vector<std::string> folderState(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string bytes = bytesOf(e.path().string());
    out.push_back(base::Sprintf("%s %zu bytes %016zx mode %o", e.path().filename().string().c_str(),
                                bytes.size(), std::hash<std::string>{}(bytes),
                                static_cast<unsigned>(e.status().permissions())));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A migrated database with one ticker's rows, in `mode` (wal or delete), closed.
void seedDatabase(const std::string& path, const std::string& mode) {
  {
    auto db = Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)
                    ->Exec("INSERT INTO universe(ticker, close) VALUES('BBCA', 9000);"
                           "INSERT INTO foreign_flow(ticker,date,net_inflow) "
                           "VALUES('BBCA','2025-03-03',1)")
                    .ok());
  }
  testsqlite::RawDB raw(path);
  ASSERT_EQ(raw.Value("PRAGMA journal_mode=" + mode), mode);
}

// Reads what a dry run reads; the newest day of BBCA.
std::string readLikeADryRun(const std::string& name) {
  auto db = OpenReadOnly(name);
  if (!db) return "open: " + std::string(db.error().Text());
  auto schema = ReadSchemaState(**db);
  if (!schema) return "schema: " + std::string(schema.error().Text());
  auto tickers = (*db)->TopTickers(10);
  if (!tickers) return "tickers: " + std::string(tickers.error().Text());
  auto states = ReadFlowStates(**db, *tickers, "foreign-flow", "2025-03-10");
  if (!states) return "states: " + std::string(states.error().Text());
  if (base::Error err = (*db)->Close(); !err.ok()) return "close: " + std::string(err.Text());
  return states->size() == 1 && (*states)[0].newestDay ? *(*states)[0].newestDay : "?";
}

// In WAL mode with no -wal or -shm beside it, and in rollback mode, a read-only look creates
// no file and changes no byte or mode, under every name a run accepts.
TEST(ReadOnlyOpen, CreatesAndChangesNothingInEitherJournalMode) {
  for (const std::string mode : {"wal", "delete"}) {
    TempDir dir;
    const std::string path = dir.File("market.db");
    seedDatabase(path, mode);
    const auto before = folderState(dir.Path());
    ASSERT_EQ(before.size(), 1u) << mode << ": only the database itself";
    for (const std::string& name :
         {path, path + "?_busy_timeout=100", "file:" + path, "file:" + path + "?mode=rw",
          "file:" + path + "?mode=rwc&cache=private", "file:" + path + "?mode=ro#frag"}) {
      EXPECT_EQ(readLikeADryRun(name), "2025-03-03") << mode << " " << name;
      EXPECT_EQ(folderState(dir.Path()), before) << mode << " " << name;
    }
  }
}

// A writer in another process that holds a WAL database keeps its -wal and -shm: the look
// reads what it committed and writes neither. (A connection of this process would share its
// -shm with the look, so the writer is a child process.)
TEST(ReadOnlyOpen, ReadsBesideAWalWriterWithoutWritingItsFiles) {
  TempDir dir;
  const std::string path = dir.File("market.db");
  seedDatabase(path, "wal");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(done[1]);
    sqlite3* w = nullptr;
    int rc = sqlite3_open(path.c_str(), &w);
    if (rc == SQLITE_OK) {
      rc = sqlite3_exec(w,
                        "INSERT INTO foreign_flow(ticker,date,net_inflow) "
                        "VALUES('BBCA','2025-03-07',2);"
                        "BEGIN; SELECT COUNT(*) FROM foreign_flow;",
                        nullptr, nullptr, nullptr);
    }
    char c = rc == SQLITE_OK ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);  // until the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  const auto before = folderState(dir.Path());
  EXPECT_EQ(before.size(), 3u);
  EXPECT_EQ(readLikeADryRun(path), "2025-03-07");
  EXPECT_EQ(folderState(dir.Path()), before);
  close(done[1]);
  close(ready[0]);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

// The files a writer killed in the middle of a transaction leaves: copied from a live one
// (this process's own connection must not be the one the look finds).
void leaveUnfinished(const std::string& from, const std::string& to, bool commit) {
  testsqlite::RawDB writer(from);
  writer.MustExec("PRAGMA cache_size=2");
  // Enough rows that the transaction spills pages out of the cache before it commits.
  writer.MustExec(
      "BEGIN; INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at) "
      "SELECT 'BBCA', '2025-03-09', 'other', hex(randomblob(3000)), 't' FROM "
      "(WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<200) "
      "SELECT i FROM c)");
  if (commit) writer.MustExec("COMMIT");
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    if (std::filesystem::exists(from + suffix)) {
      std::filesystem::copy_file(from + suffix, to + suffix);
    }
  }
  if (!commit) writer.MustExec("ROLLBACK");
}

// An unfinished write, a hot journal or a WAL whose last transaction never committed, is
// said as what it is and left for a run to roll back; a WAL of committed transactions that no
// one holds is read as a run would read it.
TEST(ReadOnlyOpen, AnUnfinishedWriteIsSaidAndLeftAsItIs) {
  for (const std::string mode : {"wal", "delete"}) {
    TempDir dir;
    const std::string live = dir.Subdir("live") + "/market.db";
    const std::string left = dir.Subdir("left") + "/market.db";
    seedDatabase(live, mode);
    leaveUnfinished(live, left, false);
    const std::filesystem::path folder = std::filesystem::path(left).parent_path();
    const auto before = folderState(folder);
    ASSERT_EQ(before.size(), mode == "wal" ? 3u : 2u) << mode;
    for (const std::string& name : {left, "file:" + left + "?mode=rwc"}) {
      auto db = OpenReadOnly(name);
      ASSERT_FALSE(db) << mode << " " << name;
      EXPECT_TRUE(base::Is(db.error(), ErrUnfinishedWrite)) << mode << ": " << db.error().Text();
      EXPECT_EQ(db.error().Text(), "a run would first roll back an unfinished write");
      EXPECT_EQ(folderState(folder), before) << mode << " " << name;
    }
  }
  TempDir dir;
  const std::string live = dir.Subdir("live") + "/market.db";
  const std::string left = dir.Subdir("left") + "/market.db";
  seedDatabase(live, "wal");
  leaveUnfinished(live, left, true);
  const std::filesystem::path folder = std::filesystem::path(left).parent_path();
  const auto before = folderState(folder);
  ASSERT_EQ(before.size(), 3u);
  auto db = OpenReadOnly(left);
  ASSERT_TRUE(db) << db.error().Text();
  auto rows = (*db)->Query("SELECT COUNT(*) FROM snapshots WHERE source='other'");
  ASSERT_TRUE(rows && rows->Next()) << (rows ? rows->Err().Text() : rows.error().Text());
  EXPECT_EQ(rows->Int64(0).value(), 200);
  rows->Close();
  EXPECT_TRUE((*db)->Close().ok());
  EXPECT_EQ(folderState(folder), before);
}

// A WAL database read without its lock (nothing beside it) that a writer changes meanwhile:
// what was read may be inconsistent, and Close says so.
TEST(ReadOnlyOpen, AWalDatabaseChangedDuringTheReadIsAnError) {
  TempDir dir;
  const std::string path = dir.File("market.db");
  seedDatabase(path, "wal");
  auto db = OpenReadOnly(path);
  ASSERT_TRUE(db) << db.error().Text();
  {
    testsqlite::RawDB writer(path);
    writer.MustExec("INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES('X','2025-03-07',2)");
    writer.Value("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  EXPECT_EQ((*db)->Close().Text(),
            "store: " + std::filesystem::canonical(path).string() +
                " changed while it was read (another process wrote it): what was read may be "
                "inconsistent; try again");
}

// A stop ends the look's wait for another process's lock at once.
TEST(ReadOnlyOpen, AStopEndsAWaitForALock) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string path = dir.File("market.db");
  seedDatabase(path, "delete");
  testsqlite::RawDB holder(path);
  holder.MustExec("BEGIN EXCLUSIVE; INSERT INTO universe(ticker, close) VALUES('X', 1)");
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  auto db = OpenReadOnly(path + "?_busy_timeout=30000",
                         OpenOptions{.stopWaiting = [&] { return stop.load(); }});
  const auto took = std::chrono::steady_clock::now() - started;
  stopper.join();
  ASSERT_FALSE(db);
  EXPECT_TRUE(base::Is(db.error(), ErrStopped)) << db.error().Text();
  EXPECT_LT(took, 5s);  // far from the 30 s of the timeout
  // Without a stop, the lock still held at the end of the wait is the error.
  auto busy = OpenReadOnly(path + "?_busy_timeout=50");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "database is locked (5) (SQLITE_BUSY)");
  holder.MustExec("ROLLBACK");
}

}  // namespace
}  // namespace store
