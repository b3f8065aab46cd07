// Percent-encoding of the request URL's pieces that come from outside texts: the query
// (EncodeQuery, client.h) and the ticker's path segment (SymbolPathSegment, endpoints.h).
// Both keep exactly the unreserved bytes (ASCII letters, digits, "-", ".", "_", "~") and write
// every other byte as "%" and two upper-case hex digits, so no text can add a "/", "?", "&",
// "=" or "#" of its own. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace sectors {

// Appends `s` as a query component: a blank becomes "+".
void AppendQueryEscaped(std::string& out, std::string_view s);

// Appends `s` as one path segment: a blank becomes "%20". A segment that is "." or ".." as a
// whole is written "%2E" or "%2E%2E", so it cannot stand for the current or parent folder.
void AppendPathSegmentEscaped(std::string& out, std::string_view s);

}  // namespace sectors
