#include "internal/sectors/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "internal/sectors/gzip.h"

namespace sectors {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr long kMaxConnectsPerHandle = 8;
constexpr size_t kMaxIdleHandles = 4;  // 4 handles x 8 connections = 32 idle in total
constexpr long kIdleConnectionSeconds = 90;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl's OpenSSL backend opens the file that SSLKEYLOGFILE names when it starts (at
    // global init) and appends every connection's TLS secrets to it. The product keeps no
    // key log, as it takes no proxy, from its environment: the variable is dropped before
    // libcurl can read it (and so is not passed on to child processes either). This runs
    // once, on the first HTTP value, before any transfer thread exists.
    unsetenv("SSLKEYLOGFILE");
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Called by libcurl on every new TLS context, after its own settings: removes any key log
// callback, so no secret is handed out even when libcurl was started by someone else with
// SSLKEYLOGFILE set.
CURLcode noKeyLog(CURL*, void* sslCtx, void*) {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(sslCtx), nullptr);
  return CURLE_OK;
}

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using URLPtr = std::unique_ptr<CURLU, URLDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct CurlStr {
  char* p = nullptr;
  ~CurlStr() { curl_free(p); }
};

struct ParsedURL {
  std::string full;
  std::string scheme;  // lower case, as CURLU returns it
  std::string host;
  // Set when the URL ends in a "?" with nothing after it: libcurl would drop that "?" from the
  // request line, so it gets sent as an explicit request target instead.
  std::string bareQueryTarget;
};

base::Error urlError(std::string_view url, std::string_view what) {
  std::string text = "GET ";
  text += url;
  text += ": ";
  text += what;
  return base::Error::New(std::move(text));
}

// Reads the parts we need back out of a parsed handle and checks the scheme.
base::Result<ParsedURL> partsOf(CURLU* u, std::string_view shown) {
  ParsedURL out;
  CurlStr full, scheme, host;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_URL, &full.p, 0); rc != CURLUE_OK) {
    return base::Fail(urlError(shown, curl_url_strerror(rc)));
  }
  if (CURLUcode rc = curl_url_get(u, CURLUPART_SCHEME, &scheme.p, 0); rc != CURLUE_OK) {
    return base::Fail(urlError(shown, curl_url_strerror(rc)));
  }
  if (CURLUcode rc = curl_url_get(u, CURLUPART_HOST, &host.p, 0); rc != CURLUE_OK) {
    return base::Fail(urlError(shown, curl_url_strerror(rc)));
  }
  out.full = full.p;
  out.scheme = scheme.p;
  out.host = host.p;
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.scheme != "http" && out.scheme != "https") {
    return base::Fail(urlError(shown, "unsupported protocol scheme \"" + out.scheme + "\""));
  }
  if (out.host.empty()) return base::Fail(urlError(shown, "no host in URL"));
  return out;
}

// See ParsedURL::bareQueryTarget.
base::Error markBareQuery(CURLU* u, ParsedURL& parsed) {
  std::string_view s = parsed.full;
  s = s.substr(0, s.find('#'));
  if (s.empty() || s.back() != '?' || s.find('?') != s.size() - 1) return {};
  CurlStr path;
  if (CURLUcode rc = curl_url_get(u, CURLUPART_PATH, &path.p, 0); rc != CURLUE_OK) {
    return urlError(parsed.full, curl_url_strerror(rc));
  }
  parsed.bareQueryTarget = std::string(path.p) + "?";
  return {};
}

base::Result<ParsedURL> parseURL(std::string_view url) {
  URLPtr u(curl_url());
  if (!u) return base::Fail(urlError(url, "out of memory"));
  if (url.find('\0') != std::string_view::npos) {
    return base::Fail(urlError(url, "URL contains a NUL byte"));
  }
  std::string s(url);
  // As is: the request goes out with CURLOPT_PATH_AS_IS, so the path read back must match.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return base::Fail(urlError(url, curl_url_strerror(rc)));
  }
  auto parsed = partsOf(u.get(), url);
  if (!parsed) return parsed;
  parsed->full = std::move(s);  // as given, so that texts and the request show the caller's URL
  if (base::Error e = markBareQuery(u.get(), *parsed); !e.ok()) return base::Fail(e);
  return parsed;
}

