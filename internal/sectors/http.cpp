/*
 * Sends a GET through pooled libcurl handles and follows its redirects in a loop. Do borrows one
 * handle for the whole chain, and each pass builds the hop's headers and time budget, runs the
 * hop, turns its outcome into an error or an answer, then either moves on to the next URL or
 * returns. What one hop does is left to the functions of transfer.h. The idle handles and the last
 * protocol are shared between threads under the mutex, which is not held during a transfer.
 */
#include "internal/sectors/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>
#include <utility>

#include "internal/sectors/transfer.h"
#include "internal/sectors/trust.h"
#include "internal/sectors/url.h"

namespace sectors {
namespace {

using std::chrono::steady_clock;

constexpr size_t kMaxIdleHandles = 4;  // 4 handles x 8 connections = 32 idle in total

// Must finish before the first curl_easy_init. With call_once, a second HTTP value built at the
// same time waits here until libcurl is ready.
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

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HTTP::Easy {
  CURL* h = nullptr;
  // curl_easy_init may return null; acquire turns that into a null result, so a handle that
  // reaches release has a non-null h.
  Easy() : h(curl_easy_init()) {}
  ~Easy() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

HTTP::HTTP(HTTPOptions options) : options_(std::move(options)) {
  globalInit();
  trust_ = std::make_unique<const Trust>(LoadTrust(options_.hashedCAFolder, options_.extraCAFile));
}

HTTP::~HTTP() = default;

std::unique_ptr<HTTP::Easy> HTTP::acquire() {
  {
    base::MutexLock lock(mu_);
    // The handle released last is taken first, as its connections are the likeliest to be still
    // open.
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

// Parsing only checks the URL here; the text is kept as given, and Do parses it again because a
// Request's fields can be changed in between.
base::Result<Request> HTTP::NewGet(std::string_view url) const {
  auto parsed = ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  return Request{.url = std::string(url), .headers = {}};
}

base::Result<Response> HTTP::Do(const base::Deadline& deadline, const Request& request,
                                Wire* wire) {
  if (base::Error e = deadline.Err(); !e.ok())
    return base::Fail(base::Wrapf(e, "GET %s", request.url.c_str()));
  // The constructor has no way to return a trust loading error, so it stays in trust_ and fails
  // each request before anything is sent.
  if (!trust_->error.ok()) return base::Fail(URLError(request.url, trust_->error.Text()));
  if (base::Error e = CheckHeaders(request); !e.ok()) return base::Fail(e);
  auto first = ParseURL(request.url);
  if (!first) return base::Fail(first.error());

  // Fixed once, before the loop, so redirects share one limit: if the first hop uses 10 s of 30 s,
  // the second has at most 20 s.
  const auto end = steady_clock::now() + options_.requestTimeout;
  auto easy = acquire();
  if (!easy) return base::Fail(URLError(request.url, "cannot create a transfer handle"));
  // Returns the handle on each way out below. It is declared after the null check, since release
  // dereferences its argument.
  struct Releaser {
    HTTP* http;
    std::unique_ptr<Easy>& easy;
    ~Releaser() { http->release(std::move(easy)); }
  } releaser{this, easy};
  CURL* h = easy->h;

  SlistPtr resolve;
  for (const auto& r : options_.resolve) {
    if (!AppendLine(resolve, r.c_str())) return base::Fail(URLError(request.url, "out of memory"));
  }

  ParsedURL current = std::move(*first);
  const std::string firstHost = current.host;
  bool sendAuth = true;
  for (int redirects = 0;; ++redirects) {
    auto headers = HopHeaders(request, sendAuth, current.full);
    if (!headers) return base::Fail(headers.error());
    auto budget = HopBudgetFor(deadline, end, options_.requestTimeout, current.full);
    if (!budget) return base::Fail(budget.error());

    Transfer t;
    t.deadline = &deadline;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURLcode rc =
        RunHop(h, {current, headers->get(), resolve.get(), *trust_, budget->left}, t, errbuf);
    // Recorded before the error check, so the caller learns that the request went out even when
    // the hop failed.
    if (wire != nullptr && t.sent) wire->sent = true;
    if (base::Error e =
            HopError(rc, t, errbuf, current.full, deadline, *budget, options_.requestTimeout);
        !e.ok()) {
      return base::Fail(e);
    }

    long status = 0, version = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    {
      base::MutexLock lock(mu_);
      lastProtocol_ = ProtocolName(version);
    }

    // A redirect status without a Location is not an error: it falls through and is returned as
    // the final answer.
    if (isRedirect(static_cast<int>(status)) && !t.location.empty()) {
      // `redirects` counts those already followed: values 0 to 8 go on, and at 9 the next redirect
      // answer fails.
      if (redirects >= kMaxRedirects) {
        return base::Fail(URLError(
            current.full, "stopped after " + std::to_string(kMaxRedirects + 1) + " redirects"));
      }
      auto next = ResolveLocation(current.full, t.location);
      if (!next) return base::Fail(next.error());
      // The host is compared with the first request's, not the previous hop's. Once cleared,
      // sendAuth stays false, even if a later hop returns to the first host.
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
    resp.truncated = t.truncated;
    resp.protocol = ProtocolName(version);
    resp.url = current.full;
    return resp;
  }
}

}  // namespace sectors
