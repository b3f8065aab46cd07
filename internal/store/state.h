// What the database already holds for the backfill, read without writing: the state that an
// incremental run plans each ticker's call from, the schema's state, and a read-only open for
// looking at a database that must stay exactly as it is (a dry run).
//
// Every function here only reads. The same thread-safety as DB holds: statements are
// serialised on the DB's one connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"

namespace store {

// OpenReadOnly found no file at the name; nothing was created.
inline constexpr char kNoDatabaseText[] = "store: no database file at this name";
constinit inline const base::Error ErrNoDatabase =
    base::Error(base::Error::SentinelText{kNoDatabaseText});

// OpenReadOnly found a write that a run would have to undo before it could read the database:
// a hot journal, or a WAL whose last transaction never committed and that no connection
// holds (a writer killed in the middle). Nothing was changed.
inline constexpr char kUnfinishedWriteText[] = "a run would first roll back an unfinished write";
constinit inline const base::Error ErrUnfinishedWrite =
    base::Error(base::Error::SentinelText{kUnfinishedWriteText});

// Opens the database named `path` (the same names and connection parameters as Open, a
// "file:" URI's mode=rw or mode=rwc read as mode=ro) for reading only: no file is created
// beside it, none is migrated, journaled or written, and no lock but SQLite's shared read lock
// is taken, so it works beside a run that holds the database, in rollback journal and in WAL
// mode alike (see readonly.h for how). The name's _pragma parameters are not run (they are for
// a connection that writes); without a _busy_timeout a statement waits up to 5 s for another
// process's commit, and `options.stopWaiting` ends such a wait (ErrStopped). A missing file is
// ErrNoDatabase, an unfinished write ErrUnfinishedWrite, a lock held past the wait the busy
// error; other failures (no permission, a refused parameter) are the database error of the
// open. A file that is not a database fails
// at the first statement after the open. Must not be called while this process holds a WAL
// connection to the same file.
base::Result<std::unique_ptr<DB>> OpenReadOnly(const std::string& path, OpenOptions options = {});

// The schema as far as this command cares.
struct SchemaState {
  bool hasJournal = false;  // schema_migrations exists
  // Embedded migrations that the journal does not record (all of them without a journal), in
  // name order: a run applies them before anything else.
  std::vector<std::string> pendingMigrations;
  bool hasUniverse = false, hasSnapshots = false, hasForeignFlow = false;
};
base::Result<SchemaState> ReadSchemaState(DB& db);

// What is stored of one ticker's foreign flow.
struct FlowState {
  // The newest date of its foreign_flow rows that is a real calendar day written YYYY-MM-DD
  // and not after the day asked about; none when it has no such row.
  std::optional<std::string> newestDay;
  // A snapshots row of the ticker with the given source and date exists: an answer for that
  // day is stored. A snapshot is dated by the day it is for, so a history window's (dated by
  // the window's last day, before the day of its call) never counts for the day of the call;
  // those of earlier releases, dated the day of their run, sit beside that run's up-to-date
  // answer of the same day and say the same.
  bool snapshotOnDay = false;
};

// The state of `ticker` (exactly as selected), with the newest day and the snapshot looked
// up for the run's day `day` (YYYY-MM-DD) and `source`: one statement of index searches
// (foreign_flow's primary key for the newest days, idx_snapshots_ticker_date_source for the
// snapshot). Requires both tables.
base::Result<FlowState> ReadFlowState(DB& db, const std::string& ticker, const std::string& source,
                                      const std::string& day);

// The same for a whole list of tickers in one query per 400 of them, index for index with
// `tickers`: the form the command uses, about 5 µs a ticker against about 40 µs for one
// ReadFlowState each (bench/state_bench, 400 tickers), since the statement is compiled once.
base::Result<std::vector<FlowState>> ReadFlowStates(DB& db, const std::vector<std::string>& tickers,
                                                    const std::string& source,
                                                    const std::string& day);

}  // namespace store
