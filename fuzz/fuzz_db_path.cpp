// Fuzzes the connection parameters of a database name: store::Open(":memory:?" + input).
//
// The parameter reader is internal to the store, so it is reached the way DB_PATH reaches it.
// The name is never a "file:" URI and always names an in-memory database, so no input can
// touch the file system. Checks, against a reference reading of the documented rules: a
// parameter that breaks them (a bad %XX escape, a key other than _busy_timeout, _txlock,
// _pragma and vfs, a _busy_timeout that is not digits, a _txlock other than
// deferred/immediate/exclusive, a _pragma that is not NAME(VALUE) with NAME an identifier and
// VALUE of letters, digits, '_', '.', '-') is refused with "store: ..." before anything is
// opened; parameters that keep them are never refused (they reach the connection, whose
// failures read "store: schema_migrations: ...", a PRAGMA that SQLite rejects among them, or
// the open's refusal of a connection whose query_only pragma is on).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/store/db.h"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (s.size() - i < 3 || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return std::nullopt;
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool identStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool identChar(char c) { return identStart(c) || (c >= '0' && c <= '9'); }
bool valueChar(char c) { return identChar(c) || c == '.' || c == '-'; }

enum class Verdict { kAccept, kRefuse, kEither };

// NAME(VALUE): kEither for an empty VALUE, which the rules do not settle.
Verdict pragmaVerdict(std::string_view v) {
  size_t open = v.find('(');
  if (open == std::string_view::npos || open == 0 || v.size() < open + 2 || v.back() != ')') {
    return Verdict::kRefuse;
  }
  std::string_view name = v.substr(0, open), value = v.substr(open + 1, v.size() - open - 2);
  if (!identStart(name[0])) return Verdict::kRefuse;
  for (char c : name) {
    if (!identChar(c)) return Verdict::kRefuse;
  }
  for (char c : value) {
    if (!valueChar(c)) return Verdict::kRefuse;
  }
  return value.empty() ? Verdict::kEither : Verdict::kAccept;
}

// Whether the documented rules accept every parameter of `query`.
Verdict judge(std::string_view query) {
  Verdict verdict = Verdict::kAccept;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) return Verdict::kRefuse;
    Verdict v = Verdict::kAccept;
    if (*key == "_busy_timeout") {
      if (value->empty()) return Verdict::kRefuse;
      for (char c : *value) {
        if (c < '0' || c > '9') return Verdict::kRefuse;
      }
      // Milliseconds beyond what an int holds are not settled by the rules.
      size_t digits = value->find_first_not_of('0');
      if (digits != std::string::npos && value->size() - digits >= 10) v = Verdict::kEither;
    } else if (*key == "_txlock") {
      if (*value != "deferred" && *value != "immediate" && *value != "exclusive") {
        return Verdict::kRefuse;
      }
    } else if (*key == "_pragma") {
      v = pragmaVerdict(*value);
      if (v == Verdict::kRefuse) return v;
    } else if (*key != "vfs") {
      return Verdict::kRefuse;  // not ours, and a plain path gives SQLite none of its own
    }
    if (v == Verdict::kEither) verdict = v;
  }
  return verdict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view query(reinterpret_cast<const char*>(data), size);
  const Verdict verdict = judge(query);

  // The last parameter makes the open refuse the connection as one that cannot write (or,
  // should that check let it through, the journal's CREATE fail), so every input stops once
  // its parameters have been read and applied, before any migration.
  auto db = store::Open(":memory:?" + std::string(query) + "&_pragma=query_only(1)");
  if (db) std::abort();
  std::string_view text = db.error().Text();
  // Whatever reached the connection fails there: as "store: database "NAME" cannot be
  // written: its query_only pragma is on", or as "store: schema_migrations: ..." (a PRAGMA that
  // SQLite rejected reads "store: schema_migrations: _pragma NAME(VALUE): ...").
  constexpr std::string_view kConnected = "store: schema_migrations: ";
  constexpr std::string_view kQueryOnly = "\" cannot be written: its query_only pragma is on";
  const bool connected = text.starts_with(kConnected) ||
                         (text.starts_with("store: database \"") && text.ends_with(kQueryOnly));
  const bool refused = text.starts_with("store: ") && !connected;
  // The store's prefix appears once.
  if (text.starts_with("store: store: ") || text.starts_with("store: schema_migrations: store: ")) {
    std::abort();
  }
  if (verdict == Verdict::kRefuse && !refused) std::abort();
  if (verdict == Verdict::kAccept && refused) std::abort();
  // A _pragma may set process-wide heap limits; undo them so that every input starts alike.
  sqlite3_hard_heap_limit64(0);
  sqlite3_soft_heap_limit64(0);
  return 0;
}
