/*
 * Passes on SQLite's own static version string, so the view stays valid.
 */
#include "internal/store/version.h"

#include <sqlite3.h>

namespace store {

std::string_view LibraryVersion() { return sqlite3_libversion(); }

}  // namespace store
