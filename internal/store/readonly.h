// How a read-only look (OpenReadOnly, state.h) reads a database without creating, changing or
// locking out anything beside it. SQLite's read-only open alone is enough for a database in
// rollback journal mode (a hot journal it cannot roll back is SQLITE_READONLY_ROLLBACK), but
// not in WAL mode, where a reader creates the -wal and -shm files when they are missing and
// writes to the -shm. So the look reads the file's header first and opens:
//   - a WAL database with no -wal file (or an empty one) as immutable: nothing is opened,
//     locked or created beside it; since nothing then keeps a checkpoint from writing the file
//     meanwhile, the file's identity, size and modification time are taken before and compared
//     at Close (checkUnchanged), so a read that may have seen a half-written file is an error;
//   - a WAL database with a -wal file with readonly_shm: the -shm is read, never written;
//   - a WAL whose last transaction never committed and that no connection holds (a writer
//     killed in the middle) is ErrUnfinishedWrite, found by reading the WAL's frames;
//   - anything else as SQLite's read-only open does.
//
// Private to the store (conn.cpp, open.cpp, db.cpp). Opens and closes descriptors of the -wal
// and -shm files, so it must not run while this process holds a WAL connection to the same
// file (closing a descriptor drops the process's locks on the file).
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <ctime>
#include <string>

#include "internal/base/error.h"

namespace store::internal {

// What identifies one state of a file's bytes.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};

struct ReadOnlyLook {
  std::string file;       // the database file, as SQLite names it
  std::string parameter;  // the URI parameter to open it with ("" for none)
  FileStamp before;       // for an immutable open
};

// A "file:" URI with mode=rw or mode=rwc (a run's forms) asking for mode=ro instead; any
// other name as it is.
std::string readOnlyName(const std::string& name);

// The name to open `name` (already readOnlyName'd) with `parameter` added; `file` is the
// database file SQLite resolved it to (used for a name that is not a "file:" URI).
std::string withParameter(const std::string& name, const std::string& file,
                          const std::string& parameter);

// Looks at the file that `probe` (a read-only handle that has read nothing) opened and
// decides how to read it. An error is ErrUnfinishedWrite or a failure to read the files.
base::Result<ReadOnlyLook> lookAt(sqlite3* probe);

// At the end of an immutable read: the error when the file is not the one `look.before`
// stamped (the path escaped for a log line).
base::Error checkUnchanged(const ReadOnlyLook& look);

// True when `rc` says that a read-only connection met an unfinished write it cannot undo.
bool isUnfinishedWrite(int rc);

}  // namespace store::internal
