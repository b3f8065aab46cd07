/*
 * Asks the loaded libcurl for its version string, copying nothing.
 */
#include "internal/sectors/version.h"

#include <curl/curl.h>

namespace sectors {

std::string_view LibraryVersion() { return curl_version_info(CURLVERSION_NOW)->version; }

}  // namespace sectors
