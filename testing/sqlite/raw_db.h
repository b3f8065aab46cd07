// Test helper: a raw SQLite connection of the test's own, beside the store's. It plays
// "another process" (holding locks, preparing old or damaged databases) and reads back what
// the store or the command wrote, without migrating anything.
//
// Failures are test failures (GoogleTest), never exceptions: a connection that does not open
// is reported and every later call fails too. One RawDB owns one handle, closed by the
// destructor. The handle is opened with SQLITE_OPEN_FULLMUTEX, so a test may use it from its
// fake's handler threads while the test thread waits.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

namespace testsqlite {

class RawDB {
 public:
  // Opens `name`, a path or a "file:" URI with SQLite's own parameters ("file:x.db?mode=ro"),
  // with `flags`; SQLITE_OPEN_URI and SQLITE_OPEN_FULLMUTEX are always added.
  explicit RawDB(const std::string& name, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ~RawDB();
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  sqlite3* Handle() const { return db_; }

  // Runs a script; SQLite's message, empty on success.
  std::string Exec(const std::string& sql);
  // Runs a script; a failure is a fatal test failure naming the script and the message.
  void MustExec(const std::string& sql);

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql);
  // Every row of a query as one text, its columns joined by "|" ("a|b|c").
  std::vector<std::string> JoinedRows(const std::string& sql);
  // The first column of every row.
  std::vector<std::string> Column(const std::string& sql);
  // The first column of the first row, or "<no row>".
  std::string Value(const std::string& sql);

  bool HasTable(const std::string& name);
  bool HasColumn(const std::string& table, const std::string& column);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace testsqlite
