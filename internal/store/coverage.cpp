// The coverage record: its table, its writes and the one-pass read. See coverage.h.
#include "internal/store/coverage.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "internal/base/date.h"
#include "internal/base/escape.h"
#include "internal/store/selection.h"

namespace store {
namespace {

// ---- the table ------------------------------------------------------------------------------

// One row per answer, or per covered stretch once merged. first_day and last_day are the days
// the answer proves (CoveredDays); answered_on the day of the call (for a row taken from a
// snapshot, the UTC day of its fetched_at; for a merged row, the newest of its rows); points
// the answer's number of days (0: an answer without data; NULL: taken from a snapshot; for a
// merged row the sum of its rows'); snapshot_id the snapshot stored with it (NULL for an
// answer without data; for a merged row the newest of its rows'); suspect 1 for an answer
// without data inside the ticker's stored stretch, not yet confirmed.
//
// The text as SQLite keeps it in sqlite_schema, which is how an existing table's shape is
// checked: the table as this command makes it, and as the earlier form (without suspect)
// becomes by the ALTER TABLE below, are the same text.
constexpr std::string_view kTableText =
    "CREATE TABLE foreign_backfill_coverage (\n"
    "  ticker TEXT NOT NULL,\n"
    "  first_day TEXT NOT NULL,\n"
    "  last_day TEXT NOT NULL,\n"
    "  answered_on TEXT NOT NULL,\n"
    "  points INTEGER,\n"
    "  snapshot_id INTEGER\n"
    ", suspect INTEGER NOT NULL DEFAULT 0)";
// The earlier form: answers recorded by the window asked for and snapshots taken in by the
// window their payload names.
constexpr std::string_view kEarlierTableText =
    "CREATE TABLE foreign_backfill_coverage (\n"
    "  ticker TEXT NOT NULL,\n"
    "  first_day TEXT NOT NULL,\n"
    "  last_day TEXT NOT NULL,\n"
    "  answered_on TEXT NOT NULL,\n"
    "  points INTEGER,\n"
    "  snapshot_id INTEGER\n"
    ")";
constexpr std::string_view kAddSuspectSQL =
    "ALTER TABLE foreign_backfill_coverage ADD COLUMN suspect INTEGER NOT NULL DEFAULT 0";

// The indexes, as kept in sqlite_schema. The first covers the reads; the second finds the
// newest snapshot accounted for; the third is the earlier form's read index, dropped when the
// table is brought to this form.
struct Index {
  std::string_view name, text;
};
constexpr Index kReadIndex = {
    "idx_foreign_backfill_coverage_ticker_last_day_suspect",
    "CREATE INDEX idx_foreign_backfill_coverage_ticker_last_day_suspect\n"
    "  ON foreign_backfill_coverage(ticker, last_day, first_day, answered_on, points, suspect)"};
constexpr Index kSnapshotIndex = {"idx_foreign_backfill_coverage_snapshot_id",
                                  "CREATE INDEX idx_foreign_backfill_coverage_snapshot_id\n"
                                  "  ON foreign_backfill_coverage(snapshot_id)"};
constexpr Index kEarlierReadIndex = {
    "idx_foreign_backfill_coverage_ticker_last_day",
    "CREATE INDEX idx_foreign_backfill_coverage_ticker_last_day\n"
    "  ON foreign_backfill_coverage(ticker, last_day, first_day, answered_on, points)"};
constexpr std::array<Index, 3> kIndexes = {kReadIndex, kSnapshotIndex, kEarlierReadIndex};

// "CREATE TABLE x" -> "CREATE TABLE IF NOT EXISTS x", and the same for an index.
std::string ifNotExists(std::string_view text, std::string_view head) {
  return std::string(head) + " IF NOT EXISTS" + std::string(text.substr(head.size()));
}

// Every schema object that is the table, sits on it, or bears the name of one of its indexes
// (SQLite's names ignore ASCII case).
constexpr std::string_view kSchemaSQL =
    "SELECT type, name, tbl_name, sql FROM sqlite_schema"
    " WHERE lower(name) IN ('foreign_backfill_coverage',"
    " 'idx_foreign_backfill_coverage_ticker_last_day_suspect',"
    " 'idx_foreign_backfill_coverage_snapshot_id', 'idx_foreign_backfill_coverage_ticker_last_day')"
    " OR lower(tbl_name)='foreign_backfill_coverage'";

enum class Shape { kNone, kEarlier, kCurrent };

base::Error notOurs(std::string_view why) {
  return base::Errorf(
      "coverage: the table foreign_backfill_coverage is not one this command keeps (%s): rename "
      "or drop it, and the next run makes it anew",
      std::string(why).c_str());
}

// The shape of the table as the schema holds it; an error naming the table when it is not one
// this command makes.
base::Result<Shape> readShape(DB& db) {
  auto rows = db.Query(kSchemaSQL);
  if (!rows) return base::Fail(base::Wrapf(rows.error(), "coverage"));
  Shape shape = Shape::kNone;
  std::string problem;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
  };
  while (rows->Next()) {
    auto type = rows->Text(0), name = rows->Text(1), table = rows->Text(2);
    if (!type || !name || !table) continue;  // NOT NULL in every schema
    const std::string sql = rows->IsNull(3) ? "" : rows->Text(3).value_or("");
    if (!problem.empty()) continue;  // the first one found is said
    const bool onOurs = lower(*table) == kCoverageTable;
    if (lower(*name) == kCoverageTable) {
      if (*type != "table") {
        problem = "it is a " + base::EscapeLogText(*type);
      } else if (sql == kTableText) {
        shape = Shape::kCurrent;
      } else if (sql == kEarlierTableText) {
        shape = Shape::kEarlier;
      } else {
        problem = "its columns or constraints are not the command's";
      }
      continue;
    }
    if (*type == "trigger" && onOurs) {
      problem = "the trigger " + base::EscapeLogText(*name) + " acts on it";
      continue;
    }
    if (*type != "index") continue;  // a view reading it changes nothing of its writes
    const bool known = std::any_of(kIndexes.begin(), kIndexes.end(), [&](const Index& i) {
      return *name == i.name && sql == i.text;
    });
    if (!known && onOurs) {
      problem = "the index " + base::EscapeLogText(*name) + " is not one of the command's";
    } else if (!onOurs) {
      problem = "its index " + base::EscapeLogText(*name) + " is made on the table " +
                base::EscapeLogText(*table);
    }
  }
  if (base::Error err = rows->Err(); !err.ok()) return base::Fail(base::Wrapf(err, "coverage"));
  if (!problem.empty()) return base::Fail(notOurs(problem));
  return shape;
}

// ---- SQL pieces -------------------------------------------------------------------------------

// True when the text `x` is a real calendar day written YYYY-MM-DD.
std::string realDay(std::string_view x) {
  const std::string v(x);
  return "(" + v + " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND date(" + v +
         ", '+0 days') IS " + v + ")";
}

// The point days of a payload `p` as plain JSON: joined to its snapshot, one row f per member
// of an object of its "data" list, kept when it is a "date" naming a real day (pointWhere). A
// payload that is not valid JSON holds none.
std::string pointsFrom(std::string_view p) {
  const std::string v(p);
  return "json_each(CASE WHEN json_valid(" + v + ") THEN " + v +
         " END, '$.data') AS e, json_each(CASE WHEN e.type='object' THEN e.value END) AS f";
}
const std::string kPointWhere = "f.key='date' AND f.type='text' AND " + realDay("f.value");

// The day of the call of a snapshot's answer: the UTC day of its fetched_at, or its date when
// that does not read.
const std::string kSnapshotAnsweredOn = "CASE WHEN " + realDay("substr(s.fetched_at, 1, 10)") +
                                        " THEN substr(s.fetched_at, 1, 10) ELSE s.date END";

// The snapshots of a source (?1) after the newest one the table accounts for (id > ?2), each
// with the span of its real point days: ticker, first_day, last_day, answered_on, id. Ids only
// grow (AUTOINCREMENT), so this reads a range of the table's rowids; a snapshot without a real
// point day is left out.
const std::string kSnapshotSpansSQL =
    "SELECT s.ticker AS ticker, min(f.value) AS first_day, max(f.value) AS last_day, " +
    kSnapshotAnsweredOn + " AS answered_on, s.id AS id FROM snapshots AS s, " +
    pointsFrom("s.payload_json") + " WHERE s.source=?1 AND s.id>?2 AND " + kPointWhere +
    " GROUP BY s.id";

constexpr std::string_view kNewestAccountedSQL =
    "SELECT IFNULL(MAX(snapshot_id), 0) FROM foreign_backfill_coverage";

// True when ticker `t` has a real day stored before the day `first` and one after `last` but
// not after `day` (SQL expressions all): an answer without data for [first, last] lies inside
// its stored stretch.
std::string insideStretch(std::string_view t, std::string_view first, std::string_view last,
                          std::string_view day) {
  const std::string tk(t), a(first), b(last), d(day);
  return "(EXISTS(SELECT 1 FROM foreign_flow WHERE ticker=" + tk + " AND date<" + a + " AND " +
         realDay("date") + ") AND EXISTS(SELECT 1 FROM foreign_flow WHERE ticker=" + tk +
         " AND date>" + b + " AND date<=" + d + " AND " + realDay("date") + "))";
}

// ---- the earlier form ---------------------------------------------------------------------

// A row `r` of the earlier form as this form has it: an answer with data covers what it was
// asked for (its days) and named (its snapshot's "start" and "end"), or, when the named
// window does not read, its snapshot's real point days; a row taken from a snapshot covers
// the snapshot's real point days; an answer without data keeps its days and is suspect when
// it lies inside the stored stretch. A row whose days do not read, and an answer with data
// whose snapshot is gone, stay as they are; first_day NULL: it proves nothing.
std::string earlierPointDay(const char* agg) {
  return std::string("(SELECT ") + agg + "(f.value) FROM snapshots AS s, " +
         pointsFrom("s.payload_json") + " WHERE s.id=r.snapshot_id AND " + kPointWhere + ")";
}
std::string earlierNamed(const char* member) {
  return std::string("(SELECT json_extract(CASE WHEN json_valid(payload_json) THEN payload_json") +
         " END, '$." + member + "') FROM snapshots WHERE id=r.snapshot_id)";
}
std::string earlierDay(bool first) {
  const std::string own = first ? "r.first_day" : "r.last_day";
  const std::string named = earlierNamed(first ? "start" : "end");
  const std::string span = earlierPointDay(first ? "min" : "max");
  const std::string namedReads = realDay(earlierNamed("start")) + " AND " +
                                 realDay(earlierNamed("end")) + " AND " + earlierNamed("start") +
                                 "<=" + earlierNamed("end");
  const std::string clip = first ? "max" : "min";
  return "CASE WHEN NOT (" + realDay("r.first_day") + " AND " + realDay("r.last_day") + ") THEN " +
         own + " WHEN r.points IS NULL THEN " + span + " WHEN r.points>0 AND EXISTS(SELECT 1 FROM" +
         " snapshots WHERE id=r.snapshot_id) THEN " + clip + "(" + own + ", CASE WHEN " +
         namedReads + " THEN " + named + " ELSE " + span + " END) ELSE " + own + " END";
}
std::string earlierSuspect() {
  return "(r.points IS 0 AND " + realDay("r.first_day") + " AND " + realDay("r.last_day") +
         " AND " + insideStretch("r.ticker", "r.first_day", "r.last_day", "r.answered_on") + ")";
}

// The earlier form's rows as this form reads them (the read of a table no run has brought to
// this form yet).
std::string earlierRowsSQL() {
  return "SELECT r.ticker AS ticker, " + earlierDay(true) + " AS first_day, " + earlierDay(false) +
         " AS last_day, r.answered_on AS answered_on, r.points AS points, " + earlierSuspect() +
         " AS suspect FROM foreign_backfill_coverage AS r";
}

// Brings the earlier form to this one: the column, every row as earlierRowsSQL reads it (one
// that proves nothing goes first), the read index.
base::Error bringToThisForm(DB& db) {
  if (base::Error err = db.Exec(kAddSuspectSQL); !err.ok()) return err;
  const std::string first = "(" + earlierDay(true) + ")", last = "(" + earlierDay(false) + ")";
  const std::string remove = "DELETE FROM foreign_backfill_coverage AS r WHERE " + first +
                             " IS NULL OR " + last + " IS NULL OR " + first + ">" + last;
  if (base::Error err = db.Exec(remove); !err.ok()) return err;
  const std::string update = "UPDATE foreign_backfill_coverage AS r SET first_day=" + first +
                             ", last_day=" + last + ", suspect=" + earlierSuspect();
  if (base::Error err = db.Exec(update); !err.ok()) return err;
  return db.Exec("DROP INDEX IF EXISTS " + std::string(kEarlierReadIndex.name));
}

// ---- merging -------------------------------------------------------------------------------

// A ticker's rows that may be merged: not suspect, answered before the newest day of the
// record (the rows of that day stay as they are: an answer without data of the day's own
// up-to-date call is read by its day), with real days in order, and not added by this merge
// (rowid <= ?1). Grouped per ticker into covered stretches (a row that starts after the
// furthest day of the rows before it, plus one, starts the next), n the rows of its group.
constexpr std::string_view kMergeGroupsSQL =
    "WITH m AS (SELECT rowid AS id, ticker, first_day, last_day, answered_on, points, snapshot_id"
    " FROM foreign_backfill_coverage WHERE rowid<=?1 AND suspect=0"
    " AND answered_on<(SELECT max(answered_on) FROM foreign_backfill_coverage)"
    " AND first_day GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
    " AND date(first_day, '+0 days') IS first_day"
    " AND last_day GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
    " AND date(last_day, '+0 days') IS last_day AND first_day<=last_day),"
    " o AS (SELECT *, max(last_day) OVER (PARTITION BY ticker ORDER BY first_day, last_day"
    " ROWS BETWEEN UNBOUNDED PRECEDING AND 1 PRECEDING) AS reach FROM m),"
    " g AS (SELECT *, sum(reach IS NULL OR first_day>date(reach, '+1 day')) OVER (PARTITION BY"
    " ticker ORDER BY first_day, last_day ROWS UNBOUNDED PRECEDING) AS grp FROM o),"
    " h AS (SELECT *, count(*) OVER (PARTITION BY ticker, grp) AS n FROM g) ";

base::Error mergeStretches(DB& db) {
  auto newest = db.Query("SELECT IFNULL(MAX(rowid), 0) FROM foreign_backfill_coverage");
  if (!newest) return newest.error();
  int64_t last = 0;
  if (newest->Next()) {
    auto v = newest->Int64(0);
    if (!v) return v.error();
    last = *v;
  }
  if (base::Error err = newest->Err(); !err.ok()) return err;
  newest->Close();
  const std::string insert =
      "INSERT INTO foreign_backfill_coverage"
      "(ticker,first_day,last_day,answered_on,points,snapshot_id,suspect) " +
      std::string(kMergeGroupsSQL) +
      "SELECT ticker, min(first_day), max(last_day), max(answered_on), sum(points),"
      " max(snapshot_id), 0 FROM h WHERE n>1 GROUP BY ticker, grp";
  if (base::Error err = db.Exec(insert, {last}); !err.ok()) return err;
  const std::string remove = "DELETE FROM foreign_backfill_coverage WHERE rowid IN (" +
                             std::string(kMergeGroupsSQL) + "SELECT id FROM h WHERE n>1)";
  return db.Exec(remove, {last});
}

// ---- reads ---------------------------------------------------------------------------------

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

std::string dayText(long long day) { return base::FormatDate(base::CivilFromDays(day)); }

// Adds the window [first, last] read from a row, when both read as days in order and it
// reaches `from`.
void addWindow(Coverage& c, std::string_view first, std::string_view last, long long from) {
  auto f = dayOf(first), l = dayOf(last);
  if (!f || !l || *f > *l || *l < from) return;
  AddRange(c.days, {std::max(*f, from), *l});
}

// The rows of the selection (selection.h) from `source` (the table, or the earlier form's rows
// as this form reads them), each ticker's read through the first index (last_day >= the first
// day asked about, ?2), a suspect row only on its own day (?1); per row the index, the first
// and last day and 1 for an answer without data on the day asked about (a row whose days do
// not read is left out where it is read).
std::string selectionRowsSQL(std::string_view source) {
  return "SELECT t.i, c.first_day, c.last_day,"
         " (c.points IS 0 AND c.answered_on=?1 AND c.last_day=?1) FROM t JOIN " +
         std::string(source) +
         " AS c ON c.ticker=t.ticker AND c.last_day>=?2 WHERE c.suspect=0 OR c.answered_on=?1";
}

}  // namespace

