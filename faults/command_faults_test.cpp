// The built command (loopback builds) run as a process against broken databases and
// networks: locks held by another connection, read-only and full databases, a file that is
// not a database, a journal naming scripts this build does not have, certificates that do
// not verify and redirects that leave the API's host. Each gives a clear line, the exit
// status it should, and loses nothing that an earlier run stored.
//
// Each test has a fake API of its own on a port of its own, so they run beside each other.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/date.h"
#include "internal/store/db.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/command.h"
#include "testing/process/process.h"
#include "testing/sqlite/raw_db.h"
#include "testing/support/join_guard.h"
#include "testing/support/temp_dir.h"
#include "testing/support/universe.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testsqlite::RawDB;

constexpr char kKey[] = "fault-key-31";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CommandFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("fb-cmdfaults-");
    dir_ = temp_->Path();
  }
  void TearDown() override { temp_.reset(); }

  // A migrated database holding what an earlier run stored, and `universe` as its tickers.
  std::string seed(const std::string& name, const std::vector<std::string>& universe = {}) {
    std::string path = (dir_ / name).string();
    {
      auto db = store::Open(path);
      EXPECT_TRUE(db) << db.error().Text();
      if (!db) return path;
      EXPECT_TRUE((*db)
                      ->SaveSnapshot("BBCA", "2025-01-02", "foreign-flow",
                                     R"({"symbol":"BBCA","start":"","end":"","data":[]})")
                      .ok());
      EXPECT_TRUE((*db)
                      ->Exec("INSERT INTO foreign_flow(ticker,date,net_inflow)"
                             " VALUES('BBCA','2025-01-02',42),('ZZZZ','2024-12-31',-7.5)")
                      .ok());
    }
    if (!universe.empty()) {
      testsupport::SeedUniverse(path, testsupport::FallingCloses(universe, 9000));
    }
    return path;
  }

  // What the earlier run stored, read without touching the schema.
  static std::set<std::string> stored(const std::string& path) {
    RawDB c("file:" + path + "?mode=ro", SQLITE_OPEN_READONLY);
    std::set<std::string> out;
    for (auto& r : c.JoinedRows("SELECT 'snap', id, ticker, date, source, payload_json, fetched_at "
                                "FROM snapshots")) {
      out.insert(r);
    }
    for (auto& r : c.JoinedRows("SELECT 'flow', ticker, date, net_inflow FROM foreign_flow")) {
      out.insert(r);
    }
    return out;
  }
  static void expectKept(const std::set<std::string>& before, const std::string& path,
                         const std::string& context) {
    auto after = stored(path);
    for (const auto& row : before) EXPECT_TRUE(after.count(row)) << context << ": lost " << row;
  }

  // The loopback command for 5 tickers on `dbPath`, talking to `api` (by default the
  // test's own fake, which answers 404 until the test gives it a handler).
  testproc::Launch command(const fake::Server& api, const std::string& dbPath,
                           const std::string& key = kKey) {
    return testproc::Loopback(api, {"5"}, dbPath, key);
  }
  testproc::Launch command(const std::string& dbPath) { return command(api_, dbPath); }
  testproc::Result run(const fake::Server& api, const std::string& dbPath) {
    return testproc::Run(command(api, dbPath));
  }
  testproc::Result run(const std::string& dbPath) { return run(api_, dbPath); }

  std::optional<testsupport::TempDir> temp_;
  fs::path dir_;
  fake::Server api_;
};

// The window the command asks for today, and the rows it stores for BBCA in it.
std::string windowStart() {
  return base::FormatDate(base::AddDays(base::LocalDate(base::RealClock().Now()), -30));
}

int newFlowRows(const std::string& path, const std::string& ticker) {
  RawDB c("file:" + path + "?mode=ro", SQLITE_OPEN_READONLY);
  auto rows = c.Column("SELECT COUNT(*) FROM foreign_flow WHERE ticker='" + ticker +
                       "' AND date >= '" + windowStart() + "'");
  return rows.empty() ? -1 : std::stoi(rows[0]);
}

