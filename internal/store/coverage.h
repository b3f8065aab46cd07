// Which days of a ticker's foreign flow the API has answered for: the coverage record that
// history runs plan their windows from.
//
// A day is covered for a ticker when a stored answer of the API (status 200, with data or
// without) proves it: the answer was asked for a window holding the day and named a window
// holding it too (CoveredDays), or, where what was asked is not known, the answer's stored
// points reach over it. An answer's own text is outside input: what it names counts only as
// far as it was asked for. Two sources say so:
//   - the command's own table foreign_backfill_coverage, one row per answer, written in the
//     same transaction as the answer's snapshot and rows (DB::SaveTickerAnswer with an
//     AnsweredWindow), or in a transaction of its own for an answer without data
//     (RecordEmptyAnswer), so nothing is marked covered that was not stored;
//   - the snapshots of the source that no row accounts for yet (those written by runs that do
//     not keep the record, and every snapshot of a database from before it): what was asked
//     for them was never kept, so each covers the span from its first to its last real point
//     day (read from its payload as plain JSON), and one without such a point covers nothing.
// An answer without data for a window inside the ticker's stored stretch (days stored before
// and after it) is suspect: a passing fault of the API looks the same. It is kept apart and
// covers its days on the day it was answered only, so that a later day asks it once more;
// a second empty answer on a later day confirms the days both hold, which then count.
//
// PrepareCoverage makes the table (or brings an earlier form of it to this one), takes the
// second kind into it and merges each ticker's rows of earlier days into one per covered
// stretch, so steady reads touch a few rows of the table's index per ticker. The table is the
// command's own: it is not part of the backend's migration set, and a database without it
// reads as one whose coverage is all in its snapshots. A table of that name in any other
// shape (columns, constraints, an index or trigger this command does not make) is refused
// before anything is asked of the API.
//
// Thread-safety as DB: statements run one at a time on the DB's connection.
#pragma once

#include <optional>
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

// The days an answer proves: those both asked for and named by the answer; when the named
// window is not two real days in order (missing, not a date, backwards), the span of its real
// point days `points` instead, cut to what was asked; none when nothing is left (an answer
// without points and a named window that does not read, a named window outside what was
// asked, an asked window that does not read).
std::optional<DayRange> CoveredDays(const AnsweredWindow& answer,
                                    std::optional<DayRange> points = std::nullopt);

// Within BEGIN IMMEDIATE: checks the shape of an existing foreign_backfill_coverage (an
// error naming the table when it is not one this command makes) or creates it, brings the
// earlier form (without `suspect`) to this one, records the span of every snapshot of
// `source` written after the newest one the table accounts for, and merges each ticker's
// rows of days before the newest answered_on into one per covered stretch. A wait for the
// write lock that OpenOptions::stopWaiting ends is ErrStopped (test with base::Is); any other
// error is the database's, prefixed "coverage: ".
base::Error PrepareCoverage(DB& db, const std::string& source);

// What RecordEmptyAnswer made of an answer without data.
enum class EmptyAnswer {
  kNothing,    // it proves no day (CoveredDays): nothing recorded
  kCovered,    // its days count as covered
  kSuspect,    // inside the ticker's stored stretch: covered today only, asked again later
  kConfirmed,  // suspect, and it confirms days an earlier day's suspect answer held: those count
};

// Records that `ticker` was answered without data (CoveredDays of `answer`), in a transaction
// of its own, suspect when the ticker has a real day stored before its first day and one
// after its last day (and not after answeredOn). Needs the table (PrepareCoverage). An error
// is prefixed as SaveTickerAnswer's are ("begin: ", "coverage: ", "commit: ").
base::Result<EmptyAnswer> RecordEmptyAnswer(DB& db, const std::string& ticker,
                                            const AnsweredWindow& answer);

// The coverage of each of `tickers` (exactly as selected), index for index, counting only
// days from `from` on (YYYY-MM-DD) and the answers without data recorded on `day`. Reads the
// table (when it exists) in one query per 400 tickers and the snapshots it does not account
// for in one query, so it works on a read-only database too and gives what a PrepareCoverage
// first would give (a table of the earlier form is read as PrepareCoverage would bring it to
// this one; one of another shape is PrepareCoverage's error). Without `snapshots` only the
// table is read (enough for emptyOnDay).
base::Result<std::vector<Coverage>> ReadCoverage(DB& db, const std::vector<std::string>& tickers,
                                                 const std::string& source, const std::string& from,
                                                 const std::string& day, bool snapshots = true);

// Adds [first, last] to `ranges` (ascending, disjoint, not touching), keeping that form.
void AddRange(std::vector<DayRange>& ranges, DayRange r);

}  // namespace store
