/*
 * Exercises the store against real SQLite databases: the embedded scripts and the schema they
 * build, the migration runner, the opening with its connection parameters, and statements with
 * their rows. A typical case prepares a file through RawDB, a second connection of its own, opens
 * it through the store, and then reads the outcome back through RawDB, so the store is not its own
 * witness. Scopes and temporaries decide when a connection closes, which matters wherever one side
 * holds a lock. Expected errors are compared as whole texts, so a change of wording in the store
 * shows up here.
 */
#include "internal/store/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "internal/store/embed.h"
#include "testing/store/testutil.h"

namespace store {
namespace {

using storetest::AllMigrationNames;
using storetest::ApplyFirst;
using storetest::TempDir;
using testsqlite::RawDB;

// One day of foreign flow written as a plain statement of this DB's connection.
base::Error upsertDay(DB& db, const std::string& ticker, const std::string& date, double net) {
  // A second call for the same ticker and date replaces net_inflow instead of failing, so tests
  // may repeat a day and still count one row.
  return db.Exec(
      "INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES(?,?,?)"
      " ON CONFLICT(ticker,date) DO UPDATE SET net_inflow=excluded.net_inflow",
      {ticker, date, net});
}

// A failed opening is recorded but does not stop the test, and null comes back, so callers assert
// the result before using it. Used as a temporary, as in `ASSERT_TRUE(mustOpen(path))`, it opens,
// migrates and closes within that one statement, leaving the file free for RawDB.
std::unique_ptr<DB> mustOpen(const std::string& path) {
  auto db = Open(path);
  EXPECT_TRUE(db.has_value()) << db.error().Text();
  return db ? std::move(*db) : nullptr;
}

// The "<opened>" marker matches no expected error, so an opening that should have failed shows up
// as a readable mismatch. A database that did open is closed on return.
std::string openError(const std::string& path) {
  auto db = Open(path);
  if (db) return "<opened>";
  return std::string(db.error().Text());
}

// Sorted by name, which is the order AllMigrationNames is compared in; the order of insertion is
// not checked.
std::vector<std::string> journal(RawDB& raw) {
  return raw.Column("SELECT name FROM schema_migrations ORDER BY name");
}

// ---- The embedded set ---------------------------------------------------------------------

TEST(EmbeddedSet, HoldsTheScriptsByteForByte) {
  auto entries = migrationsFS.ReadDir("migrations");
  ASSERT_TRUE(entries.has_value()) << entries.error().Text();
  std::vector<std::string> listed;
  for (const auto& e : *entries) {
    EXPECT_FALSE(e.isDir) << e.name;
    // The directory listing gives bare names, while ReadFile and the journal use the name with its
    // folder.
    listed.push_back("migrations/" + e.name);
  }
  EXPECT_EQ(listed, AllMigrationNames());

  for (const std::string& name : listed) {
    // Read in binary mode, so that the comparison sees the file's exact bytes, line ends included.
    std::ifstream in(std::string(FB_STORE_SOURCE_DIR) + "/" + name, std::ios::binary);
    std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto embedded = migrationsFS.ReadFile(name);
    ASSERT_TRUE(embedded.has_value()) << name;
    EXPECT_EQ(*embedded, disk) << name;
    EXPECT_TRUE(embedded->starts_with("-- ")) << name << " opens with its purpose";
  }
  auto last = migrationsFS.ReadFile("migrations/0008_reports_owner.sql");
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(last->back(), '\n') << "0008 ends in a comment without a line break";
  // Finds the last line from the last line break: what follows must start a comment. Together with
  // the check above this pins a script whose text runs out inside a comment, a case that the code
  // running the scripts has to cope with.
  EXPECT_EQ(last->substr(last->rfind('\n') + 1, 3), "-- ");

  EXPECT_EQ(migrationsFS.ReadFile("migrations/0010_none.sql").error().Text(),
            "store: embedded file migrations/0010_none.sql does not exist");
  EXPECT_EQ(migrationsFS.ReadDir("nowhere").error().Text(),
            "store: embedded directory nowhere does not exist");
}

// ---- The schema ---------------------------------------------------------------------------

// Each column as name|declared type|notnull|default|pk position.
const std::map<std::string, std::vector<std::string>> kSchema = {
    {"snapshots",
     {"id|INTEGER|0|NULL|1", "ticker|TEXT|1|NULL|0", "date|TEXT|1|NULL|0", "source|TEXT|1|NULL|0",
      "payload_json|TEXT|1|NULL|0", "fetched_at|TEXT|1|NULL|0"}},
    {"broker_activity",
     {"broker_code|TEXT|1|NULL|1", "ticker|TEXT|1|NULL|2", "date|TEXT|1|NULL|3", "buy|REAL|1|0|0",
      "sell|REAL|1|0|0", "net|REAL|1|0|0", "lots|REAL|1|0|0", "freq|INTEGER|1|0|0",
      "avg_price|REAL|1|0|0"}},
    {"foreign_flow", {"ticker|TEXT|1|NULL|1", "date|TEXT|1|NULL|2", "net_inflow|REAL|1|0|0"}},
    {"news_items",
     {"id|INTEGER|0|NULL|1", "ticker|TEXT|1|NULL|0", "date|TEXT|1|NULL|0", "source|TEXT|1|''|0",
      "sentiment|TEXT|1|'neutral'|0", "confidence|REAL|1|0|0", "url|TEXT|1|''|0",
      "title|TEXT|1|''|0"}},
    {"filings",
     {"id|INTEGER|0|NULL|1", "ticker|TEXT|1|NULL|0", "date|TEXT|1|NULL|0",
      "holder_type|TEXT|1|''|0", "txn_type|TEXT|1|''|0", "volume|REAL|1|0|0", "price|REAL|1|0|0",
      "holder_name|TEXT|1|''|0"}},
    {"routines",
     {"id|INTEGER|0|NULL|1", "user_key|TEXT|1|NULL|0", "type|TEXT|1|NULL|0",
      "schedule_cron|TEXT|1|''|0", "channels_json|TEXT|1|'[]'|0", "enabled|INTEGER|1|1|0"}},
    {"routine_runs",
     {"id|INTEGER|0|NULL|1", "routine_id|INTEGER|1|NULL|0", "started_at|TEXT|1|NULL|0",
      "status|TEXT|1|'ok'|0", "payload_json|TEXT|1|'{}'|0", "credits_used|INTEGER|1|0|0",
      "user_key|TEXT|1|''|0"}},
    {"alerts",
     {"id|INTEGER|0|NULL|1", "user_key|TEXT|1|NULL|0", "name|TEXT|1|NULL|0",
      "rule_json|TEXT|1|NULL|0", "channels_json|TEXT|1|'[]'|0", "last_fired|TEXT|1|''|0"}},
    {"alert_events",
     {"id|INTEGER|0|NULL|1", "alert_id|INTEGER|1|NULL|0", "ticker|TEXT|1|NULL|0",
      "date|TEXT|1|NULL|0", "message|TEXT|1|NULL|0", "context_json|TEXT|1|'{}'|0",
      "citations_json|TEXT|1|'[]'|0", "user_key|TEXT|1|''|0"}},
    {"watchlists", {"user_key|TEXT|1|NULL|1", "ticker|TEXT|1|NULL|2", "added_at|TEXT|1|NULL|0"}},
    {"reports",
     {"id|INTEGER|0|NULL|1", "ticker|TEXT|1|NULL|0", "generated_at|TEXT|1|NULL|0",
      "payload_json|TEXT|1|NULL|0", "citations_json|TEXT|1|'[]'|0", "user_key|TEXT|1|'demo'|0"}},
    {"agent_accuracy",
     {"id|INTEGER|0|NULL|1", "agent|TEXT|1|NULL|0", "ticker|TEXT|1|NULL|0",
      "prediction|TEXT|1|NULL|0", "predict_date|TEXT|1|NULL|0", "resolved|INTEGER|1|0|0",
      "hit|INTEGER|1|0|0", "actual_return|REAL|1|0|0"}},
    {"briefings",
     {"date|TEXT|0|NULL|1", "payload_json|TEXT|1|NULL|0", "citations_json|TEXT|1|'[]'|0",
      "narasi|TEXT|1|''|0"}},
    {"credit_ledger",
     {"date|TEXT|1|NULL|1", "endpoint|TEXT|1|NULL|2", "calls|INTEGER|1|0|0",
      "credits|INTEGER|1|0|0"}},
    {"meta", {"key|TEXT|0|NULL|1", "value|TEXT|1|''|0"}},
    {"notification_destinations",
     {"id|INTEGER|0|NULL|1", "user_key|TEXT|1|NULL|0", "kind|TEXT|1|NULL|0", "label|TEXT|1|''|0",
      "bot_token|TEXT|1|''|0", "chat_id|TEXT|1|''|0", "webhook_url|TEXT|1|''|0",
      "enabled|INTEGER|1|1|0", "created_at|TEXT|1|''|0"}},
    {"users",
     {"id|INTEGER|0|NULL|1", "google_sub|TEXT|1|NULL|0", "email|TEXT|1|NULL|0", "name|TEXT|1|''|0",
      "avatar_url|TEXT|1|''|0", "created_at|TEXT|1|''|0", "username|TEXT|0|NULL|0",
      "password_hash|TEXT|1|''|0"}},
    {"sessions",
     {"token|TEXT|0|NULL|1", "user_key|TEXT|1|NULL|0", "user_id|INTEGER|1|NULL|0",
      "expires_at|TEXT|1|NULL|0", "created_at|TEXT|1|''|0"}},
    {"universe", {"ticker|TEXT|0|NULL|1", "close|INTEGER|1|0|0", "date|TEXT|1|''|0"}},
    {"schema_migrations", {"name|TEXT|0|NULL|1"}},
};

// Each named index as table|unique|columns.
const std::map<std::string, std::string> kIndexes = {
    {"idx_snapshots_ticker_date_source", "snapshots|0|ticker,date,source"},
    {"idx_broker_activity_ticker_date", "broker_activity|0|ticker,date"},
    {"idx_broker_activity_broker_date", "broker_activity|0|broker_code,date"},
    {"idx_news_ticker_date", "news_items|0|ticker,date"},
    {"idx_filings_ticker_date", "filings|0|ticker,date"},
    {"idx_routine_runs_routine", "routine_runs|0|routine_id,started_at"},
    {"idx_alert_events_ticker_date", "alert_events|0|ticker,date"},
    {"idx_accuracy_agent", "agent_accuracy|0|agent,predict_date"},
    {"idx_destinations_user", "notification_destinations|0|user_key,enabled"},
    {"idx_routine_runs_user", "routine_runs|0|user_key,routine_id"},
    {"idx_alert_events_user", "alert_events|0|user_key,ticker"},
    {"idx_sessions_user", "sessions|0|user_id"},
    {"idx_users_username", "users|1|username"},
    {"idx_reports_ticker", "reports|0|ticker,id"},
};

// Turns each table into lines of the form kSchema uses, in column order. For example, the second
// column of foreign_flow's key becomes "date|TEXT|1|NULL|2", the final 2 being its position in the
// primary key. A default appears as its SQL text, so an empty string reads as two quotes and a
// missing default as NULL. sqlite_sequence is left out because SQLite makes it by itself for
// AUTOINCREMENT.
std::map<std::string, std::vector<std::string>> readSchema(RawDB& raw) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& table : raw.Column(
           "SELECT name FROM sqlite_master WHERE type='table' AND name<>'sqlite_sequence'")) {
    for (auto& col : raw.Rows("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                              "pragma_table_xinfo('" +
                              table + "') ORDER BY cid")) {
      out[table].push_back(col[0] + "|" + col[1] + "|" + col[2] + "|" + col[3] + "|" + col[4]);
    }
  }
  return out;
}

// Skips the indexes that SQLite creates for PRIMARY KEY and UNIQUE, whose names are its own.
// Uniqueness is a property listed per table, hence the lookup through the owning table `ix[1]`.
std::map<std::string, std::string> readIndexes(RawDB& raw) {
  std::map<std::string, std::string> out;
  for (auto& ix : raw.Rows("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND "
                           "name NOT LIKE 'sqlite_autoindex_%'")) {
    std::string unique = raw.Value("SELECT \"unique\" FROM pragma_index_list('" + ix[1] +
                                   "') WHERE name='" + ix[0] + "'");
    std::string cols;
    for (auto& c :
         raw.Column("SELECT name FROM pragma_index_info('" + ix[0] + "') ORDER BY seqno")) {
      // Joined in index order, because an index on ticker,date serves other queries than one on
      // date,ticker. Two columns give "ticker,date", with no leading comma.
      cols += (cols.empty() ? "" : ",") + c;
    }
    out[ix[0]] = ix[1] + "|" + unique + "|" + cols;
  }
  return out;
}

TEST(Schema, FreshDatabaseHasTheWholeSchema) {
  TempDir dir;
  std::string path = dir.File("fresh.db");
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Path, path);

