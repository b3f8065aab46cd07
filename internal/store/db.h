// The backend's SQLite store.
//
// A DB owns one SQLite connection, opened by the first statement that needs it (the migration
// journal's CREATE inside Open) and kept until Close. Every statement of the process runs on
// that connection, one at a time: a statement issued while a Rows result set is open waits
// for it to be closed. The connection is opened read-write with creation, URI names, the
// serialized threading mode and extended result codes; no pragma and no busy timeout unless
// the database name's connection parameters ask for them.
//
// Database errors are base::Error values whose Code() is SQLite's extended result code, whose
// Kind() says what sort of failure it is (kBusyKind, kUnwritableKind, kAlreadyExistsKind,
// kConstraintKind; none for the rest), and whose text is "<generic text>[: <connection message>]
// (<code>)[ (SQLITE_BUSY)]".
//
// Thread-safety: a DB may be used from several threads; statements are serialised. Rows
// belong to the thread that made them: a statement (or Close) issued on that thread while
// they are open is the error kRowsOpenText at once, where another thread's waits for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace store {

// The kinds of database errors. A lock held elsewhere (busy, locked): it may be gone for the
// next statement.
constinit inline const base::ErrorKind kBusyKind{"store: busy"};
// The database cannot take a write, now or later: read-only, full, failing I/O, damaged, not
// a database, cannot be opened, access denied (see IsUnwritable).
constinit inline const base::ErrorKind kUnwritableKind{"store: cannot write"};
// The statement creates a table, index or column that is already there.
constinit inline const base::ErrorKind kAlreadyExistsKind{"store: already exists"};
// A constraint refused the row: NOT NULL, UNIQUE, CHECK, a foreign key, a trigger's RAISE.
// The same write of another ticker most often meets it again.
constinit inline const base::ErrorKind kConstraintKind{"store: constraint"};

// A statement issued on the thread that holds open Rows of the same DB.
inline constexpr char kRowsOpenText[] =
    "store: a statement was issued while this thread holds open rows of the same database; "
    "read them to the end or close them first";

// A wait for another process's lock that OpenOptions::stopWaiting ended (Open, OpenReadOnly).
inline constexpr char kStoppedText[] = "store: stopped while waiting for the database lock";
constinit inline const base::Error ErrStopped =
    base::Error(base::Error::SentinelText{kStoppedText});

// Text that the caller keeps alive until the statement has run: bound without a copy, which
// matters for multi-megabyte payloads. Only for Exec; Query copies it like any text.
struct TextRef {
  std::string_view text;
};

// A bound statement parameter: text, a 64-bit integer, a double, NULL, or borrowed text.
using Value = std::variant<std::nullptr_t, std::string, int64_t, double, TextRef>;

class DB;
struct OpenOptions;

// One answer of the API as the coverage record takes it (see coverage.h, CoveredDays): the
// window the call asked for, the window the answer's own "start" and "end" name (outside
// input: any text), and the day of the call, which is not always the snapshot's date (a
// history window's snapshot is dated by its last day). Days are YYYY-MM-DD, both ends
// included.
struct AnsweredWindow {
  std::string askedFirst, askedLast;
  std::string namedStart, namedEnd;
  std::string answeredOn;
};

