// The coverage record: its table, its writes and the one-pass read. See coverage.h.
#include "internal/store/coverage.h"

#include <algorithm>
#include <array>
#include <functional>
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

std::optional<long long> dayOf(std::string_view text) {
  auto d = base::ParseDate(text);
  if (!d) return std::nullopt;
  return base::DaysFromCivil(*d);
}

std::string dayText(long long day) { return base::FormatDate(base::CivilFromDays(day)); }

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

// The earlier form's rows with what this form needs to judge them: rowid, ticker, first_day,
// last_day, answered_on, points, the snapshot's id (NULL when gone), the window its payload
// names ("start", "end"), the span of its real point days, and for an answer without data
// whether it lies inside the stored stretch. Each payload is read once for the window (n) and
// once for the points (p).
const std::string kEarlierRowsSQL =
    "WITH n AS MATERIALIZED (SELECT r.rowid AS id, r.ticker AS ticker, r.first_day AS first_day,"
    " r.last_day AS last_day, r.answered_on AS answered_on, r.points AS points, s.id AS sid,"
    " CASE WHEN json_valid(s.payload_json) THEN json_extract(s.payload_json, '$.start', '$.end')"
    " END AS named FROM foreign_backfill_coverage AS r LEFT JOIN snapshots AS s ON"
    " s.id=r.snapshot_id),"
    " p AS (SELECT s.id AS id, min(f.value) AS lo, max(f.value) AS hi FROM snapshots AS s, " +
    pointsFrom("s.payload_json") +
    " WHERE s.id IN (SELECT snapshot_id FROM foreign_backfill_coverage) AND " + kPointWhere +
    " GROUP BY s.id)"
    " SELECT n.id, n.ticker, n.first_day, n.last_day, n.answered_on, n.points, n.sid,"
    " json_extract(n.named, '$[0]'), json_extract(n.named, '$[1]'), p.lo, p.hi, CASE WHEN"
    " n.points IS 0 THEN " +
    insideStretch("n.ticker", "n.first_day", "n.last_day", "n.answered_on") +
    " ELSE 0 END FROM n LEFT JOIN p ON p.id=n.sid";

// A row of the earlier form as this form has it: an answer with data covers what it was asked
// for (its days) and what its snapshot names, by CoveredDays; a row taken from a snapshot
// covers the snapshot's real point days; an answer without data keeps its days and is suspect
// when it lies inside the stored stretch. A row whose days do not read, and an answer with
// data whose snapshot is gone, stay as they are.
struct EarlierRow {
  int64_t rowid = 0;
  std::string ticker, first, last, answeredOn;
  std::optional<int64_t> points;
  bool suspect = false;
  enum Fate { kKept, kChanged, kDropped } fate = kKept;  // kDropped: it proves nothing
};

base::Error readEarlierRows(DB& db, const std::function<void(EarlierRow&)>& each) {
  auto rows = db.Query(kEarlierRowsSQL);
  if (!rows) return rows.error();
  auto text = [&rows](int i) {
    return rows->IsNull(i) ? std::string() : rows->Text(i).value_or("");
  };
  while (rows->Next()) {
    EarlierRow r;
    r.rowid = rows->Int64(0).value_or(0);
    r.ticker = text(1);
    r.first = text(2);
    r.last = text(3);
    r.answeredOn = text(4);
    if (!rows->IsNull(5)) r.points = rows->Int64(5).value_or(0);
    const bool snapshot = !rows->IsNull(6);
    std::optional<DayRange> span;
    if (auto lo = dayOf(text(9)), hi = dayOf(text(10)); lo && hi) span = DayRange{*lo, *hi};
    const auto first = dayOf(r.first), last = dayOf(r.last);
    std::optional<DayRange> days;
    bool judged = false;
    if (first && last && !r.points) {
      days = span;
      judged = true;
    } else if (first && last && *r.points > 0 && snapshot) {
      days = CoveredDays({r.first, r.last, text(7), text(8), r.answeredOn}, span);
      judged = true;
    }
    if (judged && !days) {
      r.fate = EarlierRow::kDropped;
    } else if (judged && (days->first != *first || days->last != *last)) {
      r.fate = EarlierRow::kChanged;
      r.first = dayText(days->first);
      r.last = dayText(days->last);
    }
    r.suspect = rows->Int64(11).value_or(0) != 0;
    each(r);
  }
  return rows->Err();
}

