#include "internal/store/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/percent_decode.h"
#include "internal/store/embed.h"
#include "internal/store/state.h"

namespace store {
namespace {

constexpr std::string_view kJournalSQL =
    "CREATE TABLE IF NOT EXISTS schema_migrations(name TEXT PRIMARY KEY)";
constexpr std::string_view kCountSQL = "SELECT COUNT(*) FROM schema_migrations WHERE name=?";
constexpr std::string_view kRecordSQL = "INSERT INTO schema_migrations(name) VALUES(?)";
// Around each statement of a migration script, so that a skipped one leaves nothing behind.
constexpr std::string_view kSavepointSQL = "SAVEPOINT migration_statement";
constexpr std::string_view kRollbackToSQL = "ROLLBACK TO migration_statement";
constexpr std::string_view kReleaseSQL = "RELEASE migration_statement";

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// A look that must leave the file as it was: no creation, no journal, no write.
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// A read-only look waits this long for another process's commit when the name sets no
// _busy_timeout: readers are only ever held up by a writer's commit, which is short.
constexpr int kReadOnlyBusyTimeoutMs = 5000;

using Trace = std::function<void(std::string_view)>;

// The longest sleep of one wait for a lock: how late a stop may end it.
constexpr std::chrono::milliseconds kBusySlice{100};

// The database error: generic text of the code, the connection's message when it says more,
// the code, and a marker for a plain busy lock that operators grep for.
base::Error dbError(sqlite3* db, int rc) {
  std::string generic = sqlite3_errstr(rc);
  std::string text = generic;
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && generic != msg) {
      text += ": ";
      text += msg;
    }
  }
  text += " (" + std::to_string(rc) + ")";
  if (rc == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return base::Error::New(std::move(text), rc);
}

bool isAlreadyExistsErr(const base::Error& err) {
  std::string_view text = err.Text();
  return text.find("duplicate column name") != std::string_view::npos ||
         text.find("already exists") != std::string_view::npos;
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// True when `s` holds nothing that SQLite would compile into a statement.
bool onlyBlanksAndComments(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (isBlank(s[i]) || s[i] == ';') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t close = s.find("*/", i + 2);
      i = close == std::string_view::npos ? s.size() : close + 2;
    } else {
      return false;
    }
  }
  return true;
}