TEST_F(CommandFaultsTest, LockDuringMigrationIsFatalUnlessABusyTimeoutWaits) {
  struct Case {
    const char* name;
    const char* lock;     // what the other connection holds
    const char* undo;     // makes a migration pending again
    std::string want;     // the fatal line
    const char* waiting;  // connection parameters that wait for the lock instead
  } cases[] = {
      {"exclusive lock before the journal", "BEGIN EXCLUSIVE; SELECT 1 FROM universe", "",
       "store: schema_migrations: database is locked (5) (SQLITE_BUSY)", "?_busy_timeout=10000"},
      // A deferred BEGIN reads first and then cannot wait for the write lock (SQLite gives up
      // at once rather than risk a deadlock), so waiting needs the write lock up front.
      {"write lock while a script runs", "BEGIN IMMEDIATE",
       "DELETE FROM schema_migrations WHERE name='migrations/0004_scope_repair.sql'",
       "store: migration migrations/0004_scope_repair.sql: database is locked (5) (SQLITE_BUSY)",
       "?_busy_timeout=10000&_txlock=immediate"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = seed("m" + std::to_string(n++) + ".db");
    {
      RawDB setup(path);
      setup.MustExec(c.undo);
    }
    auto before = stored(path);
    {
      RawDB other(path);
      other.MustExec(c.lock);
      auto r = run(path);
      EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.stderrText;
      EXPECT_EQ(testproc::LogMessages(r.stderrText), std::vector<std::string>{c.want}) << c.name;
    }
    expectKept(before, path, c.name);

    // With a busy timeout the same lock, let go after a moment, is waited for.
    RawDB other(path);
    other.MustExec(c.lock);
    testproc::Result waited;
    std::thread command([&] { waited = run(path + c.waiting); });
    std::this_thread::sleep_for(300ms);
    other.MustExec("ROLLBACK");
    command.join();
    EXPECT_EQ(waited.exitCode, 0) << c.name << "\n" << waited.stderrText;
    EXPECT_EQ(testproc::LogMessages(waited.stderrText).back(),
              "done: 0/0 tickers have foreign data now")
        << c.name;
    EXPECT_EQ(other.Column("SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"9"})
        << c.name;
    expectKept(before, path, c.name);
  }
}

TEST_F(CommandFaultsTest, LockDuringTheLoopFailsTheTickerUnlessABusyTimeoutWaits) {
  fake::Server& api = api_;
  std::string path = seed("loop.db", {"BBCA", "BBRI"});
  auto before = stored(path);

  // Another connection takes the write lock while BBCA's answer is on its way and lets go
  // when BBRI is asked for (or, with `releaseAfter`, after that long).
  RawDB other(path);
  std::mutex mu;
  std::optional<std::chrono::milliseconds> releaseAfter;
  std::thread releaser;
  api.SetHandler([&](const fake::Request& req) {
    std::lock_guard lock(mu);
    const bool first = req.path.find("/BBCA/") != std::string::npos;
    if (first) {
      other.MustExec("BEGIN IMMEDIATE");
      if (releaseAfter) {
        releaser = std::thread([&, d = *releaseAfter] {
          std::this_thread::sleep_for(d);
          other.MustExec("ROLLBACK");
        });
      }
    } else if (!releaseAfter) {
      other.MustExec("ROLLBACK");
    }
    return fake::ForeignFlowAnswer(req, first ? "BBCA" : "BBRI", false);
  });

  // No busy timeout: the ticker's transaction meets the lock once, at its BEGIN, stores
  // nothing, and the next ticker goes through.
  auto r = run(path);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            (std::vector<std::string>{
                "backfilling foreign flow for 2 tickers",
                "spend 1 credits v2/foreign-flow/BBCA/",
                "  BBCA store err: begin: database is locked (5) (SQLITE_BUSY)",
                "spend 1 credits v2/foreign-flow/BBRI/",
                "done: 1/2 tickers have foreign data now",
            }));
  EXPECT_EQ(newFlowRows(path, "BBCA"), 0);
  EXPECT_GT(newFlowRows(path, "BBRI"), 0);
  expectKept(before, path, "locked");

  {
    std::lock_guard lock(mu);
    releaseAfter = 300ms;
  }
  auto w = run(path + "?_busy_timeout=10000");
  if (releaser.joinable()) releaser.join();
  EXPECT_EQ(w.exitCode, 0) << w.stderrText;
  EXPECT_EQ(testproc::LogMessages(w.stderrText).back(), "done: 2/2 tickers have foreign data now")
      << w.stderrText;
  EXPECT_GT(newFlowRows(path, "BBCA"), 0);
  expectKept(before, path, "waited");
}

// Two runs on one database: the second, however it names the file, finds the first one's
// lock, says which process holds it, asks the API nothing and exits 1, while the first goes
// on (after a write of its own, which makes SQLite drop every record lock of the process it
// knows of) and the backend's own connections read and write as before.
TEST_F(CommandFaultsTest, ASecondRunOnTheSameDatabaseIsRefused) {
  fake::Server& api = api_;
  std::string path = seed("shared.db", {"BBCA", "BBRI"});
  const std::string file = fs::canonical(path).string();
  fs::create_directory(dir_ / "sub");
  fs::create_hard_link(path, dir_ / "sub" / "hard.db");
  fs::create_symlink(path, dir_ / "link.db");

  // BBRI's answer waits until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  api.SetHandler([&](const fake::Request& req) {
    const bool held = req.path.find("/BBRI/") != std::string::npos;
    if (held) {
      std::unique_lock lock(mu);
      cv.wait_for(lock, 30s, [&] { return release; });
    }
    return fake::ForeignFlowAnswer(req, held ? "BBRI" : "BBCA", false);
  });
  testproc::Result first;
  std::thread firstRun([&] { first = run(path); });
  testsupport::JoinGuard joinFirstRun(firstRun, [&] {
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  });
  ASSERT_TRUE(api.WaitForRequests(2, 20s));
  ASSERT_GT(newFlowRows(path, "BBCA"), 0) << "the first run has written";

  const std::regex refused(
      "another foreign-backfill run \\(pid ([0-9]+)\\) holds the database " +
      std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
  const std::string metrics = (dir_ / "second.prom").string();
  for (const std::string& name :
       {path, path + "?_busy_timeout=2000", "file:" + path + "?cache=private",
        (dir_ / "sub" / "hard.db").string(), (dir_ / "link.db").string(),
        (dir_ / "sub" / ".." / "shared.db").string()}) {
    testproc::Launch second = command(name);
    second.env["FOREIGN_BACKFILL_METRICS"] = metrics;
    auto r = testproc::Run(second);
    EXPECT_EQ(r.exitCode, 1) << name << "\n" << r.stderrText;
    auto lines = testproc::LogMessages(r.stderrText);
    ASSERT_EQ(lines.size(), 1u) << name << "\n" << r.stderrText;
    std::smatch m;
    if (name.find("hard.db") != std::string::npos) {
      // SQLite names a hard link by its own path; the lock is the same file's all the same.
      EXPECT_TRUE(lines[0].starts_with("another foreign-backfill run (pid ")) << lines[0];
    } else {
      ASSERT_TRUE(std::regex_match(lines[0], m, refused)) << name << "\n" << lines[0];
      // The process named is the first run, still at work.
      std::ifstream cmdline("/proc/" + m[1].str() + "/cmdline");
      std::string argv0;
      std::getline(cmdline, argv0, '\0');
      EXPECT_EQ(argv0, testproc::CommandPath(testproc::Build::kLoopback)) << lines[0];
    }
    EXPECT_NE(readFile(metrics).find("\nforeign_backfill_exit_status 1\n"), std::string::npos);
  }
  EXPECT_EQ(api.Requests().size(), 2u) << "the refused runs asked nothing";

  // The backend reads and writes the database as before while the run holds it.
  {
    RawDB backend(path);
    backend.MustExec("INSERT INTO universe(ticker, close) VALUES('NEW', 1)");
    EXPECT_EQ(backend.Value("SELECT COUNT(*) FROM universe"), "3");
  }

  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  firstRun.join();
  EXPECT_EQ(first.exitCode, 0) << first.stderrText;
  EXPECT_EQ(testproc::LogMessages(first.stderrText).back(),
            "done: 2/2 tickers have foreign data now");

  // Once it has ended the database is free again, and nothing was left beside it.
  auto again = run(path);
  EXPECT_EQ(again.exitCode, 0) << again.stderrText;
  EXPECT_EQ(testproc::LogMessages(again.stderrText).back(),
            "done: 3/3 tickers have foreign data now");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"link.db", "second.prom", "shared.db", "sub"}));
  RawDB check(path);
  EXPECT_EQ(check.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A stop (systemctl stop) while a ticker's transaction waits for another process's lock under
// a long _busy_timeout ends the wait at once: the ticker is not stored, the summary follows.
TEST_F(CommandFaultsTest, AStopEndsAWaitForALock) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());
  std::string path = seed("wait.db", {"BBCA", "BBRI"});
  auto before = stored(path);
  RawDB other(path);
  other.MustExec("BEGIN IMMEDIATE");
  testproc::Launch launch = command(path + "?_busy_timeout=60000");
  launch.signalWhenStderrHas = "spend 1 credits v2/foreign-flow/BBCA/";
  launch.signalDelay = 500ms;  // well into the wait
  auto started = std::chrono::steady_clock::now();
  auto r = testproc::Run(launch);
  auto took = std::chrono::steady_clock::now() - started;
  other.MustExec("ROLLBACK");
  EXPECT_EQ(r.exitCode, 143) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            (std::vector<std::string>{
                "backfilling foreign flow for 2 tickers",
                "spend 1 credits v2/foreign-flow/BBCA/",
                "  BBCA store err: begin: database is locked (5) (SQLITE_BUSY)",
                "stopped by SIGTERM",
                "done: 0/2 tickers have foreign data now",
            }));
  EXPECT_LT(took, 10s);  // the wait would have lasted 60 s
  EXPECT_EQ(api.Requests().size(), 1u);
  EXPECT_EQ(stored(path), before);
}