// The rows of one query. Holds the connection until Next returns false, Close is called or
// the Rows are destroyed, whichever comes first; every other thread's statement waits until
// then, and one issued on the thread that made the Rows fails at once (kRowsOpenText). Rows
// must not outlive their DB, nor be read on another thread than the one that made them.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  ~Rows();

  // Steps to the next row; false at the end or on an error (see Err), which also releases
  // the connection.
  bool Next();
  // The error that ended the iteration early, if any.
  base::Error Err() const;
  // Column `i` of the current row as text (numbers in SQLite's text form); a NULL column is
  // the error "store: column <i> (<name>) is NULL".
  base::Result<std::string> Text(int i) const;
  // Column `i` of the current row as a 64-bit integer; a NULL column or a value stored as
  // anything but an integer is an error.
  base::Result<int64_t> Int64(int i) const;
  // True when column `i` of the current row is NULL (false without a current row).
  bool IsNull(int i) const;
  // Releases the statement and the connection.
  void Close();

 private:
  friend class DB;
  struct Impl;
  explicit Rows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The database name that Open received.
  std::string Path;

  // Runs each statement of `sql` in turn, compiling one only after the one before it has run;
  // the statements take the parameters in order (together exactly as many as given). Stops
  // at the first failure and returns the database error.
  base::Error Exec(std::string_view sql, const std::vector<Value>& params = {});
  // Runs the one statement `sql`, compiled once, for each of `count` parameter rows that
  // `row(i, params)` fills in turn (texts are borrowed: they must outlive the call). Stops at
  // the first failure, sets `*failedAt` (when given) to its row and returns its database error.
  base::Error ExecEach(std::string_view sql, size_t count,
                       const std::function<void(size_t i, std::vector<Value>& params)>& row,
                       size_t* failedAt = nullptr);
  // Runs a query of one statement; read its rows to the end (or close them) before the next
  // statement on this thread, which otherwise fails (see Rows). Parameters are copied, so
  // temporaries may be passed.
  base::Result<Rows> Query(std::string_view sql, const std::vector<Value>& params = {});
  // Closes the connection, after waiting for another thread's open Rows (this thread's own are
  // the error kRowsOpenText, and nothing is closed); the handle is unusable afterwards
  // (statements fail with "store: database is closed"). Safe to call twice. A read-only DB
  // that read a WAL database without its lock (see OpenReadOnly) checks here that the file did
  // not change meanwhile.
  base::Error Close();

  // The tickers of `universe` with the highest close, at most `limit`, in that order. Reads
  // to the end: a NULL ticker, or an error that ends the reading early (a damaged page), is
  // the error.
  base::Result<std::vector<std::string>> TopTickers(int64_t limit);

  // One day of a ticker's answer. `date` must stay alive until the next call of the `day`
  // function that handed it over (or the end of SaveTickerAnswer).
  struct DayFlow {
    std::string_view date;
    double net;
  };
  // One ticker's answer as one transaction: BEGIN IMMEDIATE (a lock held elsewhere is waited
  // for once, up front, with the busy timeout if one is set), the snapshot's row (dated
  // `date`, the day the answer is for) with an empty payload, the upsert of every day, the
  // payload, COMMIT. The days are handed over one at a time, in order: `day(i)` for i from 0
  // to dayCount - 1, each called once; then `payload()` is called once and its text fills the
  // snapshot's row. So a caller that makes the days and the payload out of one decoded record
  // can free the record while the payload is made, and never holds a list of the days beside
  // it. With `covered`, the days the answer proves (CoveredDays of it and the span of the real
  // days handed over) are recorded as covered in the same transaction, after the days: a row
  // of foreign_backfill_coverage answered on `covered->answeredOn` and naming the snapshot
  // (none when it proves no day; see coverage.h, whose PrepareCoverage makes the table).
  //
  // On any failure everything is rolled back, so nothing of the ticker is stored, and the
  // error names the failed step: "begin: ", "snapshot: " (the row or its payload),
  // "foreign_flow <date>: ", "coverage: " or "commit: ", then the database error (whose
  // Code() and kind the cause keeps, see IsUnwritable and DatabaseKind).
  base::Error SaveTickerAnswer(const std::string& ticker, const std::string& date,
                               const std::string& source,
                               const std::function<std::string()>& payload, size_t dayCount,
                               const std::function<DayFlow(size_t i)>& day,
                               const AnsweredWindow* covered = nullptr);

  // One new snapshots row, fetched_at = now in UTC (whole seconds).
  base::Error SaveSnapshot(const std::string& ticker, const std::string& date,
                           const std::string& source, const std::string& payload);

  // True once OpenOptions::stopWaiting has ended a wait for a lock on this DB's connection
  // (it stays true): the statement that waited failed with the busy error because of a stop.
  bool StoppedWaiting() const;

  // Test knob: the clock that SaveSnapshot reads (the real clock by default). The clock must
  // outlive the DB.
  void SetClock(const base::Clock& clock);
  // Test knob: called with the text of every statement just before it runs, while the
  // connection is held (so it must not use this DB). An empty function switches it off.
  void SetTrace(std::function<void(std::string_view sql)> trace);

 private:
  friend base::Result<std::unique_ptr<DB>> Open(const std::string& path, OpenOptions options);
  friend base::Result<std::unique_ptr<DB>> OpenReadOnly(const std::string& path,
                                                        OpenOptions options);  // state.h
  friend class Rows;
  // Lets Open build a DB through std::make_unique while the constructor stays private
  // (explicit: no one else can make a key out of "{}").
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  DB(PassKey, std::string path);

 private:
  explicit DB(std::string path);
  // Applies every embedded migration that the journal does not record, in name order.
  base::Error migrate();
  // The error when the connection cannot write (see Open).
  base::Error checkWritable();
  // Runs one script in a transaction of its own (begun as _txlock says), statement by
  // statement, and records it in the journal in that transaction. A statement that fails with
  // "duplicate column name" or "already exists" is skipped (undone to a savepoint of its own)
  // and the rest of the script still runs; any other failure rolls the whole script back and
  // is "store: migration <name>: <error>".
  base::Error applyMigration(const std::string& name);
  const base::Clock& clock() const;

  struct Conn;  // conn.h, private to the store
  std::unique_ptr<Conn> conn_;
};