  RawDB raw(path);
  EXPECT_EQ(journal(raw), AllMigrationNames());
  auto schema = readSchema(raw);
  // Looking up a missing table through `[]` adds an empty entry, which fails this comparison.
  // After the loop `schema` therefore holds at least each listed table, so the size check below
  // can only fail on extra ones.
  for (const auto& [table, cols] : kSchema) EXPECT_EQ(schema[table], cols) << table;
  EXPECT_EQ(schema.size(), kSchema.size()) << "no table beyond the listed ones";
  // Its presence shows that at least one table uses AUTOINCREMENT.
  EXPECT_TRUE(raw.HasTable("sqlite_sequence"));
  EXPECT_EQ(readIndexes(raw), kIndexes);
  EXPECT_EQ(raw.Rows("SELECT \"table\", \"from\", \"to\", on_delete FROM "
                     "pragma_foreign_key_list('sessions')"),
            (std::vector<std::vector<std::string>>{{"users", "user_id", "id", "CASCADE"}}));

  // The store's own connection keeps SQLite's defaults.
  auto fk = db->Query("PRAGMA foreign_keys");
  // Asked through `db` and not `raw`, since foreign_keys is a setting of each connection and not
  // of the file.
  ASSERT_TRUE(fk.has_value());
  ASSERT_TRUE(fk->Next());
  // With enforcement off, the ON DELETE CASCADE checked above is declared but does not act on this
  // connection: deleting a user leaves its sessions.
  EXPECT_EQ(fk->Int64(0).value(), 0);
}