// Resolves a Location value against the URL that answered with it.
base::Result<ParsedURL> resolveLocation(const std::string& current, const std::string& loc) {
  URLPtr u(curl_url());
  if (!u) return base::Fail(urlError(current, "out of memory"));
  if (curl_url_set(u.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK) {
    return base::Fail(urlError(current, "cannot parse the current URL"));
  }
  auto bad = [&](const char* why) {
    return base::Fail(urlError(current, "failed to parse Location header \"" + loc + "\": " + why));
  };
  if (loc.find('\0') != std::string::npos) return bad("NUL byte");
  CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  if (rc != CURLUE_OK) return bad(curl_url_strerror(rc));
  return partsOf(u.get(), current);
}

bool tokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Header names must be tokens and values must not break the header block.
base::Error checkHeaders(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return tokenChar(static_cast<unsigned char>(c));
        })) {
      return urlError(request.url, "invalid header field name \"" + name + "\"");
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return urlError(request.url, "invalid header field value for \"" + name + "\"");
    }
  }
  return {};
}

std::string protocolName(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3";
    default:
      return "";
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  const base::Deadline* deadline = nullptr;
  std::string body;
  bool truncated = false;
  std::string location;          // of the latest response head
  bool gzip = false;             // the latest response head says Content-Encoding: gzip
  long long contentLength = -1;  // of the latest response head; -1 when it gave none
  GzipDecoder inflater;
  base::Error deadlineErr;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  size_t room = kMaxBodyBytes - t->body.size();
  if (t->gzip) {
    if (!t->inflater.active() && !t->inflater.Start()) return 0;
    bool full = false;
    if (!t->inflater.Feed(std::string_view(data, len), t->body, room, &full)) return 0;
    if (full) {
      t->truncated = true;
      return 0;  // stops the transfer; Do treats it as a complete, cut body
    }
    return len;
  }
  if (t->body.empty() && t->contentLength > 0) {
    // One allocation of the announced size (within the cap) instead of growing by doubling,
    // which holds the old and the new buffer at once.
    t->body.reserve(static_cast<size_t>(
        std::min<long long>(t->contentLength, static_cast<long long>(kMaxBodyBytes))));
  }
  if (len > room) {
    t->body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer; Do treats it as a complete, cut body
  }
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->location.clear();  // a new response head (an interim 1xx came before)
    t->gzip = false;
    t->contentLength = -1;
  } else if (iequalsPrefix(line, "location:")) {
    t->location = std::string(trimBlanks(line.substr(9)));
  } else if (iequalsPrefix(line, "content-length:")) {
    std::string_view v = trimBlanks(line.substr(15));
    long long announced = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), announced);
    t->contentLength =
        (ec == std::errc() && ptr == v.data() + v.size() && announced >= 0) ? announced : -1;
  } else if (iequalsPrefix(line, "content-encoding:")) {
    std::string_view v = trimBlanks(line.substr(17));
    t->gzip = v.size() == 4 && iequalsPrefix(v, "gzip");
  }
  return size * n;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  if (base::Error e = t->deadline->Err(); !e.ok()) {
    t->deadlineErr = e;
    return 1;
  }
  return 0;
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(base::Errorf("reading CA file %s: %s", path.c_str(), std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// `folder` when OpenSSL can look issuers up in it: a folder holding certificates under their
// subject hash (such as 3513523f.0), with libcurl on OpenSSL taking it as CURLOPT_CAPATH.
// Empty otherwise, and the default bundle stays in use.
std::string usableHashedFolder(const std::string& folder) {
  if (folder.empty()) return "";
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr ||
      !std::string_view(info->ssl_version).starts_with("OpenSSL/")) {
    return "";
  }
  std::error_code ec;
  bool hashed = false;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 10 && name[8] == '.' &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(c); }) &&
        std::all_of(name.begin() + 9, name.end(), [](char c) { return std::isdigit(c); })) {
      hashed = true;
      break;
    }
  }
  if (!hashed) return "";
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return "";
  const bool settable = curl_easy_setopt(probe, CURLOPT_CAPATH, folder.c_str()) == CURLE_OK;
  curl_easy_cleanup(probe);
  return settable ? folder : "";
}

// --- one hop of a request: building it, running it, reading its outcome ---------------------

// Appends one line to a libcurl list; false when out of memory (the list stays as it was).
bool appendLine(SlistPtr& list, const char* line) {
  curl_slist* next = curl_slist_append(list.get(), line);
  if (next == nullptr) return false;
  (void)list.release();  // now owned through `next`
  list.reset(next);
  return true;
}

// The header lines of one hop: the request's own (Authorization only while `sendAuth`), then
// Accept-Encoding.
base::Result<SlistPtr> hopHeaders(const Request& request, bool sendAuth, const std::string& url) {
  SlistPtr headers;
  for (const auto& [name, value] : request.headers) {
    if (!sendAuth && iequalsPrefix(name, "authorization") && name.size() == 13) continue;
    // "Name;" sends an empty value; "Name:" alone would remove the header instead.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!appendLine(headers, line.c_str())) return base::Fail(urlError(url, "out of memory"));
  }
  // gzip is asked for here and decoded by GzipDecoder (libcurl's decoding stays off).
  if (!appendLine(headers, "Accept-Encoding: gzip")) {
    return base::Fail(urlError(url, "out of memory"));
  }
  return headers;
}