// True when `err` or an error it wraps is a database error of kUnwritableKind, one that no
// later write can escape. A lock (kBusyKind) is not: it may be gone for the next ticker.
bool IsUnwritable(const base::Error& err);

// The kind of the database error that `err` is or wraps (kBusyKind, kUnwritableKind,
// kAlreadyExistsKind, kConstraintKind), the first found along its causes; null when it holds
// none (a failure that is not SQLite's, or one of a kind not named here).
const base::ErrorKind* DatabaseKind(const base::Error& err);

// What Open and OpenReadOnly may be given besides the name.
struct OpenOptions {
  // Asked while a statement waits for a lock under the _busy_timeout (every 100 ms at most,
  // on the thread running the statement): true ends the wait at once, and the statement fails
  // with the busy error as when the timeout runs out; a wait inside Open or OpenReadOnly so
  // ended makes that call return ErrStopped (test with base::Is). Must be thread-safe and stay
  // valid until the DB is closed. Without one, waits run to the timeout.
  std::function<bool()> stopWaiting;
};

// Opens the database named `path` and applies every embedded migration that its journal
// does not record yet, then checks that the connection can write: a database that SQLite
// opened read-only (mode=ro, a file or folder without write permission) or whose query_only
// pragma is on is the error "store: database "<path>" cannot be written: <why>" (the path
// escaped by base::EscapeLogText), found before anything is asked of the API. On failure the
// database is closed and the error returned.
base::Result<std::unique_ptr<DB>> Open(const std::string& path);
base::Result<std::unique_ptr<DB>> Open(const std::string& path, OpenOptions options);

// The file that Open(path) uses as the database, as SQLite names it (an absolute path, its
// symbolic links resolved), with the connection parameters read as Open reads them; empty for
// a private temporary or an in-memory database. A missing file is created empty, as Open
// would create it (SQLite reads an empty file as an empty database). The error is the one
// Open would meet first: a refused parameter or a file that cannot be opened. Opens and closes
// a connection of its own, so it must not be called while this process holds a connection to
// the same file (closing a descriptor drops the process's locks on the file).
base::Result<std::string> DatabaseFile(const std::string& path);

}  // namespace store
