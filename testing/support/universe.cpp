/*
 * Writes rows into the universe table through the store, and builds such rows with closes that
 * differ within one call.
 */
#include "testing/support/universe.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "internal/store/db.h"

namespace testsupport {

void SeedUniverse(const std::string& dbPath, const std::vector<UniverseRow>& rows,
                  std::optional<std::string> date) {
  auto db = store::Open(dbPath);
  ASSERT_TRUE(db) << db.error().Text();
  ASSERT_TRUE((*db)->Exec("BEGIN").ok());
  for (const auto& [ticker, close] : rows) {
    // Without a date the column is left out of the INSERT, since binding NULL would override its
    // default.
    auto err =
        date ? (*db)->Exec("INSERT INTO universe(ticker, close, date) VALUES(?, ?, ?)",
                           {ticker, close, *date})
             : (*db)->Exec("INSERT INTO universe(ticker, close) VALUES(?, ?)", {ticker, close});
    ASSERT_TRUE(err.ok()) << ticker << ": " << err.Text();
  }
  ASSERT_TRUE((*db)->Exec("COMMIT").ok());
}

std::vector<UniverseRow> NumberedTickers(const std::string& prefix, int count, int64_t firstClose) {
  std::vector<UniverseRow> out;
  for (int i = 0; i < count; ++i) {
    char number[16];
    // Zero padding keeps text order equal to number order up to 9999: i = 6 gives "0007", while i
    // = 9999 gives the five-digit "10000".
    std::snprintf(number, sizeof number, "%04d", i + 1);
    out.emplace_back(prefix + number, firstClose - i);
  }
  return out;
}

std::vector<UniverseRow> FallingCloses(const std::vector<std::string>& tickers,
                                       int64_t firstClose) {
  std::vector<UniverseRow> out;
  // The decrement takes effect after the value is used, so three tickers from 50 close at 50, 49
  // and 48.
  for (const auto& t : tickers) out.emplace_back(t, firstClose--);
  return out;
}

}  // namespace testsupport