// How long one hop may take: what is left of the request limit or of the deadline, whichever
// ends first.
struct HopBudget {
  milliseconds left;
  bool deadlineBinds;  // the deadline ends before the request limit
};

base::Result<HopBudget> hopBudget(const base::Deadline& deadline, steady_clock::time_point end,
                                  milliseconds limit, const std::string& url) {
  auto requestLeft = std::chrono::duration_cast<milliseconds>(end - steady_clock::now());
  auto deadlineLeft = std::chrono::duration_cast<milliseconds>(deadline.Remaining());
  HopBudget b{std::min(requestLeft, deadlineLeft), deadlineLeft < requestLeft};
  if (base::Error e = deadline.Err(); !e.ok())
    return base::Fail(base::Wrapf(e, "GET %s", url.c_str()));
  if (b.left <= milliseconds::zero()) {
    if (b.deadlineBinds) {
      return base::Fail(base::Wrapf(base::ErrDeadlineExceeded, "GET %s", url.c_str()));
    }
    return base::Fail(
        urlError(url, "request limit of " + std::to_string(limit.count()) + " ms exceeded"));
  }
  return b;
}

// What one hop is sent with. The pointers must outlive runHop.
struct HopSetup {
  const ParsedURL& url;
  curl_slist* headers;
  curl_slist* resolve;          // may be null
  const std::string& caPath;    // the hashed folder of the system roots; empty: the bundle
  const std::string& caBundle;  // empty: the system roots alone
  milliseconds left;
};

// Sends one GET on `h` and reads its answer into `t`; libcurl's message lands in `errbuf`.
CURLcode runHop(CURL* h, const HopSetup& hop, Transfer& t, char* errbuf) {
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.full.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as built: "." and ".." segments are not squashed (a ticker's are
  // escaped anyway), so what is asked for is what is booked.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxConnectsPerHandle);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, noKeyLog);
  if (!hop.caPath.empty()) {
    // The system roots through the hashed folder alone: no bundle file is parsed.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, hop.caPath.c_str());
  }
  if (!hop.caBundle.empty()) {
    curl_blob blob{const_cast<char*>(hop.caBundle.data()), hop.caBundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (hop.resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, hop.resolve);
  if (!hop.url.bareQueryTarget.empty()) {
    curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, hop.url.bareQueryTarget.c_str());
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, hop.left.count())));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hop.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  // The handle keeps pointers to the caller's values; drop them before the next hop or the
  // pool.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
  return rc;
}

// The transport error that ends the request after a hop, or none when an answer arrived
// whole (or cut at the body cap).
base::Error hopError(CURLcode rc, const Transfer& t, const char* errbuf, const std::string& url,
                     const base::Deadline& deadline, const HopBudget& budget, milliseconds limit) {
  if (rc == CURLE_WRITE_ERROR && t.truncated) rc = CURLE_OK;
  if (rc == CURLE_WRITE_ERROR && !t.inflater.error().empty()) {
    return urlError(url, t.inflater.error());
  }
  if (rc == CURLE_OK && t.gzip && !t.truncated && !t.inflater.done()) {
    // Redirect and bodiless answers carry no stream at all; anything else must end properly.
    if (t.inflater.active() || !t.body.empty()) {
      return urlError(url, "gzip: stream ends before its end");
    }
  }
  if (rc == CURLE_OK) return {};
  if (rc == CURLE_ABORTED_BY_CALLBACK && !t.deadlineErr.ok()) {
    return base::Wrapf(t.deadlineErr, "GET %s", url.c_str());
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    if (base::Error e = deadline.Err(); !e.ok()) return base::Wrapf(e, "GET %s", url.c_str());
    if (budget.deadlineBinds) return base::Wrapf(base::ErrDeadlineExceeded, "GET %s", url.c_str());
    return urlError(url, "request limit of " + std::to_string(limit.count()) + " ms exceeded (" +
                             std::string(errbuf) + ")");
  }
  std::string what = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
  return urlError(url, what);
}

}  // namespace

struct HTTP::Easy {
  CURL* h = nullptr;
  Easy() : h(curl_easy_init()) {}
  ~Easy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

bool SameHostOrSubdomain(std::string_view host, std::string_view first) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
  };
  std::string h = lower(host), f = lower(first);
  if (f.empty()) return false;
  if (h == f) return true;
  // An address literal has no subdomains.
  if (f.front() == '[' || f.find_first_not_of("0123456789.") == std::string::npos) return false;
  return h.size() > f.size() + 1 && h.ends_with(f) && h[h.size() - f.size() - 1] == '.';
}

