// The URLs of the HTTP layer (http.h): a request's URL read as it will go out, a redirect's
// Location resolved against the URL that answered, and the host rule that decides where the
// Authorization header may go. On libcurl's URL API; private to the client library.
//
// Errors read "GET <url>: <what is wrong>", as every error of the HTTP layer does. URLs never
// carry the API key, so these texts are safe to log.
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace sectors {

struct ParsedURL {
  std::string full;    // as given, so that texts and the request show the caller's URL
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // never empty
  // Set when the URL ends in a "?" with nothing after it: libcurl would drop that "?" from the
  // request line, so it gets sent as an explicit request target (path + "?") instead.
  std::string bareQueryTarget;
};

// "GET <url>: <what>".
base::Error URLError(std::string_view url, std::string_view what);

// `url` read as an absolute http or https URL with a host, its path kept as it is ("." and ".."
// segments included); otherwise the error says why it cannot be sent.
base::Result<ParsedURL> ParseURL(std::string_view url);

// The URL that the Location value `location` of an answer from `current` leads to (relative
// forms resolved, blanks and other bytes a URL cannot hold percent-encoded). Errors name
// `current`.
base::Result<ParsedURL> ResolveLocation(const std::string& current, const std::string& location);

// True when `host` is `first` or a subdomain of it, ignoring letter case. An address literal
// has no subdomains.
bool SameHostOrSubdomain(std::string_view host, std::string_view first);

}  // namespace sectors