// A file-size limit (ulimit -f) fails the writes like a full disk instead of killing the
// process: the store err line, the summary, exit 1, the metrics file's failure as one line,
// and neither its temporary file nor any damage left behind.
TEST_F(CommandFaultsTest, AFileSizeLimitIsAnIOError) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());
  std::string path = seed("limit.db", {"BBCA", "BBRI"});
  auto before = stored(path);
  const std::string metrics = (dir_ / "limit.prom").string();
  testproc::Launch launch = command(path);
  launch.env["FOREIGN_BACKFILL_METRICS"] = metrics;
  // 2 blocks of 512 bytes: less than a journal page, less than the metrics text.
  launch.args = {"-c", "ulimit -f 2 && exec \"$0\" \"$@\"", launch.program, "5"};
  launch.program = "/bin/sh";
  auto r = testproc::Run(launch);
  EXPECT_EQ(r.signal, 0) << "killed by signal " << r.signal;
  EXPECT_EQ(r.exitCode, 1) << r.stderrText;
  auto lines = testproc::LogMessages(r.stderrText);
  ASSERT_EQ(lines.size(), 5u) << r.stderrText;
  EXPECT_EQ(lines[1], "spend 1 credits v2/foreign-flow/BBCA/");
  EXPECT_TRUE(lines[2].starts_with("  BBCA store err: ")) << lines[2];
  EXPECT_NE(lines[2].find("disk I/O error"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "done: 0/2 tickers have foreign data now");
  EXPECT_EQ(lines[4], "metrics: " + metrics + ": File too large");
  EXPECT_EQ(api.Requests().size(), 1u);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"limit.db"});
  EXPECT_EQ(stored(path), before);
  RawDB check(path);
  EXPECT_EQ(check.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// FOREIGN_BACKFILL_METRICS naming the database (or its journal, WAL or shm file), however
// spelt, is refused with one line; the database and the run are what they would be without it.
TEST_F(CommandFaultsTest, TheMetricsFileIsNeverTheDatabase) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());
  std::string path = seed("own.db", {"BBCA"});
  fs::create_directory(dir_ / "sub");
  fs::create_hard_link(path, dir_ / "sub" / "hard.db");
  fs::create_symlink(path, dir_ / "link.prom");
  struct Case {
    std::string metrics;
    std::string what;
  } cases[] = {
      {path, "is the database"},
      {(dir_ / "sub" / ".." / "own.db").string(), "is the database"},
      {(dir_ / "sub" / "hard.db").string(), "is the database"},
      {(dir_ / "link.prom").string(), "is the database"},
      {path + "-journal", "is the database's -journal file"},
      {path + "-wal", "is the database's -wal file"},
  };
  for (const auto& c : cases) {
    auto before = stored(path);
    testproc::Launch launch = command(path);
    launch.env["FOREIGN_BACKFILL_METRICS"] = c.metrics;
    auto r = testproc::Run(launch);
    EXPECT_EQ(r.exitCode, 0) << c.metrics << "\n" << r.stderrText;
    EXPECT_EQ(testproc::LogMessages(r.stderrText),
              (std::vector<std::string>{
                  "backfilling foreign flow for 1 tickers",
                  "spend 1 credits v2/foreign-flow/BBCA/",
                  "done: 1/1 tickers have foreign data now",
                  "metrics: " + c.metrics + ": " + c.what + "; not replaced",
              }));
    expectKept(before, path, c.metrics);
    EXPECT_FALSE(fs::exists(path + "-journal"));
    EXPECT_FALSE(fs::exists(path + "-wal"));
  }
  RawDB check(path);
  EXPECT_EQ(check.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(check.Value("SELECT COUNT(*) FROM snapshots WHERE ticker='BBCA'"), "7");
}

