// The built command (loopback builds) run as a process against broken databases and
// networks: locks held by another connection, read-only and full databases, a file that is
// not a database, a journal naming scripts this build does not have, certificates that do
// not verify and redirects that leave the API's host. Each gives a clear line, the exit
// status it should, and loses nothing that an earlier run stored.
//
// The fake API listens on the fixed loopback port that the command is built for, so these
// tests run one at a time (CTest resource lock).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/date.h"
#include "internal/store/db.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/process.h"
#include "testing/sqlite/raw_db.h"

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
    dir_ = fs::temp_directory_path() /
           ("fb-cmdfaults-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // A migrated database holding what an earlier run stored, and `universe` as its tickers.
  std::string seed(const std::string& name, const std::vector<std::string>& universe = {}) {
    std::string path = (dir_ / name).string();
    auto db = store::Open(path);
    EXPECT_TRUE(db) << db.error().Text();
    if (!db) return path;
    EXPECT_TRUE((*db)
                    ->SaveSnapshot("BBCA", "2025-01-02", "foreign-flow",
                                   R"({"symbol":"BBCA","start":"","end":"","data":[]})")
                    .ok());
    EXPECT_TRUE((*db)->UpsertForeignFlow("BBCA", "2025-01-02", 42).ok());
    EXPECT_TRUE((*db)->UpsertForeignFlow("ZZZZ", "2024-12-31", -7.5).ok());
    int64_t close = 9000;
    for (const auto& t : universe) {
      EXPECT_TRUE(
          (*db)->Exec("INSERT INTO universe(ticker, close) VALUES(?, ?)", {t, close--}).ok());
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

  testproc::Result run(const std::string& dbPath, const std::string& key = kKey,
                       const std::string& program = FB_LOOPBACK_COMMAND_PATH) {
    testproc::Launch launch;
    launch.program = program;
    launch.args = {"5"};
    launch.env = testproc::BaseEnv();
    launch.env["DB_PATH"] = dbPath;
    launch.env["SECTORS_API_KEY"] = key;
    launch.timeout = 60s;
    return testproc::Run(launch);
  }

  fs::path dir_;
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
  fake::Server api(fake::Options{.port = FB_LOOPBACK_PORT});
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

TEST_F(CommandFaultsTest, ReadOnlyDatabaseIsFatalAtItsFirstWrite) {
  fake::Server api(fake::Options{.port = FB_LOOPBACK_PORT});
  api.SetHandler(fake::ForeignFlowHandler());

  // A script still pending cannot be applied to a read-only database.
  std::string pending = seed("pending.db");
  {
    RawDB c(pending);
    c.MustExec("DELETE FROM schema_migrations WHERE name='migrations/0004_scope_repair.sql'");
  }
  auto r = run("file:" + pending + "?mode=ro");
  EXPECT_EQ(r.exitCode, 1) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            std::vector<std::string>{"store: migration migrations/0004_scope_repair.sql: "
                                     "attempt to write a readonly database (8)"});

  // A migrated one opens; the first ticker's write is refused, and that ends the run before
  // another credit is spent.
  std::string migrated = seed("migrated.db", {"BBCA", "BBRI", "TLKM"});
  std::vector<std::string> names = {"file:" + migrated + "?mode=ro"};
  if (geteuid() != 0) {  // root writes through file permissions
    fs::permissions(migrated,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    names.push_back(migrated);
  }
  auto before = stored(migrated);
  for (const auto& name : names) {
    const size_t sent = api.Requests().size();
    auto w = run(name);
    EXPECT_EQ(w.exitCode, 1) << name << "\n" << w.stderrText;
    EXPECT_EQ(testproc::LogMessages(w.stderrText),
              (std::vector<std::string>{
                  "backfilling foreign flow for 3 tickers",
                  "spend 1 credits v2/foreign-flow/BBCA/",
                  "  BBCA store err: snapshot: attempt to write a readonly database (8)",
                  "done: 0/3 tickers have foreign data now",
              }))
        << name;
    EXPECT_EQ(api.Requests().size() - sent, 1u) << name;
    EXPECT_EQ(stored(migrated), before) << name;
  }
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
  fake::Server api(fake::Options{.port = FB_LOOPBACK_PORT});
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
  fake::Server api(fake::Options{.port = FB_LOOPBACK_PORT});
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
  fake::Server api(fake::Options{.port = FB_LOOPBACK_PORT});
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
  const fs::path trustedDir = fs::path(FB_LOOPBACK_CA_FILE).parent_path();
  fs::create_directories(trustedDir);
  fake::MakeTestCertificate(trustedDir.string());
  fake::Server api(fake::Options{.port = FB_LOOPBACK_PORT, .tls = true});
  api.SetHandler(fake::ForeignFlowHandler());

  std::string path = seed("tls.db", {"BBCA"});
  auto before = stored(path);
  auto r = run(path, kKey, FB_LOOPBACK_TLS_COMMAND_PATH);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  auto lines = testproc::LogMessages(r.stderrText);
  ASSERT_EQ(lines.size(), 4u) << r.stderrText;
  EXPECT_EQ(lines[1], "spend 1 credits v2/foreign-flow/BBCA/");
  const std::string prefix =
      "  BBCA err: sectors: v2/foreign-flow/BBCA/ failed after retries: GET https://127.0.0.1:" +
      std::to_string(FB_LOOPBACK_PORT) + "/v2/foreign-flow/BBCA/?end=";
  EXPECT_TRUE(lines[2].starts_with(prefix)) << lines[2];
  EXPECT_NE(lines[2].find("certificate"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "done: 0/1 tickers have foreign data now");
  EXPECT_TRUE(api.Requests().empty());
  EXPECT_EQ(stored(path), before);
}

TEST_F(CommandFaultsTest, RedirectsOffTheAPIHostNeverCarryTheKey) {
  const fs::path tlsDir = fs::path(FB_LOOPBACK_CA_FILE).parent_path();
  fs::create_directories(tlsDir);
  auto [cert, certKey] = fake::MakeTestCertificate(tlsDir.string());

  fake::Server elsewhere;
  elsewhere.SetHandler(fake::ForeignFlowHandler());
  struct Case {
    const char* name;
    const char* program;
    bool tls;
    std::string origin;  // where the API sends the request on to
  } cases[] = {
      {"to another host name", FB_LOOPBACK_COMMAND_PATH, false,
       "http://localhost:" + std::to_string(elsewhere.Port())},
      {"from https to plain http", FB_LOOPBACK_TLS_COMMAND_PATH, true, elsewhere.Origin()},
  };
  int n = 0;
  for (const auto& c : cases) {
    elsewhere.Reset();
    fake::Server api(fake::Options{.port = FB_LOOPBACK_PORT,
                                   .tls = c.tls,
                                   .certFile = c.tls ? cert : "",
                                   .keyFile = c.tls ? certKey : ""});
    api.SetHandler([&](const fake::Request& req) {
      return fake::Answer{.status = 302, .headers = {{"Location", c.origin + req.target}}};
    });
    std::string path = seed("redirect" + std::to_string(n++) + ".db", {"BBCA"});
    auto r = run(path, kKey, c.program);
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

}  // namespace
