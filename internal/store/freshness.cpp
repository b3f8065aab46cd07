// The freshness record's table, its write and its read. See freshness.h.
#include "internal/store/freshness.h"

#include <algorithm>
#include <string_view>

namespace store {
namespace {

constexpr std::string_view kCreateSQL =
    "CREATE TABLE IF NOT EXISTS foreign_backfill_freshness (\n"
    "  ticker TEXT PRIMARY KEY,\n"
    "  published_day TEXT NOT NULL,\n"
    "  answered_at TEXT NOT NULL\n"
    ")";
constexpr std::string_view kRecordSQL =
    "INSERT INTO foreign_backfill_freshness(ticker, published_day, answered_at) VALUES (?, ?, ?)"
    " ON CONFLICT(ticker) DO UPDATE SET published_day=excluded.published_day,"
    " answered_at=excluded.answered_at";
constexpr std::string_view kTableExistsSQL =
    "SELECT 1 FROM sqlite_master WHERE type='table' AND name='foreign_backfill_freshness'";
// The tickers as a VALUES table of (index, ticker), each looked up by the primary key.
constexpr std::string_view kChunkHeadSQL = "WITH t(i, ticker) AS (VALUES ";
constexpr std::string_view kChunkTailSQL =
    ") SELECT t.i, f.published_day FROM t JOIN foreign_backfill_freshness AS f"
    " ON f.ticker=t.ticker";
constexpr size_t kChunk = 400;

}  // namespace

base::Error PrepareFreshness(DB& db) {
  if (base::Error err = db.Exec(kCreateSQL); !err.ok()) return base::Wrapf(err, "freshness");
  return {};
}

base::Error RecordFreshness(DB& db, const std::string& ticker, base::CivilDate published,
                            const std::string& answeredAt) {
  if (base::Error err = db.Exec(kRecordSQL, {ticker, base::FormatDate(published), answeredAt});
      !err.ok()) {
    return base::Wrapf(err, "freshness");
  }
  return {};
}

base::Result<std::vector<std::optional<base::CivilDate>>> ReadFreshness(
    DB& db, const std::vector<std::string>& tickers) {
  std::vector<std::optional<base::CivilDate>> out(tickers.size());
  {
    auto rows = db.Query(kTableExistsSQL);
    if (!rows) return base::Fail(rows.error());
    const bool found = rows->Next();
    if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
    rows->Close();
    if (!found) return out;
  }
  for (size_t at = 0; at < tickers.size(); at += kChunk) {
    const size_t n = std::min(kChunk, tickers.size() - at);
    std::string sql(kChunkHeadSQL);
    std::vector<Value> params;
    params.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
      sql += i == 0 ? "(?,?)" : ",(?,?)";
      params.emplace_back(static_cast<int64_t>(at + i));
      params.emplace_back(tickers[at + i]);
    }
    sql += kChunkTailSQL;
    auto rows = db.Query(sql, params);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      auto i = rows->Int64(0);
      auto day = rows->Text(1);
      if (!i || !day || *i < 0 || static_cast<size_t>(*i) >= out.size()) continue;
      out[static_cast<size_t>(*i)] = base::ParseDate(*day);
    }
    if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
  }
  return out;
}

}  // namespace store