std::optional<DayRange> CoveredDays(const AnsweredWindow& answer, std::optional<DayRange> points) {
  const auto first = dayOf(answer.askedFirst), last = dayOf(answer.askedLast);
  if (!first || !last || *first > *last) return std::nullopt;
  const auto start = dayOf(answer.namedStart), end = dayOf(answer.namedEnd);
  DayRange proven;
  if (start && end && *start <= *end) {
    proven = {*start, *end};
  } else if (points) {
    proven = *points;
  } else {
    return std::nullopt;
  }
  const DayRange r{std::max(*first, proven.first), std::min(*last, proven.last)};
  if (r.first > r.last) return std::nullopt;
  return r;
}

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
  if (base::Error err = db.Exec("BEGIN IMMEDIATE"); !err.ok()) {
    // A stop ended the wait for the lock: the run stops, it did not fail.
    if (db.StoppedWaiting()) return base::Wrapf(ErrStopped, "coverage");
    return base::Wrapf(err, "coverage");
  }
  auto fail = [&db](const base::Error& err) {
    (void)db.Exec("ROLLBACK");
    return err;
  };
  auto shape = readShape(db);
  if (!shape) return fail(shape.error());
  base::Error err;
  if (*shape == Shape::kNone) {
    err = db.Exec(ifNotExists(kTableText, "CREATE TABLE"));
  } else if (*shape == Shape::kEarlier) {
    err = bringToThisForm(db);
  }
  for (const Index& index : {kReadIndex, kSnapshotIndex}) {
    if (err.ok()) err = db.Exec(ifNotExists(index.text, "CREATE INDEX"));
  }
  if (!err.ok()) return fail(base::Wrapf(err, "coverage"));
  auto newest = newestAccounted(db);
  if (!newest) return fail(base::Wrapf(newest.error(), "coverage"));
  const std::string insert =
      "INSERT INTO foreign_backfill_coverage"
      "(ticker,first_day,last_day,answered_on,points,snapshot_id)"
      " SELECT ticker, first_day, last_day, answered_on, NULL, id FROM (" +
      kSnapshotSpansSQL + ")";
  if (err = db.Exec(insert, {source, *newest}); !err.ok()) {
    return fail(base::Wrapf(err, "coverage"));
  }
  if (err = mergeStretches(db); !err.ok()) return fail(base::Wrapf(err, "coverage"));
  if (err = db.Exec("COMMIT"); !err.ok()) return fail(base::Wrapf(err, "coverage"));
  return {};
}