TEST_F(CommandFaultsTest, ReadOnlyDatabaseIsFatalBeforeAnyCall) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());

  // A script still pending: the database is refused as one that cannot be written, before
  // the migration meets the refusal.
  std::string pending = seed("pending.db");
  {
    RawDB c(pending);
    c.MustExec("DELETE FROM schema_migrations WHERE name='migrations/0004_scope_repair.sql'");
  }
  auto r = run("file:" + pending + "?mode=ro");
  EXPECT_EQ(r.exitCode, 1) << r.stderrText;
  EXPECT_EQ(
      testproc::LogMessages(r.stderrText),
      std::vector<std::string>{"store: database \"file:" + pending +
                               "?mode=ro\" cannot be written: SQLite opened it read-only "
                               "(mode=ro, or no write permission on the file or its folder)"});

  // A migrated one is refused as soon as it is open, before any call is paid for.
  std::string migrated = seed("migrated.db", {"BBCA", "BBRI", "TLKM"});
  const std::string readOnly =
      "cannot be written: SQLite opened it read-only (mode=ro, or no write permission on the "
      "file or its folder)";
  std::vector<std::pair<std::string, std::string>> names = {
      {"file:" + migrated + "?mode=ro", readOnly},
      {migrated + "?_pragma=query_only(1)", "cannot be written: its query_only pragma is on"}};
  if (geteuid() != 0) {  // root writes through file permissions
    fs::permissions(migrated,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    names.emplace_back(migrated, readOnly);
  }
  auto before = stored(migrated);
  for (const auto& [name, why] : names) {
    const size_t sent = api.Requests().size();
    auto w = run(name);
    EXPECT_EQ(w.exitCode, 1) << name << "\n" << w.stderrText;
    EXPECT_EQ(testproc::LogMessages(w.stderrText),
              (std::vector<std::string>{"store: database \"" + name + "\" " + why}))
        << name;
    EXPECT_EQ(api.Requests().size() - sent, 0u) << name;
    EXPECT_EQ(stored(migrated), before) << name;
  }
}

