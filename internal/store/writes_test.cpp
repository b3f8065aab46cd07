/*
 * Writes snapshots and ticker answers into a fresh database file, then reads the rows back over a
 * second, raw connection, so that what is compared is what was committed. A fake clock fixes the
 * fetch times, and a trace hook on the store's own connection shows which statements ran and in
 * what order. Failures are real ones, brought about by a lock held on the raw connection, by
 * triggers it creates or by a read-only opening. The last test needs no database: it checks how
 * SQLite's codes and messages become error kinds, and that wrapping keeps them.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/state.h"
#include "internal/store/statement.h"
#include "testing/base/fake_clock.h"
#include "testing/base/scoped_tz.h"
#include "testing/store/testutil.h"

namespace store {
namespace {

using namespace std::chrono_literals;
using storetest::TempDir;
using testsqlite::RawDB;

// One database per test. Members are destroyed in reverse order, so the store goes before the
// clock it was given and before the directory that holds its file.
struct Fixture {
  TempDir dir;
  std::string path = dir.File("rows.db");
  testbase::FakeClock clock{base::TimePoint{} + 1'741'064'767s};  // 2025-03-04T05:06:07Z
  std::unique_ptr<DB> db;

  // ASSERT_TRUE cannot be used in a constructor, because it returns from the function. A failed
  // Open therefore leaves db null, and a test checks f.db before using it.
  Fixture() {
    auto opened = Open(path);
    // The streamed part is evaluated only when the expectation fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    if (opened) db = std::move(*opened);
    if (db) db->SetClock(clock);
  }
};

using testbase::ScopedTZ;

// mktime reads the fields in the process's time zone, so the ScopedTZ must already be in force
// when this is called. With Asia/Jakarta (UTC+7), 10:00 on 2025-03-04 becomes 03:00 UTC.
base::TimePoint localTime(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // A negative value has mktime work out for itself whether summer time applies.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

// An answer whose payload is ready before its days (SaveTickerAnswer asks for it after them).
base::Error save(DB& db, const std::string& ticker, const std::string& date,
                 const std::string& payload, const std::vector<DB::DayFlow>& days,
                 const AnsweredWindow* covered = nullptr) {
  // Both lambdas borrow the arguments, which is enough because SaveTickerAnswer has finished
  // calling them when it returns.
  return db.SaveTickerAnswer(
      ticker, date, "foreign-flow", [&payload] { return payload; }, days.size(),
      [&days](size_t i) { return days[i]; }, covered);
}

// Snapshots have no upsert: the same ticker, date and source saved three times give ids 1, 2 and
// 3, even when the payload and the second of fetching are equal too.
TEST(Rows, EverySnapshotIsANewRow) {
  Fixture f;
  ASSERT_TRUE(f.db);
  // Holds raw UTF-8 bytes and escapes spelled with a backslash. Both must come back byte for byte,
  // which rules out any re-encoding of the JSON on the way in.
  const std::string payload = "{\"symbol\":\"BBCA\",\"note\":\"caf\xc3\xa9 \\u003c\\u003e\"}";
  ASSERT_TRUE(f.db->SaveSnapshot("BBCA", "2025-03-04", "foreign-flow", payload).ok());
  ASSERT_TRUE(f.db->SaveSnapshot("BBCA", "2025-03-04", "foreign-flow", payload).ok());
  f.clock.Advance(1s);
  ASSERT_TRUE(f.db->SaveSnapshot("BBCA", "2025-03-04", "foreign-flow", "not json at all").ok());
  RawDB raw(f.path);
  EXPECT_EQ(raw.Column("SELECT id || '|' || ticker || '|' || date || '|' || source || '|' || "
                       "fetched_at FROM snapshots ORDER BY id"),
            (std::vector<std::string>{
                "1|BBCA|2025-03-04|foreign-flow|2025-03-04T05:06:07Z",
                "2|BBCA|2025-03-04|foreign-flow|2025-03-04T05:06:07Z",
                "3|BBCA|2025-03-04|foreign-flow|2025-03-04T05:06:08Z",
            }));
  EXPECT_EQ(raw.Column("SELECT payload_json FROM snapshots ORDER BY id"),
            (std::vector<std::string>{payload, payload, "not json at all"}));
  // SQLite keeps a blob as a blob even in a text column, so this would catch a payload bound with
  // the wrong type.
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM snapshots WHERE typeof(payload_json) <> 'text'"), "0");
}

// Each answer's days are upserted: one row per ticker (exactly as given) and date, the newest
// value winning, the row keeping its key.
TEST(Rows, UpsertKeepsOneRowPerTickerAndDate) {
  Fixture f;
  ASSERT_TRUE(f.db);
  ASSERT_TRUE(save(*f.db, "BBCA", "2025-03-04", "{}", {{"2025-03-04", 5}}).ok());
  // Meets the row written just above, so -3 replaces 5.
  ASSERT_TRUE(save(*f.db, "BBCA", "2025-03-04", "{}", {{"2025-03-04", -3}}).ok());
  // The lower-case ticker gets a row of its own, and the value is too large for 32 bits.
  ASSERT_TRUE(save(*f.db, "bbca", "2025-03-04", "{}", {{"2025-03-04", 12345678901.0}}).ok());
  // A net flow of zero is a value like the others and is stored, not skipped.
  ASSERT_TRUE(save(*f.db, "BBCA", "2025-03-05", "{}", {{"2025-03-05", 0}}).ok());
  RawDB raw(f.path);
  EXPECT_EQ(raw.Column("SELECT ticker || '|' || date || '|' || typeof(net_inflow) || '|' || "
                       "net_inflow FROM foreign_flow ORDER BY ticker, date"),
            (std::vector<std::string>{"BBCA|2025-03-04|real|-3.0", "BBCA|2025-03-05|real|0.0",
                                      "bbca|2025-03-04|real|12345678901.0"}));
  // The conflict is settled by updating in place. A REPLACE would delete the row and insert
  // another.
  EXPECT_EQ(raw.Value("SELECT rowid FROM foreign_flow WHERE ticker='BBCA' AND date='2025-03-04'"),
            "1")
      << "the updated row keeps its key";
}

// The zone is set away from UTC so that a local time written by mistake would show. 05:00 in
// Jakarta belongs to the previous UTC day.
TEST(Rows, FetchedAtIsUTCInWholeSeconds) {
  ScopedTZ tz("Asia/Jakarta");
  struct Case {
    base::TimePoint at;
    const char* want;
  };
  // The last two cases have fractions, which are cut off and not rounded: rounding 23:59:59.999999
  // up would move the stored time into the next year.
  const std::vector<Case> cases = {
      {localTime(2025, 3, 4, 10, 0, 0), "2025-03-04T03:00:00Z"},
      {localTime(2025, 3, 4, 5, 0, 0), "2025-03-03T22:00:00Z"},
      {localTime(2025, 3, 4, 12, 6, 7) + 900ms, "2025-03-04T05:06:07Z"},
      {localTime(2025, 1, 1, 6, 59, 59) + 999'999us, "2024-12-31T23:59:59Z"},
  };
  Fixture f;
  ASSERT_TRUE(f.db);
  for (const Case& c : cases) {
    f.clock.Set(c.at);
    ASSERT_TRUE(f.db->SaveSnapshot("BBCA", "2025-03-04", "foreign-flow", "{}").ok());
  }
  std::vector<std::string> want;
  for (const Case& c : cases) want.push_back(c.want);
  // Ordered by id because the times are not ascending: the second case lies five hours before the
  // first.
  EXPECT_EQ(RawDB(f.path).Column("SELECT fetched_at FROM snapshots ORDER BY id"), want);
}

// Pins the exact text of the two inserts, including the line break and tabs inside them.
TEST(Rows, StatementTexts) {
  Fixture f;
  ASSERT_TRUE(f.db);
  std::vector<std::string> ran;
  f.db->SetTrace([&](std::string_view sql) { ran.emplace_back(sql); });
  ASSERT_TRUE(save(*f.db, "BBCA", "2025-03-04", "{}", {{"2025-03-04", 1}}).ok());
  // ran is destroyed before the fixture, so the hook that refers to it has to be taken off first.
  f.db->SetTrace(nullptr);
  // BEGIN IMMEDIATE, the snapshot, one day, the payload and COMMIT. Without a covered window there
  // is no coverage row.
  ASSERT_EQ(ran.size(), 5u);
  EXPECT_EQ(ran[1],
            "INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at)\n"
            "\t\tVALUES(?,?,?,?,?)");
  EXPECT_EQ(ran[2],
            "INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES(?,?,?)\n"
            "\t\tON CONFLICT(ticker,date) DO UPDATE SET net_inflow=excluded.net_inflow");
}

TEST(Rows, ALockedDatabaseFailsTheSnapshot) {
  Fixture f;
  ASSERT_TRUE(f.db);
  RawDB holder(f.path);
  // Keeps other connections from writing until the COMMIT below.
  holder.MustExec("BEGIN EXCLUSIVE");
  base::Error err = f.db->SaveSnapshot("BBCA", "2025-03-04", "foreign-flow", "{}");
  EXPECT_EQ(err.Text(), "database is locked (5) (SQLITE_BUSY)");
  EXPECT_EQ(err.Code(), 5);
  // SaveSnapshot returns the error of Exec as it is; the "snapshot" prefix is added only by
  // SaveTickerAnswer.
  EXPECT_TRUE(err.Cause().ok()) << "passed on unwrapped";
  holder.MustExec("COMMIT");
  EXPECT_EQ(holder.Value("SELECT COUNT(*) FROM snapshots"), "0");
  EXPECT_TRUE(f.db->SaveSnapshot("BBCA", "2025-03-04", "foreign-flow", "{}").ok())
      << "works once released";
}

// The statements that reached SQLite, in order.
std::vector<std::string> traced(DB& db, const std::function<void()>& body) {
  std::vector<std::string> seen;
  // Cuts each statement at its first parenthesis, so an insert is reduced to its verb and table. A
  // text without one, such as COMMIT, stays whole because substr accepts npos as a length.
  db.SetTrace([&seen](std::string_view sql) { seen.emplace_back(sql.substr(0, sql.find('('))); });
  body();
  // The hook refers to the local vector and must not outlive this call.
  db.SetTrace({});
  return seen;
}

TEST(TickerAnswer, StoresEverythingInOneTransaction) {
  Fixture f;
  ASSERT_TRUE(f.db);
  const std::vector<DB::DayFlow> days = {{"2025-03-03", 5}, {"2025-03-04", -3}};
  base::Error err;
  auto seen = traced(*f.db, [&] { err = save(*f.db, "bbca", "2025-03-04", "{\"a\":1}", days); });
  EXPECT_TRUE(err.ok()) << err.Text();
  // The day insert is compiled once but appears once per day, since the trace reports runs.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"BEGIN IMMEDIATE", "INSERT INTO snapshots",
                                      "INSERT INTO foreign_flow", "INSERT INTO foreign_flow",
                                      "UPDATE snapshots SET payload_json=? WHERE id=", "COMMIT"}));
  RawDB raw(f.path);
  EXPECT_EQ(
      raw.Rows("SELECT ticker,date,source,payload_json FROM snapshots"),
      (std::vector<std::vector<std::string>>{{"bbca", "2025-03-04", "foreign-flow", "{\"a\":1}"}}));
  EXPECT_EQ(raw.Rows("SELECT date,net_inflow FROM foreign_flow ORDER BY date"),
            (std::vector<std::vector<std::string>>{{"2025-03-03", "5.0"}, {"2025-03-04", "-3.0"}}));
}

// A payload made after the days: the snapshot's row still goes first, the payload is asked
// for once, after the last day, and fills that row alone; an earlier snapshot stays as it was. A
// day that fails leaves nothing and never asks for the payload; a payload the table refuses is a
// snapshot failure that rolls the days back.
TEST(TickerAnswer, APayloadMadeAfterTheDaysFillsTheFirstRow) {
  Fixture f;
  ASSERT_TRUE(f.db);
  // An earlier snapshot gives the payload update, which picks its row by the largest id, a wrong
  // row it could hit.
  ASSERT_TRUE(save(*f.db, "tlkm", "2025-03-03", "{\"old\":1}", {{"2025-03-03", 1}}).ok());
  const std::vector<DB::DayFlow> days = {{"2025-03-03", 5}, {"2025-03-04", -3}};
  size_t daysTaken = 0, madeAfter = 0, made = 0;
  base::Error err;
  auto seen = traced(*f.db, [&] {
    err = f.db->SaveTickerAnswer(
        "bbca", "2025-03-04", "foreign-flow",
        [&] {
          ++made;
          // Notes how many days had been handed over when the payload was asked for; 2 means both.
          madeAfter = daysTaken;
          return std::string("{\"a\":1}");
        },
        days.size(),
        [&](size_t i) {
          ++daysTaken;
          return days[i];
        });
  });
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(madeAfter, 2u);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"BEGIN IMMEDIATE", "INSERT INTO snapshots",
                                      "INSERT INTO foreign_flow", "INSERT INTO foreign_flow",
                                      "UPDATE snapshots SET payload_json=? WHERE id=", "COMMIT"}));
  RawDB raw(f.path);
  EXPECT_EQ(raw.Rows("SELECT ticker,date,payload_json FROM snapshots ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"tlkm", "2025-03-03", "{\"old\":1}"},
                                                   {"bbca", "2025-03-04", "{\"a\":1}"}}));
  EXPECT_EQ(raw.Rows("SELECT ticker,date,net_inflow FROM foreign_flow ORDER BY ticker,date"),
            (std::vector<std::vector<std::string>>{{"bbca", "2025-03-03", "5.0"},
                                                   {"bbca", "2025-03-04", "-3.0"},
                                                   {"tlkm", "2025-03-03", "1.0"}}));

  // A trigger is part of the database's schema, so one created on this connection also fires for
  // the store's writes.
  raw.MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON foreign_flow WHEN NEW.date='2025-03-05' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  made = 0;
  err = f.db->SaveTickerAnswer(
      "bmri", "2025-03-05", "foreign-flow", [&] { return ++made, std::string("{}"); }, 1,
      [](size_t) { return DB::DayFlow{"2025-03-05", 1}; });
  // 1811 is SQLITE_CONSTRAINT_TRIGGER: the constraint code 19 plus 7 * 256.
  EXPECT_EQ(err.Text(), "foreign_flow 2025-03-05: constraint failed: refused (1811)");
  EXPECT_EQ(made, 0u);
  // Watches updates only. The snapshot row goes in with an empty payload by INSERT and passes;
  // filling it with an empty payload is what gets refused.
  raw.MustExec(
      "CREATE TRIGGER refuseEmpty BEFORE UPDATE ON snapshots WHEN NEW.payload_json='' "
      "BEGIN SELECT RAISE(ABORT, 'no payload'); END");
  // Uses the day before, because the first trigger is still there and would refuse 2025-03-05
  // ahead of the payload.
  err = f.db->SaveTickerAnswer(
      "bmri", "2025-03-04", "foreign-flow", [] { return std::string(); }, 1,
      [](size_t) { return DB::DayFlow{"2025-03-04", 1}; });
  EXPECT_EQ(err.Text(), "snapshot: constraint failed: no payload (1811)");
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM snapshots WHERE ticker='bmri'"), "0");
  EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM foreign_flow WHERE ticker='bmri'"), "0");
}

// A lock held by another connection: one BEGIN IMMEDIATE meets it, nothing else runs, nothing
// is stored, and the next ticker goes through once the lock is gone.
TEST(TickerAnswer, ALockIsMetOnceAndLeavesNothing) {
  Fixture f;
  ASSERT_TRUE(f.db);
  RawDB holder(f.path);
  holder.MustExec("BEGIN IMMEDIATE");
  // Many days, so that a lock met once per row would show up as many statements in the trace.
  const std::vector<DB::DayFlow> days(22, DB::DayFlow{"2025-03-04", 1});
  base::Error err;
  auto seen = traced(*f.db, [&] { err = save(*f.db, "BBCA", "2025-03-04", "{}", days); });
  EXPECT_EQ(err.Text(), "begin: database is locked (5) (SQLITE_BUSY)");
  EXPECT_FALSE(IsUnwritable(err));
  // There is no ROLLBACK either: when BEGIN fails no transaction is open, and SaveTickerAnswer
  // returns straight away.
  EXPECT_EQ(seen, (std::vector<std::string>{"BEGIN IMMEDIATE"}));
  holder.MustExec("COMMIT");
  EXPECT_TRUE(save(*f.db, "TLKM", "2025-03-04", "{}", days).ok());
  // UNION drops duplicates, so a single TLKM stands for both tables, and a BBCA row left in either
  // would appear beside it.
  EXPECT_EQ(holder.Column("SELECT DISTINCT ticker FROM snapshots UNION "
                          "SELECT DISTINCT ticker FROM foreign_flow"),
            (std::vector<std::string>{"TLKM"}));
}

// A write that fails halfway (here a trigger refusing the second day) rolls back the
// snapshot and the first day too, and names the failed write.
TEST(TickerAnswer, AFailedRowRollsBackTheWholeTicker) {
  Fixture f;
  ASSERT_TRUE(f.db);
  RawDB raw(f.path);
  raw.MustExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON foreign_flow WHEN NEW.date='2025-03-04' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  base::Error err = save(*f.db, "BBCA", "2025-03-04", "{}", {{"2025-03-03", 1}, {"2025-03-04", 2}});
  EXPECT_EQ(err.Text(), "foreign_flow 2025-03-04: constraint failed: refused (1811)");
  EXPECT_FALSE(IsUnwritable(err));
  // The sum is zero only if both tables are empty, so neither the snapshot nor the first day
  // survived.
  EXPECT_EQ(raw.Value("SELECT (SELECT COUNT(*) FROM snapshots) + "
                      "(SELECT COUNT(*) FROM foreign_flow)"),
            "0");
}

TEST(TickerAnswer, UnwritableDatabases) {
  TempDir dir;
  std::string path = dir.File("ro.db");
  {
    // Creates the file with its tables. The store is a temporary and is gone by the end of the
    // statement, before the read-only opening.
    ASSERT_TRUE(Open(path).has_value());
  }
  // Open refuses a database it cannot write (see db_test); a read-only look still has one.
  auto ro = OpenReadOnly("file:" + path + "?mode=rw");
  ASSERT_TRUE(ro.has_value()) << ro.error().Text();
  base::Error err = save(**ro, "BBCA", "2025-03-04", "{}", {{"2025-03-04", 1}});
  // The prefix shows that BEGIN IMMEDIATE went through and the first insert was what failed.
  EXPECT_EQ(err.Text(), "snapshot: attempt to write a readonly database (8)");
  EXPECT_TRUE(IsUnwritable(err));
}

// The kinds are given where the database error is made, from SQLite's code and message.
TEST(TickerAnswer, WhichErrorsNoLaterWriteEscapes) {
  // One SQLite code with its message, and the kind expected for it; a null kind means the error
  // gets none.
  struct Case {
    int code;
    const char* message;
    const base::ErrorKind* kind;
  };
  for (Case c : std::vector<Case>{
           {SQLITE_READONLY, "", &kUnwritableKind},
           {SQLITE_READONLY_DBMOVED, "", &kUnwritableKind},
           {SQLITE_FULL, "", &kUnwritableKind},
           {SQLITE_IOERR_WRITE, "", &kUnwritableKind},
           {SQLITE_CORRUPT, "", &kUnwritableKind},
           {SQLITE_NOTADB, "", &kUnwritableKind},
           {SQLITE_CANTOPEN, "", &kUnwritableKind},
           {SQLITE_PERM, "", &kUnwritableKind},
           {SQLITE_BUSY, "", &kBusyKind},
           {SQLITE_BUSY_SNAPSHOT, "", &kBusyKind},
           {SQLITE_LOCKED, "", &kBusyKind},
           {SQLITE_CONSTRAINT_NOTNULL, "", &kConstraintKind},
           {SQLITE_CONSTRAINT_UNIQUE, "", &kConstraintKind},
           {SQLITE_CONSTRAINT_CHECK, "", &kConstraintKind},
           {SQLITE_ERROR, "table foo already exists", &kAlreadyExistsKind},
           {SQLITE_ERROR, "index bar already exists", &kAlreadyExistsKind},
           {SQLITE_ERROR, "duplicate column name: note", &kAlreadyExistsKind},
           {SQLITE_ERROR, "no such table: foo", nullptr},
           // The texts count only for a plain error, not for a constraint's own message.
           {SQLITE_CONSTRAINT_TRIGGER, "already exists", &kConstraintKind},
       }) {
    EXPECT_EQ(internal::kindOf(c.code, c.message), c.kind) << c.code << " " << c.message;
    base::Error dbErr = internal::dbError(nullptr, c.code);
    // dbError has no connection to take a message from here, so the kinds that depend on the text
    // are compared with those for an empty message, not with c.kind.
    EXPECT_EQ(dbErr.Kind(), internal::kindOf(c.code, "")) << c.code;
    const bool unwritable = c.kind == &kUnwritableKind;
    EXPECT_EQ(IsUnwritable(dbErr), unwritable) << c.code;
    EXPECT_EQ(IsUnwritable(base::Wrapf(dbErr, "snapshot")), unwritable) << c.code;
    // Two layers of wrapping, so the search has to follow the causes further than one step.
    EXPECT_EQ(DatabaseKind(base::Wrapf(base::Wrapf(dbErr, "snapshot"), "x")), dbErr.Kind())
        << c.code;
    // The kind, not the code, decides.
    EXPECT_FALSE(IsUnwritable(base::Error::New("x", c.code))) << c.code;
  }
  // An error that never came from the database ends the walk along its causes without a match.
  EXPECT_FALSE(IsUnwritable(base::Errorf("no code")));
  EXPECT_EQ(DatabaseKind(base::Errorf("no code")), nullptr);
}

}  // namespace
}  // namespace store
