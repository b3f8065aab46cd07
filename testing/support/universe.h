// Test helper: a database of the store (migrated by store::Open) whose universe holds the
// given tickers, as the routine that fills it would have left it.
//
// Failures are test failures (GoogleTest): a database that does not open or a row that is
// refused is reported and the rest is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// One row of the universe: the ticker and its last close.
using UniverseRow = std::pair<std::string, int64_t>;

// Adds `rows` to the universe of the database at `dbPath`, in one transaction. With `date`
// each row also gets that date; without it the column keeps its default.
void SeedUniverse(const std::string& dbPath, const std::vector<UniverseRow>& rows,
                  std::optional<std::string> date = std::nullopt);

// `count` tickers named `prefix` and a four-digit number from 0001 on, the first closing at
// `firstClose` and each next one 1 lower: {"T0001", 100000}, {"T0002", 99999}, ...
std::vector<UniverseRow> NumberedTickers(const std::string& prefix, int count, int64_t firstClose);

// `tickers` in order with closes falling by 1 from `firstClose`.
std::vector<UniverseRow> FallingCloses(const std::vector<std::string>& tickers, int64_t firstClose);

}  // namespace testsupport
