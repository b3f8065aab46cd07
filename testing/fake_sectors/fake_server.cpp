// The loopback server: one acceptor thread, one thread per connection. Every socket is
// non-blocking and every wait polls the socket together with a wake pipe that the destructor
// writes to, so stalled, dripping and idle connections all notice the stop at once.
#include "testing/fake_sectors/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/percent_decode.h"
#include "testing/fake_sectors/gzip.h"

namespace fake {
namespace {

// Tested before each read while the end of the head is still missing, so a head may pass the limit
// by up to one chunk if its end arrives in that chunk.
constexpr size_t kMaxHead = 64 * 1024;

// tolower is undefined for negative values, which a plain char above 127 may be, hence the cast.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Strips blanks and tabs only. " a b " has its first and last other characters at 1 and 3, which
// leaves the three characters "a b"; a string of blanks alone gives an empty one.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// "+" as a blank and %XX as its byte; a "%" without two hex digits stays as it is.
std::string queryUnescape(std::string_view s) {
  return *base::PercentDecode(s, {.plusIsBlank = true, .keepBadEscapes = true});
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 410:
      return "Gone";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    // An answer may carry a status not listed here, and its status line still gets a phrase.
    default:
      return "Status";
  }
}

// The answers for one path and the position of the next. The list is never empty, since Script
// erases the path instead, and next may run past the end because Choose clamps it.
struct ScriptState {
  std::vector<Answer> answers;
  size_t next = 0;
};

// The flag is shared between the thread and the list. It is set once Serve has returned, so that
// Accept can tell which threads it can join without a long wait.
struct ConnThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

// parseHead stores names in lower case, so lowering the name asked for makes the lookup ignore
// case. A header sent with no value gives an empty string, not nullopt.
std::optional<std::string> Request::Header(const std::string& name) const {
  auto it = headers.find(lower(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// The first match wins, and keys are compared after decoding. For "a=1&b&a=2", "a" gives "1", "b"
// gives an empty string and "c" gives nullopt.
std::optional<std::string> Request::QueryValue(const std::string& key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string k = queryUnescape(pair.substr(0, eq));
    if (k != key) continue;
    return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// What the acceptor, the connection threads and the test's own thread share. The descriptors, the
// port and the TLS context are set before the acceptor starts and are then read without a lock. mu
// guards what tests set and inspect, threadsMu the thread list; no code holds both.
struct Server::Impl {
  Options options;
  int listenFd = -1;
  int port = 0;
  // The stop byte is never read back out, so the read end stays readable and wakes each thread
  // that polls it, now or later.
  int wakeRead = -1, wakeWrite = -1;
  std::atomic<bool> stopping{false};
  SSL_CTX* ctx = nullptr;
  std::string certFile;
  std::string tempDir;  // holds a certificate the server made for itself

  mutable base::Mutex mu;
  mutable base::CondVar requestArrived;
  std::map<std::string, ScriptState> scripts GUARDED_BY(mu);
  std::function<Answer(const Request&)> handler GUARDED_BY(mu);
  std::vector<Request> requests GUARDED_BY(mu);
  int connections GUARDED_BY(mu) = 0;
  int handshakes GUARDED_BY(mu) = 0;

  std::thread acceptor;
  base::Mutex threadsMu;
  std::list<ConnThread> threads GUARDED_BY(threadsMu);

  void Accept();
  void Serve(int fd, int id);
  Answer Choose(const Request& req);
};

namespace {

// One accepted connection: non-blocking I/O over TCP or TLS that gives up on a stop.
class Conn {
 public:
  // Takes over the descriptor, which the destructor closes on whichever path Serve returns.
  Conn(Server::Impl& server, int fd) : server_(server), fd_(fd) {}
  ~Conn() {
    // SSL_set_fd leaves the descriptor to its owner, so freeing the session does not close it.
    if (ssl_ != nullptr) SSL_free(ssl_);
    ::close(fd_);
  }

  // Runs the TLS handshake; false when it fails or the server stops.
  bool Handshake(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    for (;;) {
      // On a non-blocking socket one call seldom completes the handshake, so it is repeated each
      // time the socket is ready for what TLS asked.
      int r = SSL_accept(ssl_);
      if (r == 1) return true;
      if (!waitSSL(SSL_get_error(ssl_, r))) return false;
    }
  }

  // Bytes read (> 0), 0 at the end of the stream, -1 on an error or a stop.
  ssize_t Read(char* buf, size_t n) {
    for (;;) {
      if (server_.stopping) return -1;
      if (ssl_ != nullptr) {
        // SSL_get_error also looks at the thread's error queue, where an old entry would make a
        // plain wait look like a failure.
        ERR_clear_error();
        int r = SSL_read(ssl_, buf, static_cast<int>(n));
        if (r > 0) return r;
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_ZERO_RETURN) return 0;
        if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return 0;  // EOF, no notify
        if (!waitSSL(err)) return -1;
      } else {
        ssize_t r = ::recv(fd_, buf, n, 0);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!wait(POLLIN, -1)) return -1;
      }
    }
  }

  // Sends everything, in as many pieces as the socket takes. False means a stop or a broken
  // connection, and part of the data may already have gone out.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      if (server_.stopping) return false;
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r > 0) {
          data.remove_prefix(static_cast<size_t>(r));
        } else if (!waitSSL(SSL_get_error(ssl_, r))) {
          return false;
        }
      } else {
        // Keeps a peer that has gone from raising SIGPIPE; the call then fails with EPIPE.
        ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (r >= 0) {
          data.remove_prefix(static_cast<size_t>(r));
        } else if (errno == EINTR) {
          continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
          return false;
        } else if (!wait(POLLOUT, -1)) {
          return false;
        }
      }
    }
    return true;
  }

