// The DB's statements (Exec, Query, the repeated statement), its Rows and its knobs. The
// statement sequence is statement.cpp's, the connection and its slot conn.cpp's, the
// migrations migrate.cpp's and the opening open.cpp's.
#include "internal/store/db.h"

#include <memory>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/store/conn.h"
#include "internal/store/statement.h"

namespace store {

using internal::dbError;
using internal::onlyBlanksAndComments;
using internal::prepare;
using internal::runStatement;
using internal::Stmt;

// ---- Rows ---------------------------------------------------------------------------------

struct Rows::Impl {
  // Takes over the slot that Query has already acquired, so the caller must disarm its own lease
  // once this object exists.
  Impl(DB::Conn* c, Stmt s) : lease(c), stmt(std::move(s)) {}
  // Declared before `stmt`, so it is destroyed after it: the statement is finalized while the slot
  // is still held.
  DB::Conn::Lease lease;
  Stmt stmt;
  sqlite3* db = nullptr;  // the DB's connection (not owned), for the error text
  bool hasRow = false;
  base::Error err;

  // Finalizes the statement first and gives the slot back second, so no other thread gets the
  // connection while this statement is alive on it. `err` is kept, so Err still answers
  // afterwards.
  void finish() {
    hasRow = false;
    stmt.reset();
    lease.reset();
  }