// Binds params[next...] to the statement's parameters and advances `next`. Texts are copied
// unless `borrow` says that `params` outlives every step of the statement.
base::Error bindParams(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& params,
                       size_t& next, bool borrow) {
  int n = sqlite3_bind_parameter_count(st);
  if (static_cast<size_t>(n) > params.size() - next) {
    return base::Errorf("store: not enough parameters: %zu given", params.size());
  }
  for (int i = 1; i <= n; ++i) {
    const Value& v = params[next++];
    int rc = SQLITE_OK;
    if (const auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(st, i, s->data(), s->size(),
                               borrow ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* r = std::get_if<TextRef>(&v)) {
      // A null pointer would bind NULL rather than an empty text.
      const char* data = r->text.data() != nullptr ? r->text.data() : "";
      rc = sqlite3_bind_text64(st, i, data, r->text.size(),
                               borrow ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* k = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(st, i, *k);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(st, i, *d);
    } else {
      rc = sqlite3_bind_null(st, i);
    }
    if (rc != SQLITE_OK) return dbError(db, rc);
  }
  return {};
}

// Compiles the first statement of `sql`; `st` stays empty when `sql` holds none.
base::Error prepare(sqlite3* db, std::string_view sql, Stmt& st, const char** tail) {
  if (sql.size() > static_cast<size_t>(INT_MAX)) {
    return base::Errorf("store: statement text of %zu bytes is too long", sql.size());
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, tail);
  st.reset(raw);
  if (rc != SQLITE_OK) return dbError(db, rc);
  return {};
}

// Runs each statement of `sql` in turn, compiling one only after the one before it has run,
// so that a script may use what its earlier statements created. Parameters are consumed by
// the statements in order.
base::Error execScript(sqlite3* db, std::string_view sql, const std::vector<Value>& params,
                       const Trace& trace) {
  size_t next = 0;
  while (!sql.empty()) {
    Stmt st;
    const char* tail = nullptr;
    if (base::Error err = prepare(db, sql, st, &tail); !err.ok()) return err;
    size_t used = tail != nullptr ? static_cast<size_t>(tail - sql.data()) : sql.size();
    if (used == 0) break;
    sql.remove_prefix(std::min(used, sql.size()));
    if (st == nullptr) continue;  // white space or a comment
    if (base::Error err = bindParams(db, st.get(), params, next, true); !err.ok()) return err;
    if (trace) trace(sqlite3_sql(st.get()));
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return dbError(db, rc);
  }
  if (next != params.size()) {
    return base::Errorf("store: too many parameters: %zu given, %zu used", params.size(), next);
  }
  return {};
}

// The length of the first statement of `sql`, up to and including the ';' that completes it
// (the whole text when no ';' does). Found by SQLite's own notion of a complete statement,
// not by compiling: a failed compilation does not tell where its statement ends.
size_t firstStatementLength(std::string_view sql) {
  std::string prefix;
  for (size_t semi = sql.find(';'); semi != std::string_view::npos;
       semi = sql.find(';', semi + 1)) {
    prefix.assign(sql.substr(0, semi + 1));
    if (sqlite3_complete(prefix.c_str()) != 0) return semi + 1;
  }
  return sql.size();
}

// Runs a migration script statement by statement, each inside a savepoint. A statement whose
// column or object already exists (a database that got it before the journal did) is rolled
// back to its savepoint and skipped, and the script goes on; any other failure is returned
// at once with the savepoint still open, for the caller to roll the whole script back.
base::Error execMigrationScript(sqlite3* db, std::string_view script, const Trace& trace) {
  while (!script.empty()) {
    std::string_view statement = script.substr(0, firstStatementLength(script));
    script.remove_prefix(statement.size());
    if (onlyBlanksAndComments(statement)) continue;
    if (base::Error err = execScript(db, kSavepointSQL, {}, trace); !err.ok()) return err;
    if (base::Error err = execScript(db, statement, {}, trace); !err.ok()) {
      if (!isAlreadyExistsErr(err)) return err;
      if (base::Error undo = execScript(db, kRollbackToSQL, {}, trace); !undo.ok()) return undo;
    }
    if (base::Error err = execScript(db, kReleaseSQL, {}, trace); !err.ok()) return err;
  }
  return {};
}

// ---- Database names and connection parameters -------------------------------------------

struct ConnParams {
  std::string filename;  // what sqlite3_open_v2 receives
  std::string vfs;       // empty: SQLite's default
  std::optional<int> busyTimeoutMs;
  std::string begin = "BEGIN";
  std::vector<std::pair<std::string, std::string>> pragmas;  // name, value
};

// A connection parameter's key or value is one URL-encoded query component: "+" is a blank
// and %XX a byte; a "%" without two hex digits is refused.
constexpr base::PercentDecoding kQueryComponent{.plusIsBlank = true};

bool isIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isPragmaValueChar(char c) { return isIdentChar(c) || c == '.' || c == '-'; }

// Splits NAME(VALUE); NAME must be an identifier and VALUE a plain word or number, so that
// nothing but a single PRAGMA assignment can come of it.
std::optional<std::pair<std::string, std::string>> parsePragma(std::string_view s) {
  size_t open = s.find('(');
  if (open == std::string_view::npos || open == 0 || s.size() < open + 3 || s.back() != ')') {
    return std::nullopt;
  }
  std::string_view name = s.substr(0, open);
  std::string_view value = s.substr(open + 1, s.size() - open - 2);
  if (!isIdentStart(name[0]) || !std::all_of(name.begin(), name.end(), isIdentChar)) {
    return std::nullopt;
  }
  if (!std::all_of(value.begin(), value.end(), isPragmaValueChar)) return std::nullopt;
  return std::pair{std::string(name), std::string(value)};
}

// The keys this store reads after "?" (besides SQLite's own in a "file:" URI).
constexpr std::array<std::string_view, 4> kOurKeys = {"_busy_timeout", "_txlock", "_pragma", "vfs"};

// Edit distance between `a` and `b` ignoring ASCII letter case, where swapping two neighbours
// counts as one edit; stops counting beyond `cap`.
size_t keyDistance(std::string_view a, std::string_view b, size_t cap) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  if (a.size() > b.size() + cap || b.size() > a.size() + cap) return cap + 1;
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known key nearest to `key`, when one is close: at most two edits, and fewer than half
// of the known key's letters (so "vfs" is suggested for "_vfs" but not for "mode").
std::optional<std::string_view> nearestKey(std::string_view key) {
  std::optional<std::string_view> best;
  size_t bestDistance = 3;
  for (std::string_view known : kOurKeys) {
    size_t dist = keyDistance(key, known, 2);
    if (dist <= 2 && dist * 2 < known.size() && dist < bestDistance) {
      best = known;
      bestDistance = dist;
    }
  }
  return best;
}

base::Error unknownParameter(const std::string& key, bool uri) {
  std::string text = "store: unknown connection parameter \"" + key + "\" (";
  const auto near = nearestKey(key);
  if (near) text += "did you mean \"" + std::string(*near) + "\"?";
  std::vector<std::string_view> notes;
  if (!uri && !key.starts_with("_")) {
    notes.push_back("SQLite's own URI parameters apply only to file: URIs");
  }
  if (!near) notes.push_back("ours are _busy_timeout, _txlock, _pragma and vfs");
  for (std::string_view note : notes) {
    if (!text.ends_with('(')) text += text.ends_with('?') ? " " : "; ";
    text += note;
  }
  text += ")";
  return base::Error::New(std::move(text));
}

// Reads the database name: a "file:" URI goes to SQLite whole (it reads its own parameters);
// any other name is cut at its first "?", after which only our keys and vfs are read.
base::Result<ConnParams> parseName(const std::string& name) {
  ConnParams p;
  p.filename = name;
  size_t q = name.find('?');
  if (q == std::string::npos || q == 0) return p;
  bool uri = name.starts_with("file:");
  std::string_view query = std::string_view(name).substr(q + 1);
  if (uri) query = query.substr(0, query.find('#'));
  if (!uri) p.filename = name.substr(0, q);

  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = base::PercentDecode(pair.substr(0, eq), kQueryComponent);
    auto value = base::PercentDecode(
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), kQueryComponent);
    if (!key || !value) {
      return base::Fail(base::Errorf("store: bad URL escape in connection parameter \"%.*s\"",
                                     static_cast<int>(pair.size()), pair.data()));
    }
    if (*key == "_busy_timeout") {
      int ms = 0;
      const char* b = value->data();
      const char* e = b + value->size();
      bool digits =
          !value->empty() && std::all_of(b, e, [](char c) { return c >= '0' && c <= '9'; });
      auto [ptr, ec] = std::from_chars(b, e, ms);
      if (!digits || ec != std::errc() || ptr != e) {
        return base::Fail(
            base::Errorf("store: _busy_timeout must be a whole number of milliseconds, not \"%s\"",
                         value->c_str()));
      }
      p.busyTimeoutMs = ms;
    } else if (*key == "_txlock") {
      if (*value == "deferred") {
        p.begin = "BEGIN";
      } else if (*value == "immediate") {
        p.begin = "BEGIN IMMEDIATE";
      } else if (*value == "exclusive") {
        p.begin = "BEGIN EXCLUSIVE";
      } else {
        return base::Fail(base::Errorf(
            "store: _txlock must be deferred, immediate or exclusive, not \"%s\"", value->c_str()));
      }
    } else if (*key == "_pragma") {
      auto pragma = parsePragma(*value);
      if (!pragma) {
        return base::Fail(base::Errorf(
            "store: _pragma must read NAME(VALUE), NAME an identifier and VALUE of letters, "
            "digits, '_', '.' or '-', not \"%s\"",
            value->c_str()));
      }
      p.pragmas.push_back(std::move(*pragma));
    } else if (*key == "vfs") {
      if (!uri) p.vfs = *value;  // a "file:" URI carries it to SQLite itself
    } else if (key->starts_with("_") || !uri) {
      // Not one of ours. On a plain path it would be one of SQLite's URI parameters, which
      // SQLite reads only from a "file:" URI: dropping it would silently change the run.
      return base::Fail(unknownParameter(*key, uri));
    }
    // Any other key of a "file:" URI is one of SQLite's URI parameters, read by SQLite.
  }
  return p;
}

}  // namespace

