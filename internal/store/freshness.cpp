// The freshness record's table, its write and its read. See freshness.h.
#include "internal/store/freshness.h"

#include <string_view>

#include "internal/store/selection.h"

namespace store {
namespace {

// The primary key on ticker keeps one row per ticker, and the ON CONFLICT(ticker) clause of
// kRecordSQL needs it to find the row to replace.
constexpr std::string_view kCreateSQL =
    "CREATE TABLE IF NOT EXISTS foreign_backfill_freshness (\n"
    "  ticker TEXT PRIMARY KEY,\n"
    "  published_day TEXT NOT NULL,\n"
    "  answered_at TEXT NOT NULL\n"
    ")";
// The new values win without a comparison, so recording an earlier published_day moves a ticker's
// row back.
constexpr std::string_view kRecordSQL =
    "INSERT INTO foreign_backfill_freshness(ticker, published_day, answered_at) VALUES (?, ?, ?)"
    " ON CONFLICT(ticker) DO UPDATE SET published_day=excluded.published_day,"
    " answered_at=excluded.answered_at";
constexpr std::string_view kTableExistsSQL =
    "SELECT 1 FROM sqlite_master WHERE type='table' AND name='foreign_backfill_freshness'";
// The selection (selection.h), each ticker looked up by the primary key.
constexpr std::string_view kSelectionSQL =
    "SELECT t.i, f.published_day FROM t JOIN foreign_backfill_freshness AS f ON f.ticker=t.ticker";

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
  // Sized up front with every slot empty, so a ticker that no step below fills already reads as
  // unknown.
  std::vector<std::optional<base::CivilDate>> out(tickers.size());
  {
    auto rows = db.Query(kTableExistsSQL);
    if (!rows) return base::Fail(rows.error());
    const bool found = rows->Next();
    // Next() returns false both for no row and for a failed read; without this check a database
    // error would pass for a missing table.
    if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
    rows->Close();
    if (!found) return out;
  }
  // The join yields no row for an unrecorded ticker, so its slot is never touched: for three
  // tickers with only the second recorded, the result is none, day, none.
  base::Error err = internal::ForEachSelectionRow(db, tickers, kSelectionSQL, {},
                                                  [&out](size_t i, const Rows& row) {
                                                    if (auto day = row.Text(1))
                                                      out[i] = base::ParseDate(*day);
                                                    // A null or unreadable day is no error, so one bad
                                                    // row does not end the read for the other tickers.
                                                    return base::Error{};
                                                  });
  if (!err.ok()) return base::Fail(err);
  return out;
}

}  // namespace store
