// The run's metrics file: a few gauges about one run in the text format that a node
// exporter's textfile collector reads, written once at the end of a run to the file that
// FOREIGN_BACKFILL_METRICS names.
//
// The file is replaced atomically (a temporary file beside it, fsync, rename), so a collector
// never reads half of it, and the temporary name does not end in ".prom", so a collector never
// reads the temporary file either. The time of the latest successful run is carried over from
// the file being replaced when this run is not one. It never replaces the database, the files
// SQLite keeps beside it, or any file that is not one it wrote (see WriteMetricsFile).
//
// RunMetrics is a plain value filled in by the caller, around the run's Summary (summary.h).
// The functions keep no state and are safe to call from any thread, but two writers of one
// path at the same time race for the rename (the last one wins; neither leaves a partial file).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "cmd/foreign-backfill/summary.h"
#include "internal/base/clock.h"
#include "internal/base/date.h"
#include "internal/base/error.h"

namespace backfill {

struct RunMetrics {
  base::TimePoint start, end;  // on the wall clock
  // The run's length on the monotonic clock, which a step of the wall clock does not change;
  // when unset, end - start.
  std::optional<base::Duration> elapsed;
  // The counts; failed calls are written with the labels of kCallCauses, in its order, then
  // the store's failures.
  Summary summary;
  // The skipped tickers (summary.skipped less the credit limit's) and the credit limit's
  // (summary.limitSkipped) are written only for runs that can skip (--incremental,
  // --max-credits).
  bool incremental = false;
  // Runs with --since: the history windows stored, failed and left are written too.
  bool history = false;
  // The newest day the API was seen to publish (--incremental runs), written as that day's
  // 00:00 in the local time zone; nothing when unset.
  std::optional<base::CivilDate> publishedDay;
  int exitStatus = 0;
  bool success = false;  // decided by the caller: this run counts as a successful one
};

// The file's whole text. foreign_backfill_last_success_timestamp_seconds is m.end when
// m.success, else `previousLastSuccess` (the value read from the file being replaced) when it
// is a sane time (see ReadLastSuccess) not later than m.end, else 0.
// Times are Unix seconds with millisecond precision.
std::string FormatMetrics(const RunMetrics& m, std::optional<double> previousLastSuccess);

// The foreign_backfill_last_success_timestamp_seconds sample of the file at `path`; nullopt
// when there is no such file, it is not a regular file (a symbolic link is none), or it holds
// no sane value for it: a finite number of seconds from 0 up to the end of year 9999.
std::optional<double> ReadLastSuccess(const std::string& path);

// Writes FormatMetrics(m, ReadLastSuccess(path)) to "<path>.tmp.<pid>" (mode 0644 whatever the
// umask), fsyncs it and renames it over `path`. On any failure the temporary file is removed,
// the file at `path` is left as it was, and the error reads "metrics: <path>: <strerror>"
// (the path escaped by base::EscapeLogText, as every outside text in a log line).
//
// It never replaces what is not its own: the error is "metrics: <path>: <why>; not replaced",
// and nothing is written, when `path` is the database file `databaseFile` (as
// RunLock::File names it; empty when there is none) or its -journal, -wal or -shm file, by
// device and inode or, for one that does not exist now, by folder and name, or is such a
// -journal, -wal or -shm name beside another name of the database's file; or when an
// existing file at `path` is a symbolic link, not a regular file, cannot be read, or is not
// a metrics file this command wrote (whole lines, each a "# HELP foreign_backfill_…",
// "# TYPE foreign_backfill_…" or "foreign_backfill_…" line). <why> is "is the database",
// "is the database's -wal file", "is a symbolic link", "is not a regular file", "cannot be
// read (<strerror>)" or "is not a metrics file written by foreign-backfill".
base::Error WriteMetricsFile(const std::string& path, const RunMetrics& m,
                             const std::string& databaseFile = {});

}  // namespace backfill
