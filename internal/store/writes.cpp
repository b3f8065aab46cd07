// The backfill's writes: a fetched document kept as a snapshot, and one ticker's whole answer
// (its snapshot, its days and its coverage row) as a single transaction.
#include <algorithm>
#include <optional>
#include <string_view>

#include "internal/base/date.h"
#include "internal/store/coverage.h"
#include "internal/store/db.h"

namespace store {
namespace {

constexpr std::string_view kInsertSnapshotSQL =
    "INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at)\n"
    "\t\tVALUES(?,?,?,?,?)";

// Fills in the payload of the snapshot just inserted: the write lock is held since the
// transaction began, and AUTOINCREMENT gave that row the largest id.
constexpr std::string_view kFillSnapshotPayloadSQL =
    "UPDATE snapshots SET payload_json=? WHERE id=(SELECT max(id) FROM snapshots)";

constexpr std::string_view kUpsertForeignFlowSQL =
    "INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES(?,?,?)\n"
    "\t\tON CONFLICT(ticker,date) DO UPDATE SET net_inflow=excluded.net_inflow";

// The days the answer proves, naming the snapshot written in this transaction (the newest, as
// above).
constexpr std::string_view kRecordAnswerSQL =
    "INSERT INTO foreign_backfill_coverage"
    "(ticker,first_day,last_day,answered_on,points,snapshot_id) "
    "VALUES(?,?,?,?,?,(SELECT max(id) FROM snapshots))";

}  // namespace

base::Error DB::SaveSnapshot(const std::string& ticker, const std::string& date,
                             const std::string& source, const std::string& payload) {
  std::string fetchedAt = base::FormatRFC3339UTC(clock().Now());
  // Borrowed, not copied: the payload may be several megabytes.
  return Exec(kInsertSnapshotSQL, {TextRef{ticker}, TextRef{date}, TextRef{source},
                                   TextRef{payload}, TextRef{fetchedAt}});
}

base::Error DB::SaveTickerAnswer(const std::string& ticker, const std::string& date,
                                 const std::string& source,
                                 const std::function<std::string()>& payload, size_t dayCount,
                                 const std::function<DayFlow(size_t i)>& day,
                                 const AnsweredWindow* covered) {
  // IMMEDIATE takes the write lock up front, so a lock held elsewhere is waited for once (with
  // the busy timeout, if any) instead of once per row.
  if (base::Error err = Exec("BEGIN IMMEDIATE"); !err.ok()) return base::Wrapf(err, "begin");
  base::Error err = SaveSnapshot(ticker, date, source, std::string());
  if (!err.ok()) err = base::Wrapf(err, "snapshot");
  // The span of the real days handed over, which the coverage row may need.
  std::optional<DayRange> points;
  if (err.ok()) {
    // The upsert of every day, compiled once: an answer may hold 150,000 of them.
    size_t failed = 0;
    DayFlow current{};  // the day being written, named by a failure
    size_t taken = 0;   // how many days `day` has handed over
    err = ExecEach(
        kUpsertForeignFlowSQL, dayCount,
        [&](size_t i, std::vector<Value>& params) {
          current = day(i);
          taken = i + 1;
          params = {TextRef{ticker}, TextRef{current.date}, current.net};
          if (covered == nullptr) return;
          if (auto d = base::ParseDate(current.date)) {
            const long long n = base::DaysFromCivil(*d);
            points = points ? DayRange{std::min(points->first, n), std::max(points->last, n)}
                            : DayRange{n, n};
          }
        },
        &failed);
    if (!err.ok()) {
      // A failure before the first day was taken (the statement would not compile) names it.
      if (taken == failed) current = day(failed);
      err = base::Wrapf(err, "foreign_flow %s", std::string(current.date).c_str());
    }
  }
  // Before the payload is made: a caller may free what `covered` was read from meanwhile.
  if (err.ok() && covered != nullptr) {
    if (const std::optional<DayRange> days = CoveredDays(*covered, points)) {
      const std::string first = base::FormatDate(base::CivilFromDays(days->first));
      const std::string last = base::FormatDate(base::CivilFromDays(days->last));
      err = Exec(kRecordAnswerSQL, {TextRef{ticker}, TextRef{first}, TextRef{last},
                                    TextRef{covered->answeredOn}, static_cast<int64_t>(dayCount)});
      if (!err.ok()) err = base::Wrapf(err, "coverage");
    }
  }
  if (err.ok()) {
    const std::string made = payload();
    err = Exec(kFillSnapshotPayloadSQL, {TextRef{made}});
    if (!err.ok()) err = base::Wrapf(err, "snapshot");
  }
  if (err.ok()) {
    err = Exec("COMMIT");
    if (err.ok()) return {};
    err = base::Wrapf(err, "commit");
  }
  // SQLite may already have rolled back on its own (a full disk, an I/O error); then this
  // ROLLBACK fails harmlessly.
  (void)Exec("ROLLBACK");
  return err;
}

bool IsUnwritable(const base::Error& err) {
  for (base::Error e = err; !e.ok(); e = e.Cause()) {
    if (e.Kind() == &kUnwritableKind) return true;
  }
  return false;
}

const base::ErrorKind* DatabaseKind(const base::Error& err) {
  for (base::Error e = err; !e.ok(); e = e.Cause()) {
    const base::ErrorKind* k = e.Kind();
    if (k == &kBusyKind || k == &kUnwritableKind || k == &kAlreadyExistsKind ||
        k == &kConstraintKind) {
      return k;
    }
  }
  return nullptr;
}

}  // namespace store