// A writable file in a folder the run may not write: SQLite opens it for writing, but no write
// can make its rollback journal (or, in WAL mode, its -wal and -shm files) there. Refused at
// the open, before any call is paid for, by a plain run and an incremental one alike. Shown
// as a user whom file permissions bind: as root, the command runs as nobody.
TEST_F(CommandFaultsTest, AFolderThatCannotBeWrittenIsFatalBeforeAnyCall) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());
  const fs::path folder = dir_ / "ro";
  fs::create_directory(folder);
  const std::string rollback = seed("ro/rollback.db", {"BBCA", "BBRI"});
  const std::string wal = seed("ro/wal.db", {"BBCA", "BBRI"});
  {
    RawDB(wal).MustExec("PRAGMA journal_mode=WAL");
  }
  const std::string walReady = seed("ro/wal-ready.db", {"BBCA", "BBRI"});
  {
    RawDB(walReady).MustExec("PRAGMA journal_mode=WAL");
  }
  // Files the run's user may write, in a folder it may only read and enter; the WAL
  // database whose -wal and -shm are there already, and writable, needs nothing of it.
  constexpr auto kEveryone = fs::perms::owner_read | fs::perms::owner_write |
                             fs::perms::group_read | fs::perms::group_write |
                             fs::perms::others_read | fs::perms::others_write;
  std::map<std::string, std::set<std::string>> before;
  for (const std::string& name : {rollback, wal, walReady}) {
    fs::permissions(name, kEveryone);
    before[name] = stored(name);  // (a look that leaves a -shm behind in WAL mode)
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::remove(wal + suffix);
    std::ofstream(walReady + suffix).flush();
    fs::permissions(walReady + suffix, kEveryone);
  }
  fs::permissions(dir_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  const std::string why = "\" cannot be written: its folder " + folder.string() +
                          " is not writable, so SQLite cannot create the ";
  struct Case {
    std::string db;
    std::vector<std::string> args;
    std::string line;  // empty: the run works
  } cases[] = {
      {rollback, {"5"}, "store: database \"" + rollback + why + "rollback journal beside it"},
      {rollback,
       {"--incremental"},
       "store: database \"" + rollback + why + "rollback journal beside it"},
      {wal, {"5"}, "store: database \"" + wal + why + "-wal and -shm files beside it"},
      {walReady, {"5"}, ""},
  };
  for (const auto& c : cases) {
    const size_t sent = api.Requests().size();
    auto launch = testproc::Unprivileged(testproc::Loopback(api, c.args, c.db, kKey));
    if (!launch) GTEST_SKIP() << "running as root without setpriv: no user to deny the folder to";
    auto r = testproc::Run(*launch);
    if (c.line.empty()) {
      EXPECT_EQ(r.exitCode, 0) << c.db << "\n" << r.stderrText;
      EXPECT_EQ(testproc::LogMessages(r.stderrText).back(),
                "done: 2/2 tickers have foreign data now");
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << c.db << "\n" << r.stderrText;
    EXPECT_EQ(testproc::LogMessages(r.stderrText), std::vector<std::string>{c.line}) << c.db;
    EXPECT_EQ(api.Requests().size(), sent) << c.db << ": no call is paid for";
    EXPECT_EQ(stored(c.db), before[c.db]) << c.db;
  }
}

// DB_PATH naming what is no regular file (a FIFO, whose open would wait for a writer that
// never comes, and which no signal would end; a folder) is one fatal line at once, for a run
// and a dry run, under a plain name and a file: URI alike.
TEST_F(CommandFaultsTest, ADatabaseThatIsNoRegularFileIsRefusedAtOnce) {
  const std::string fifo = (dir_ / "fifo.db").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir_ / "folder.db").string();
  fs::create_directory(folder);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {fifo, {"5"}, "store: database \"" + fifo + "\" is not a regular file (a FIFO)"},
      {fifo,
       {"--dry-run"},
       "store: read-only open: database \"" + fifo + "\" is not a regular file (a FIFO)"},
      {"file:" + fifo + "?mode=ro",
       {"5"},
       "store: database \"file:" + fifo + "?mode=ro\" is not a regular file (a FIFO)"},
      {"file://localhost" + fifo,
       {"--dry-run"},
       "store: read-only open: database \"file://localhost" + fifo +
           "\" is not a regular file (a FIFO)"},
      {fifo + "?_busy_timeout=100",
       {"--incremental"},
       "store: database \"" + fifo + "?_busy_timeout=100\" is not a regular file (a FIFO)"},
      {folder, {"5"}, "store: database \"" + folder + "\" is not a regular file (a folder)"},
  };
  for (const auto& c : cases) {
    testproc::Launch launch = testproc::Loopback(api_, c.args, c.name, kKey);
    launch.timeout = std::chrono::seconds(10);
    auto r = testproc::Run(launch);
    ASSERT_FALSE(r.timedOut) << c.name << " " << c.args[0];
    EXPECT_EQ(r.exitCode, 1) << c.name << " " << c.args[0] << "\n" << r.stderrText;
    EXPECT_EQ(testproc::LogMessages(r.stderrText), std::vector<std::string>{c.line}) << c.args[0];
  }
  EXPECT_TRUE(api_.Requests().empty());
}

