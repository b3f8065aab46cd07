// Opening a database: Open (with its migrations), OpenReadOnly (state.h) and DatabaseFile.
#include <memory>
#include <string>

#include "internal/base/escape.h"
#include "internal/store/conn.h"
#include "internal/store/db.h"
#include "internal/store/params.h"
#include "internal/store/readonly.h"
#include "internal/store/state.h"
#include "internal/store/statement.h"

namespace store {

base::Result<std::unique_ptr<DB>> Open(const std::string& path) { return Open(path, {}); }

namespace {

// Why the open connection `h` cannot write, or empty when it can.
std::string whyUnwritable(sqlite3* h) {
  if (sqlite3_db_readonly(h, "main") == 1) {
    return "SQLite opened it read-only (mode=ro, or no write permission on the file or its "
           "folder)";
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA query_only", -1, &raw, nullptr) == SQLITE_OK) {
    internal::Stmt st(raw);
    if (sqlite3_step(st.get()) == SQLITE_ROW && sqlite3_column_int(st.get(), 0) != 0) {
      return "its query_only pragma is on";
    }
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<DB>> Open(const std::string& path, OpenOptions options) {
  // A refused connection parameter is reported as itself, before anything is opened.
  if (auto params = internal::parseName(path); !params) return base::Fail(params.error());
  auto db = std::make_unique<DB>(DB::PassKey{}, path);
  db->conn_->stopWaiting = std::move(options.stopWaiting);
  base::Error err = db->migrate();
  if (err.ok()) err = db->checkWritable();
  if (!err.ok()) {
    // A wait for a lock that a stop ended is the stop, whichever statement waited.
    if (db->conn_->stoppedWaiting) err = ErrStopped;
    (void)db->Close();
    return base::Fail(err);
  }
  return db;
}

base::Error DB::checkWritable() {
  if (base::Error err = conn_->acquire(); !err.ok()) return err;
  Conn::Lease lease(conn_.get());
  if (base::Error err = conn_->ensureOpen(); !err.ok()) return err;
  const std::string why = whyUnwritable(conn_->db.get());
  if (why.empty()) return {};
  return base::Errorf("store: database \"%s\" cannot be written: %s",
                      base::EscapeLogText(Path).c_str(), why.c_str());
}

base::Result<std::string> DatabaseFile(const std::string& path) {
  auto params = internal::parseName(path);
  if (!params) return base::Fail(params.error());
  if (params->filename.empty() || params->filename == ":memory:") return std::string();
  // Opening reads nothing and takes no lock; SQLite names the file as its VFS resolves it
  // (URI decoding, mode=memory, symbolic links) and creates it when missing, as Open would.
  std::string out;
  {
    internal::Handle h;
    int rc = internal::openHandle(*params, internal::kOpenFlags, h);
    if (rc != SQLITE_OK) return base::Fail(internal::dbError(h.get(), rc));
    const char* file = sqlite3_db_filename(h.get(), "main");
    out = file != nullptr ? file : "";
  }
  // A VFS that keeps the database in memory names it without a folder.
  if (!out.starts_with('/')) out.clear();
  return out;
}

base::Result<std::unique_ptr<DB>> OpenReadOnly(const std::string& path, OpenOptions options) {
  auto db = std::make_unique<DB>(DB::PassKey{}, path);
  db->conn_->readOnly = true;
  db->conn_->stopWaiting = std::move(options.stopWaiting);
  // Open the connection now, so that a missing file and an unfinished write are told apart
  // from later failures.
  base::Error err = db->Exec("");
  if (err.ok()) {
    // The first read: where a hot journal shows, and where a writer's lock is waited for
    // (a lock still held after the wait is the error, not waited for again by the next
    // statement). Its other failures (a file that is not a database) are left to the caller's
    // first read.
    base::Error read = db->Exec("SELECT 1 FROM sqlite_master LIMIT 1");
    if (db->conn_->stoppedWaiting) {
      err = ErrStopped;
    } else if (internal::isUnfinishedWrite(read.Code())) {
      err = ErrUnfinishedWrite;
    } else if (read.Kind() == &kBusyKind) {
      err = read;
    }
  }
  if (!err.ok()) {
    (void)db->Close();
    return base::Fail(err);
  }
  return db;
}

}  // namespace store