TEST(Schema, DefaultsAndKeysOfTheMigratedTables) {
  TempDir dir;
  auto db = mustOpen(dir.File("d.db"));
  ASSERT_TRUE(db);
  // The rows name only the required columns, so the rest come from the defaults. 'BBCA' and 'bbca'
  // both go in because the key compares case, and two users without a username go in because a
  // unique index treats NULLs as distinct.
  for (const char* sql : {
           "INSERT INTO news_items(ticker, date) VALUES('BBCA', '2025-01-02')",
           "INSERT INTO reports(ticker, generated_at, payload_json) VALUES('BBCA', 't', '{}')",
           "INSERT INTO foreign_flow(ticker, date) VALUES('BBCA', '2025-01-02')",
           "INSERT INTO universe(ticker) VALUES('BBCA')",
           "INSERT INTO universe(ticker) VALUES('bbca')",
           "INSERT INTO users(google_sub, email) VALUES('a', 'a@x')",
           "INSERT INTO users(google_sub, email) VALUES('b', 'b@x')",
           "INSERT INTO users(google_sub, email, username) VALUES('local:c', 'c@x', 'c')",
       }) {
    ASSERT_TRUE(db->Exec(sql).ok()) << sql;
  }
  RawDB raw(dir.File("d.db"));
  // A REAL column stores the default 0 as a floating-point number, so it reads back as 0.0; the
  // empty source leaves the text ending in a slash.
  EXPECT_EQ(raw.Value("SELECT sentiment || '/' || confidence || '/' || source FROM news_items"),
            "neutral/0.0/");
  EXPECT_EQ(raw.Value("SELECT user_key || '/' || citations_json FROM reports"), "demo/[]");
  EXPECT_EQ(raw.Value("SELECT typeof(net_inflow) || '/' || net_inflow FROM foreign_flow"),
            "real/0.0");
  EXPECT_EQ(raw.Column("SELECT ticker || '/' || close || '/' || date FROM universe ORDER BY 1"),
            (std::vector<std::string>{"BBCA/0/", "bbca/0/"}));
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM users WHERE username IS NULL"), "2");

  struct Refused {
    const char* sql;
    const char* text;
  };
  // The number in each text is SQLite's extended code, whose low byte is 19, the plain constraint
  // error: 2067 is 8 * 256 + 19 for UNIQUE, 1555 is 6 * 256 + 19 for a primary key and 1299 is 5 *
  // 256 + 19 for NOT NULL. A connection without extended codes would report 19 for all of them.
  for (const Refused& r : std::vector<Refused>{
           {"INSERT INTO users(google_sub, email, username) VALUES('local:d', 'd@x', 'c')",
            "constraint failed: UNIQUE constraint failed: users.username (2067)"},
           {"INSERT INTO users(google_sub, email) VALUES('a', 'e@x')",
            "constraint failed: UNIQUE constraint failed: users.google_sub (2067)"},
           {"INSERT INTO universe(ticker) VALUES('BBCA')",
            "constraint failed: UNIQUE constraint failed: universe.ticker (1555)"},
           {"INSERT INTO snapshots(ticker, date, source, payload_json) VALUES('a','b','c','d')",
            "constraint failed: NOT NULL constraint failed: snapshots.fetched_at (1299)"},
       }) {
    base::Error err = db->Exec(r.sql);
    EXPECT_EQ(err.Text(), r.text) << r.sql;
  }
}

TEST(Schema, ReportsRebuildKeepsIdsAndOwnsThemByDemo) {
  TempDir dir;
  std::string path = dir.File("r.db");
  {
    RawDB raw(path);
    // Stops just before 0008, so the rows below go into reports as it was before its owner column
    // and are carried over by the opening.
    ApplyFirst(raw, 7);
    // Ids 3 and 7 leave gaps that a rebuild numbering the rows afresh would close. Row 9 is
    // deleted again, which makes 7 the highest id left.
    raw.MustExec(
        "INSERT INTO reports(id, ticker, generated_at, payload_json, citations_json) VALUES"
        " (3, 'BBCA', 't3', '{\"a\":1}', '[1]'), (7, 'TLKM', 't7', '{}', '[]'),"
        " (9, 'ASII', 't9', '{}', '[]');"
        "DELETE FROM reports WHERE id = 9;");
  }
  auto db = mustOpen(path);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("INSERT INTO reports(ticker, generated_at, payload_json, user_key) "
                       "VALUES('BMRI', 'tn', '{}', 'u:x')")
                  .ok());
  RawDB raw(path);
  // The old rows keep their ids and get the owner 'demo', while the new row keeps the owner it was
  // given. The new id is 8, one above the highest surviving id 7; the deleted 9 leaves no trace.
  EXPECT_EQ(raw.Column("SELECT id || '|' || ticker || '|' || generated_at || '|' || payload_json"
                       " || '|' || citations_json || '|' || user_key FROM reports ORDER BY id"),
            (std::vector<std::string>{"3|BBCA|t3|{\"a\":1}|[1]|demo", "7|TLKM|t7|{}|[]|demo",
                                      "8|BMRI|tn|{}|[]|u:x"}));
  // The rebuild's working table must be gone, and the index must exist on the table that replaced
  // the old one.
  EXPECT_FALSE(raw.HasTable("reports_new"));
  EXPECT_EQ(readIndexes(raw)["idx_reports_ticker"], "reports|0|ticker,id");
}

// ---- The migration runner -----------------------------------------------------------------

TEST(Migrate, ReopeningRunsNoScript) {
  TempDir dir;
  std::string path = dir.File("again.db");
  ASSERT_TRUE(mustOpen(path));
  {
    // Rows that any re-run would change: 0004 fills empty user keys from the parent, 0008
    // gives every report the key 'demo'.
    RawDB raw(path);
    raw.MustExec(
        "INSERT INTO routines(id, user_key, type) VALUES(1, 'u:a', 'daily');"
        "INSERT INTO routine_runs(routine_id, started_at, user_key) VALUES(1, 't', '');"
        "INSERT INTO reports(ticker, generated_at, payload_json, user_key)"
        "  VALUES('BBCA', 't', '{}', 'u:b');");
  }
  // Each round opens and closes the database, so the second one also meets a journal that the
  // first has only read.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(mustOpen(path));
  RawDB raw(path);
  EXPECT_EQ(journal(raw), AllMigrationNames());
  // Had 0004 run again, this empty key would now be 'u:a', taken from routine 1; had 0008 run
  // again, the report's 'u:b' would be 'demo'.
  EXPECT_EQ(raw.Value("SELECT user_key FROM routine_runs"), "");
  EXPECT_EQ(raw.Value("SELECT user_key FROM reports"), "u:b");
}

// Before the journal existed, an older backend build created the base tables and added the
// scope columns itself.
void makePreJournalDatabase(RawDB& raw, const std::vector<std::string>& addedColumns) {
  // 0001 runs directly and nothing is written to a journal, so Open finds no script recorded and
  // tries them all, 0001 included.
  auto init = migrationsFS.ReadFile("migrations/0001_init.sql");
  // A fatal assertion in a helper ends only the helper. The calling test goes on and fails at its
  // later checks.
  ASSERT_TRUE(init.has_value());
  raw.MustExec(*init);
  for (const std::string& add : addedColumns) raw.MustExec(add);
}

