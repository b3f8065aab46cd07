// The database name and its connection parameters, as Open, OpenReadOnly and DatabaseFile
// read them (see db.h): a "file:" URI goes to SQLite whole; any other name is cut at its first
// "?", after which only the store's keys (_busy_timeout, _txlock, _pragma) and vfs are read,
// and any other key is refused.
//
// Private to the store. Pure functions of the name; nothing is opened.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace store::internal {

struct ConnParams {
  std::string filename;  // what sqlite3_open_v2 receives
  std::string vfs;       // empty: SQLite's default
  std::optional<int> busyTimeoutMs;
  std::string begin = "BEGIN";
  std::vector<std::pair<std::string, std::string>> pragmas;  // name, value
};

// Reads the database name; a refused or malformed parameter is the error.
base::Result<ConnParams> parseName(const std::string& name);

}  // namespace store::internal
