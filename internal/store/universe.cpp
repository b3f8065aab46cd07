// The ticker selection: the top of the persisted universe by closing price.
#include <string_view>

#include "internal/store/db.h"

namespace store {
namespace {

constexpr std::string_view kSelectTickersSQL =
    "SELECT ticker FROM universe ORDER BY close DESC LIMIT ?";

}  // namespace

base::Result<std::vector<std::string>> DB::TopTickers(int64_t limit) {
  auto rows = Query(kSelectTickersSQL, {Value(limit)});
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> tickers;
  while (rows->Next()) {
    auto ticker = rows->Text(0);
    if (!ticker) return base::Fail(ticker.error());
    tickers.push_back(std::move(*ticker));
  }
  // A damaged page ends the iteration early: that is a failure, not a short universe.
  if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
  return tickers;
}

}  // namespace store
