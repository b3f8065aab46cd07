// Opening a database: Open (with its migrations), OpenReadOnly (state.h) and DatabaseFile.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/escape.h"
#include "internal/base/percent_decode.h"
#include "internal/store/conn.h"
#include "internal/store/db.h"
#include "internal/store/params.h"
#include "internal/store/readonly.h"
#include "internal/store/state.h"
#include "internal/store/statement.h"

namespace store {

base::Result<std::unique_ptr<DB>> Open(const std::string& path) { return Open(path, {}); }

namespace {

// The file that `p` names on the file system, when SQLite's unix VFS opens one: the plain
// name, or a "file:" URI's path, percent-decoded (an empty or "localhost" authority); none for
// a private temporary or in-memory database, another VFS, or a URI that SQLite would refuse.
std::optional<std::string> fileOf(const internal::ConnParams& p) {
  std::string_view name = p.filename;
  if (name.empty() || name == ":memory:") return std::nullopt;
  const bool unixVFS = [](std::string_view vfs) {
    return vfs.empty() || vfs.starts_with("unix");
  }(p.vfs);
  if (!name.starts_with("file:")) {
    if (!unixVFS) return std::nullopt;
    return std::string(name);
  }
  name.remove_prefix(5);
  const size_t end = name.find_first_of("?#");
  std::string_view query = end == std::string_view::npos ? "" : name.substr(end + 1);
  query = query.substr(0, query.find('#'));
  name = name.substr(0, end);
  if (name.starts_with("//")) {
    const size_t slash = name.find('/', 2);
    const std::string_view authority = name.substr(2, slash - 2);
    if (!authority.empty() && authority != "localhost") return std::nullopt;
    name = slash == std::string_view::npos ? "" : name.substr(slash);
  }
  for (size_t from = 0; from < query.size();) {
    size_t amp = query.find('&', from);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view pair = query.substr(from, amp - from);
    if (pair == "mode=memory") return std::nullopt;
    if (pair.starts_with("vfs=") && !pair.substr(4).starts_with("unix")) return std::nullopt;
    from = amp + 1;
  }
  auto decoded = base::PercentDecode(name);
  if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return decoded;
}

// What a file of mode `mode` is, for a line that refuses it.
const char* kindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// The error when the database name `path` (read as `p`) names something other than a regular
// file, found with stat alone: opening a FIFO would wait for a writer with no end, and no
// signal would end the wait. A missing file (for a run to create) is no error, and neither is
// a name stat cannot look at (SQLite then reports it).
base::Error checkRegularFile(const std::string& path, const internal::ConnParams& p,
                             const char* prefix) {
  const auto file = fileOf(p);
  struct stat st{};
  if (!file || ::stat(file->c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
  return base::Errorf("%sdatabase \"%s\" is not a regular file (%s)", prefix,
                      base::EscapeLogText(path).c_str(), kindOf(st.st_mode));
}

bool writable(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// The database file's header says WAL mode (read through SQLite's own descriptor, as the
// read-only look does: one of ours, closed, would drop this process's locks on the file).
bool walHeader(sqlite3* h) {
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(h, "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&f)) !=
          SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr) {
    return false;
  }
  std::array<unsigned char, 20> header{};
  return f->pMethods->xRead(f, header.data(), static_cast<int>(header.size()), 0) == SQLITE_OK &&
         header[18] == 2 && header[19] == 2;
}

// The connection's journal mode, as PRAGMA journal_mode names it; empty when it cannot be read.
std::string journalMode(sqlite3* h) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA journal_mode", -1, &raw, nullptr) != SQLITE_OK) return {};
  internal::Stmt st(raw);
  if (sqlite3_step(st.get()) != SQLITE_ROW) return {};
  const auto* text = sqlite3_column_text(st.get(), 0);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// Why SQLite could not make the files a write needs beside the database (the rollback journal,
// or the -wal and -shm files), or empty when it can. A file already there that can be written
// needs nothing of the folder, except the rollback journal, which is made and deleted anew.
std::string whyNoFilesBeside(sqlite3* h) {
  const char* name = sqlite3_db_filename(h, "main");
  const std::string file = name != nullptr ? name : "";
  if (!file.starts_with('/')) return {};  // a private temporary or in-memory database
  const std::string folder = file.substr(0, std::max<size_t>(1, file.rfind('/')));
  const bool folderWritable = ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  if (folderWritable) return {};
  const std::string shown = base::EscapeLogText(folder);
  const std::string mode = walHeader(h) ? "wal" : journalMode(h);
  if (mode == "wal") {
    if (writable(file + "-wal") && writable(file + "-shm")) return {};
    return "its folder " + shown +
           " is not writable, so SQLite cannot create the -wal and -shm "
           "files beside it";
  }
  if (mode == "memory" || mode == "off") return {};
  if ((mode == "persist" || mode == "truncate") && writable(file + "-journal")) return {};
  return "its folder " + shown +
         " is not writable, so SQLite cannot create the rollback "
         "journal beside it";
}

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
  return whyNoFilesBeside(h);
}

}  // namespace

base::Result<std::unique_ptr<DB>> Open(const std::string& path, OpenOptions options) {
  // A refused connection parameter is reported as itself, before anything is opened.
  auto params = internal::parseName(path);
  if (!params) return base::Fail(params.error());
  if (base::Error err = checkRegularFile(path, *params, "store: "); !err.ok()) {
    return base::Fail(err);
  }
  auto db = std::make_unique<DB>(DB::PassKey{}, path);
  db->conn_->stopWaiting = std::move(options.stopWaiting);
  // Before the migrations, which would otherwise meet the first refused write themselves.
  base::Error err = db->checkWritable();
  if (err.ok()) err = db->migrate();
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
  // A connection that does not open is the migrations' first statement's error to report.
  if (base::Error err = conn_->ensureOpen(); !err.ok()) return {};
  const std::string why = whyUnwritable(conn_->db.get());
  if (why.empty()) return {};
  return base::Errorf("store: database \"%s\" cannot be written: %s",
                      base::EscapeLogText(Path).c_str(), why.c_str());
}

base::Result<std::string> DatabaseFile(const std::string& path) {
  auto params = internal::parseName(path);
  if (!params) return base::Fail(params.error());
  if (params->filename.empty() || params->filename == ":memory:") return std::string();
  if (base::Error err = checkRegularFile(path, *params, "store: "); !err.ok()) {
    return base::Fail(err);
  }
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
  // A FIFO would hold the read-only open until a writer came: refused before it.
  if (auto params = internal::parseName(path); params) {
    if (base::Error err = checkRegularFile(path, *params, ""); !err.ok()) return base::Fail(err);
  }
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
