// The HTTP layer under the market-data client, on libcurl: the pool of transfer handles and
// the chain of redirects of each request. Its rooms: url.h (reading URLs and the host rule of
// the Authorization header), trust.h (what TLS trusts), transfer.h (one hop: headers, the
// callbacks that cap and inflate the body, the time budget, the transport error), gzip.h.
//
// One HTTP value serves every request of one Client. It keeps a mutex-guarded pool of
// reusable libcurl easy handles; each handle keeps its own connection cache (keep-alive, at
// most 8 idle connections, an idle connection dropped after 90 s) and the pool keeps at most
// 4 idle handles, so at most 32 idle connections are kept in total. Sequential requests take
// the same handle back and so reuse its connection. HTTP/2 is negotiated over TLS when the
// server offers it (HTTP/1.1 otherwise). TLS always verifies the peer and its name against
// the system roots (the hashed folder /etc/ssl/certs where it can be used, else libcurl's
// bundle); there is no way to turn that off (a test may add one PEM to trust). No
// proxy is used whatever the environment says, and no TLS key log is written whatever
// SSLKEYLOGFILE says (the first HTTP value removes that variable from the process environment
// before libcurl starts). Paths go out as built, "." and ".." segments included.
// "Accept-Encoding: gzip" is sent and gzip answers are decoded, so the body cap counts
// decompressed bytes.
//
// Redirects are followed here, not by libcurl: 301/302/303/307/308 with a Location are
// followed with a GET, nine at most in a row; the Authorization header goes only to the
// first request's host (any port) and its subdomains, and never again after a hop from
// https to http. One limit covers a whole request: connect, TLS, every hop and the body.
//
// Errors read "GET <url>: <what failed>"; a deadline that ends or is cancelled wraps the
// deadline's own error. URLs never carry the API key, so these texts are safe to log.
//
// Thread-safety: Do and NewGet may be called from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/deadline.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace sectors {

struct Trust;  // trust.h

// The answer limit: bodies are read up to this many bytes (decompressed), the rest is cut off
// without an error. A decoded record's payload is held to it too (types.h).
inline constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;
// The redirect answer that would be followed as the tenth in a row is an error.
inline constexpr int kMaxRedirects = 9;

struct HTTPOptions {
  std::chrono::milliseconds requestTimeout{30'000};
  std::string extraCAFile;  // test-only: one more PEM certificate to trust
  // The system's trust store as a folder of certificates named by their subject hash, which
  // OpenSSL reads one issuer at a time as a handshake needs it, instead of parsing the whole
  // bundle file at the first connection. Used where it exists and this libcurl can use it
  // (its OpenSSL backend); otherwise libcurl's default bundle is. Tests may point it
  // elsewhere.
  std::string hashedCAFolder = "/etc/ssl/certs";
  // Test-only: "host:port:address" entries pinning name resolution (libcurl's RESOLVE form),
  // so tests can use several host names that all lead to 127.0.0.1.
  std::vector<std::string> resolve;
};

// A GET ready to send. Build it with HTTP::NewGet, then add headers.
struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value; sent in order
};

struct Response {
  int status = 0;
  std::string body;        // decompressed, cut without error at kMaxBodyBytes
  bool truncated = false;  // the answer went on beyond kMaxBodyBytes and was cut
  std::string protocol;    // "HTTP/1.1", "HTTP/2", ...
  std::string url;         // the URL that gave this answer (after redirects)
};

// What a request came to on the wire, whatever Do returns.
struct Wire {
  // Bytes of the request (of any hop) were written to a server: it may have the request, and
  // bill it, even when no answer came back.
  bool sent = false;
};

class HTTP {
 public:
  explicit HTTP(HTTPOptions options);
  ~HTTP();
  HTTP(const HTTP&) = delete;
  HTTP& operator=(const HTTP&) = delete;

  // A GET for `url`, which must be an absolute http or https URL with a host; otherwise the
  // error says why it cannot be built.
  base::Result<Request> NewGet(std::string_view url) const;

  // Sends `request` and follows redirects; the final answer with its (capped) body, or a
  // transport error. A deadline that has already ended fails at once, sending nothing. Each
  // hop sends its request once: when a reused connection dies before answering, the hop fails
  // ("the server closed a reused connection without answering") instead of libcurl sending it
  // again unasked. `wire` (may be null) learns whether anything was sent.
  base::Result<Response> Do(const base::Deadline& deadline, const Request& request,
                            Wire* wire = nullptr);

  // The protocol of the last answer received by this HTTP value ("" before any).
  std::string LastProtocol() const;

  struct Easy;  // one pooled libcurl handle (http.cpp)

 private:
  std::unique_ptr<Easy> acquire();
  void release(std::unique_ptr<Easy> easy);

  HTTPOptions options_;
  std::unique_ptr<const Trust> trust_;  // set in the constructor, read by every transfer
  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<Easy>> idle_ GUARDED_BY(mu_);
  std::string lastProtocol_ GUARDED_BY(mu_);
};

}  // namespace sectors