// Brings the earlier form to this one: the column, every row as readEarlierRows judges it,
// the read index.
base::Error bringToThisForm(DB& db) {
  if (base::Error err = db.Exec(kAddSuspectSQL); !err.ok()) return err;
  std::vector<EarlierRow> changed;
  std::vector<int64_t> dropped;
  if (base::Error err = readEarlierRows(db,
                                        [&](EarlierRow& r) {
                                          if (r.fate == EarlierRow::kDropped) {
                                            dropped.push_back(r.rowid);
                                          } else if (r.fate == EarlierRow::kChanged || r.suspect) {
                                            changed.push_back(std::move(r));
                                          }
                                        });
      !err.ok()) {
    return err;
  }
  if (base::Error err =
          db.ExecEach("DELETE FROM foreign_backfill_coverage WHERE rowid=?", dropped.size(),
                      [&](size_t i, std::vector<Value>& p) { p = {dropped[i]}; });
      !err.ok()) {
    return err;
  }
  if (base::Error err = db.ExecEach(
          "UPDATE foreign_backfill_coverage SET first_day=?, last_day=?, suspect=? WHERE rowid=?",
          changed.size(),
          [&](size_t i, std::vector<Value>& p) {
            const EarlierRow& r = changed[i];
            p = {TextRef{r.first}, TextRef{r.last}, int64_t{r.suspect ? 1 : 0}, r.rowid};
          });
      !err.ok()) {
    return err;
  }
  return db.Exec("DROP INDEX IF EXISTS " + std::string(kEarlierReadIndex.name));
}

// ---- merging -------------------------------------------------------------------------------

// The rows that may be merged: not suspect, answered before the newest day of the record (?1:
// the rows of that day stay as they are, since an answer without data of the day's own
// up-to-date call is read by its day), with real days in order, and not added by this merge
// (rowid <= ?2). What a merge may delete is exactly these rows, within a stretch's days.
const std::string kMergeableWhere = "suspect=0 AND answered_on<?1 AND rowid<=?2 AND " +
                                    realDay("first_day") + " AND " + realDay("last_day") +
                                    " AND first_day<=last_day";
const std::string kMergeableSQL =
    "SELECT ticker, first_day, last_day, answered_on, points, snapshot_id FROM "
    "foreign_backfill_coverage WHERE " +
    kMergeableWhere + " ORDER BY ticker, first_day, last_day";
const std::string kDeleteStretchSQL = "DELETE FROM foreign_backfill_coverage WHERE " +
                                      kMergeableWhere +
                                      " AND ticker=?3 AND first_day>=?4 AND last_day<=?5";
constexpr std::string_view kInsertStretchSQL =
    "INSERT INTO foreign_backfill_coverage"
    "(ticker,first_day,last_day,answered_on,points,snapshot_id,suspect) VALUES(?,?,?,?,?,?,0)";

// One covered stretch of a ticker's mergeable rows: the days, the newest answered_on and
// snapshot of its rows, the sum of their points (none when all are NULL), how many rows.
struct Stretch {
  std::string ticker;
  long long first = 0, last = 0;
  std::string answeredOn;
  std::optional<int64_t> points, snapshot;
  size_t rows = 0;
};