// ---- The connection -----------------------------------------------------------------------

// The one connection and the slot that serialises its use: a statement, or an open Rows,
// holds the slot; everyone else waits for it.
struct DB::Conn {
  std::string name;

  base::Mutex mu;
  base::CondVar freed;
  bool inUse GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;
  const base::Clock* clock GUARDED_BY(mu) = &base::RealClock();

  // Owned by the slot's holder.
  sqlite3* db = nullptr;
  Trace trace;
  std::string begin = "BEGIN";
  // The _busy_timeout, and when the current wait for a lock began.
  std::chrono::milliseconds busyTimeout{0};
  std::chrono::steady_clock::time_point busySince;
  // Set once before the connection opens (Open's options).
  std::function<bool()> stopWaiting;

  // SQLite's busy handler: called with the number of earlier calls for the same lock; a
  // non-zero return tries again. Waits out the _busy_timeout as sqlite3_busy_timeout would,
  // but in slices of at most kBusySlice, and gives up as soon as stopWaiting says so, so a
  // stop of the run never waits out a long lock.
  static int busyWait(void* self, int count) {
    auto* c = static_cast<Conn*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) c->busySince = now;
    if (c->stopWaiting && c->stopWaiting()) return 0;
    const auto left = c->busySince + c->busyTimeout - now;
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Short slices first (a lock is usually gone within milliseconds), as SQLite's own.
    constexpr std::array<int, 8> kSlicesMs = {1, 2, 5, 10, 15, 20, 25, 50};
    auto slice = count < static_cast<int>(kSlicesMs.size())
                     ? std::chrono::milliseconds(kSlicesMs[static_cast<size_t>(count)])
                     : kBusySlice;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(slice, left));
    return 1;
  }
  // Set by OpenReadOnly before the first statement: kReadOnlyFlags, the name's _pragma
  // parameters left out (they are for a connection that writes).
  bool readOnly = false;

  // Holds the slot for one call and gives it back on every way out.
  class Lease {
   public:
    explicit Lease(Conn* c) : c_(c) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    void reset() {
      if (c_ != nullptr) std::exchange(c_, nullptr)->release();
    }
    // Hands the slot on to another Lease without giving it back.
    void disarm() { c_ = nullptr; }

   private:
    Conn* c_;
  };

  // Waits for the slot and takes it; an error when the handle is closed.
  base::Error acquire() {
    base::MutexLock lock(mu);
    while (inUse) freed.Wait(mu);
    if (closed) return base::Errorf("store: database is closed");
    inUse = true;
    return {};
  }
  void release() {
    {
      base::MutexLock lock(mu);
      inUse = false;
    }
    freed.NotifyOne();
  }

  // Opens the connection on first use (the slot must be held).
  base::Error ensureOpen() {
    if (db != nullptr) return {};
    auto params = parseName(name);
    if (!params) return params.error();
    sqlite3* h = nullptr;
    int rc = sqlite3_open_v2(params->filename.c_str(), &h, readOnly ? kReadOnlyFlags : kOpenFlags,
                             params->vfs.empty() ? nullptr : params->vfs.c_str());
    if (rc != SQLITE_OK) {
      base::Error err = dbError(h, rc);
      const bool missing =
          readOnly && (rc & 0xFF) == SQLITE_CANTOPEN && sqlite3_system_errno(h) == ENOENT;
      sqlite3_close(h);
      return missing ? ErrNoDatabase : err;
    }
    sqlite3_extended_result_codes(h, 1);
    if (readOnly && !params->busyTimeoutMs) params->busyTimeoutMs = kReadOnlyBusyTimeoutMs;
    if (readOnly) params->pragmas.clear();
    if (params->busyTimeoutMs) {
      busyTimeout = std::chrono::milliseconds(*params->busyTimeoutMs);
      rc = sqlite3_busy_handler(h, &Conn::busyWait, this);
      if (rc != SQLITE_OK) {
        base::Error err = dbError(h, rc);
        sqlite3_close(h);
        return err;
      }
    }
    for (const auto& [pragma, value] : params->pragmas) {
      std::string sql = "PRAGMA " + pragma + "=" + value;
      if (base::Error err = execScript(h, sql, {}, trace); !err.ok()) {
        sqlite3_close(h);
        return base::Wrapf(err, "_pragma %s(%s)", pragma.c_str(), value.c_str());
      }
    }
    db = h;
    begin = params->begin;
    return {};
  }
};