base::Result<EmptyAnswer> RecordEmptyAnswer(DB& db, const std::string& ticker,
                                            const AnsweredWindow& answer) {
  const std::optional<DayRange> days = CoveredDays(answer);
  if (!days) return EmptyAnswer::kNothing;
  const std::string first = dayText(days->first), last = dayText(days->last);
  if (base::Error err = db.Exec("BEGIN IMMEDIATE"); !err.ok()) {
    return base::Fail(base::Wrapf(err, "begin"));
  }
  auto fail = [&db](const base::Error& err, const char* step) {
    (void)db.Exec("ROLLBACK");
    return base::Fail(base::Wrapf(err, "%s", step));
  };
  const std::vector<Value> params = {ticker, first, last, answer.answeredOn};
  bool suspect = false;
  {
    auto rows = db.Query("SELECT " + insideStretch("?1", "?2", "?3", "?4"), params);
    if (!rows) return fail(rows.error(), "coverage");
    if (rows->Next()) suspect = rows->Int64(0).value_or(0) != 0;
    if (base::Error err = rows->Err(); !err.ok()) return fail(err, "coverage");
    rows->Close();
  }
  if (base::Error err = db.Exec("INSERT INTO foreign_backfill_coverage"
                                "(ticker,first_day,last_day,answered_on,points,snapshot_id,suspect)"
                                " VALUES(?1,?2,?3,?4,0,NULL,?5)",
                                {ticker, first, last, answer.answeredOn, int64_t{suspect ? 1 : 0}});
      !err.ok()) {
    return fail(err, "coverage");
  }
  EmptyAnswer verdict = suspect ? EmptyAnswer::kSuspect : EmptyAnswer::kCovered;
  if (suspect) {
    // The days that an earlier day's suspect answer held too are confirmed: they count.
    if (base::Error err = db.Exec(
            "INSERT INTO foreign_backfill_coverage"
            "(ticker,first_day,last_day,answered_on,points,snapshot_id,suspect)"
            " SELECT ticker, max(first_day, ?2), min(last_day, ?3), ?4, 0, NULL, 0"
            " FROM foreign_backfill_coverage WHERE ticker=?1 AND suspect=1 AND answered_on<?4"
            " AND first_day<=?3 AND last_day>=?2",
            params);
        !err.ok()) {
      return fail(err, "coverage");
    }
    auto changed = db.Query("SELECT changes()");
    if (!changed) return fail(changed.error(), "coverage");
    if (changed->Next() && changed->Int64(0).value_or(0) > 0) verdict = EmptyAnswer::kConfirmed;
    changed->Close();
  }
  if (base::Error err = db.Exec("COMMIT"); !err.ok()) return fail(err, "commit");
  return verdict;
}

