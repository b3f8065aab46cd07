// The store's statements over a raw SQLite connection: the owned handles, the database error,
// compiling and running one statement (bind, check, trace, step: written once, here), a
// script run statement by statement, and the splitting of a script into its statements.
//
// Private to the store (conn.cpp, db.cpp, migrate.cpp, open.cpp). Nothing here locks: the
// caller holds the connection's slot (DB::Conn) for as long as it uses the handle.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/db.h"

namespace store::internal {

// An open connection, closed (sqlite3_close) when dropped. SQLite may hand out a handle even
// when the open fails; that one must be closed too, so it goes into a Handle as well.
struct HandleCloser {
  void operator()(sqlite3* h) const { sqlite3_close(h); }
};
using Handle = std::unique_ptr<sqlite3, HandleCloser>;

// A compiled statement, finalized when dropped.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Called with the text of every statement just before it runs.
using Trace = std::function<void(std::string_view)>;

// The kind of the database error of result code `rc` whose connection message is `msg` (see
// kBusyKind and its neighbours in db.h); null for any other failure.
const base::ErrorKind* kindOf(int rc, std::string_view msg);

// The database error: generic text of the code, the connection's message when it says more
// (`db` may be null), the code, and a marker for a plain busy lock that operators grep for;
// its kind is kindOf(rc, message).
base::Error dbError(sqlite3* db, int rc);

// True when `s` holds nothing that SQLite would compile into a statement.
bool onlyBlanksAndComments(std::string_view s);

// The length of the first statement of `sql`, up to and including the ';' that completes it
// (the whole text when no ';' does).
size_t firstStatementLength(std::string_view sql);

// Compiles the first statement of `sql`; `st` stays empty when `sql` holds none. `tail` is
// set to where the first statement ends.
base::Error prepare(sqlite3* db, std::string_view sql, Stmt& st, const char** tail);

// How runStatement treats one compiled statement.
struct RunMode {
  // Texts are bound without a copy: `params` outlives every step of the statement.
  bool borrow = true;
  // The statement must take every parameter left from `next` on (a script checks once, after
  // its last statement, instead).
  bool takesAll = true;
  // Stepped to its end here (a query is stepped by its Rows).
  bool step = true;
};

// The one sequence of a statement: binds params[next...] to its parameters (advancing
// `next`; too few is an error), checks that none is left over when `mode.takesAll`, calls
// `trace` with its text, and steps it until it is done when `mode.step`. Stops at the first
// failure. The statement must be fresh or reset.
base::Error runStatement(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& params,
                         size_t& next, RunMode mode, const Trace& trace);

// Runs each statement of `sql` in turn, compiling one only after the one before it has run,
// so that a script may use what its earlier statements created. Parameters are consumed by
// the statements in order and borrowed; together they must take all of them.
base::Error execScript(sqlite3* db, std::string_view sql, const std::vector<Value>& params,
                       const Trace& trace);

}  // namespace store::internal
