// Which days of a ticker's foreign flow the API has answered for: the coverage record that
// history runs plan their windows from.
//
// A day is covered for a ticker when an answer of the API (status 200, with data or without)
// for a window containing it has been stored. Two sources say so:
//   - the command's own table foreign_backfill_coverage, one row per answered window, written
//     in the same transaction as the answer's snapshot and rows (DB::SaveTickerAnswer with an
//     AnsweredWindow), or in a transaction of its own for an answer without data
//     (RecordEmptyAnswer), so nothing is marked covered that was not stored;
//   - the snapshots of the source that no row accounts for yet (those written by runs that do
//     not keep the record, and every snapshot of a database from before it): the window their
//     payload names ("start" and "end", as the command encodes it) counts as covered.
// PrepareCoverage creates the table when it is missing and takes the second kind into it, so
// steady reads touch the table's index alone. The table is the command's own: it is not part
// of the backend's migration set, and a database without it reads as one whose coverage is
// all in its snapshots.
//
// Thread-safety as DB: statements run one at a time on the DB's connection.
#pragma once

#include <string>
#include <vector>

#include "internal/base/date.h"
#include "internal/base/error.h"
#include "internal/store/db.h"

namespace store {

inline constexpr char kCoverageTable[] = "foreign_backfill_coverage";

// Days as counted by base::DaysFromCivil, both ends included (base/date.h).
using DayRange = base::DayRange;

// What is known of one ticker.
struct Coverage {
  // The covered days, ascending, with no two ranges overlapping or touching.
  std::vector<DayRange> days;
  // An answer without data for a window ending on the day asked about was recorded on that
  // day (the up-to-date call of a run that day found nothing).
  bool emptyOnDay = false;
};

// Creates foreign_backfill_coverage and its indexes when missing, and records the window of
// every snapshot of `source` written after the newest one the table accounts for (a snapshot
// whose payload names no readable window is left out). One transaction (BEGIN IMMEDIATE);
// an error is the database's, prefixed "coverage: ".
base::Error PrepareCoverage(DB& db, const std::string& source);

// Records that `ticker` was answered on `day` without data for [first, last] (YYYY-MM-DD), in
// a transaction of its own. Needs the table (PrepareCoverage). An error is prefixed as
// SaveTickerAnswer's are ("begin: ", "coverage: ", "commit: ").
base::Error RecordEmptyAnswer(DB& db, const std::string& ticker, const std::string& first,
                              const std::string& last, const std::string& day);

// The coverage of each of `tickers` (exactly as selected), index for index, counting only
// days from `from` on (YYYY-MM-DD) and the answers without data recorded on `day`. Reads the
// table (when it exists) in one query per 400 tickers and the snapshots it does not account
// for in one query, so it works on a read-only database too and gives what a PrepareCoverage
// first would give. Without `snapshots` only the table is read (enough for emptyOnDay).
base::Result<std::vector<Coverage>> ReadCoverage(DB& db, const std::vector<std::string>& tickers,
                                                 const std::string& source, const std::string& from,
                                                 const std::string& day, bool snapshots = true);

// Adds [first, last] to `ranges` (ascending, disjoint, not touching), keeping that form.
void AddRange(std::vector<DayRange>& ranges, DayRange r);

}  // namespace store
