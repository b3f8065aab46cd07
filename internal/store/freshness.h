// The freshness record: per ticker, the newest day the API was known to have published when
// the ticker's latest up-to-date answer was stored. An answer reflects everything the API had
// published when it was fetched, so a ticker whose answer was stored after day D was known to
// be published holds all the API has up to D, even when its own newest day is older (a
// suspended or untraded ticker). Incremental runs read it to tell a ticker that is current
// from one that must be asked again.
//
// The table foreign_backfill_freshness is the command's own (not part of the backend's
// migration set), created on first use by PrepareFreshness; a database without it reads as one
// where nothing is known. A row is written after its answer's own transaction has committed,
// so a crash between them leaves the ticker asked again, never taken for current.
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

inline constexpr char kFreshnessTable[] = "foreign_backfill_freshness";

// Creates foreign_backfill_freshness when missing; an error is the database's, prefixed
// "freshness: ".
base::Error PrepareFreshness(DB& db);

// Records that `ticker`'s latest answer, stored at `answeredAt` (RFC 3339), holds what the API
// had published up to `published`. Replaces the ticker's row. An error is the database's,
// prefixed "freshness: ".
base::Error RecordFreshness(DB& db, const std::string& ticker, base::CivilDate published,
                            const std::string& answeredAt);

// The published day of each of `tickers`' rows, index for index; none for a ticker without a
// row (or one whose day does not read). Reads nothing when the table is missing, so it works
// on a read-only database too.
base::Result<std::vector<std::optional<base::CivilDate>>> ReadFreshness(
    DB& db, const std::vector<std::string>& tickers);

}  // namespace store