// Whichever of a script's columns a database got before the journal, the script adds the
// others, the journal ends complete and the later scripts work on what it added.
TEST(Migrate, SkipsStatementsWhoseObjectsExistAndRunsTheRest) {
  // These definitions have to match the scripts' own, type and default included, because the final
  // schema is compared with kSchema column by column.
  const std::string holderName =
      "ALTER TABLE filings ADD COLUMN holder_name TEXT NOT NULL DEFAULT ''";
  const std::string runsKey =
      "ALTER TABLE routine_runs ADD COLUMN user_key TEXT NOT NULL DEFAULT ''";
  const std::string eventsKey =
      "ALTER TABLE alert_events ADD COLUMN user_key TEXT NOT NULL DEFAULT ''";
  // The users table does not exist after 0001, so the last case runs 0005 itself before it can add
  // a column to users.
  auto auth = migrationsFS.ReadFile("migrations/0005_auth.sql");
  ASSERT_TRUE(auth.has_value());
  struct Case {
    const char* name;
    std::vector<std::string> before;  // run on the pre-journal database after 0001
  };
  const std::vector<Case> cases = {
      // Every statement of 0002 is skipped: it is recorded and changes nothing.
      {"all three columns of 0002", {holderName, runsKey, eventsKey}},
      {"the user keys of 0002, not holder_name", {runsKey, eventsKey}},
      {"routine_runs.user_key alone", {runsKey}},
      {"users.username, not password_hash", {*auth, "ALTER TABLE users ADD COLUMN username TEXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("old.db");
    {
      RawDB raw(path);
      makePreJournalDatabase(raw, c.before);
      // Neither child row names a user_key, which works in each case, whether the column is there
      // already with its empty default or is still to be added. The parents carry 'u:a' and 'u:b',
      // from which 0004 has to fill them.
      raw.MustExec(
          "INSERT INTO routines(id, user_key, type) VALUES(1, 'u:a', 'daily');"
          "INSERT INTO routine_runs(routine_id, started_at) VALUES(1, 't');"
          "INSERT INTO alerts(id, user_key, name, rule_json) VALUES(4, 'u:b', 'n', '{}');"
          "INSERT INTO alert_events(alert_id, ticker, date, message) VALUES(4, 'X', 'd', 'm');");
    }
    ASSERT_TRUE(mustOpen(path));
    RawDB raw(path);
    EXPECT_EQ(journal(raw), AllMigrationNames());
    auto schema = readSchema(raw);
    // The column order is compared too, so a column added by an earlier build must end up in the
    // same place as one the script adds.
    for (const auto& [table, cols] : kSchema) EXPECT_EQ(schema[table], cols) << table;
    EXPECT_EQ(readIndexes(raw), kIndexes);
    // 0004 filled the keys from the parents, in the columns 0002 found or added.
    EXPECT_EQ(raw.Value("SELECT user_key FROM routine_runs"), "u:a");
    // Event to alert 4 to 'u:b'. The two parents have different keys, so a fill from the wrong
    // table would show.
    EXPECT_EQ(raw.Value("SELECT user_key FROM alert_events"), "u:b");
  }
}

TEST(Migrate, AFailureAfterASkippedStatementRollsTheWholeScriptBack) {
  TempDir dir;
  std::string path = dir.File("dup.db");
  {
    RawDB raw(path);
    // With six scripts recorded, 0007 is the first one that the opening runs. The two users
    // sharing the username 'same' are what its unique index cannot accept.
    ApplyFirst(raw, 6);
    // 0007 skips username, adds password_hash, then cannot build its unique index.
    raw.MustExec(
        "ALTER TABLE users ADD COLUMN username TEXT;"
        "INSERT INTO users(id, google_sub, email, username) VALUES"
        "  (1, 'local:a', 'a@x', 'same'), (2, 'local:b', 'b@x', 'same');");
  }
  EXPECT_EQ(openError(path),
            "store: migration migrations/0007_local_auth.sql: constraint failed: UNIQUE "
            "constraint failed: users.username (2067)");
  {
    RawDB raw(path);
    auto names = AllMigrationNames();
    // Exactly the first six names: the failed script is not recorded, even though some of its
    // statements had succeeded.
    EXPECT_EQ(journal(raw), std::vector<std::string>(names.begin(), names.begin() + 6));
    EXPECT_FALSE(raw.HasColumn("users", "password_hash")) << "the added column went back too";
    // This column was there before the opening, so the rollback must leave it alone.
    EXPECT_TRUE(raw.HasColumn("users", "username"));
    EXPECT_FALSE(raw.HasTable("idx_users_username"));
    EXPECT_FALSE(raw.HasColumn("reports", "user_key")) << "no later script was attempted";
    // Makes the usernames distinct, which removes the only obstacle, so the next opening can run
    // 0007 from its start.
    raw.MustExec("UPDATE users SET username = 'b' WHERE id = 2");
  }
  ASSERT_TRUE(mustOpen(path));
  RawDB raw(path);
  EXPECT_EQ(journal(raw), AllMigrationNames());
  // password_hash is now present and username is not doubled: the retry skipped the one and added
  // the other.
  EXPECT_EQ(readSchema(raw)["users"], kSchema.at("users"));
  EXPECT_EQ(readIndexes(raw)["idx_users_username"], "users|1|username");
}

TEST(Migrate, FailedScriptLeavesNothingAndTheNextOpenResumesAtIt) {
  TempDir dir;
  std::string path = dir.File("orphan.db");
  {
    RawDB raw(path);
    // Three scripts are recorded, so the opening starts with 0004.
    ApplyFirst(raw, 3);
    // Three kinds of runs for 0004 to meet: run 10 has a key already, run 11 belongs to a routine
    // whose own key is empty, and run 12 points to routine 99, which does not exist. Only the last
    // one yields NULL and breaks the NOT NULL rule.
    raw.MustExec(
        "INSERT INTO routines(id, user_key, type) VALUES(1, 'u:a', 'daily'), (2, '', 'daily');"
        "INSERT INTO routine_runs(id, routine_id, started_at, user_key) VALUES"
        "  (10, 1, 't', 'u:kept'), (11, 2, 't', ''), (12, 99, 't', '');");
  }
  EXPECT_EQ(openError(path),
            "store: migration migrations/0004_scope_repair.sql: constraint failed: NOT NULL "
            "constraint failed: routine_runs.user_key (1299)");
  {
    RawDB raw(path);
    // Still the three from ApplyFirst: neither 0004 nor a later script was recorded.
    EXPECT_EQ(journal(raw).size(), 3u);
    EXPECT_FALSE(raw.HasTable("idx_routine_runs_user"));
    EXPECT_FALSE(raw.HasTable("idx_alert_events_user"));
    EXPECT_FALSE(raw.HasTable("users")) << "no later script was attempted";
    // The routine of the orphaned run comes back.
    raw.MustExec("INSERT INTO routines(id, user_key, type) VALUES(99, 'u:z', 'daily')");
  }
  ASSERT_TRUE(mustOpen(path));
  RawDB raw(path);
  EXPECT_EQ(journal(raw), AllMigrationNames());
  // Run 10 keeps its own key, run 11 takes the empty key of routine 2, and run 12 takes 'u:z' from
  // the routine just restored.
  EXPECT_EQ(raw.Column("SELECT id || '=' || user_key FROM routine_runs ORDER BY id"),
            (std::vector<std::string>{"10=u:kept", "11=", "12=u:z"}));
}

// Failures of the journal itself, as opposed to a script's statements. Their texts carry no
// "store: migration" prefix, and the script whose record could not be written must leave nothing
// behind.
TEST(Migrate, JournalFailuresComeBackUnwrapped) {
  struct Case {
    const char* name;
    const char* setup;
    const char* error;
    const char* absentTable;   // a table of the failed script that must not exist
    const char* absentColumn;  // table.column the failed script added and must not leave
  };
  // The trigger refuses the journal row of one script only, so the scripts before it are applied
  // and recorded normally. Its RAISE gives code 1811, which is 7 * 256 + 19, a constraint error
  // from a trigger.
  const char* blockName =
      "CREATE TABLE schema_migrations(name TEXT PRIMARY KEY);"
      "CREATE TRIGGER journal_full BEFORE INSERT ON schema_migrations WHEN NEW.name = '%s'"
      " BEGIN SELECT RAISE(ABORT, 'journal full'); END;";
  auto blocking = [&](const char* name, const char* extra) {
    return base::Sprintf(blockName, name) + extra;
  };
  // Named strings and not temporaries, because the cases below keep only their c_str pointers.
  std::string blockInit = blocking("migrations/0001_init.sql", "");
  // filings exists beforehand with holder_name, so 0002 skips that column and goes on to add the
  // user keys. The journal row then fails, and those additions must be undone even though an
  // earlier statement had been skipped.
  std::string blockScope =
      blocking("migrations/0002_scope.sql",
               "CREATE TABLE filings(id INTEGER PRIMARY KEY AUTOINCREMENT, ticker TEXT NOT NULL,"
               " date TEXT NOT NULL, holder_type TEXT NOT NULL DEFAULT '',"
               " txn_type TEXT NOT NULL DEFAULT '', volume REAL NOT NULL DEFAULT 0,"
               " price REAL NOT NULL DEFAULT 0, holder_name TEXT NOT NULL DEFAULT '');");
  const std::vector<Case> cases = {
      {"journal insert of an applied script", blockInit.c_str(),
       "constraint failed: journal full (1811)", "snapshots", nullptr},
      {"journal insert of a script with a skipped statement", blockScope.c_str(),
       "constraint failed: journal full (1811)", "idx_routine_runs_user", "routine_runs.user_key"},
      {"count query on a journal of another shape", "CREATE TABLE schema_migrations(id);",
       "SQL logic error: no such column: name (1)", "snapshots", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("j.db");
    {
      RawDB raw(path);
      raw.MustExec(c.setup);
    }
    auto db = Open(path);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().Text(), c.error);
    // Takes the number from the last parenthesis of the expected text: "(1811)" gives 1811, as
    // stoi stops at the closing one. The code sits on the error itself and not on a cause, which
    // shows that nothing wraps it.
    EXPECT_EQ(db.error().Code(),
              std::stoi(std::string(c.error).substr(std::string(c.error).rfind('(') + 1)));
    RawDB raw(path);
    EXPECT_FALSE(raw.HasTable(c.absentTable));
    if (c.absentColumn != nullptr) {
      // Splits table from column at the dot: "routine_runs.user_key" has it at index 12, giving
      // "routine_runs" and "user_key".
      std::string_view col = c.absentColumn;
      size_t dot = col.find('.');
      EXPECT_FALSE(raw.HasColumn(std::string(col.substr(0, dot)), std::string(col.substr(dot + 1))))
          << col;
    }
  }
}

TEST(Migrate, CommitRefusedByAReaderLeavesNothing) {
  TempDir dir;
  std::string path = dir.File("reader.db");
  RawDB reader(path);
  // The journal table is made beforehand so that the opening has no need to write until it reaches
  // the first script.
  reader.MustExec("CREATE TABLE schema_migrations(name TEXT PRIMARY KEY)");
  // A read in progress holds a shared lock, which only the commit has to wait for.
  // Finalized however the test ends, so that the reader's handle closes.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(nullptr, sqlite3_finalize);
  {
    sqlite3_stmt* raw = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(reader.Handle(), "SELECT name FROM sqlite_master", -1, &raw, nullptr),
        SQLITE_OK);
    st.reset(raw);
  }
  // One step and no more: a statement that still has rows to give keeps its shared lock. Other
  // connections may read and prepare a write beside it, but not commit in the default rollback
  // journal mode.
  ASSERT_EQ(sqlite3_step(st.get()), SQLITE_ROW);
  auto db = Open(path);
  ASSERT_FALSE(db.has_value());
  // No script is named, because it is the commit that fails and not one of the script's
  // statements. Without a _busy_timeout it fails at once.
  EXPECT_EQ(db.error().Text(), "database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(db.error().Code(), 5);
  // Finalizing ends the read and drops its lock; without this the second opening below would meet
  // the same refusal.
  st.reset();
  EXPECT_FALSE(reader.HasTable("snapshots"));
  EXPECT_TRUE(journal(reader).empty());
  // Nothing was left half done, so the same file migrates completely once the reader is gone.
  ASSERT_TRUE(mustOpen(path));
  EXPECT_EQ(journal(reader), AllMigrationNames());
}

// ---- Opening: names, failures, connection parameters --------------------------------------

TEST(Open, FailuresBeforeAnyScript) {
  TempDir dir;
  std::string fresh = dir.File("fresh.db");
  std::string migrated = dir.File("migrated.db");
  ASSERT_TRUE(mustOpen(migrated));

  // SQLite creates a missing file but not a missing folder. The connection is opened by the first
  // statement, which is why the journal's step is the one named.
  EXPECT_EQ(openError(dir.File("missing/dir/x.db")),
            "store: schema_migrations: unable to open database file (14)");
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));

  // The migrated file has no script left to run, yet it fails the same way: an exclusive lock
  // shuts out readers too, so even looking at the journal is refused.
  for (const std::string& path : {fresh, migrated}) {
    SCOPED_TRACE(path);
    RawDB holder(path);
    holder.MustExec("BEGIN EXCLUSIVE");
    auto db = Open(path);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().Text(), "store: schema_migrations: database is locked (5) (SQLITE_BUSY)");
    // The text has a prefix here, so the SQLite code is found on the cause.
    EXPECT_EQ(db.error().Cause().Code(), 5);
    holder.MustExec("COMMIT");
  }
}

