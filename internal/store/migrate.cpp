// The migration runner: every embedded script that the journal (schema_migrations) does not
// record, in name order, each in a transaction of its own. See DB::migrate in db.h.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/conn.h"
#include "internal/store/db.h"
#include "internal/store/embed.h"
#include "internal/store/statement.h"

namespace store {
namespace {

using internal::execScript;
using internal::firstStatementLength;
using internal::onlyBlanksAndComments;
using internal::Trace;

constexpr std::string_view kJournalSQL =
    "CREATE TABLE IF NOT EXISTS schema_migrations(name TEXT PRIMARY KEY)";
constexpr std::string_view kCountSQL = "SELECT COUNT(*) FROM schema_migrations WHERE name=?";
constexpr std::string_view kRecordSQL = "INSERT INTO schema_migrations(name) VALUES(?)";
// Around each statement of a migration script, so that a skipped one leaves nothing behind.
constexpr std::string_view kSavepointSQL = "SAVEPOINT migration_statement";
constexpr std::string_view kRollbackToSQL = "ROLLBACK TO migration_statement";
constexpr std::string_view kReleaseSQL = "RELEASE migration_statement";

bool isAlreadyExistsErr(const base::Error& err) { return err.Kind() == &kAlreadyExistsKind; }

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

}  // namespace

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
    err = execMigrationScript(conn_->db.get(), *script, conn_->trace);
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

}  // namespace store
