// Reads of what the database holds: the schema's state and each ticker's stored foreign
// flow, and the read-only open. See state.h.
#include "internal/store/state.h"

#include <algorithm>
#include <string_view>

#include "internal/store/embed.h"
#include "internal/store/selection.h"

namespace store {
namespace {

constexpr std::string_view kTablesSQL =
    "SELECT name FROM sqlite_master WHERE type='table' AND name IN "
    "('schema_migrations','universe','snapshots','foreign_flow')";
constexpr std::string_view kJournalNamesSQL = "SELECT name FROM schema_migrations";

// The newest real day not after the run's day: the primary key (ticker, date) searched
// backwards from that day, stopping at the first value that is a calendar day written
// YYYY-MM-DD (a day moved by "+0 days" gives back such a text unchanged, and moves any other,
// as 2025-02-30, to another day). The first row of that walk is nearly always one, so it stays
// one index search. The snapshot's EXISTS is a search of idx_snapshots_ticker_date_source on
// all three of its columns.
constexpr std::string_view kFlowStateSQL =
    "SELECT (SELECT date FROM foreign_flow WHERE ticker=?1 AND date<=?2"
    " AND date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(date, '+0 days') IS date"
    " ORDER BY date DESC LIMIT 1),"
    " EXISTS(SELECT 1 FROM snapshots WHERE ticker=?1 AND date=?2 AND source=?3)";

// The whole-list form (selection.h): each ticker of t looked up as above, with the day as ?1
// and the source as ?2.
constexpr std::string_view kFlowStatesSQL =
    "SELECT t.i, (SELECT date FROM foreign_flow WHERE ticker=t.ticker AND date<=?1"
    " AND date GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(date, '+0 days') IS date"
    " ORDER BY date DESC LIMIT 1),"
    " EXISTS(SELECT 1 FROM snapshots WHERE ticker=t.ticker AND date=?1 AND source=?2)"
    " FROM t ORDER BY t.i";

// Reads the two columns from `first` on: the newest real day, the snapshot.
base::Result<FlowState> readState(const Rows& rows, int first) {
  FlowState s;
  if (!rows.IsNull(first)) {
    auto day = rows.Text(first);
    if (!day) return base::Fail(day.error());
    s.newestDay = std::move(*day);
  }
  auto stored = rows.Int64(first + 1);
  if (!stored) return base::Fail(stored.error());
  s.snapshotOnDay = *stored != 0;
  return s;
}

}  // namespace

base::Result<SchemaState> ReadSchemaState(DB& db) {
  SchemaState s;
  {
    auto rows = db.Query(kTablesSQL);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      auto name = rows->Text(0);
      if (!name) return base::Fail(name.error());
      if (*name == "schema_migrations") s.hasJournal = true;
      if (*name == "universe") s.hasUniverse = true;
      if (*name == "snapshots") s.hasSnapshots = true;
      if (*name == "foreign_flow") s.hasForeignFlow = true;
    }
    if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
  }
  std::vector<std::string> recorded;
  if (s.hasJournal) {
    auto rows = db.Query(kJournalNamesSQL);
    if (!rows) return base::Fail(rows.error());
    while (rows->Next()) {
      if (rows->IsNull(0)) continue;
      auto name = rows->Text(0);
      if (!name) return base::Fail(name.error());
      recorded.push_back(std::move(*name));
    }
    if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
  }
  auto entries = migrationsFS.ReadDir("migrations");
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    std::string name = "migrations/" + e.name;
    if (std::find(recorded.begin(), recorded.end(), name) == recorded.end()) {
      s.pendingMigrations.push_back(std::move(name));
    }
  }
  std::sort(s.pendingMigrations.begin(), s.pendingMigrations.end());
  return s;
}

base::Result<FlowState> ReadFlowState(DB& db, const std::string& ticker, const std::string& source,
                                      const std::string& day) {
  auto rows = db.Query(kFlowStateSQL, {ticker, day, source});
  if (!rows) return base::Fail(rows.error());
  if (!rows->Next()) {
    if (base::Error err = rows->Err(); !err.ok()) return base::Fail(err);
    return base::Fail(base::Errorf("store: no state row"));
  }
  auto s = readState(*rows, 0);
  rows->Close();
  return s;
}

base::Result<std::vector<FlowState>> ReadFlowStates(DB& db, const std::vector<std::string>& tickers,
                                                    const std::string& source,
                                                    const std::string& day) {
  std::vector<FlowState> out;
  out.reserve(tickers.size());
  base::Error err = internal::ForEachSelectionRow(
      db, tickers, kFlowStatesSQL, {day, source}, [&out](size_t i, const Rows& row) {
        // Rows come in the order of t.i: out must stay index for index with `tickers`.
        if (i != out.size()) return base::Errorf("store: state rows out of order");
        auto s = readState(row, 1);
        if (!s) return s.error();
        out.push_back(std::move(*s));
        return base::Error{};
      });
  if (!err.ok()) return base::Fail(err);
  if (out.size() != tickers.size()) return base::Fail(base::Errorf("store: state rows missing"));
  return out;
}

}  // namespace store