base::Result<std::vector<Coverage>> ReadCoverage(DB& db, const std::vector<std::string>& tickers,
                                                 const std::string& source, const std::string& from,
                                                 const std::string& day, bool snapshots) {
  std::vector<Coverage> out(tickers.size());
  const long long fromDay = dayOf(from).value_or(0);
  auto shape = readShape(db);
  if (!shape) return base::Fail(shape.error());
  int64_t newest = 0;
  if (*shape != Shape::kNone) {
    auto accounted = newestAccounted(db);
    if (!accounted) return base::Fail(accounted.error());
    newest = *accounted;
    const std::string rowsSQL = selectionRowsSQL(
        *shape == Shape::kCurrent ? std::string(kCoverageTable) : "(" + earlierRowsSQL() + ")");
    base::Error err = internal::ForEachSelectionRow(db, tickers, rowsSQL, {day, from},
                                                    [&](size_t i, const Rows& row) {
                                                      if (row.IsNull(1) || row.IsNull(2))
                                                        return base::Error{};  // proves nothing
                                                      auto first = row.Text(1), last = row.Text(2);
                                                      if (!first || !last) return base::Error{};
                                                      Coverage& c = out[i];
                                                      addWindow(c, *first, *last, fromDay);
                                                      if (row.Int64(3).value_or(0) != 0)
                                                        c.emptyOnDay = true;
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
  auto rows = db.Query(kSnapshotSpansSQL, {source, newest});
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