  // Sleeps, waking early only for a stop; false when the server stops.
  bool Sleep(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      // Worked out again on each pass, because poll may be interrupted by a signal or be given
      // less than the whole wait.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return !server_.stopping;
      pollfd p{server_.wakeRead, POLLIN, 0};
      // poll takes an int, so one wait is capped at 1 << 30 ms, about 12 days, and the loop does
      // the rest. Only the wake pipe is polled: a peer that hangs up does not shorten the sleep.
      int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (r > 0) return false;
    }
  }

  // Half-closes, lets the peer read what was sent and see the end, then drops the socket
  // (closing with unread input would reset the connection and could lose the answer).
  void Finish() {
    // The TLS closing message has to be sent before the write side is shut. The peer's own is not
    // waited for.
    if (ssl_ != nullptr && !server_.stopping) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    // Bounds the whole drain at half a second, so a peer that keeps its side open cannot hold the
    // thread.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    char buf[4096];
    while (!server_.stopping && std::chrono::steady_clock::now() < until) {
      // Reads below TLS on purpose: the bytes are thrown away, so they need no decrypting.
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r == 0) break;
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        // A wait that times out counts as ready, so the loop comes back at least every 50 ms to
        // check the deadline.
        if (!wait(POLLIN, 50)) break;
      }
    }
  }

  bool tls() const { return ssl_ != nullptr; }

 private:
  // TLS may need to read in order to write and the reverse, so the direction comes from the
  // library and not from the caller. Any other result is final.
  bool waitSSL(int err) {
    if (err == SSL_ERROR_WANT_READ) return wait(POLLIN, -1);
    if (err == SSL_ERROR_WANT_WRITE) return wait(POLLOUT, -1);
    return false;
  }

  // Waits for the socket; false on a stop. A timeout counts as ready.
  bool wait(short events, int timeoutMs) {
    pollfd p[2] = {{fd_, events, 0}, {server_.wakeRead, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, timeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      // A stop wins even when the socket is ready too, so a busy connection cannot delay the
      // destructor.
      if (p[1].revents != 0 || server_.stopping) return false;
      return true;
    }
  }

  Server::Impl& server_;
  int fd_;
  SSL* ssl_ = nullptr;
};

