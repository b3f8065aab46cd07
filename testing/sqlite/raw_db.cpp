/*
 * Wraps one SQLite handle and turns query results into strings a test can compare. Rows does the
 * stepping and text conversion; JoinedRows, Column and Value reshape its output, and HasTable and
 * HasColumn compare a counted Value with "1". Scripts go through Exec, which hands back SQLite's
 * message, and MustExec turns that message into a test failure.
 */
#include "testing/sqlite/raw_db.h"

#include <gtest/gtest.h>

namespace testsqlite {

RawDB::RawDB(const std::string& name, int flags) {
  if (sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite normally sets the handle even when the open fails, so the message can be read from it
    // and the destructor still has to close it.
    ADD_FAILURE() << "open " << name << ": " << sqlite3_errmsg(db_);
  }
}

RawDB::~RawDB() { sqlite3_close_v2(db_); }

std::string RawDB::Exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
  // Copied before its buffer is freed; the fallback keeps a failure from returning "", which means
  // success.
  std::string out = msg != nullptr ? msg : "error";
  sqlite3_free(msg);
  return out;
}

void RawDB::MustExec(const std::string& sql) { ASSERT_EQ(Exec(sql), "") << sql; }

std::vector<std::vector<std::string>> RawDB::Rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    return out;
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const auto* t = sqlite3_column_text(st, i);
      // Copied at once, since the next step invalidates SQLite's pointer.
      row.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return out;
}

std::vector<std::string> RawDB::JoinedRows(const std::string& sql) {
  std::vector<std::string> out;
  for (const auto& row : Rows(sql)) {
    std::string joined;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) joined += '|';
      joined += row[i];
    }
    out.push_back(std::move(joined));
  }
  return out;
}

std::vector<std::string> RawDB::Column(const std::string& sql) {
  std::vector<std::string> out;
  for (auto& r : Rows(sql)) out.push_back(r.at(0));
  return out;
}

std::string RawDB::Value(const std::string& sql) {
  auto rows = Rows(sql);
  return rows.empty() ? "<no row>" : rows[0].at(0);
}

bool RawDB::HasTable(const std::string& name) {
  return Value("SELECT COUNT(*) FROM sqlite_master WHERE name='" + name + "'") == "1";
}

bool RawDB::HasColumn(const std::string& table, const std::string& column) {
  return Value("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name='" + column +
               "'") == "1";
}

}  // namespace testsqlite
