// Database names and connection parameters. See params.h.
#include "internal/store/params.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include "internal/base/names.h"
#include "internal/base/percent_decode.h"

namespace store::internal {
namespace {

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

// The known key nearest to `key`, when one is close: at most two edits (a swap of neighbours
// is one), and fewer than half of the known key's letters (so "vfs" is suggested for "_vfs"
// but not for "mode").
std::optional<std::string_view> nearestKey(std::string_view key) {
  const auto at = base::Nearest(key, kOurKeys, 2, true, [](std::string_view known, size_t edits) {
    return edits * 2 < known.size();
  });
  if (!at) return std::nullopt;
  return kOurKeys[*at];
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

}  // namespace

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
      const auto ms = base::ParseDigits(*value, std::numeric_limits<int>::max());
      if (!ms || ms->tooLarge) {
        return base::Fail(
            base::Errorf("store: _busy_timeout must be a whole number of milliseconds, not \"%s\"",
                         value->c_str()));
      }
      p.busyTimeoutMs = static_cast<int>(ms->value);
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

}  // namespace store::internal