HTTP::HTTP(HTTPOptions options) : options_(std::move(options)) {
  globalInit();
  caPath_ = usableHashedFolder(options_.hashedCAFolder);
  if (!options_.extraCAFile.empty() && !caPath_.empty()) {
    // The one extra certificate; the system roots come from the hashed folder.
    if (auto extra = readFile(options_.extraCAFile)) {
      caBundle_ = std::move(*extra);
    } else {
      caError_ = extra.error();
    }
  } else if (!options_.extraCAFile.empty()) {
    // The system bundle that libcurl would use by default, plus the one extra certificate.
    Easy probe;
    char* systemPath = nullptr;
    if (probe.h != nullptr &&
        curl_easy_getinfo(probe.h, CURLINFO_CAINFO, &systemPath) == CURLE_OK &&
        systemPath != nullptr) {
      if (auto sys = readFile(systemPath)) caBundle_ = std::move(*sys);
    }
    if (auto extra = readFile(options_.extraCAFile)) {
      if (!caBundle_.empty() && caBundle_.back() != '\n') caBundle_ += '\n';
      caBundle_ += *extra;
    } else {
      caError_ = extra.error();
    }
  }
}

HTTP::~HTTP() = default;

std::unique_ptr<HTTP::Easy> HTTP::acquire() {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto e = std::move(idle_.back());
      idle_.pop_back();
      return e;
    }
  }
  auto e = std::make_unique<Easy>();
  if (e->h == nullptr) return nullptr;
  return e;
}

void HTTP::release(std::unique_ptr<Easy> easy) {
  curl_easy_reset(easy->h);  // forget pointers into the finished request; keeps connections
  {
    base::MutexLock lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(std::move(easy));
      return;
    }
  }
  easy.reset();  // closes that handle's connections outside the lock
}

std::string HTTP::LastProtocol() const {
  base::MutexLock lock(mu_);
  return lastProtocol_;
}

base::Result<Request> HTTP::NewGet(std::string_view url) const {
  auto parsed = parseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  return Request{.url = std::string(url), .headers = {}};
}

base::Result<Response> HTTP::Do(const base::Deadline& deadline, const Request& request) {
  if (base::Error e = deadline.Err(); !e.ok())
    return base::Fail(base::Wrapf(e, "GET %s", request.url.c_str()));
  if (!caError_.ok()) return base::Fail(urlError(request.url, caError_.Text()));
  if (base::Error e = checkHeaders(request); !e.ok()) return base::Fail(e);
  auto first = parseURL(request.url);
  if (!first) return base::Fail(first.error());

  const auto end = steady_clock::now() + options_.requestTimeout;
  auto easy = acquire();
  if (!easy) return base::Fail(urlError(request.url, "cannot create a transfer handle"));
  struct Releaser {
    HTTP* http;
    std::unique_ptr<Easy>& easy;
    ~Releaser() { http->release(std::move(easy)); }
  } releaser{this, easy};
  CURL* h = easy->h;

  SlistPtr resolve;
  for (const auto& r : options_.resolve) {
    if (!appendLine(resolve, r.c_str())) return base::Fail(urlError(request.url, "out of memory"));
  }

  ParsedURL current = std::move(*first);
  const std::string firstHost = current.host;
  bool sendAuth = true;
  for (int redirects = 0;; ++redirects) {
    auto headers = hopHeaders(request, sendAuth, current.full);
    if (!headers) return base::Fail(headers.error());
    auto budget = hopBudget(deadline, end, options_.requestTimeout, current.full);
    if (!budget) return base::Fail(budget.error());

    Transfer t;
    t.deadline = &deadline;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURLcode rc = runHop(
        h, {current, headers->get(), resolve.get(), caPath_, caBundle_, budget->left}, t, errbuf);
    if (base::Error e =
            hopError(rc, t, errbuf, current.full, deadline, *budget, options_.requestTimeout);
        !e.ok()) {
      return base::Fail(e);
    }

    long status = 0, version = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    {
      base::MutexLock lock(mu_);
      lastProtocol_ = protocolName(version);
    }

    if (isRedirect(static_cast<int>(status)) && !t.location.empty()) {
      if (redirects >= kMaxRedirects) {
        return base::Fail(urlError(
            current.full, "stopped after " + std::to_string(kMaxRedirects + 1) + " redirects"));
      }
      auto next = resolveLocation(current.full, t.location);
      if (!next) return base::Fail(next.error());
      if (sendAuth && (!SameHostOrSubdomain(next->host, firstHost) ||
                       (current.scheme == "https" && next->scheme == "http"))) {
        sendAuth = false;
      }
      current = std::move(*next);
      continue;
    }

    Response resp;
    resp.status = static_cast<int>(status);
    resp.body = std::move(t.body);
    resp.protocol = protocolName(version);
    resp.url = current.full;
    return resp;
  }
}

}  // namespace sectors
