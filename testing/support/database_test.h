// Test fixture: a fresh temporary folder with a database path in it, and a way to read one
// column of a query's rows as text through the store. Part of fb_test_universe (it needs the
// store). Test-only; one fixture per test, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "testing/support/temp_dir.h"

namespace testsupport {

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("fb-");
    dir_ = temp_->Path();
    dbPath_ = temp_->File("backend.db");
  }
  void TearDown() override { temp_.reset(); }

  // Column 0 of every row of `sql` on the test's database, as text.
  std::vector<std::string> Column(const std::string& sql) {
    std::vector<std::string> out;
    auto db = store::Open(dbPath_);
    EXPECT_TRUE(db) << db.error().Text();
    if (!db) return out;
    auto rows = (*db)->Query(sql);
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return out;
    while (rows->Next()) out.push_back(rows->Text(0).value_or("NULL"));
    return out;
  }

  std::optional<testsupport::TempDir> temp_;
  std::filesystem::path dir_;
  std::string dbPath_;
};

}  // namespace testsupport