TEST(Open, DatabaseNames) {
  TempDir dir;
  std::string path = dir.File("names.db");
  // A read-only opening cannot create a file, so one that is already migrated must be there first.
  ASSERT_TRUE(mustOpen(path));

  // A "file:" URI reaches SQLite whole, with its own parameters: mode=ro opens it read-only,
  // which Open refuses (see Open.RefusesADatabaseItCannotWrite).
  EXPECT_EQ(openError("file:" + path + "?mode=ro"),
            "store: database \"file:" + path +
                "?mode=ro\" cannot be written: SQLite opened it read-only (mode=ro, or no write "
                "permission on the file or its folder)");

  // A plain path is cut at its "?", where only our keys and vfs apply: SQLite's own URI
  // parameters would be dropped there, so they are refused, naming the nearest of ours.
  const std::string uriOnly = "SQLite's own URI parameters apply only to file: URIs";
  struct Refused {
    const char* suffix;
    std::string error;
  } refused[] = {
      {"?mode=ro", "store: unknown connection parameter \"mode\" (" + uriOnly +
                       "; ours are _busy_timeout, _txlock, _pragma and vfs)"},
      {"?vfs=unix-dotfile&x=1", "store: unknown connection parameter \"x\" (" + uriOnly +
                                    "; ours are _busy_timeout, _txlock, _pragma and vfs)"},
      {"?busy_timeout=5000",
       "store: unknown connection parameter \"busy_timeout\" (did you mean \"_busy_timeout\"? " +
           uriOnly + ")"},
      {"?txlock=immediate",
       "store: unknown connection parameter \"txlock\" (did you mean \"_txlock\"? " + uriOnly +
           ")"},
      {"?=5", "store: unknown connection parameter \"\" (" + uriOnly +
                  "; ours are _busy_timeout, _txlock, _pragma and vfs)"},
  };
  // The full name is refused for each suffix, the second one included, where a known key precedes
  // the unknown one.
  for (const Refused& r : refused) {
    EXPECT_EQ(openError(dir.File("plain.db") + r.suffix), r.error) << r.suffix;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("plain.db"))) << "refused before opening";
  // The same keys in a "file:" URI are SQLite's to read.
  EXPECT_TRUE(mustOpen("file:" + dir.File("uri.db") + "?busy_timeout=5000&cache=private"));
  // Removed so that the directory listing further down holds only the files made from plain paths.
  std::filesystem::remove(dir.File("uri.db"));

  // Both names lead to the same plain.db, since the part from "?" on is not part of the file name.
  // The doubled "&" holds an empty parameter, which is ignored. Each DB closes at the end of its
  // round, before the next one opens the file with another locking method.
  for (const char* suffix : {"?vfs=unix-dotfile", "?vfs=unix&&_busy_timeout=10"}) {
    std::string name = dir.File("plain.db") + suffix;
    auto db = mustOpen(name);
    ASSERT_TRUE(db) << name;
    EXPECT_EQ(db->Path, name);
    EXPECT_TRUE(upsertDay(*db, "BBCA", "2025-01-02", 1).ok()) << name;
  }
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    files.push_back(e.path().filename().string());
  }
  // Directory iteration has no set order, so the names are sorted. A file named with its "?"
  // suffix, or a leftover lock entry, would appear here.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"names.db", "plain.db"}));
  // One row, not two: both rounds wrote the same day to the same file, and the second replaced the
  // first.
  EXPECT_EQ(RawDB(dir.File("plain.db")).Value("SELECT COUNT(*) FROM foreign_flow"), "1");

  // A well-formed vfs name that SQLite does not know passes the parameter check and fails only
  // when the connection is opened.
  EXPECT_EQ(openError(dir.File("v.db") + "?vfs=nosuch"),
            "store: schema_migrations: SQL logic error: no such vfs: nosuch (1)");

  // An empty name is a private temporary database of its own connection.
  auto a = mustOpen("");
  auto b = mustOpen("");
  // Both must be open at the same time, so that a database shared between them would show a's row
  // in b.
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(upsertDay(*a, "BBCA", "2025-01-02", 7).ok());
  for (auto* db : {a.get(), b.get()}) {
    auto count = db->Query("SELECT COUNT(*) FROM foreign_flow");
    ASSERT_TRUE(count.has_value() && count->Next());
    // The row went to `a` alone: it counts 1 and `b` counts 0.
    EXPECT_EQ(count->Int64(0).value(), db == a.get() ? 1 : 0);
  }
}