// A WAL database whose -wal file has no -shm beside it (a writer closed without deleting the
// -wal, or the two files were copied): a run makes the -shm and reads the database; the dry
// run, which creates no file, says so in one line instead of a bare "unable to open".
TEST_F(CommandFaultsTest, ADryRunOnAWalWithoutItsShmSaysWhy) {
  const std::string live = seed("live.db", {"BBCA", "BBRI"});
  const std::string copy = (dir_ / "copy.db").string();
  {
    RawDB writer(live);
    writer.MustExec(
        "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
        " INSERT INTO universe(ticker, close) VALUES('TLKM', 10)");
    fs::copy_file(live, copy);
    fs::copy_file(live + "-wal", copy + "-wal");
  }
  ASSERT_FALSE(fs::exists(copy + "-shm"));
  testproc::Launch launch = testproc::Loopback(api_, {"--dry-run"}, copy, kKey);
  auto r = testproc::Run(launch);
  EXPECT_EQ(r.exitCode, 1) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            std::vector<std::string>{
                "store: read-only open: " + copy +
                "-wal has no -shm file beside it, which a reader of the WAL needs and a look that "
                "creates nothing cannot make (a run makes it and reads the database)"});
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_FALSE(fs::exists(copy + "-shm")) << "the dry run created a file";
  // The run reads what the -wal holds: three tickers.
  api_.SetHandler(fake::ForeignFlowHandler());
  r = testproc::Run(testproc::Loopback(api_, {"5"}, copy, kKey));
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText).front(), "backfilling foreign flow for 3 tickers");
}

TEST_F(CommandFaultsTest, FullDatabaseFailsCleanly) {
  // Fresh databases too small for the journal, or for the first script: nothing half-made.
  struct Case {
    int pages;
    std::string want;
  } fresh[] = {
      {2, "store: schema_migrations: database or disk is full (13)"},
      {20, "store: migration migrations/0001_init.sql: database or disk is full (13)"},
  };
  for (const auto& c : fresh) {
    std::string path = (dir_ / ("fresh" + std::to_string(c.pages) + ".db")).string();
    auto r = run(path + "?_pragma=max_page_count(" + std::to_string(c.pages) + ")");
    EXPECT_EQ(r.exitCode, 1) << r.stderrText;
    EXPECT_EQ(testproc::LogMessages(r.stderrText), std::vector<std::string>{c.want});
    RawDB check("file:" + path + "?mode=ro", SQLITE_OPEN_READONLY);
    auto objects = check.Column("SELECT name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%'");
    EXPECT_TRUE(objects.empty() || objects == std::vector<std::string>{"schema_migrations"})
        << c.want << ": " << ::testing::PrintToString(objects);
  }

  // A migrated database held at its current size: an answer whose snapshot needs new pages
  // (a 20 kB symbol) cannot be stored; nothing of the ticker stays, old rows stay, and the
  // run ends there with status 1 after one request.
  fake::Server& api = api_;
  api.SetHandler([](const fake::Request& req) {
    fake::Answer a = fake::ForeignFlowAnswer(req, "BBCA", false);
    a.body.replace(a.body.find("\"BBCA\""), 6, "\"" + std::string(20000, 'S') + "\"");
    return a;
  });
  std::string path = seed("full.db", {"BBCA", "BBRI"});
  std::string pages;
  {
    RawDB c(path);
    pages = c.Column("PRAGMA page_count").at(0);
  }
  auto before = stored(path);
  auto r = run(path + "?_pragma=max_page_count(" + pages + ")");
  EXPECT_EQ(r.exitCode, 1) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            (std::vector<std::string>{
                "backfilling foreign flow for 2 tickers",
                "spend 1 credits v2/foreign-flow/BBCA/",
                "  BBCA store err: snapshot: database or disk is full (13)",
                "done: 0/2 tickers have foreign data now",
            }));
  EXPECT_EQ(api.Requests().size(), 1u);
  EXPECT_EQ(stored(path), before);
  RawDB check(path);
  EXPECT_EQ(check.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// Overwrites `table`'s root page with junk, as a failing disk might.
void damageRootPage(const std::string& path, const std::string& table) {
  int64_t page = 0, pageSize = 0;
  {
    RawDB c(path);
    page =
        std::stoll(c.Column("SELECT rootpage FROM sqlite_schema WHERE name='" + table + "'").at(0));
    pageSize = std::stoll(c.Column("PRAGMA page_size").at(0));
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp((page - 1) * pageSize);
  std::string junk(static_cast<size_t>(pageSize), '\xEE');
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

TEST_F(CommandFaultsTest, DamagedDatabaseIsFatal) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());

  // A damaged page of universe: the selection fails instead of reading as an empty universe.
  std::string universe = seed("universe.db", {"BBCA", "BBRI"});
  damageRootPage(universe, "universe");
  auto r = run(universe);
  EXPECT_EQ(r.exitCode, 1) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            std::vector<std::string>{"database disk image is malformed (11)"});
  EXPECT_TRUE(api.Requests().empty());

  // A damaged page where the answers go: fatal at the first ticker, after one request.
  std::string snapshots = seed("snapshots.db", {"BBCA", "BBRI"});
  damageRootPage(snapshots, "snapshots");
  auto w = run(snapshots);
  EXPECT_EQ(w.exitCode, 1) << w.stderrText;
  auto lines = testproc::LogMessages(w.stderrText);
  ASSERT_EQ(lines.size(), 4u) << w.stderrText;
  EXPECT_TRUE(lines[2].starts_with("  BBCA store err: snapshot: database disk image is malformed"))
      << lines[2];
  EXPECT_EQ(lines[3], "done: 0/2 tickers have foreign data now");
  EXPECT_EQ(api.Requests().size(), 1u);
}

