#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/testutil.h"

namespace store {
namespace {

using testing::RawDB;
using testing::TempDir;

TEST(TopTickers, HighestCloseFirstUpToTheLimit) {
  TempDir dir;
  std::string path = dir.File("u.db");
  auto db = Open(path);
  ASSERT_TRUE(db.has_value());
  RawDB raw(path);
  raw.MustExec("INSERT INTO universe(ticker, close) VALUES('A',10),('B',30),('c',20)");
  EXPECT_EQ(*(*db)->TopTickers(2), (std::vector<std::string>{"B", "c"}));
  EXPECT_EQ(*(*db)->TopTickers(1000000), (std::vector<std::string>{"B", "c", "A"}));
}

TEST(TopTickers, ANullTickerIsTheError) {
  TempDir dir;
  std::string path = dir.File("u.db");
  auto db = Open(path);
  ASSERT_TRUE(db.has_value());
  RawDB raw(path);
  raw.MustExec("INSERT INTO universe(ticker, close) VALUES('A',10),(NULL,30)");
  auto got = (*db)->TopTickers(5);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "store: column 0 (ticker) is NULL");
}

// A damaged page of universe ends the reading early: that is an error, not a short list.
TEST(TopTickers, ADamagedPageIsTheError) {
  TempDir dir;
  std::string path = dir.File("u.db");
  int64_t page = 0, pageSize = 0;
  {
    auto db = Open(path);
    ASSERT_TRUE(db.has_value());
    RawDB raw(path);
    // Enough rows for several leaf pages, so the table's root is an interior page.
    raw.MustExec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 2000) "
        "INSERT INTO universe(ticker, close) SELECT printf('T%04d', i), i FROM n");
    page = std::stoll(raw.Value("SELECT rootpage FROM sqlite_master WHERE name='universe'"));
    pageSize = std::stoll(raw.Value("PRAGMA page_size"));
  }
  {
    // Overwrite the root page's body (keeping nothing of its cell pointers).
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * pageSize + 8);
    std::string junk(static_cast<size_t>(pageSize - 8), '\xEE');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto db = Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto got = (*db)->TopTickers(400);
  ASSERT_FALSE(got.has_value()) << got->size() << " tickers read";
  EXPECT_NE(got.error().Text().find("malformed"), std::string_view::npos) << got.error().Text();
}

}  // namespace
}  // namespace store