enum class Parse { kOk, kBad };

// Takes the head without its closing blank line. "GET /v2/a?x=1 HTTP/1.1" gives the method GET,
// the path /v2/a and the raw query x=1. On kBad the request may be partly filled.
Parse parseHead(std::string_view head, Request* req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Refuses an empty method, a missing protocol and an empty target, the last being two blanks in
  // a row.
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1) return Parse::kBad;
  if (line.find(' ', sp2 + 1) != std::string_view::npos) return Parse::kBad;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req->protocol = std::string(line.substr(sp2 + 1));
  if (!req->protocol.starts_with("HTTP/1.")) return Parse::kBad;
  size_t q = req->target.find('?');
  // The path stays undecoded, so a script has to be registered under the path exactly as the
  // client sends it.
  req->path = req->target.substr(0, q);
  req->rawQuery = q == std::string::npos ? "" : req->target.substr(q + 1);

  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos) return Parse::kBad;
    std::string name = lower(std::string(h.substr(0, colon)));
    // This also refuses a continuation line, whose name would begin with a blank.
    if (name.find_first_of(" \t") != std::string::npos) return Parse::kBad;
    std::string value = trim(h.substr(colon + 1));
    auto [it, fresh] = req->headers.try_emplace(name, value);
    // Repeated headers are joined into one list. Two Content-Length headers of 5 become "5, 5",
    // which Serve then refuses as a number.
    if (!fresh) it->second += ", " + value;
  }
  return Parse::kOk;
}