// ---- Rows ---------------------------------------------------------------------------------

struct Rows::Impl {
  Impl(DB::Conn* c, Stmt s) : lease(c), stmt(std::move(s)) {}
  DB::Conn::Lease lease;
  Stmt stmt;
  sqlite3* db = nullptr;
  bool hasRow = false;
  base::Error err;

  void finish() {
    hasRow = false;
    stmt.reset();
    lease.reset();
  }

  base::Error column(int i, int& type) const {
    if (!hasRow) return base::Errorf("store: no current row");
    int n = sqlite3_column_count(stmt.get());
    if (i < 0 || i >= n) return base::Errorf("store: column %d out of range (%d columns)", i, n);
    type = sqlite3_column_type(stmt.get(), i);
    if (type == SQLITE_NULL) {
      return base::Errorf("store: column %d (%s) is NULL", i, sqlite3_column_name(stmt.get(), i));
    }
    return {};
  }
};

Rows::Rows(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (impl_ == nullptr || impl_->stmt == nullptr) return false;
  int rc = sqlite3_step(impl_->stmt.get());
  if (rc == SQLITE_ROW) {
    impl_->hasRow = true;
    return true;
  }
  if (rc != SQLITE_DONE) impl_->err = dbError(impl_->db, rc);
  impl_->finish();
  return false;
}

