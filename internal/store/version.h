// The version of the SQLite library the store runs on, for the command's --version.
#pragma once

#include <string_view>

namespace store {

// SQLite's version as the library loaded at run time reports it ("3.40.1"). Thread-safe.
std::string_view LibraryVersion();

}  // namespace store
