// The version of the HTTP library the client runs on, for the command's --version.
#pragma once

#include <string_view>

namespace sectors {

// libcurl's version as the library loaded at run time reports it ("7.88.1"). Thread-safe.
std::string_view LibraryVersion();

}  // namespace sectors
