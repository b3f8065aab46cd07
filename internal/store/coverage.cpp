// The coverage record: its table, its writes and the one-pass read. See coverage.h.
#include "internal/store/coverage.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "internal/base/date.h"
#include "internal/store/selection.h"

namespace store {
namespace {

// One row per answered window. answered_on is the run's day (the snapshot's date); points is
// the answer's number of days (0: an answer without data; NULL: taken from a snapshot);
// snapshot_id the snapshot stored with it (NULL for an answer without data). The first index
// covers the reads; the second finds the newest snapshot accounted for.
constexpr std::string_view kCreateSQL =
    "CREATE TABLE IF NOT EXISTS foreign_backfill_coverage (\n"
    "  ticker TEXT NOT NULL,\n"
    "  first_day TEXT NOT NULL,\n"
    "  last_day TEXT NOT NULL,\n"
    "  answered_on TEXT NOT NULL,\n"
    "  points INTEGER,\n"
    "  snapshot_id INTEGER\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_foreign_backfill_coverage_ticker_last_day\n"
    "  ON foreign_backfill_coverage(ticker, last_day, first_day, answered_on, points);\n"
    "CREATE INDEX IF NOT EXISTS idx_foreign_backfill_coverage_snapshot_id\n"
    "  ON foreign_backfill_coverage(snapshot_id)";

constexpr std::string_view kTableExistsSQL =
    "SELECT 1 FROM sqlite_master WHERE type='table' AND name='foreign_backfill_coverage'";

// The window a payload names, as the command encodes it ({"symbol":…,"start":"…","end":"…",…}):
// the first '","start":"' cannot lie inside the encoded symbol, whose quotes are all escaped.
// The 41 bytes from there must read '","start":"YYYY-MM-DD","end":"YYYY-MM-DD"'; the days are
// checked to be real ones where they are read (dayOf). Selected for the snapshots of a source
// (?1) after the newest one the table accounts for (id > ?2): ticker, first_day, last_day,
// date, id. Ids only grow (AUTOINCREMENT), so this reads a range of the table's rowids.
constexpr std::string_view kSnapshotWindowsSQL =
    "SELECT ticker, substr(w, 12, 10) AS first_day, substr(w, 31, 10) AS last_day, date, id FROM"
    " (SELECT ticker, date, id,"
    " substr(payload_json, instr(payload_json, '\",\"start\":\"'), 41) AS w"
    " FROM snapshots WHERE source=?1 AND id>?2)"
    " WHERE w GLOB '\",\"start\":\"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\",\"end\":\""
    "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\"'";

constexpr std::string_view kNewestAccountedSQL =
    "SELECT IFNULL(MAX(snapshot_id), 0) FROM foreign_backfill_coverage";

constexpr std::string_view kRecordEmptySQL =
    "INSERT INTO foreign_backfill_coverage"
    "(ticker,first_day,last_day,answered_on,points,snapshot_id) VALUES(?,?,?,?,0,NULL)";

// The table's rows of the selection (selection.h), each ticker read through the first index
// (last_day >= the first day asked about, ?2); per row the index, the first and last day and
// 1 for an answer without data on the day asked about (?1) (a row whose days do not read is
// left out where it is read).
constexpr std::string_view kSelectionRowsSQL =
    "SELECT t.i, c.first_day, c.last_day,"
    " (c.points IS 0 AND c.answered_on=?1 AND c.last_day=?1)"
    " FROM t JOIN foreign_backfill_coverage AS c ON c.ticker=t.ticker AND c.last_day>=?2";

base::Result<bool> tableExists(DB& db) {
  auto rows = db.Query(kTableExistsSQL);
  if (!rows) return base::Fail(rows.error());
  const bool found = rows->Next();
  if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
  rows->Close();
  return found;
}

base::Result<int64_t> newestAccounted(DB& db) {
  auto rows = db.Query(kNewestAccountedSQL);
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) {
    if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
    return int64_t{0};
  }
  auto id = rows->Int64(0);
  rows->Close();
  return id;
}

std::optional<long long> dayOf(std::string_view text) {
  auto d = base::ParseDate(text);
  if (!d) return std::nullopt;
  return base::DaysFromCivil(*d);
}

// Adds the window [first, last] read from a row, when both read as days in order and it
// reaches `from`.
void addWindow(Coverage& c, std::string_view first, std::string_view last, long long from) {
  auto f = dayOf(first), l = dayOf(last);
  if (!f || !l || *f > *l || *l < from) return;
  AddRange(c.days, {std::max(*f, from), *l});
}

}  // namespace