TEST(Open, BusyTimeoutWaitsOutAShortLock) {
  TempDir dir;
  std::string path = dir.File("wait.db");
  RawDB holder(path);
  holder.MustExec("BEGIN EXCLUSIVE");
  // The lock is released after 200 ms, a hundredth of the 20 s that the opening may wait. `holder`
  // is not touched by the main thread until the join.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.MustExec("COMMIT");
  });
  auto db = Open(path + "?_busy_timeout=20000");
  // Joined before the assertion: a failing ASSERT returns from the test, and destroying a thread
  // that was not joined ends the process.
  release.join();
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  EXPECT_EQ(journal(holder), AllMigrationNames());
}

// A stop of the run ends a wait for another process's lock at once instead of at the end
// of its _busy_timeout; without one the wait lasts the whole timeout.
TEST(Open, AStopEndsAWaitForALock) {
  using namespace std::chrono_literals;
  TempDir dir;
  std::string path = dir.File("stop.db");
  RawDB holder(path);
  holder.MustExec("BEGIN EXCLUSIVE");
  const std::string busy = "store: schema_migrations: database is locked (5) (SQLITE_BUSY)";

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(openError(path + "?_busy_timeout=300"), busy);
  // The full timeout is 300 ms; the 10 ms less leaves room for coarse timers. A busy error that
  // came at once would fail here.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 290ms);

  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop = true;
  });
  started = std::chrono::steady_clock::now();
  // Runs on this thread, inside the waiting statement, while `stopper` sets the flag from another
  // one, hence the atomic.
  auto db = Open(path + "?_busy_timeout=30000", OpenOptions{.stopWaiting = [&] {
                   ++asked;
                   return stop.load();
                 }});
  const auto took = std::chrono::steady_clock::now() - started;
  // Comes before the assertions, since a failing ASSERT would otherwise leave the thread unjoined.
  stopper.join();
  ASSERT_FALSE(db.has_value());
  // A stop is told apart from a plain timeout: the result is ErrStopped and not the busy text
  // expected above.
  EXPECT_TRUE(base::Is(db.error(), ErrStopped)) << db.error().Text();
  EXPECT_EQ(db.error().Text(), kStoppedText);
  EXPECT_LT(took, 5s);  // far from the 30 s of the timeout
  // Asked at least every 100 ms during roughly 300 ms: at about 0, 100, 200 and 300 ms, so four
  // times or more. A single question at the start would not notice a later stop.
  EXPECT_GT(asked.load(), 3);
}

// A database that the connection cannot write is refused by Open after the migrations, before
// anything else is asked of it, and is left as it was.
TEST(Open, RefusesADatabaseItCannotWrite) {
  TempDir dir;
  // A control character in the name is escaped in the error.
  const std::string path = dir.File("locked\tdown.db");
  // Migrated beforehand, so the refused openings have no script to run and reach the check for
  // writing.
  ASSERT_TRUE(mustOpen(path));
  const std::string shown = dir.File("locked\\tdown.db");
  const std::string readOnly =
      "SQLite opened it read-only (mode=ro, or no write permission on the file or its folder)";
  struct Case {
    std::string name, shown, why;
  };
  std::vector<Case> cases = {
      {"file:" + path + "?mode=ro", "file:" + shown + "?mode=ro", readOnly},
      {path + "?_pragma=query_only(1)", shown + "?_pragma=query_only(1)",
       "its query_only pragma is on"},
      {"file:" + path + "?_pragma=query_only(on)", "file:" + shown + "?_pragma=query_only(on)",
       "its query_only pragma is on"},
  };
  const auto bytes = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes();
  for (const Case& c : cases) {
    EXPECT_EQ(openError(c.name), "store: database \"" + c.shown + "\" cannot be written: " + c.why);
  }
  // A file without write permission (root writes through it).
  if (geteuid() != 0) {
    // Replaces all permission bits, leaving the owner's read right as the only one.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    EXPECT_EQ(openError(path), "store: database \"" + shown + "\" cannot be written: " + readOnly);
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // Byte for byte the same after the refusals, so not even a header field was rewritten.
  EXPECT_EQ(bytes(), before);
}

// The file that Open would use, as the run lock and the metrics file need it.
TEST(DatabaseFile, NamesTheFileSQLiteOpens) {
  TempDir dir;
  // SQLite reports names with links resolved, and the temporary folder may itself lie behind a
  // link, so the expected paths are built from the resolved folder.
  const std::string real = std::filesystem::canonical(dir.Path()).string();
  // target.db does not exist yet: the link points to nothing until the last case opens it, and the
  // file is then created at the link's target.
  std::filesystem::create_symlink(real + "/target.db", real + "/link.db");
  struct Case {
    std::string name;
    std::string file;  // empty: none
  } cases[] = {
      {"", ""},
      {":memory:", ""},
      {":memory:?_busy_timeout=5", ""},
      {"file::memory:", ""},
      {"file:" + real + "/m.db?mode=memory&cache=shared", ""},
      {real + "/plain.db", real + "/plain.db"},
      {real + "/params.db?_busy_timeout=5&_txlock=immediate", real + "/params.db"},
      {"file:" + real + "/uri%2Edb?cache=private&_busy_timeout=5", real + "/uri.db"},
      {"file://localhost" + real + "/host.db", real + "/host.db"},
      {real + "/./sub/../link.db", real + "/target.db"},
  };
  // The path "/./sub/../link.db" passes through this folder, so it must exist before the loop.
  std::filesystem::create_directory(real + "/sub");
  for (const auto& c : cases) {
    auto file = DatabaseFile(c.name);
    ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error().Text();
    // The answer has its parameters cut off, its escapes decoded (uri%2Edb becomes uri.db) and its
    // dots and links resolved, so different spellings of one file give one name.
    EXPECT_EQ(*file, c.file) << c.name;
    // A missing file is created empty, as Open creates it.
    if (!c.file.empty()) {
      // Size 0 shows that the file was opened but nothing was written to it: no journal table and
      // no migration.
      EXPECT_EQ(std::filesystem::file_size(c.file), 0u) << c.name;
    }
  }
  // What Open would refuse is refused the same way, and nothing is made.
  EXPECT_EQ(DatabaseFile(real + "/x.db?_nope=1").error().Text(),
            "store: unknown connection parameter \"_nope\" (ours are _busy_timeout, _txlock, "
            "_pragma and vfs)");
  // mode=rw, unlike the default, does not create a missing file, so the opening fails and leaves
  // nothing.
  EXPECT_FALSE(DatabaseFile("file:" + real + "/rw.db?mode=rw").has_value());
  EXPECT_FALSE(DatabaseFile(real + "/missing/x.db").has_value());
  EXPECT_FALSE(std::filesystem::exists(real + "/x.db"));
  EXPECT_FALSE(std::filesystem::exists(real + "/rw.db"));
}

// The place of the failure tells which BEGIN was used. A deferred one takes no lock, so the
// script's first write fails and the error names the script. An immediate or exclusive one asks
// for the lock itself, so the BEGIN fails and the error stands without a script.
TEST(Open, TxlockChoosesTheBeginOfEachScript) {
  // Another connection holds the write lock; reading still works, so the first statement to
  // fail is the first one that wants to write.
  struct Case {
    const char* params;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"", "store: migration migrations/0001_init.sql: database is locked (5) (SQLITE_BUSY)"},
           {"?_txlock=deferred",
            "store: migration migrations/0001_init.sql: database is locked (5) (SQLITE_BUSY)"},
           {"?_txlock=immediate", "database is locked (5) (SQLITE_BUSY)"},
           {"?_txlock=exclusive", "database is locked (5) (SQLITE_BUSY)"},
       }) {
    SCOPED_TRACE(c.params);
    TempDir dir;
    std::string path = dir.File("tx.db");
    RawDB holder(path);
    // The journal table already exists, so the store has no write to do before the first script's
    // transaction. BEGIN IMMEDIATE takes the write lock but still lets others read.
    holder.MustExec("CREATE TABLE schema_migrations(name TEXT PRIMARY KEY); BEGIN IMMEDIATE");
    EXPECT_EQ(openError(path + c.params), c.error);
    holder.MustExec("COMMIT");
    // The same name opens once the lock is gone, so it was the lock and not the parameter that was
    // refused.
    EXPECT_TRUE(mustOpen(path + c.params));
  }
}