// Merges each ticker's mergeable rows into one per covered stretch (rows that overlap or
// touch), leaving a stretch of one row as it is.
base::Error mergeStretches(DB& db) {
  std::string newestDay;
  int64_t lastRow = 0;
  {
    auto rows = db.Query(
        "SELECT IFNULL(MAX(answered_on), ''), IFNULL(MAX(rowid), 0) FROM "
        "foreign_backfill_coverage");
    if (!rows) return rows.error();
    if (rows->Next()) {
      newestDay = rows->Text(0).value_or("");
      lastRow = rows->Int64(1).value_or(0);
    }
    if (base::Error err = rows->Err(); !err.ok()) return err;
    rows->Close();
  }
  std::vector<Stretch> merged;
  {
    auto rows = db.Query(kMergeableSQL, {newestDay, lastRow});
    if (!rows) return rows.error();
    Stretch open;
    auto close = [&merged, &open] {
      if (open.rows > 1) merged.push_back(std::move(open));
      open = Stretch{};
    };
    while (rows->Next()) {
      auto ticker = rows->Text(0), first = rows->Text(1), last = rows->Text(2),
           answeredOn = rows->Text(3);
      if (!ticker || !first || !last || !answeredOn) continue;  // NOT NULL columns
      const auto f = dayOf(*first), l = dayOf(*last);
      if (!f || !l) continue;  // real days, as selected
      if (open.rows == 0 || *ticker != open.ticker || *f > open.last + 1) {
        close();
        open.ticker = std::move(*ticker);
        open.first = *f;
        open.last = *l;
      }
      open.last = std::max(open.last, *l);
      open.answeredOn = std::max(open.answeredOn, *answeredOn);
      if (!rows->IsNull(4)) open.points = open.points.value_or(0) + rows->Int64(4).value_or(0);
      if (!rows->IsNull(5)) {
        open.snapshot = std::max(open.snapshot.value_or(0), rows->Int64(5).value_or(0));
      }
      ++open.rows;
    }
    if (base::Error err = rows->Err(); !err.ok()) return err;
    close();
  }
  if (merged.empty()) return {};
  std::vector<std::string> days(2 * merged.size());
  for (size_t i = 0; i < merged.size(); ++i) {
    days[2 * i] = dayText(merged[i].first);
    days[2 * i + 1] = dayText(merged[i].last);
  }
  if (base::Error err = db.ExecEach(kDeleteStretchSQL, merged.size(),
                                    [&](size_t i, std::vector<Value>& p) {
                                      p = {TextRef{newestDay}, lastRow, TextRef{merged[i].ticker},
                                           TextRef{days[2 * i]}, TextRef{days[2 * i + 1]}};
                                    });
      !err.ok()) {
    return err;
  }
  return db.ExecEach(kInsertStretchSQL, merged.size(), [&](size_t i, std::vector<Value>& p) {
    const Stretch& m = merged[i];
    p = {TextRef{m.ticker},
         TextRef{days[2 * i]},
         TextRef{days[2 * i + 1]},
         TextRef{m.answeredOn},
         m.points ? Value{*m.points} : Value{nullptr},
         m.snapshot ? Value{*m.snapshot} : Value{nullptr}};
  });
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

// Adds the window [first, last] read from a row, when both read as days in order and it
// reaches `from`.
void addWindow(Coverage& c, std::string_view first, std::string_view last, long long from) {
  auto f = dayOf(first), l = dayOf(last);
  if (!f || !l || *f > *l || *l < from) return;
  AddRange(c.days, {std::max(*f, from), *l});
}

// The table's rows of the selection (selection.h), each ticker's read through the first index
// (last_day >= the first day asked about, ?2), a suspect row only on its own day (?1); per row
// the index, the first and last day and 1 for an answer without data on the day asked about
// (a row whose days do not read is left out where it is read).
constexpr std::string_view kSelectionRowsSQL =
    "SELECT t.i, c.first_day, c.last_day, (c.points IS 0 AND c.answered_on=?1 AND c.last_day=?1)"
    " FROM t JOIN foreign_backfill_coverage AS c ON c.ticker=t.ticker AND c.last_day>=?2"
    " WHERE c.suspect=0 OR c.answered_on=?1";

// The selection's indexes by ticker (a ticker selected twice has two).
std::unordered_map<std::string_view, std::vector<size_t>> indexOf(
    const std::vector<std::string>& tickers) {
  std::unordered_map<std::string_view, std::vector<size_t>> index;
  index.reserve(tickers.size());
  for (size_t i = 0; i < tickers.size(); ++i) index[tickers[i]].push_back(i);
  return index;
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
    if (*shape == Shape::kCurrent) {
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
    } else {
      // The earlier form, every row judged as PrepareCoverage would bring it to this one.
      const auto index = indexOf(tickers);
      base::Error err = readEarlierRows(db, [&](EarlierRow& r) {
        auto it = index.find(r.ticker);
        if (it == index.end() || r.fate == EarlierRow::kDropped) return;
        if (r.suspect && r.answeredOn != day) return;
        for (size_t i : it->second) {
          addWindow(out[i], r.first, r.last, fromDay);
          if (r.points == 0 && r.answeredOn == day && r.last == day) out[i].emptyOnDay = true;
        }
      });
      if (!err.ok()) return base::Fail(err);
    }
  }

  if (!snapshots) return out;
  // The snapshots the table does not account for (all of them without the table), in one
  // pass over their ids; only the selected tickers' are kept.
  const auto index = indexOf(tickers);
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