base::Error Rows::Err() const { return impl_ != nullptr ? impl_->err : base::Error{}; }

base::Result<std::string> Rows::Text(int i) const {
  if (impl_ == nullptr) return base::Fail(base::Errorf("store: no current row"));
  int type = 0;
  if (base::Error err = impl_->column(i, type); !err.ok()) return base::Fail(err);
  const auto* p = sqlite3_column_text(impl_->stmt.get(), i);
  int n = sqlite3_column_bytes(impl_->stmt.get(), i);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

base::Result<int64_t> Rows::Int64(int i) const {
  if (impl_ == nullptr) return base::Fail(base::Errorf("store: no current row"));
  int type = 0;
  if (base::Error err = impl_->column(i, type); !err.ok()) return base::Fail(err);
  if (type != SQLITE_INTEGER) {
    return base::Fail(base::Errorf("store: column %d (%s) is not an integer", i,
                                   sqlite3_column_name(impl_->stmt.get(), i)));
  }
  return static_cast<int64_t>(sqlite3_column_int64(impl_->stmt.get(), i));
}

bool Rows::IsNull(int i) const {
  if (impl_ == nullptr || !impl_->hasRow) return false;
  if (i < 0 || i >= sqlite3_column_count(impl_->stmt.get())) return false;
  return sqlite3_column_type(impl_->stmt.get(), i) == SQLITE_NULL;
}

void Rows::Close() {
  if (impl_ != nullptr) impl_->finish();
}

// ---- DB -----------------------------------------------------------------------------------

DB::DB(std::string path) : Path(path), conn_(std::make_unique<Conn>()) {
  conn_->name = std::move(path);
}
DB::DB(PassKey, std::string path) : DB(std::move(path)) {}

// A close error at destruction has no one to go to; callers that care call Close.
DB::~DB() { (void)Close(); }

base::Error DB::Exec(std::string_view sql, const std::vector<Value>& params) {
  if (base::Error err = conn_->acquire(); !err.ok()) return err;
  Conn::Lease lease(conn_.get());
  if (base::Error err = conn_->ensureOpen(); !err.ok()) return err;
  return execScript(conn_->db, sql, params, conn_->trace);
}

base::Error DB::execEach(std::string_view sql, size_t count,
                         const std::function<void(size_t, std::vector<Value>&)>& row,
                         size_t* failedAt) {
  *failedAt = 0;
  if (count == 0) return {};
  if (base::Error err = conn_->acquire(); !err.ok()) return err;
  Conn::Lease lease(conn_.get());
  if (base::Error err = conn_->ensureOpen(); !err.ok()) return err;
  Stmt st;
  const char* tail = nullptr;
  if (base::Error err = prepare(conn_->db, sql, st, &tail); !err.ok()) return err;
  if (st == nullptr || !onlyBlanksAndComments(sql.substr(static_cast<size_t>(tail - sql.data())))) {
    return base::Errorf("store: a repeated statement must be exactly one");
  }
  std::vector<Value> params;
  for (size_t i = 0; i < count; ++i) {
    *failedAt = i;
    params.clear();
    row(i, params);
    sqlite3_reset(st.get());
    size_t next = 0;
    if (base::Error err = bindParams(conn_->db, st.get(), params, next, true); !err.ok()) {
      return err;
    }
    if (next != params.size()) {
      return base::Errorf("store: too many parameters: %zu given, %zu used", params.size(), next);
    }
    if (conn_->trace) conn_->trace(sqlite3_sql(st.get()));
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return dbError(conn_->db, rc);
  }
  return {};
}

base::Result<Rows> DB::Query(std::string_view sql, const std::vector<Value>& params) {
  if (base::Error err = conn_->acquire(); !err.ok()) return base::Fail(err);
  Conn::Lease lease(conn_.get());
  if (base::Error err = conn_->ensureOpen(); !err.ok()) return base::Fail(err);
  Stmt st;
  const char* tail = nullptr;
  if (base::Error err = prepare(conn_->db, sql, st, &tail); !err.ok()) return base::Fail(err);
  if (st == nullptr) return base::Fail(base::Errorf("store: query holds no statement"));
  if (!onlyBlanksAndComments(sql.substr(static_cast<size_t>(tail - sql.data())))) {
    return base::Fail(base::Errorf("store: query holds more than one statement"));
  }
  size_t next = 0;
  // The rows are stepped after the caller's parameters may be gone: copy them.
  if (base::Error err = bindParams(conn_->db, st.get(), params, next, false); !err.ok()) {
    return base::Fail(err);
  }
  if (next != params.size()) {
    return base::Fail(
        base::Errorf("store: too many parameters: %zu given, %zu used", params.size(), next));
  }
  if (conn_->trace) conn_->trace(sqlite3_sql(st.get()));
  auto impl = std::make_unique<Rows::Impl>(conn_.get(), std::move(st));
  impl->db = conn_->db;
  lease.disarm();  // the slot now belongs to the rows
  return Rows(std::move(impl));
}

base::Error DB::Close() {
  base::Error err;
  {
    base::MutexLock lock(conn_->mu);
    while (conn_->inUse) conn_->freed.Wait(conn_->mu);
    if (conn_->closed) return {};
    conn_->closed = true;
    if (conn_->db != nullptr) {
      int rc = sqlite3_close_v2(conn_->db);
      if (rc != SQLITE_OK) err = dbError(conn_->db, rc);
      conn_->db = nullptr;
    }
  }
  conn_->freed.NotifyAll();
  return err;
}

void DB::SetClock(const base::Clock& clock) {
  base::MutexLock lock(conn_->mu);
  conn_->clock = &clock;
}

void DB::SetTrace(std::function<void(std::string_view sql)> trace) {
  // Taking the slot keeps the function from changing under a running statement.
  if (!conn_->acquire().ok()) return;
  Conn::Lease lease(conn_.get());
  conn_->trace = std::move(trace);
}

const base::Clock& DB::clock() const {
  base::MutexLock lock(conn_->mu);
  return *conn_->clock;
}

// ---- Migrations ---------------------------------------------------------------------------

base::Error DB::migrate() {
  auto entries = migrationsFS.ReadDir("migrations");
  if (!entries) return entries.error();
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.isDir) names.push_back("migrations/" + e.name);
  }
  std::sort(names.begin(), names.end());

  // The first statement of the run: it opens (and creates) the database file.
  if (base::Error err = Exec(kJournalSQL); !err.ok())
    return base::Wrapf(err, "store: schema_migrations");

  for (const std::string& name : names) {
    auto rows = Query(kCountSQL, {name});
    if (!rows) return rows.error();
    if (!rows->Next()) {
      if (base::Error err = rows->Err(); !err.ok()) return err;
      return base::Errorf("store: schema_migrations: no count for %s", name.c_str());
    }
    auto count = rows->Int64(0);
    rows->Close();
    if (!count) return count.error();
    if (*count > 0) continue;
    if (base::Error err = applyMigration(name); !err.ok()) return err;
  }
  return {};
}

