#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "testing/store/testutil.h"

namespace store {
namespace {

using storetest::TempDir;
using testsqlite::RawDB;

// A migrated store, filled by another connection running `sql`.
class TopTickers : public ::testing::Test {
 protected:
  std::unique_ptr<DB> openAfter(const std::string& sql) {
    auto db = Open(path_);
    EXPECT_TRUE(db.has_value()) << db.error().Text();
    RawDB(path_).MustExec(sql);
    return db ? std::move(*db) : nullptr;
  }

  TempDir dir_;
  std::string path_ = dir_.File("u.db");
};

TEST_F(TopTickers, HighestCloseFirstUpToTheLimit) {
  auto db = openAfter("INSERT INTO universe(ticker, close) VALUES('A',10),('B',30),('c',20)");
  ASSERT_TRUE(db);
  EXPECT_EQ(*db->TopTickers(2), (std::vector<std::string>{"B", "c"}));
  EXPECT_EQ(*db->TopTickers(1000000), (std::vector<std::string>{"B", "c", "A"}));
}

TEST_F(TopTickers, ANullTickerIsTheError) {
  auto db = openAfter("INSERT INTO universe(ticker, close) VALUES('A',10),(NULL,30)");
  ASSERT_TRUE(db);
  auto got = db->TopTickers(5);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "store: column 0 (ticker) is NULL");
}

// A damaged page of universe ends the reading early: that is an error, not a short list.
TEST_F(TopTickers, ADamagedPageIsTheError) {
  int64_t page = 0, pageSize = 0;
  {
    // Enough rows for several leaf pages, so the table's root is an interior page.
    auto db = openAfter(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000) "
        "INSERT INTO universe(ticker, close) SELECT printf('T%04d', i), i FROM n");
    ASSERT_TRUE(db);
    RawDB raw(path_);
    page = std::stoll(raw.Value("SELECT rootpage FROM sqlite_master WHERE name='universe'"));
    pageSize = std::stoll(raw.Value("PRAGMA page_size"));
  }
  {
    // Overwrite the root page's body (keeping nothing of its cell pointers).
    std::fstream f(path_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * pageSize + 8);
    std::string junk(static_cast<size_t>(pageSize - 8), '\xEE');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto db = Open(path_);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto got = (*db)->TopTickers(400);
  ASSERT_FALSE(got.has_value()) << got->size() << " tickers read";
  EXPECT_NE(got.error().Text().find("malformed"), std::string_view::npos) << got.error().Text();
}

}  // namespace
}  // namespace store