TEST_F(CommandFaultsTest, NotADatabaseIsFatalAndLeftAsItWas) {
  const fs::path path = dir_ / "notes.db";
  const std::string text =
      "shopping list: rice, chili, 2 kg of shallots\n" + std::string(5000, '.');
  std::ofstream(path, std::ios::binary) << text;
  auto r = run(path.string());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            std::vector<std::string>{"store: schema_migrations: file is not a database (26)"});
  EXPECT_EQ(readFile(path), text);
}

TEST_F(CommandFaultsTest, JournalNamesOfOtherBuildsAreIgnored) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());
  std::string path = seed("journal.db", {"BBCA"});
  const std::vector<std::string> foreign = {
      "migrations/0000_gone.sql", "migrations/0010_from_a_newer_build.sql", "other/0001_init.sql"};
  {
    RawDB c(path);
    for (const auto& name : foreign) {
      c.MustExec("INSERT INTO schema_migrations(name) VALUES('" + name + "')");
    }
  }
  auto before = stored(path);
  auto r = run(path);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText).back(), "done: 1/1 tickers have foreign data now");
  expectKept(before, path, "journal");
  RawDB c(path);
  EXPECT_EQ(c.Column("SELECT COUNT(*) FROM schema_migrations"), std::vector<std::string>{"12"});
  EXPECT_GT(newFlowRows(path, "BBCA"), 0);
}

TEST_F(CommandFaultsTest, UntrustedCertificateFailsEveryTickerAndSendsNothing) {
  // The command trusts one certificate; the server shows another.
  const std::string trusted = fake::MakeTestCertificate(temp_->Subdir("trusted")).first;
  fake::Server api(fake::Options{.tls = true});
  api.SetHandler(fake::ForeignFlowHandler());

  std::string path = seed("tls.db", {"BBCA"});
  auto before = stored(path);
  testproc::Launch launch = command(api, path);
  launch.env["FB_FAKE_CA_FILE"] = trusted;
  auto r = testproc::Run(launch);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  auto lines = testproc::LogMessages(r.stderrText);
  ASSERT_EQ(lines.size(), 4u) << r.stderrText;
  EXPECT_EQ(lines[1], "spend 1 credits v2/foreign-flow/BBCA/");
  const std::string prefix =
      "  BBCA err: sectors: v2/foreign-flow/BBCA/ failed after retries: GET https://127.0.0.1:" +
      std::to_string(api.Port()) + "/v2/foreign-flow/BBCA/?end=";
  EXPECT_TRUE(lines[2].starts_with(prefix)) << lines[2];
  EXPECT_NE(lines[2].find("certificate"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "done: 0/1 tickers have foreign data now");
  EXPECT_TRUE(api.Requests().empty());
  EXPECT_EQ(stored(path), before);
}

TEST_F(CommandFaultsTest, RedirectsOffTheAPIHostNeverCarryTheKey) {
  fake::Server elsewhere;
  elsewhere.SetHandler(fake::ForeignFlowHandler());
  struct Case {
    const char* name;
    bool tls;            // the API, and so the loopback build that talks to it
    std::string origin;  // where the API sends the request on to
  } cases[] = {
      {"to another host name", false, "http://localhost:" + std::to_string(elsewhere.Port())},
      {"from https to plain http", true, elsewhere.Origin()},
  };
  int n = 0;
  for (const auto& c : cases) {
    elsewhere.Reset();
    fake::Server api(fake::Options{.tls = c.tls});
    api.SetHandler([&](const fake::Request& req) {
      return fake::Answer{.status = 302, .headers = {{"Location", c.origin + req.target}}};
    });
    std::string path = seed("redirect" + std::to_string(n++) + ".db", {"BBCA"});
    auto r = run(api, path);
    EXPECT_EQ(r.exitCode, 0) << c.name << "\n" << r.stderrText;
    EXPECT_EQ(testproc::LogMessages(r.stderrText).back(), "done: 1/1 tickers have foreign data now")
        << c.name << "\n"
        << r.stderrText;
    ASSERT_EQ(api.Requests().size(), 1u) << c.name;
    EXPECT_EQ(api.Requests()[0].Header("Authorization"), kKey) << c.name;
    ASSERT_EQ(elsewhere.Requests().size(), 1u) << c.name;
    EXPECT_EQ(elsewhere.Requests()[0].Header("Authorization"), std::nullopt) << c.name;
    EXPECT_GT(newFlowRows(path, "BBCA"), 0) << c.name;
  }
}

// A stop while opening waits for another process's lock (here an exclusive one, which even
// the migrations' reads meet) is a stop: its line and 128 + the signal, within about a
// second, not a fatal "database is locked" after the whole busy timeout.
TEST_F(CommandFaultsTest, AStopWhileOpeningWaitsForALockIsAStop) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());
  std::string path = seed("open-wait.db", {"BBCA"});
  const struct {
    int signal;
    int exit;
    const char* name;
  } cases[] = {{15, 143, "SIGTERM"}, {2, 130, "SIGINT"}, {1, 129, "SIGHUP"}};
  // A run, and a dry run, which prints no plan.
  for (const bool dryRun : {false, true}) {
    for (const auto& c : cases) {
      RawDB other(path);
      other.MustExec("BEGIN EXCLUSIVE");
      other.MustExec("UPDATE universe SET close = close");
      testproc::Launch launch = command(path + "?_busy_timeout=60000");
      if (dryRun) launch.args.push_back("--dry-run");
      launch.signalWhenStderrHas = "";  // at once: the command logs nothing while it waits
      launch.signalDelay = 1s;
      launch.signalToSend = c.signal;
      auto started = std::chrono::steady_clock::now();
      auto r = testproc::Run(launch);
      auto took = std::chrono::steady_clock::now() - started;
      other.MustExec("ROLLBACK");
      EXPECT_EQ(r.exitCode, c.exit) << c.name << ": " << r.stderrText;
      EXPECT_EQ(testproc::LogMessages(r.stderrText),
                std::vector<std::string>{std::string("stopped by ") + c.name});
      EXPECT_EQ(r.stdoutText, "") << c.name;
      EXPECT_LT(took, 5s) << c.name << (dryRun ? " (dry run)" : "");  // not the 60 s wait
    }
  }
  EXPECT_TRUE(api.Requests().empty());
}

