// Helpers for the store's tests: a temporary folder, and a second, raw SQLite handle on the
// same file that plays "another process" (holding locks, preparing old databases, reading
// back what the store wrote).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/embed.h"

namespace store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store_test.XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  std::filesystem::path Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A plain SQLite handle of the test's own.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  RawDB(const RawDB&) = delete;
  RawDB& operator=(const RawDB&) = delete;

  sqlite3* Handle() const { return db_; }

  // Runs a script; returns SQLite's message, empty on success.
  std::string Exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return "";
    std::string out = msg != nullptr ? msg : "error";
    sqlite3_free(msg);
    return out;
  }
  void MustExec(const std::string& sql) { ASSERT_EQ(Exec(sql), "") << sql; }

  // Every row of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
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
        row.push_back(t != nullptr ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  // The first column of every row.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    for (auto& r : Rows(sql)) out.push_back(r.at(0));
    return out;
  }
  std::string Value(const std::string& sql) {
    auto rows = Rows(sql);
    return rows.empty() ? "<no row>" : rows[0].at(0);
  }
  bool HasTable(const std::string& name) {
    return Value("SELECT COUNT(*) FROM sqlite_master WHERE name='" + name + "'") == "1";
  }
  bool HasColumn(const std::string& table, const std::string& column) {
    return Value("SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name='" + column +
                 "'") == "1";
  }

 private:
  sqlite3* db_ = nullptr;
};

inline std::vector<std::string> AllMigrationNames() {
  std::vector<std::string> out;
  for (const char* f : {"0001_init.sql", "0002_scope.sql", "0003_destinations.sql",
                        "0004_scope_repair.sql", "0005_auth.sql", "0006_narasi.sql",
                        "0007_local_auth.sql", "0008_reports_owner.sql", "0009_universe.sql"}) {
    out.push_back(std::string("migrations/") + f);
  }
  return out;
}

// Brings a database to the state after the first `count` scripts, recorded in the journal,
// as an earlier run of the store would have left it.
inline void ApplyFirst(RawDB& raw, size_t count) {
  raw.MustExec("CREATE TABLE IF NOT EXISTS schema_migrations(name TEXT PRIMARY KEY)");
  auto names = AllMigrationNames();
  for (size_t i = 0; i < count; ++i) {
    auto script = migrationsFS.ReadFile(names[i]);
    ASSERT_TRUE(script.has_value());
    raw.MustExec(*script);
    raw.MustExec("INSERT INTO schema_migrations(name) VALUES('" + names[i] + "')");
  }
}

}  // namespace store::testing