// Matches whole items of a comma-separated list, ignoring case in the list; the token itself must
// be given in lower case. "keep-alive, Close" contains "close", "closed" does not.
bool hasToken(const std::string& list, std::string_view token) {
  std::string l = lower(list);
  size_t pos = 0;
  while (pos <= l.size()) {
    size_t comma = l.find(',', pos);
    // At the last item comma is npos, and the oversized length makes substr run to the end.
    if (trim(std::string_view(l).substr(pos, comma - pos)) == token) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

Answer Server::Impl::Choose(const Request& req) {
  // The handler is copied under the lock and called without it, so it may call the server's own
  // methods, and a slow one does not hold up other connections.
  std::function<Answer(const Request&)> h;
  {
    base::MutexLock lock(mu);
    auto it = scripts.find(req.path);
    if (it != scripts.end()) {
      ScriptState& s = it->second;
      // The last answer repeats: with two answers, the third request has next at 2, clamped to
      // index 1.
      Answer a = s.answers[std::min(s.next, s.answers.size() - 1)];
      ++s.next;
      return a;
    }
    h = handler;
  }
  if (!h) return Answer{.status = 404, .body = "not found"};
  // An exception leaving a connection thread would end the whole process, so the client is told of
  // it with a 500 instead.
  try {
    return h(req);
  } catch (const std::exception& e) {
    return Answer{.status = 500, .body = std::string("fake handler threw: ") + e.what()};
  }
}

// Runs one connection to its end: read a head, skip its body, record the request, answer it, and
// start over unless either side asked to close. Each return closes the socket through Conn's
// destructor.
void Server::Impl::Serve(int fd, int id) {
  Conn conn(*this, fd);
  if (ctx != nullptr) {
    // Such a connection has been counted by Accept but adds nothing to the handshakes.
    if (!conn.Handshake(ctx)) return;
    base::MutexLock lock(mu);
    ++handshakes;
  }
  // Lives across requests: bytes that arrive after one request are the start of the next, and the
  // inner loop looks at them before it reads more.
  std::string buf;
  char chunk[16 * 1024];
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead) {
        conn.Write(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
        conn.Finish();
        return;
      }
      ssize_t n = conn.Read(chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    Request req;
    // Taken when the head is complete, before any body has been read.
    req.received = std::chrono::steady_clock::now();
    req.connection = id;
    req.tls = conn.tls();
    Parse parsed = parseHead(std::string_view(buf).substr(0, end), &req);
    // The 4 is the blank line's "\r\n\r\n". What stays in buf is the body or the next request.
    buf.erase(0, end + 4);
    size_t bodyLen = 0;
    if (parsed == Parse::kOk) {
      // Only bodies with a stated length are read, so with another transfer coding the end of the
      // request could not be found.
      if (req.headers.contains("transfer-encoding")) parsed = Parse::kBad;
      if (auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
        char* stop = nullptr;
        // strtoull reports overflow only through errno, which it does not reset on success.
        errno = 0;
        unsigned long long v = std::strtoull(cl->second.c_str(), &stop, 10);
        if (cl->second.empty() || *stop != '\0' || errno != 0) parsed = Parse::kBad;
        bodyLen = static_cast<size_t>(v);
      }
    }
    // The connection cannot go on after this, because there is no telling where the next request
    // would begin.
    if (parsed == Parse::kBad) {
      const std::string msg = "malformed request";
      conn.Write("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: " +
                 std::to_string(msg.size()) + "\r\nConnection: close\r\n\r\n" + msg);
      conn.Finish();
      return;
    }
    // A request body is read and dropped.
    while (bodyLen > 0) {
      if (buf.empty()) {
        ssize_t n = conn.Read(chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      // Takes no more than the body: with a length of 5 and "helloGET" in buf, "GET" is left for
      // the next round.
      size_t take = std::min(bodyLen, buf.size());
      buf.erase(0, take);
      bodyLen -= take;
    }

    bool closeAfter = false;
    // HTTP/1.1 connections stay open unless the client says close; HTTP/1.0 ones close unless it
    // says keep-alive.
    if (auto c = req.headers.find("connection"); c != req.headers.end()) {
      closeAfter = hasToken(c->second, "close");
      if (req.protocol == "HTTP/1.0" && !hasToken(c->second, "keep-alive")) closeAfter = true;
    } else if (req.protocol == "HTTP/1.0") {
      closeAfter = true;
    }
    const bool head = req.method == "HEAD";

    {
      // Recorded before the answer is chosen, so a request that is then delayed, dropped or
      // stalled is already visible to WaitForRequests. Malformed requests never get here.
      base::MutexLock lock(mu);
      requests.push_back(req);
    }
    requestArrived.NotifyAll();

    Answer a = Choose(req);
    closeAfter = closeAfter || a.close;
    // The delay comes first, so it also applies to an answer that drops or stalls.
    if (a.delay.count() > 0 && !conn.Sleep(a.delay)) return;
    if (a.drop) return;  // Conn's destructor closes the socket
    if (a.stall) {
      // Sends nothing and discards what arrives until the client gives up or the server stops.
      while (conn.Read(chunk, sizeof chunk) > 0) {
      }
      return;
    }

    // From here on the body is what goes over the wire: with gzip, the length, the cut and the
    // drip all count compressed bytes.
    std::string body = a.gzip ? Gzip(a.body) : a.body;
    const bool noBody = a.status == 204 || a.status == 304 || (a.status >= 100 && a.status < 200);
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    bool typed = std::any_of(a.headers.begin(), a.headers.end(),
                             [](const auto& h) { return lower(h.first) == "content-type"; });
    if (!typed) out += "Content-Type: application/json\r\n";
    if (!noBody) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (a.gzip) out += "Content-Encoding: gzip\r\n";
    for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
    if (closeAfter || a.cutAfter) out += "Connection: close\r\n";
    out += "\r\n";
    // Cleared only after Content-Length was written, so a HEAD answer announces the length its GET
    // would have.
    if (noBody || head) body.clear();

    // The announced length stays whole while the body is cut: for 10 bytes and a cut after 4, the
    // client is promised 10, gets 4 and then sees the end.
    if (a.cutAfter) {
      body.resize(std::min(*a.cutAfter, body.size()));
      if (conn.Write(out + body)) conn.Finish();
      return;
    }
    // The head goes out at once, then each byte after a wait of its own, so 10 bytes at 50 ms take
    // about half a second.
    if (a.dripEvery.count() > 0) {
      if (!conn.Write(out)) return;
      for (char c : body) {
        if (!conn.Sleep(a.dripEvery) || !conn.Write(std::string_view(&c, 1))) return;
      }
    } else if (!conn.Write(out + body)) {
      return;
    }
    if (closeAfter) {
      conn.Finish();
      return;
    }
  }
}

void Server::Impl::Accept() {
  pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
  while (!stopping) {
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      // With no descriptors or memory left the connection stays pending and poll returns at once;
      // the pause keeps this loop from spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Without it the kernel may hold back small writes, and dripped bytes would arrive in clumps.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int id;
    {
      base::MutexLock lock(mu);
      id = ++connections;
    }
    // Joins finished threads on each new connection, so that a long run does not gather them until
    // the destructor.
    base::MutexLock lock(threadsMu);
    for (auto it = threads.begin(); it != threads.end();) {
      if (*it->done) {
        it->thread.join();
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads.push_back(ConnThread{std::thread([this, fd, id, done] {
                                   Serve(fd, id);
                                   *done = true;
                                 }),
                                 done});
  }
}

namespace {

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // ALPN names carry their length in front: 8, then the eight characters of http/1.1.
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHTTP11, sizeof kHTTP11, in, inlen) ==
      OPENSSL_NPN_NEGOTIATED) {
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
  }
  // The handshake goes on without a chosen protocol, so a client that offers only others still
  // connects.
  return SSL_TLSEXT_ERR_NOACK;
}

std::string sslError(const std::string& what) {
  char buf[256] = "";
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return "fake: " + what + ": " + buf;
}

}  // namespace

// Once this returns, clients can connect: the socket is listening and the kernel queues
// connections even before the acceptor first runs.
Server::Server(Options options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  // The destructor does not run for a constructor that throws, so this releases whatever has been
  // opened so far. It never returns, and the steps below rely on that.
  auto fail = [&](const std::string& msg) {
    if (s.listenFd >= 0) ::close(s.listenFd);
    if (s.wakeRead >= 0) ::close(s.wakeRead);
    if (s.wakeWrite >= 0) ::close(s.wakeWrite);
    if (s.ctx != nullptr) SSL_CTX_free(s.ctx);
    if (!s.tempDir.empty()) std::filesystem::remove_all(s.tempDir);
    throw std::runtime_error(msg);
  };

  if (s.options.tls) {
    s.certFile = s.options.certFile;
    std::string keyFile = s.options.keyFile;
    // A certificate is made only when neither file is named. If just one is given, loading the
    // missing one fails below.
    if (s.certFile.empty() && keyFile.empty()) {
      char tmpl[] = "/tmp/fake-sectors-XXXXXX";
      if (::mkdtemp(tmpl) == nullptr) fail(std::string("fake: mkdtemp: ") + strerror(errno));
      s.tempDir = tmpl;
      try {
        std::tie(s.certFile, keyFile) = MakeTestCertificate(s.tempDir);
      } catch (const std::exception& e) {
        fail(e.what());
      }
    }
    // TLS writes go through write(2); a peer that has gone must not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
    s.ctx = SSL_CTX_new(TLS_server_method());
    if (s.ctx == nullptr) fail(sslError("SSL_CTX_new"));
    SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
    // Write needs both modes: it moves forward by however much was taken, and a retry may come
    // from another address.
    SSL_CTX_set_mode(s.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(s.ctx, s.certFile.c_str()) != 1) {
      fail(sslError("certificate " + s.certFile));
    }
    if (SSL_CTX_use_PrivateKey_file(s.ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      fail(sslError("key " + keyFile));
    }
    SSL_CTX_set_alpn_select_cb(s.ctx, selectALPN, nullptr);
  }

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    fail(std::string("fake: pipe: ") + strerror(errno));
  s.wakeRead = wake[0];
  s.wakeWrite = wake[1];

  s.listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.listenFd < 0) fail(std::string("fake: socket: ") + strerror(errno));
  int one = 1;
  ::setsockopt(s.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(s.options.port));
  if (::bind(s.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail("fake: bind 127.0.0.1:" + std::to_string(s.options.port) + ": " + strerror(errno));
  }
  if (::listen(s.listenFd, 256) != 0) fail(std::string("fake: listen: ") + strerror(errno));
  // Asks for the port actually bound, since port 0 lets the system choose a free one.
  socklen_t len = sizeof addr;
  ::getsockname(s.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);
  // Started last, because the thread reads the fields set above without a lock, and because fail
  // could not clean up behind a running thread.
  s.acceptor = std::thread([&s] { s.Accept(); });
}

// The order matters: raise the flag, wake the pollers, join the acceptor so that no new threads
// appear, join the connections, and only then close the descriptors they were polling. A handler
// still running is waited for.
Server::~Server() {
  Impl& s = *impl_;
  s.stopping = true;
  char x = 'x';
  while (::write(s.wakeWrite, &x, 1) < 0 && errno == EINTR) {
  }
  s.acceptor.join();
  {
    base::MutexLock lock(s.threadsMu);
    // Joining under threadsMu cannot deadlock, as connection threads take only mu.
    for (auto& t : s.threads) t.thread.join();
    s.threads.clear();
  }
  ::close(s.listenFd);
  ::close(s.wakeRead);
  ::close(s.wakeWrite);
  if (s.ctx != nullptr) SSL_CTX_free(s.ctx);
  if (!s.tempDir.empty()) {
    // The error code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(s.tempDir, ec);
  }
}

int Server::Port() const { return impl_->port; }

std::string Server::Origin() const {
  return std::string(impl_->ctx != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string Server::BaseURL() const { return Origin() + "/v2/"; }

std::string Server::CertFile() const { return impl_->certFile; }

// A new list starts again from its first answer. An empty one removes the script, and the path
// then falls back to the handler, or to 404 if there is none.
void Server::Script(const std::string& path, std::vector<Answer> answers) {
  base::MutexLock lock(impl_->mu);
  if (answers.empty()) {
    impl_->scripts.erase(path);
  } else {
    impl_->scripts[path] = ScriptState{std::move(answers), 0};
  }
}

// Takes effect from the next request that asks for it; one already being answered keeps its own
// copy.
void Server::SetHandler(std::function<Answer(const Request&)> handler) {
  base::MutexLock lock(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<Request> Server::Requests() const {
  base::MutexLock lock(impl_->mu);
  return impl_->requests;
}

// n counts all requests since the start or the last Reset, not new ones, so with 3 recorded a wait
// for 3 returns true at once.
bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  base::MutexLock lock(impl_->mu);
  return impl_->requestArrived.WaitFor(impl_->mu, timeout, [&] {
    impl_->mu.AssertHeld();  // WaitFor runs it under the lock
    return impl_->requests.size() >= n;
  });
}

int Server::Connections() const {
  base::MutexLock lock(impl_->mu);
  return impl_->connections;
}

int Server::TLSHandshakes() const {
  base::MutexLock lock(impl_->mu);
  return impl_->handshakes;
}

// Keeps the handler and leaves open connections alone. The ids of later connections begin again at
// 1.
void Server::Reset() {
  base::MutexLock lock(impl_->mu);
  impl_->scripts.clear();
  impl_->requests.clear();
  impl_->connections = 0;
  impl_->handshakes = 0;
}

}  // namespace fake
