// One query over a selection of tickers: the tickers go in as a VALUES table t(i, ticker), at
// most kSelectionChunk of them a statement, so a selection of any size stays within SQLite's
// limit of bound parameters and the statement is compiled once a chunk.
//
// Private to the store (state.cpp, coverage.cpp, freshness.cpp). Thread-safety as DB.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"

namespace store::internal {

inline constexpr size_t kSelectionChunk = 400;

// Runs "WITH t(i, ticker) AS (VALUES …) " + `select` once per chunk of `tickers`, where t.i is
// the ticker's index in `tickers` (over the whole selection, not the chunk) and `params` are
// ?1, ?2, … of `select` in every chunk. `select`'s first column must be t.i: each row is
// handed to `row` with that index (checked to lie within `tickers`). Stops at the first error,
// the query's or one that `row` returns.
base::Error ForEachSelectionRow(DB& db, const std::vector<std::string>& tickers,
                                std::string_view select, const std::vector<Value>& params,
                                const std::function<base::Error(size_t i, const Rows& row)>& row);

}  // namespace store::internal