void AddRange(std::vector<DayRange>& ranges, DayRange r) {
  // The common case of a read in the index's order (windows by their last day): one that
  // starts within or right after the last range only extends it.
  if (!ranges.empty() && ranges.back().first <= r.first && r.first <= ranges.back().last + 1) {
    ranges.back().last = std::max(ranges.back().last, r.last);
    return;
  }
  // The first range that ends at or after the day before r begins: everything before it stays.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), r.first - 1,
                             [](const DayRange& x, long long day) { return x.last < day; });
  auto end = it;
  while (end != ranges.end() && end->first <= r.last + 1) {
    r.first = std::min(r.first, end->first);
    r.last = std::max(r.last, end->last);
    ++end;
  }
  it = ranges.erase(it, end);
  ranges.insert(it, r);
}

base::Error PrepareCoverage(DB& db, const std::string& source) {
  auto fail = [&db](const base::Error& err) {
    (void)db.Exec("ROLLBACK");
    return base::Wrapf(err, "coverage");
  };
  if (base::Error err = db.Exec("BEGIN IMMEDIATE"); !err.ok()) return base::Wrapf(err, "coverage");
  if (base::Error err = db.Exec(kCreateSQL); !err.ok()) return fail(err);
  auto newest = newestAccounted(db);
  if (!newest) return fail(newest.error());
  const std::string insert =
      "INSERT INTO foreign_backfill_coverage"
      "(ticker,first_day,last_day,answered_on,points,snapshot_id)"
      " SELECT ticker, first_day, last_day, date, NULL, id FROM (" +
      std::string(kSnapshotWindowsSQL) + ")";
  if (base::Error err = db.Exec(insert, {source, *newest}); !err.ok()) return fail(err);
  if (base::Error err = db.Exec("COMMIT"); !err.ok()) return fail(err);
  return {};
}

base::Error RecordEmptyAnswer(DB& db, const std::string& ticker, const std::string& first,
                              const std::string& last, const std::string& day) {
  if (base::Error err = db.Exec("BEGIN IMMEDIATE"); !err.ok()) return base::Wrapf(err, "begin");
  base::Error err =
      db.Exec(kRecordEmptySQL, {TextRef{ticker}, TextRef{first}, TextRef{last}, TextRef{day}});
  if (!err.ok()) {
    err = base::Wrapf(err, "coverage");
  } else {
    err = db.Exec("COMMIT");
    if (err.ok()) return {};
    err = base::Wrapf(err, "commit");
  }
  (void)db.Exec("ROLLBACK");
  return err;
}

base::Result<std::vector<Coverage>> ReadCoverage(DB& db, const std::vector<std::string>& tickers,
                                                 const std::string& source, const std::string& from,
                                                 const std::string& day, bool snapshots) {
  std::vector<Coverage> out(tickers.size());
  const long long fromDay = dayOf(from).value_or(0);
  auto exists = tableExists(db);
  if (!exists) return base::Fail(exists.error());
  int64_t newest = 0;
  if (*exists) {
    auto accounted = newestAccounted(db);
    if (!accounted) return base::Fail(accounted.error());
    newest = *accounted;
    base::Error err = internal::ForEachSelectionRow(
        db, tickers, kSelectionRowsSQL, {day, from}, [&](size_t i, const Rows& row) {
          auto first = row.Text(1), last = row.Text(2);
          if (!first || !last) return base::Error{};  // NOT NULL columns: not reached
          Coverage& c = out[i];
          addWindow(c, *first, *last, fromDay);
          if (row.Int64(3).value_or(0) != 0) c.emptyOnDay = true;
          return base::Error{};
        });
    if (!err.ok()) return base::Fail(err);
  }

  if (!snapshots) return out;
  // The snapshots the table does not account for (all of them without the table), in one
  // pass over their ids; only the selected tickers' are kept.
  std::unordered_map<std::string_view, std::vector<size_t>> index;
  index.reserve(tickers.size());
  for (size_t i = 0; i < tickers.size(); ++i) index[tickers[i]].push_back(i);
  auto rows = db.Query(kSnapshotWindowsSQL, {source, newest});
  if (!rows) return base::Fail(rows.error());
  while (rows->Next()) {
    auto ticker = rows->Text(0);
    if (!ticker) continue;
    auto it = index.find(*ticker);
    if (it == index.end()) continue;
    auto first = rows->Text(1), last = rows->Text(2);
    if (!first || !last) continue;
    for (size_t i : it->second) addWindow(out[i], *first, *last, fromDay);
  }
  if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
  return out;
}

}  // namespace store
