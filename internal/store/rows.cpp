// The two writes of the backfill: a fetched document kept as a snapshot, and one day's net
// foreign inflow of a ticker. Each is one statement committed on its own.
#include <string_view>

#include "internal/base/date.h"
#include "internal/store/db.h"

namespace store {
namespace {

constexpr std::string_view kInsertSnapshotSQL =
    "INSERT INTO snapshots(ticker,date,source,payload_json,fetched_at)\n"
    "\t\tVALUES(?,?,?,?,?)";

constexpr std::string_view kUpsertForeignFlowSQL =
    "INSERT INTO foreign_flow(ticker,date,net_inflow) VALUES(?,?,?)\n"
    "\t\tON CONFLICT(ticker,date) DO UPDATE SET net_inflow=excluded.net_inflow";

}  // namespace

base::Error DB::SaveSnapshot(const std::string& ticker, const std::string& date,
                             const std::string& source, const std::string& payload) {
  std::string fetchedAt = base::FormatRFC3339UTC(clock().Now());
  // Borrowed, not copied: the payload may be several megabytes.
  return Exec(kInsertSnapshotSQL, {TextRef{ticker}, TextRef{date}, TextRef{source},
                                   TextRef{payload}, TextRef{fetchedAt}});
}

base::Error DB::UpsertForeignFlow(const std::string& ticker, const std::string& date, double net) {
  return Exec(kUpsertForeignFlowSQL, {TextRef{ticker}, TextRef{date}, net});
}

}  // namespace store