base::Error DB::applyMigration(const std::string& name) {
  auto script = migrationsFS.ReadFile(name);
  if (!script) return script.error();

  if (base::Error err = Exec(conn_->begin); !err.ok()) return err;
  // BEGIN opened the connection; the script's statements hold it from the first to the last.
  base::Error err = conn_->acquire();
  if (err.ok()) {
    Conn::Lease lease(conn_.get());
    err = execMigrationScript(conn_->db, *script, conn_->trace);
  }
  if (!err.ok()) {
    (void)Exec("ROLLBACK");
    return base::Wrapf(err, "store: migration %s", name.c_str());
  }
  // Every statement ran or was skipped: the script is recorded, in the same transaction.
  err = Exec(kRecordSQL, {name});
  if (!err.ok()) {
    (void)Exec("ROLLBACK");
    return err;
  }
  // A COMMIT refused for a lock leaves the transaction open; Open closes the connection on
  // any failure, which rolls it back.
  return Exec("COMMIT");
}

// ---- Open (and OpenReadOnly, state.h) ---------------------------------------------------

base::Result<std::unique_ptr<DB>> Open(const std::string& path) { return Open(path, {}); }

base::Result<std::unique_ptr<DB>> Open(const std::string& path, OpenOptions options) {
  // A refused connection parameter is reported as itself, before anything is opened.
  if (auto params = parseName(path); !params) return base::Fail(params.error());
  auto db = std::make_unique<DB>(DB::PassKey{}, path);
  db->conn_->stopWaiting = std::move(options.stopWaiting);
  if (base::Error err = db->migrate(); !err.ok()) {
    (void)db->Close();
    return base::Fail(err);
  }
  return db;
}

base::Result<std::string> DatabaseFile(const std::string& path) {
  auto params = parseName(path);
  if (!params) return base::Fail(params.error());
  if (params->filename.empty() || params->filename == ":memory:") return std::string();
  // Opening reads nothing and takes no lock; SQLite names the file as its VFS resolves it
  // (URI decoding, mode=memory, symbolic links) and creates it when missing, as Open would.
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(params->filename.c_str(), &h, kOpenFlags,
                           params->vfs.empty() ? nullptr : params->vfs.c_str());
  if (rc != SQLITE_OK) {
    base::Error err = dbError(h, rc);
    sqlite3_close(h);
    return base::Fail(err);
  }
  const char* file = sqlite3_db_filename(h, "main");
  std::string out = file != nullptr ? file : "";
  sqlite3_close(h);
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
