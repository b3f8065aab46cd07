// A loopback fake of the Sectors market-data API for tests, benchmarks and the demo.
//
// A Server listens on 127.0.0.1 only (never any other address), speaks HTTP/1.1 with
// keep-alive over plain TCP or TLS (ALPN offers http/1.1 only), records every request before
// answering it, and answers from per-path scripts or from a handler. Each TCP connection is
// served by its own thread; the destructor shuts down every connection (stalled, dripping and
// idle keep-alive ones included) and joins all threads, so stopping never hangs.
//
// Answers are sent with Content-Length (never chunked) and Content-Type "application/json"
// unless an extra header sets another. A request body announced by Content-Length is read and
// dropped. Only requests with a request line, headers and an optional Content-Length body are
// understood; a malformed request gets 400 and the connection is closed.
//
// Thread-safety: every public member may be called from any thread while the server runs.
// Handlers run on connection threads, possibly several at once, and must be thread-safe.
// Construction throws std::runtime_error when the socket cannot be bound or TLS cannot be set
// up (this is test code; gtest reports the exception as a failure). A TLS server sets SIGPIPE
// to be ignored in the process, since OpenSSL writes to sockets that a client may have closed.
// A handler that never returns keeps the destructor waiting: use Answer::stall instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fake {

// One request as received.
struct Request {
  std::string method;    // "GET"
  std::string target;    // path + "?" + raw query, exactly as sent
  std::string path;      // target up to the first "?" (no decoding)
  std::string rawQuery;  // target after the first "?" (empty when there is none)
  // Header names lower-cased; values with surrounding blanks trimmed. A header sent more than
  // once keeps its values joined by ", ".
  std::map<std::string, std::string> headers;
  int connection = 0;  // 1-based id of the TCP connection it came on (ids restart on Reset)
  bool tls = false;
  std::string protocol;                            // "HTTP/1.1" (as written on the request line)
  std::chrono::steady_clock::time_point received;  // when its headers were complete

  // The header's value, or nullopt when absent. `name` is matched without regard to case.
  std::optional<std::string> Header(const std::string& name) const;
  // The query value of `key` after decoding "+" and %XX; nullopt when the key is absent.
  std::optional<std::string> QueryValue(const std::string& key) const;
};

// One answer. Aggregate: use designated initializers, e.g. Answer{.status = 503}.
struct Answer {
  int status = 200;
  std::string body;
  // Extra headers, sent in order after the fake's own (e.g. {"Location", url}). A
  // "Content-Type" here replaces the default one.
  std::vector<std::pair<std::string, std::string>> headers;
  bool gzip = false;  // send the body gzip-compressed with Content-Encoding: gzip (always,
                      // whatever the request's Accept-Encoding says)
  std::chrono::milliseconds delay{0};  // wait this long before sending anything
  bool stall = false;                  // read the request, never answer (until the server stops)
  // Read the request, then close the connection without a byte of answer: a kept-alive
  // connection that the server dropped just as the client sent on it again.
  bool drop = false;
  // Announce the Content-Length of the full (compressed, with gzip) body, send only this many
  // body bytes, then close the connection.
  std::optional<size_t> cutAfter;
  // Send the status line and headers at once, then the body one byte per interval.
  std::chrono::milliseconds dripEvery{0};
  bool close = false;  // send "Connection: close" and close the connection after the answer
};

struct Options {
  int port = 0;      // 0 = an ephemeral port
  bool tls = false;  // HTTPS
  // PEM certificate and key for TLS. When both are empty and tls is set, the server makes its
  // own with MakeTestCertificate in a fresh temporary directory (removed by the destructor);
  // CertFile() names it so a client can trust it.
  std::string certFile, keyFile;
};

class Server {
 public:
  // Binds 127.0.0.1 and starts serving on background threads.
  explicit Server(Options options = {});
  // Stops accepting, shuts down every connection and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const;
  std::string Origin() const;    // "http://127.0.0.1:PORT" ("https://..." with TLS)
  std::string BaseURL() const;   // Origin() + "/v2/"
  std::string CertFile() const;  // the PEM certificate in use (empty without TLS)

  // Answers for one path, matched against Request::path exactly (e.g. "/v2/foreign-flow/BBCA/"),
  // served in order; once used up, the last one repeats. Replaces an earlier script for the
  // same path. Requests to paths without a script go to the handler, or get 404 "not found".
  // An empty list removes the script.
  void Script(const std::string& path, std::vector<Answer> answers);
  void SetHandler(std::function<Answer(const Request&)> handler);

  // Every request received so far, in order of arrival.
  std::vector<Request> Requests() const;
  // Waits until at least `n` requests have been received; false on timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  int Connections() const;    // TCP connections accepted so far
  int TLSHandshakes() const;  // TLS handshakes completed so far

  // Forgets scripts, recorded requests and the counts (the handler stays). Open connections
  // keep serving; connections accepted afterwards are numbered from 1 again.
  void Reset();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// When a test certificate is valid, in whole days from now (negative: in the past).
struct CertValidity {
  long fromDays = -2;
  long toDays = 30;
};

// A self-signed certificate (RSA 2048, SHA-256, valid over [now + fromDays, now + toDays],
// by default from two days ago to thirty days ahead) for 127.0.0.1 and localhost (subject
// alternative names), written as `dir`/cert.pem and `dir`/key.pem with the OpenSSL library;
// returns {certFile, keyFile}. `dir` must exist. Throws std::runtime_error on failure.
std::pair<std::string, std::string> MakeTestCertificate(const std::string& dir,
                                                        CertValidity validity = {});

}  // namespace fake