TEST(Open, PragmasRunRightAfterConnecting) {
  TempDir dir;
  // The journal table still fits into three pages and the first script does not, which proves that
  // the limit was in force before the migrations ran.
  EXPECT_EQ(openError(dir.File("small.db") + "?_pragma=max_page_count(3)"),
            "store: migration migrations/0001_init.sql: database or disk is full (13)");

  auto db =
      mustOpen("file:" + dir.File("p.db") + "?_pragma=cache_size(-512)&_pragma=user_version(7)");
  ASSERT_TRUE(db);
  // cache_size belongs to the connection, so it has to be asked through `db`. `rows` ends with
  // each round and frees the connection; otherwise the second query on this thread would be
  // refused.
  for (auto [pragma, want] : std::vector<std::pair<const char*, int64_t>>{
           {"PRAGMA cache_size", -512}, {"PRAGMA user_version", 7}}) {
    auto rows = db->Query(pragma);
    ASSERT_TRUE(rows.has_value() && rows->Next()) << pragma;
    EXPECT_EQ(rows->Int64(0).value(), want) << pragma;
  }
}

TEST(Open, RefusesBadConnectionParameters) {
  // The messages quote the value after URL decoding, so in the cases below %3B appears as a
  // semicolon, "+" as a blank and %0A as a line break. The rule is thus applied to the text that
  // SQLite would get.
  const std::string pragmaRule =
      "store: _pragma must read NAME(VALUE), NAME an identifier and "
      "VALUE of letters, digits, '_', '.' or '-', not ";
  struct Case {
    const char* params;
    std::string error;
  };
  // The rule wants one name and one nonempty value: a dotted name, a leading digit, quotes and a
  // second pair of parentheses each break it. The timeout 99999999999 is all digits but exceeds
  // 2147483647, the largest value of the int that SQLite takes. A key close to one of ours gets a
  // suggestion, the others the whole list.
  const std::vector<Case> cases = {
      {"?_pragma=journal_mode(WAL)%3BDROP+TABLE+victim",
       pragmaRule + "\"journal_mode(WAL);DROP TABLE victim\""},
      {"?_pragma=user_version(1)%3B+DROP+TABLE+victim%3B--(1)",
       pragmaRule + "\"user_version(1); DROP TABLE victim;--(1)\""},
      {"?_pragma=x(1)%0ADROP+TABLE+victim", pragmaRule + "\"x(1)\nDROP TABLE victim\""},
      {"?_pragma=journal_mode('wal')", pragmaRule + "\"journal_mode('wal')\""},
      {"?_pragma=main.journal_mode(wal)", pragmaRule + "\"main.journal_mode(wal)\""},
      {"?_pragma=1x(1)", pragmaRule + "\"1x(1)\""},
      {"?_pragma=foreign_keys", pragmaRule + "\"foreign_keys\""},
      {"?_pragma=foreign_keys()", pragmaRule + "\"foreign_keys()\""},
      {"?_pragma=a(b)c(d)", pragmaRule + "\"a(b)c(d)\""},
      {"?_pragma=", pragmaRule + "\"\""},
      {"?_busy_timeout=abc",
       "store: _busy_timeout must be a whole number of milliseconds, "
       "not \"abc\""},
      {"?_busy_timeout=-5",
       "store: _busy_timeout must be a whole number of milliseconds, "
       "not \"-5\""},
      {"?_busy_timeout=99999999999",
       "store: _busy_timeout must be a whole number of milliseconds, "
       "not \"99999999999\""},
      {"?_txlock=eager",
       "store: _txlock must be deferred, immediate or exclusive, not "
       "\"eager\""},
      {"?_loc=auto",
       "store: unknown connection parameter \"_loc\" (ours are _busy_timeout, _txlock, _pragma "
       "and vfs)"},
      {"?_busy_timout=5000",
       "store: unknown connection parameter \"_busy_timout\" (did you mean \"_busy_timeout\"?)"},
      {"?_BUSY_TIMEOUT=5000",
       "store: unknown connection parameter \"_BUSY_TIMEOUT\" (did you mean \"_busy_timeout\"?)"},
      {"?_txlcok=immediate",
       "store: unknown connection parameter \"_txlcok\" (did you mean \"_txlock\"?)"},
      {"?_vfs=unix", "store: unknown connection parameter \"_vfs\" (did you mean \"vfs\"?)"},
      {"?a=%zz", "store: bad URL escape in connection parameter \"a=%zz\""},
  };
  TempDir dir;
  std::string path = dir.File("victim.db");
  // The temporary closes its connection at the end of this line, so the openings below do not meet
  // it.
  RawDB(path).MustExec("CREATE TABLE victim(x)");
  for (const Case& c : cases) {
    // Each case runs as a plain path and as a file: URI, with the same error expected: keys
    // starting with "_" are checked in both forms.
    EXPECT_EQ(openError(path + c.params), c.error) << c.params;
    EXPECT_EQ(openError("file:" + path + c.params), c.error) << "file: " << c.params;
  }
  RawDB raw(path);
  EXPECT_TRUE(raw.HasTable("victim"));
  // The journal table is the first thing an opening creates, so its absence shows that the refusal
  // came earlier.
  EXPECT_FALSE(raw.HasTable("schema_migrations")) << "no statement reached the database";
}