// A coverage table of another shape (here an extra NOT NULL column, which refuses every row)
// would have every answer bought and refused: the run ends before its first call, with one
// line naming the table, and the dry run says the same.
TEST_F(CommandFaultsTest, ACoverageTableOfAnotherShapeStopsTheRunBeforeItsFirstCall) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());
  std::string path = seed("shape.db", {"BBCA", "BMRI", "TLKM"});
  RawDB(path).MustExec(
      "CREATE TABLE foreign_backfill_coverage (ticker TEXT NOT NULL, first_day TEXT NOT NULL, "
      "last_day TEXT NOT NULL, answered_on TEXT NOT NULL, points INTEGER, snapshot_id INTEGER, "
      "note TEXT NOT NULL)");
  const std::set<std::string> before = stored(path);
  const std::string line =
      "coverage: the table foreign_backfill_coverage is not one this command keeps (its columns "
      "or constraints are not the command's): rename or drop it, and the next run makes it anew";
  for (const char* option : {"--incremental", "--dry-run"}) {
    testproc::Launch launch = command(path);
    launch.args.push_back("--incremental");
    if (std::string(option) == "--dry-run") launch.args.push_back(option);
    auto r = testproc::Run(launch);
    EXPECT_EQ(r.exitCode, 1) << option << ": " << r.stderrText;
    EXPECT_NE(r.stderrText.find(line), std::string::npos) << option << ": " << r.stderrText;
    EXPECT_EQ(r.stderrText.find("store err"), std::string::npos) << r.stderrText;
  }
  EXPECT_TRUE(api.Requests().empty());
  EXPECT_EQ(stored(path), before);
}

// The same for the wait of --incremental (and --since) for the write lock that prepares the
// coverage record, after the open: the stop's line and status, no call, no record made.
TEST_F(CommandFaultsTest, AStopWhileTheCoverageRecordWaitsForALockIsAStop) {
  fake::Server& api = api_;
  api.SetHandler(fake::ForeignFlowHandler());
  std::string path = seed("record-wait.db", {"BBCA"});
  for (const char* option : {"--incremental", "--since=2025-01-02"}) {
    RawDB other(path);
    other.MustExec("BEGIN IMMEDIATE");  // the write lock: the open's reads still go through
    testproc::Launch launch = command(path + "?_busy_timeout=60000");
    launch.args.push_back(option);
    launch.signalWhenStderrHas = "";
    launch.signalDelay = 1s;
    launch.signalToSend = 15;
    auto started = std::chrono::steady_clock::now();
    auto r = testproc::Run(launch);
    auto took = std::chrono::steady_clock::now() - started;
    other.MustExec("ROLLBACK");
    EXPECT_EQ(r.exitCode, 143) << option << ": " << r.stderrText;
    EXPECT_EQ(testproc::LogMessages(r.stderrText), std::vector<std::string>{"stopped by SIGTERM"})
        << option;
    EXPECT_LT(took, 5s) << option;  // not the 60 s wait
    EXPECT_FALSE(other.HasTable("foreign_backfill_coverage")) << option;
  }
  EXPECT_TRUE(api.Requests().empty());
}

}  // namespace
