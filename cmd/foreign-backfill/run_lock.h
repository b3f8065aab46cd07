// The run lock: one run at a time per database, so that two runs started together never pay
// twice for every ticker nor store every answer twice.
//
// The lock is an open file description lock (F_OFD_SETLK) on one byte of the database file
// itself, far beyond anything SQLite locks or writes (its lock bytes sit at 1 GiB), taken on
// a descriptor of our own that is opened before the store opens the file and closed only
// after the store is closed. Two properties of POSIX record locks decide this form: closing
// any descriptor of a file drops every record lock the process holds on it, and SQLite,
// returning to no lock after each transaction, unlocks the whole file for the process. Both
// would drop a classic per-process lock during the first write; a lock that belongs to the
// open file description is touched by neither, and never conflicts with SQLite's own byte
// ranges, so the backend's access to the database is unchanged. No file is made beside the
// database, and a run that dies leaves nothing held.
//
// A file description lock reports no owner, so the holder also locks the byte at a fixed
// base plus its process id, where a refused run finds it.
//
// One RunLock per run, used from one thread.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace backfill {

class RunLock {
 public:
  RunLock() = default;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  // Releases the lock. The store must be closed by then.
  ~RunLock();

  // Takes the lock of the database that store::Open(dbPath) would open: finds its file
  // (creating a missing one as Open would; SQLite reads an empty file as an empty database)
  // and locks it. Call it once, before the store opens the database. The error when another
  // process holds the lock: "another foreign-backfill run (pid P) holds the database FILE"
  // ("(pid P) " left out when the holder cannot be told), FILE made safe for one log line.
  // Takes none, and succeeds, when none is needed or none can be had: a private temporary or
  // in-memory database, a name the store refuses or a file it cannot open for writing (the
  // store then reports its own error), a file system without record locks.
  base::Error Take(const std::string& dbPath);

  // The database file as SQLite names it (an absolute path, links resolved), found by Take;
  // empty before it, and for a private temporary or in-memory database or a name the store
  // refuses.
  const std::string& File() const { return file_; }

 private:
  std::string file_;
  int fd_ = -1;
};

}  // namespace backfill
