/*
 * Turns URL text into a ParsedURL through a libcurl URL handle, and compares hosts. ParseURL and
 * ResolveLocation each load a handle of their own and pass it to partsOf, which copies the parts
 * out and lets only http and https through. ParseURL then puts the caller's text back and runs
 * markBareQuery on it, while ResolveLocation keeps the URL libcurl built.
 */
#include "internal/sectors/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

namespace sectors {
namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLPtr = std::unique_ptr<CURLU, URLDeleter>;

// Owns one string handed out by curl_url_get, so the early error returns free it too; curl_free
// accepts null when nothing was read.
struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Reads the parts we need back out of a parsed handle and checks the scheme.
base::Result<ParsedURL> partsOf(CURLU* u, std::string_view shown) {
  ParsedURL out;
  CurlStr full, scheme, host;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &full.p, 0); rc != CURLUE_OK) {
    return base::Fail(URLError(shown, curl_url_strerror(rc)));
  }
  if (CURLUcode rc = curl_url_get(u, CURLUPART_SCHEME, &scheme.p, 0); rc != CURLUE_OK) {
    return base::Fail(URLError(shown, curl_url_strerror(rc)));
  }
  if (CURLUcode rc = curl_url_get(u, CURLUPART_HOST, &host.p, 0); rc != CURLUE_OK) {
    return base::Fail(URLError(shown, curl_url_strerror(rc)));
  }
  out.full = full.p;
  out.scheme = lower(scheme.p);
  out.host = host.p;
  if (out.scheme != "http" && out.scheme != "https") {
    return base::Fail(URLError(shown, "unsupported protocol scheme \"" + out.scheme + "\""));
  }
  if (out.host.empty()) return base::Fail(URLError(shown, "no host in URL"));
  return out;
}

// See ParsedURL::bareQueryTarget.
base::Error markBareQuery(CURLU* u, ParsedURL& parsed) {
  std::string_view s = parsed.full;
  // The fragment goes first, since a "?" behind "#" belongs to it. The first "?" must then be the
  // last character: "/x?" qualifies, "/x?a=1?" does not.
  s = s.substr(0, s.find('#'));
  if (s.empty() || s.back() != '?' || s.find('?') != s.size() - 1) return {};
  CurlStr path;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_PATH, &path.p, 0); rc != CURLUE_OK) {
    return URLError(parsed.full, curl_url_strerror(rc));
  }
  parsed.bareQueryTarget = std::string(path.p) + "?";
  return {};
}

}  // namespace

base::Error URLError(std::string_view url, std::string_view what) {
  std::string text = "GET ";
  text += url;
  text += ": ";
  text += what;
  return base::Error::New(std::move(text));
}

base::Result<ParsedURL> ParseURL(std::string_view url) {
  URLPtr u(curl_url());
  if (!u) return base::Fail(URLError(url, "out of memory"));
  // c_str() below ends at the first NUL, so libcurl would check a shorter URL than the one given.
  if (url.find('\0') != std::string_view::npos) {
    return base::Fail(URLError(url, "URL contains a NUL byte"));
  }
  std::string s(url);
  // As is: the request goes out with CURLOPT_PATH_AS_IS, so the path read back must match.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return base::Fail(URLError(url, curl_url_strerror(rc)));
  }
  auto parsed = partsOf(u.get(), url);
  if (!parsed) return parsed;
  // partsOf filled full with libcurl's rendering; the caller's text must replace it before
  // markBareQuery, which looks there for the trailing "?".
  parsed->full = std::move(s);
  if (base::Error e = markBareQuery(u.get(), *parsed); !e.ok()) return base::Fail(e);
  return parsed;
}

base::Result<ParsedURL> ResolveLocation(const std::string& current, const std::string& location) {
  URLPtr u(curl_url());
  if (!u) return base::Fail(URLError(current, "out of memory"));
  if (curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) {
    return base::Fail(URLError(current, "cannot parse the current URL"));
  }
  auto bad = [&](const char* why) {
    return base::Fail(
        URLError(current, "failed to parse Location header \"" + location + "\": " + why));
  };
  if (location.find('\0') != std::string::npos) return bad("NUL byte");
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return bad(curl_url_strerror(rc));
  return partsOf(u.get(), current);
}

bool SameHostOrSubdomain(std::string_view host, std::string_view first) {
  std::string h = lower(host), f = lower(first);
  if (f.empty()) return false;
  if (h == f) return true;
  // An address literal has no subdomains.
  if (f.front() == '[' || f.find_first_not_of("0123456789.") == std::string::npos) return false;
  // The length test demands a character before the dot and keeps the index in range.
  // "eu.api.sectors.app" and "api.sectors.app" are 18 and 15 long, so index 2 must be the dot; in
  // "evilapi.sectors.app" index 3 is "l".
  return h.size() > f.size() + 1 && h.ends_with(f) && h[h.size() - f.size() - 1] == '.';
}

}  // namespace sectors
