// Statements over a raw SQLite connection. See statement.h.
#include "internal/store/statement.h"

#include <algorithm>
#include <climits>
#include <string>
#include <variant>

namespace store::internal {
namespace {

// Compiles and runs SQL on a raw SQLite connection, either one statement at a time or as a script.
// A script loops over its text: each round compiles the front statement, binds the next values,
// traces and steps it, then cuts it off the text. The position in the parameter list is passed by
// reference through the whole run, so each statement picks up where the one before it stopped.
// SQLite failures are turned into an error with code, message and kind in one place. Two text
// helpers look at a script without compiling it.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

base::Error tooManyParameters(size_t given, size_t used) {
  return base::Errorf("store: too many parameters: %zu given, %zu used", given, used);
}

// Binds params[next...] to the statement's parameters and advances `next`. Texts are copied
// unless `borrow` says that `params` outlives every step of the statement.
base::Error bindParams(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& params,
                       size_t& next, bool borrow) {
  // This is the largest parameter index, not the number of placeholders: a statement whose only
  // placeholder is ?3 takes three values.
  int n = sqlite3_bind_parameter_count(st);
  // Relies on `next` never passing params.size(), or the unsigned subtraction would wrap. With 3
  // values and `next` at 2, a statement wanting 2 fails here (2 > 1) before anything is bound.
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

}  // namespace

const base::ErrorKind* kindOf(int rc, std::string_view msg) {
  // The low byte of an extended code is its primary code: 2067 (a unique violation) gives 19,
  // SQLITE_CONSTRAINT.
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return &kBusyKind;
    // Every later write meets these too: the file cannot be written, is full, damaged or gone.
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
      return &kUnwritableKind;
    case SQLITE_CONSTRAINT:
      return &kConstraintKind;
    case SQLITE_ERROR:
      // SQLite tells these two apart from other failures of a statement only in its message.
      if (msg.find("duplicate column name") != std::string_view::npos ||
          msg.find("already exists") != std::string_view::npos) {
        return &kAlreadyExistsKind;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// Call it right after the failure, before `db` is used again: SQLite keeps only the message of its
// latest call, and `msg` merely views that text.
base::Error dbError(sqlite3* db, int rc) {
  std::string generic = sqlite3_errstr(rc);
  std::string text = generic;
  std::string_view msg;
  if (db != nullptr) {
    const char* m = sqlite3_errmsg(db);
    if (m != nullptr) msg = m;
    if (m != nullptr && generic != msg) {
      text += ": ";
      text += msg;
    }
  }
  const base::ErrorKind* kind = kindOf(rc, msg);
  text += " (" + std::to_string(rc) + ")";
  // Compares the whole code, so an extended busy code such as 517 gets the busy kind but not this
  // marker.
  if (rc == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return base::Error::New(std::move(text), rc, kind);
}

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

// Found by SQLite's own notion of a complete statement, not by compiling: a failed
// compilation does not tell where its statement ends.
size_t firstStatementLength(std::string_view sql) {
  // For "SELECT ';'; X" the first ';' leaves a literal open, so the prefix is incomplete; the
  // second completes it and the result is 11. The copy supplies the terminating NUL that
  // sqlite3_complete needs.
  std::string prefix;
  for (size_t semi = sql.find(';'); semi != std::string_view::npos;
       semi = sql.find(';', semi + 1)) {
    prefix.assign(sql.substr(0, semi + 1));
    if (sqlite3_complete(prefix.c_str()) != 0) return semi + 1;
  }
  return sql.size();
}

base::Error prepare(sqlite3* db, std::string_view sql, Stmt& st, const char** tail) {
  // The length is passed as an int below, so a longer text would be cut or turn negative.
  if (sql.size() > static_cast<size_t>(INT_MAX)) {
    return base::Errorf("store: statement text of %zu bytes is too long", sql.size());
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, tail);
  st.reset(raw);
  if (rc != SQLITE_OK) return dbError(db, rc);
  return {};
}

base::Error runStatement(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& params,
                         size_t& next, RunMode mode, const Trace& trace) {
  if (base::Error err = bindParams(db, st, params, next, mode.borrow); !err.ok()) return err;
  // Checked before the trace and the first step, so a surplus value stops the statement before it
  // has any effect.
  if (mode.takesAll && next != params.size()) return tooManyParameters(params.size(), next);
  if (trace) trace(sqlite3_sql(st));
  if (!mode.step) return {};
  int rc;
  // Rows are discarded; stepping on to the end lets the statement finish its work.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return dbError(db, rc);
  return {};
}

base::Error execScript(sqlite3* db, std::string_view sql, const std::vector<Value>& params,
                       const Trace& trace) {
  size_t next = 0;
  while (!sql.empty()) {
    Stmt st;
    const char* tail = nullptr;
    if (base::Error err = prepare(db, sql, st, &tail); !err.ok()) return err;
    // `tail` points into the buffer of `sql`, so the difference is the number of bytes consumed.
    size_t used = tail != nullptr ? static_cast<size_t>(tail - sql.data()) : sql.size();
    // Without progress the loop would never end.
    if (used == 0) break;
    sql.remove_prefix(std::min(used, sql.size()));
    if (st == nullptr) continue;  // white space or a comment
    if (base::Error err = runStatement(db, st.get(), params, next, {.takesAll = false}, trace);
        !err.ok()) {
      return err;
    }
  }
  // Known only after the last statement, so by now the whole script has run.
  if (next != params.size()) return tooManyParameters(params.size(), next);
  return {};
}

}  // namespace store::internal
