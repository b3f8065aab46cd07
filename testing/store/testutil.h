// Helpers for the store's tests: a temporary folder, the names of the embedded migration
// scripts, and a database brought to an earlier state through a raw SQLite handle
// (testing/sqlite/raw_db.h) that plays "another process".
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/embed.h"
#include "testing/sqlite/raw_db.h"
#include "testing/support/temp_dir.h"

namespace storetest {

// The tests' one temporary folder (testing/support/temp_dir.h).
using TempDir = ::testsupport::TempDir;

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
inline void ApplyFirst(testsqlite::RawDB& raw, size_t count) {
  raw.MustExec("CREATE TABLE IF NOT EXISTS schema_migrations(name TEXT PRIMARY KEY)");
  auto names = AllMigrationNames();
  for (size_t i = 0; i < count; ++i) {
    auto script = store::migrationsFS.ReadFile(names[i]);
    ASSERT_TRUE(script.has_value());
    raw.MustExec(*script);
    raw.MustExec("INSERT INTO schema_migrations(name) VALUES('" + names[i] + "')");
  }
}

}  // namespace storetest