  // The check that Text and Int64 share. With 3 columns it accepts 0 to 2. `type` is the value's
  // storage class, read before any conversion, and is set only when the row and the index are
  // good.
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
// Defaulted here and not in the header because unique_ptr needs the complete Impl to destroy it. A
// moved-from Rows has a null `impl_`, which the other methods test for.
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

// The null statement test matters after the end: sqlite3_step on a finished statement would start
// the query over, so finish drops the statement and later calls return false.
bool Rows::Next() {
  if (impl_ == nullptr || impl_->stmt == nullptr) return false;
  int rc = sqlite3_step(impl_->stmt.get());
  if (rc == SQLITE_ROW) {
    impl_->hasRow = true;
    return true;
  }
  // The message is read before finish gives up the slot, because another thread's statement could
  // replace the connection's last error.
  if (rc != SQLITE_DONE) impl_->err = dbError(impl_->db, rc);
  impl_->finish();
  return false;
}

base::Error Rows::Err() const { return impl_ != nullptr ? impl_->err : base::Error{}; }

// Copies the value, since SQLite's pointer lasts only until the next step or conversion. The text
// is fetched before its length, so that the byte count is that of the UTF-8 form; an explicit
// length also keeps embedded zero bytes.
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
  // SQLite would quietly convert 2.5 to 2 or 'x' to 0 here, so other storage classes are refused
  // instead.
  if (type != SQLITE_INTEGER) {
    return base::Fail(base::Errorf("store: column %d (%s) is not an integer", i,
                                   sqlite3_column_name(impl_->stmt.get(), i)));
  }
  return static_cast<int64_t>(sqlite3_column_int64(impl_->stmt.get(), i));
}

// False also covers an index out of range, so false alone does not prove that the column holds a
// value.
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

// The lease is made right after the slot is acquired, so each later return gives it back, a failed
// opening included.
base::Error DB::Exec(std::string_view sql, const std::vector<Value>& params) {
  if (base::Error err = conn_->acquire(); !err.ok()) return err;
  Conn::Lease lease(conn_.get());
  if (base::Error err = conn_->ensureOpen(); !err.ok()) return err;
  return internal::execScript(conn_->db.get(), sql, params, conn_->trace);
}

base::Error DB::ExecEach(std::string_view sql, size_t count,
                         const std::function<void(size_t, std::vector<Value>&)>& row,
                         size_t* failedAt) {
  size_t unused = 0;
  if (failedAt == nullptr) failedAt = &unused;
  *failedAt = 0;
  // Returns before compiling, so with no rows a faulty `sql` goes unreported.
  if (count == 0) return {};
  if (base::Error err = conn_->acquire(); !err.ok()) return err;
  Conn::Lease lease(conn_.get());
  if (base::Error err = conn_->ensureOpen(); !err.ok()) return err;
  Stmt st;
  const char* tail = nullptr;
  if (base::Error err = prepare(conn_->db.get(), sql, st, &tail); !err.ok()) return err;
  // `tail` points just past the first statement. A null `st` means the text held no statement at
  // all.
  if (st == nullptr || !onlyBlanksAndComments(sql.substr(static_cast<size_t>(tail - sql.data())))) {
    return base::Errorf("store: a repeated statement must be exactly one");
  }
  std::vector<Value> params;
  // The row number is stored before the row runs. After full success it is count - 1 (2 for three
  // rows), so the returned error alone tells whether a row failed.
  for (size_t i = 0; i < count; ++i) {
    *failedAt = i;
    params.clear();
    row(i, params);
    // SQLite refuses to bind to a statement that has been stepped and not reset. `next` restarts
    // at 0 because each row brings its own parameters.
    sqlite3_reset(st.get());
    size_t next = 0;
    if (base::Error err = runStatement(conn_->db.get(), st.get(), params, next, {}, conn_->trace);
        !err.ok()) {
      return err;
    }
  }
  return {};
}

// Compiles and binds but does not step, so an error in running the query shows up in Rows::Next
// and Rows::Err, not here.
base::Result<Rows> DB::Query(std::string_view sql, const std::vector<Value>& params) {
  if (base::Error err = conn_->acquire(); !err.ok()) return base::Fail(err);
  Conn::Lease lease(conn_.get());
  if (base::Error err = conn_->ensureOpen(); !err.ok()) return base::Fail(err);
  Stmt st;
  const char* tail = nullptr;
  if (base::Error err = prepare(conn_->db.get(), sql, st, &tail); !err.ok()) {
    return base::Fail(err);
  }
  if (st == nullptr) return base::Fail(base::Errorf("store: query holds no statement"));
  if (!onlyBlanksAndComments(sql.substr(static_cast<size_t>(tail - sql.data())))) {
    return base::Fail(base::Errorf("store: query holds more than one statement"));
  }
  size_t next = 0;
  // The rows are stepped after the caller's parameters may be gone: copy them.
  if (base::Error err = runStatement(conn_->db.get(), st.get(), params, next,
                                     {.borrow = false, .step = false}, conn_->trace);
      !err.ok()) {
    return base::Fail(err);
  }
  auto impl = std::make_unique<Rows::Impl>(conn_.get(), std::move(st));
  impl->db = conn_->db.get();
  lease.disarm();  // the slot now belongs to the rows
  return Rows(std::move(impl));
}

base::Error DB::Close() {
  base::Error err;
  {
    base::MutexLock lock(conn_->mu);
    // Tested before the wait below: a thread waiting for its own rows would never wake.
    if (conn_->inUse && conn_->holder == std::this_thread::get_id()) {
      return base::Error::New(kRowsOpenText);
    }
    while (conn_->inUse) conn_->freed.Wait(conn_->mu);
    // Tested after the wait, as another thread may have closed the DB in the meantime.
    if (conn_->closed) return {};
    conn_->closed = true;
    // close_v2 rather than the Handle's close: it never leaves the handle open.
    if (sqlite3* h = conn_->db.release(); h != nullptr) {
      int rc = sqlite3_close_v2(h);
      if (rc != SQLITE_OK) err = dbError(h, rc);
    }
    if (err.ok() && conn_->look) err = internal::checkUnchanged(*conn_->look);
  }
  // Several threads may be waiting for the slot, and each has to see that the DB is closed.
  conn_->freed.NotifyAll();
  return err;
}

void DB::SetClock(const base::Clock& clock) {
  base::MutexLock lock(conn_->mu);
  conn_->clock = &clock;
}

// When the slot is refused, as on a thread with open rows, the old function stays in place and the
// caller is not told.
void DB::SetTrace(std::function<void(std::string_view sql)> trace) {
  // Taking the slot keeps the function from changing under a running statement.
  if (!conn_->acquire().ok()) return;
  Conn::Lease lease(conn_.get());
  conn_->trace = std::move(trace);
}

bool DB::StoppedWaiting() const { return conn_->stoppedWaiting; }

// The mutex covers reading the pointer, not using the clock, hence the rule that the clock
// outlives the DB.
const base::Clock& DB::clock() const {
  base::MutexLock lock(conn_->mu);
  return *conn_->clock;
}

}  // namespace store
