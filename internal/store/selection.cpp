// The chunked query over a selection of tickers. See selection.h.
#include "internal/store/selection.h"

#include <algorithm>
#include <cstdint>

namespace store::internal {

base::Error ForEachSelectionRow(DB& db, const std::vector<std::string>& tickers,
                                std::string_view select, const std::vector<Value>& params,
                                const std::function<base::Error(size_t i, const Rows& row)>& row) {
  for (size_t at = 0; at < tickers.size(); at += kSelectionChunk) {
    const size_t n = std::min(kSelectionChunk, tickers.size() - at);
    // The VALUES come first in the text, so their first pair is numbered past `params`; the
    // pairs after it take the next numbers in order.
    std::string sql = "WITH t(i, ticker) AS (VALUES (?" + std::to_string(params.size() + 1) + ",?" +
                      std::to_string(params.size() + 2) + ")";
    std::vector<Value> bound = params;
    bound.reserve(params.size() + 2 * n);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) sql += ",(?,?)";
      bound.emplace_back(static_cast<int64_t>(at + i));
      bound.emplace_back(tickers[at + i]);
    }
    sql += ") ";
    sql += select;
    auto rows = db.Query(sql, bound);
    if (!rows) return rows.error();
    while (rows->Next()) {
      auto i = rows->Int64(0);
      if (!i) return i.error();
      if (*i < static_cast<int64_t>(at) || *i >= static_cast<int64_t>(at + n)) {
        return base::Errorf("store: a selection row names no ticker of its chunk");
      }
      if (base::Error err = row(static_cast<size_t>(*i), *rows); !err.ok()) return err;
    }
    if (base::Error err = rows->Err(); !err.ok()) return err;
  }
  return {};
}

}  // namespace store::internal