// ---- Statements and rows ------------------------------------------------------------------

TEST(Query, RowsOfARankedSelection) {
  auto db = mustOpen("");
  ASSERT_TRUE(db);
  // Parameters are consumed by the statements in order.
  base::Error err = db->Exec(
      "INSERT INTO universe(ticker, close) VALUES(?, ?), (?, ?);"
      "INSERT INTO universe(ticker, close, date) VALUES(?, ?, ?)",
      {"GOTO", int64_t{70}, "BBCA", int64_t{9000}, "bbri", int64_t{4000}, "2025-01-02"});
  // Seven values for two statements: the first takes four and the second the remaining three.
  ASSERT_TRUE(err.ok()) << err.Text();
  // Of the closes 70, 9000 and 4000 the two highest are 9000 and 4000, so BBCA and bbri come back
  // in that order and GOTO is cut off.
  auto rows = db->Query("SELECT ticker FROM universe ORDER BY close DESC LIMIT ?", {int64_t{2}});
  ASSERT_TRUE(rows.has_value()) << rows.error().Text();
  std::vector<std::string> got;
  while (rows->Next()) got.push_back(rows->Text(0).value());
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(got, (std::vector<std::string>{"BBCA", "bbri"}));
  // The last Next dropped the current row, so reading a column is now an error, and a further Next
  // stays false instead of running the query again.
  EXPECT_EQ(rows->Text(0).error().Text(), "store: no current row");
  EXPECT_FALSE(rows->Next());

  // The aliases give the columns names for the error texts. Bound values keep their own type: the
  // first is NULL and the last is a floating-point number.
  auto nulls = db->Query("SELECT ? AS ticker, 'x' AS word, ? AS real", {nullptr, 2.5});
  ASSERT_TRUE(nulls.has_value() && nulls->Next());
  EXPECT_EQ(nulls->Text(0).error().Text(), "store: column 0 (ticker) is NULL");
  EXPECT_EQ(nulls->Int64(0).error().Text(), "store: column 0 (ticker) is NULL");
  EXPECT_EQ(nulls->Int64(1).error().Text(), "store: column 1 (word) is not an integer");
  EXPECT_EQ(nulls->Int64(2).error().Text(), "store: column 2 (real) is not an integer");
  // Text converts where Int64 refuses: the same column 2 reads as "2.5" here.
  EXPECT_EQ(nulls->Text(2).value(), "2.5");
  EXPECT_EQ(nulls->Text(3).error().Text(), "store: column 3 out of range (3 columns)");
  // One row was read and the end not reached, so the connection is still held; without closing,
  // the next query on this thread would be refused.
  nulls->Close();

  auto failing = db->Query(
      "SELECT CAST(ticker AS INTEGER) / 0 + abs(-9223372036854775807 - 1)"
      " FROM universe");
  // The query compiles and binds, so Query succeeds. The lowest 64-bit integer has no positive
  // counterpart, so abs fails when the first row is computed, and only Next and Err can report it.
  ASSERT_TRUE(failing.has_value());
  EXPECT_FALSE(failing->Next());
  EXPECT_EQ(failing->Err().Text(), "SQL logic error: integer overflow (1)");
}

TEST(Query, MisuseIsRefused) {
  auto db = mustOpen("");
  ASSERT_TRUE(db);
  struct Case {
    const char* sql;
    std::vector<Value> params;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"SELECT 1; SELECT 2", {}, "store: query holds more than one statement"},
           {"  -- nothing\n", {}, "store: query holds no statement"},
           {"SELECT ?", {}, "store: not enough parameters: 0 given"},
           {"SELECT ?", {int64_t{1}, int64_t{2}}, "store: too many parameters: 2 given, 1 used"},
           {"SELECT * FROM nowhere", {}, "SQL logic error: no such table: nowhere (1)"},
       }) {
    // A refused query keeps no hold on the connection; if it did, the next round on this thread
    // would get the open-rows error instead of its own.
    auto rows = db->Query(c.sql, c.params);
    ASSERT_FALSE(rows.has_value()) << c.sql;
    EXPECT_EQ(rows.error().Text(), c.error) << c.sql;
  }
  // A query may end in blanks, semicolons and comments.
  auto rows = db->Query("SELECT 1; -- one\n/* end */ ;");
  ASSERT_TRUE(rows.has_value());
  // Needed before the Close of the DB below, which refuses while this thread has open rows.
  rows->Close();

  EXPECT_TRUE(db->Close().ok());
  EXPECT_TRUE(db->Close().ok()) << "closing twice is harmless";
  // A closed DB is not opened again by the next statement, although a new one connects on first
  // use.
  EXPECT_EQ(db->Exec("SELECT 1").Text(), "store: database is closed");
  EXPECT_EQ(db->Query("SELECT 1").error().Text(), "store: database is closed");
}

TEST(Query, AStatementWaitsForOpenRows) {
  auto db = mustOpen("");
  ASSERT_TRUE(db);
  auto rows = db->Query("SELECT name FROM schema_migrations");
  // One row read and others left, so these rows still hold the connection when the writer starts.
  ASSERT_TRUE(rows.has_value() && rows->Next());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_TRUE(upsertDay(*db, "BBCA", "2025-01-02", 1).ok());
    done = true;
  });
  // Gives the writer time to reach its wait. A slow start cannot make the check below fail: `done`
  // is false then as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done) << "the write ran while the rows held the connection";
  // Frees the connection and so lets the writer go on; without it the join below would never
  // return.
  rows->Close();
  writer.join();
  EXPECT_TRUE(done);
}

// The thread that holds open rows gets an error for its next statement instead of waiting
// for itself; the rows stay usable, and once they are closed statements run again.
TEST(Query, AStatementOnTheThreadHoldingRowsFailsAtOnce) {
  auto db = mustOpen("");
  ASSERT_TRUE(db);
  auto rows = db->Query("SELECT name FROM schema_migrations ORDER BY name");
  ASSERT_TRUE(rows.has_value() && rows->Next());
  // Each entry point is tried in turn, Close included. None of them waits, which would hang the
  // test, since only this thread could close the rows.
  EXPECT_EQ(db->Exec("SELECT 1").Text(), kRowsOpenText);
  EXPECT_EQ(db->Query("SELECT 1").error().Text(), kRowsOpenText);
  EXPECT_EQ(db->SaveSnapshot("BBCA", "2025-01-02", "foreign-flow", "{}").Text(), kRowsOpenText);
  EXPECT_EQ(db->TopTickers(5).error().Text(), kRowsOpenText);
  EXPECT_EQ(db->Close().Text(), kRowsOpenText);
  // The refused statements took nothing from the rows.
  int count = 1;
  while (rows->Next()) ++count;
  // Distinguishes a normal end from a reading cut short. The count started at 1 for the row taken
  // before the refused calls, so it must equal the number of migrations.
  EXPECT_TRUE(rows->Err().ok());
  EXPECT_EQ(count, static_cast<int>(AllMigrationNames().size()));
  // Read to the end, the rows gave the connection back.
  EXPECT_TRUE(upsertDay(*db, "BBCA", "2025-01-02", 1).ok());
  auto again = db->Query("SELECT COUNT(*) FROM foreign_flow");
  ASSERT_TRUE(again.has_value() && again->Next());
  EXPECT_EQ(again->Int64(0).value(), 1);
  // COUNT gives one row, but Next has not yet reported the end, so these rows still hold the
  // connection and would make the Close below fail.
  again->Close();
  EXPECT_TRUE(db->Close().ok());
}

}  // namespace
}  // namespace store
