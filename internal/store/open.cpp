// Opening a database: Open (with its migrations), OpenReadOnly (state.h) and DatabaseFile.
#include <memory>
#include <string>

#include "internal/store/conn.h"
#include "internal/store/db.h"
#include "internal/store/params.h"
#include "internal/store/state.h"
#include "internal/store/statement.h"

namespace store {

base::Result<std::unique_ptr<DB>> Open(const std::string& path) { return Open(path, {}); }

base::Result<std::unique_ptr<DB>> Open(const std::string& path, OpenOptions options) {
  // A refused connection parameter is reported as itself, before anything is opened.
  if (auto params = internal::parseName(path); !params) return base::Fail(params.error());
  auto db = std::make_unique<DB>(DB::PassKey{}, path);
  db->conn_->stopWaiting = std::move(options.stopWaiting);
  if (base::Error err = db->migrate(); !err.ok()) {
    (void)db->Close();
    return base::Fail(err);
  }
  return db;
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

base::Result<std::unique_ptr<DB>> OpenReadOnly(const std::string& path) {
  auto db = std::make_unique<DB>(DB::PassKey{}, path);
  db->conn_->readOnly = true;
  // Open the connection now, so that a missing file is told apart from later failures.
  if (base::Error err = db->Exec(""); !err.ok()) {
    (void)db->Close();
    return base::Fail(err);
  }
  return db;
}

}  // namespace store
