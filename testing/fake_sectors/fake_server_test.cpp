// The fake is what the client's and the command's tests trust, so these tests talk to it the
// way those do: libcurl over loopback sockets, raw sockets for the wire details, and the
// fake-sectors command as a process.
#include "testing/fake_sectors/fake_server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "testing/fake_sectors/fixture.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/support/join_guard.h"
#include "testing/support/temp_dir.h"

// POSIX leaves this declaration to the program. Command passes it to posix_spawn, so the child
// runs with the test's environment.
extern char** environ;

namespace fake {
namespace {

using namespace std::chrono_literals;

// The comma expression exists for its side effect: libcurl's global set-up runs during static
// initialisation, before a test starts threads that create handles of their own.
const bool kCurlReady = (curl_global_init(CURL_GLOBAL_ALL), true);

// What one transfer gave. `code` is the transport outcome and `status` the HTTP one, and they are
// independent: a 503 comes with CURLE_OK, and a body cut short comes with status 200 and
// CURLE_PARTIAL_FILE, with the bytes that did arrive kept in `body`.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  long version = 0;
};

// One curl easy handle: requests made through it reuse its connections.
class Curl {
 public:
  Curl() : h_(curl_easy_init()) {}
  ~Curl() { curl_easy_cleanup(h_); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // Performs one GET. The handle is reset first, which drops the options of the previous call but
  // keeps its open connections; that is what lets the tests count reused connections while a
  // `tweak` affects a single request.
  Reply Get(const std::string& url, const std::vector<std::string>& headers = {},
            const std::function<void(CURL*)>& tweak = {}) {
    Reply r;
    curl_easy_reset(h_);
    curl_slist* list = nullptr;
    // Without headers the list stays null, which libcurl takes as "no custom headers".
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list);
    // Keeps libcurl from using signals for its timeouts, since some tests run transfers on several
    // threads.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    // A bound for a server that never answers: the transfer then fails with a timeout and the test
    // goes on.
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    // Header lines arrive through the same callback, one call per line with its CRLF, so `headers`
    // ends up as the raw header text, status line included.
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &append);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    // Runs after the defaults so that it can override them, as the tests do with limits of 200 ms
    // and 60 s.
    if (tweak) tweak(h_);
    r.code = curl_easy_perform(h_);
    // Stays 0 when no response arrived, for example after a failed TLS handshake.
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &r.version);
    // libcurl does not copy the header list, so it must outlive the transfer.
    curl_slist_free_all(list);
    return r;
  }

 private:
  // libcurl takes a return value other than the number of bytes offered as a write error and
  // aborts the transfer, so the full size is returned.
  static size_t append(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }
  CURL* h_;
};

// A raw TCP connection to the fake.
class Raw {
 public:
  // SOCK_CLOEXEC keeps the descriptor out of processes spawned while it is open.
  explicit Raw(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
    // cannot be used in a constructor.
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { ::close(fd_); }
  // Expects one send to take the whole text, which suits the short requests used here.
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. A failed
  // ASSERT leaves this method but not the calling test.
  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Everything until the server closes (or 5 s pass, which fails the caller's expectations).
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The limit applies to each wait, so a peer that keeps sending is read for longer than 5 s.
      // The marker added to the text makes the callers' exact and ends-with comparisons fail.
      if (::poll(&p, 1, 5000) <= 0) return out + "<still open>";
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close (0) and a reset (-1) both count as the end.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// A minimal HTTP/1.1 request. It has no Connection header, so the connection stays open after the
// answer and several of these can be concatenated to form pipelined requests.
std::string get(const std::string& path, const std::string& query = "") {
  return "GET " + path + (query.empty() ? "" : "?" + query) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Counts occurrences, overlapping ones included, since the search resumes one character after each
// hit: "aa" is found twice in "aaa".
size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
    ++n;
  return n;
}

TEST(FakeServer, RecordsRequestsAndKeepsTheConnectionAlive) {
  Server server;
  server.SetHandler(ForeignFlowHandler());
  Curl curl;
  // `end` stands before `start` on purpose of the checks below: target and rawQuery must come back
  // in the order sent.
  const std::string url = server.BaseURL() + "foreign-flow/BBCA/?end=2025-01-10&start=2025-01-06";
  for (int i = 0; i < 2; ++i) {
    Reply r = curl.Get(url, {"Authorization: key-123", "Accept: application/json"});
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200);
    // Compared with a direct call of the generator, so this checks what the server carries; the
    // values themselves are tested further down.
    EXPECT_EQ(r.body, ForeignFlowBody("BBCA", "2025-01-06", "2025-01-10"));
    EXPECT_NE(r.headers.find("Content-Type: application/json\r\n"), std::string::npos);
  }
  // Both requests went through one handle, so a second connection would mean that keep-alive
  // failed.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.TLSHandshakes(), 0);
  EXPECT_EQ(server.Origin(), "http://127.0.0.1:" + std::to_string(server.Port()));

  std::vector<Request> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const Request& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.target, "/v2/foreign-flow/BBCA/?end=2025-01-10&start=2025-01-06");
    EXPECT_EQ(q.path, "/v2/foreign-flow/BBCA/");
    EXPECT_EQ(q.rawQuery, "end=2025-01-10&start=2025-01-06");
    EXPECT_EQ(q.protocol, "HTTP/1.1");
    EXPECT_EQ(q.connection, 1);
    EXPECT_FALSE(q.tls);
    // The raw map is keyed by lower-case names, while Header() below takes the name in mixed case.
    EXPECT_EQ(q.headers.at("authorization"), "key-123");
    EXPECT_EQ(q.Header("Accept"), "application/json");
    EXPECT_EQ(q.Header("X-Missing"), std::nullopt);
    EXPECT_EQ(q.QueryValue("start"), "2025-01-06");
  }
  // Equality is allowed because two requests may fall on the same clock tick.
  EXPECT_LE(reqs[0].received, reqs[1].received);
}

TEST(FakeServer, QueryValueDecodesEscapes) {
  Request r;
  // Set by hand, without a server: a repeated key, a key without "=", and an escape that is not
  // hexadecimal, which must come back unchanged.
  r.rawQuery = "a=x+y%2Fz&b&c=%zz&a=second";
  EXPECT_EQ(r.QueryValue("a"), "x y/z");  // the first value counts
  EXPECT_EQ(r.QueryValue("b"), "");
  EXPECT_EQ(r.QueryValue("c"), "%zz");
  EXPECT_EQ(r.QueryValue("d"), std::nullopt);
}

TEST(FakeServer, ScriptsServeInOrderThenRepeatTheLast) {
  Server server;
  server.SetHandler([](const Request&) { return Answer{.body = "from handler"}; });
  // Three requests meet two answers: the first gets 503, the second "ok", and the third repeats
  // "ok". The path has both a script and a handler, so this also shows that the script wins.
  server.Script("/v2/x/", {Answer{.status = 503, .body = "busy"}, Answer{.body = "ok"}});
  Curl curl;
  std::vector<std::pair<long, std::string>> got;
  for (int i = 0; i < 3; ++i) {
    // The query is there to show that scripts are matched on the path alone.
    Reply r = curl.Get(server.BaseURL() + "x/?q=1");
    got.emplace_back(r.status, r.body);
  }
  EXPECT_EQ(got,
            (std::vector<std::pair<long, std::string>>{{503, "busy"}, {200, "ok"}, {200, "ok"}}));
  EXPECT_EQ(curl.Get(server.BaseURL() + "y/").body, "from handler");

  server.Reset();  // scripts, requests and counts go; the handler stays
  EXPECT_TRUE(server.Requests().empty());
  // Zero although curl's connection is still open: Reset clears the count, not the connections.
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_EQ(curl.Get(server.BaseURL() + "x/").body, "from handler");
  server.SetHandler(nullptr);
  Reply r = curl.Get(server.BaseURL() + "x/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found");
  // The handler's answer and the 404 since Reset: a request that nothing answers specially is
  // recorded too.
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST(FakeServer, AnswerShapes) {
  const std::string big(5000, 'z');
  // One row per answer shape. Rows that leave out `tweak` get an empty function, which Curl::Get
  // skips.
  struct Case {
    const char* name;
    Answer answer;
    CURLcode code;
    std::string body;
    std::string header;  // a header line the reply must carry ("" = none checked)
    std::function<void(CURL*)> tweak;
  };
  // In the gzip row curl is told to decode, so the body compares equal to the plain text. In the
  // cut row the header still announces 5000 bytes while 10 arrive, hence CURLE_PARTIAL_FILE. The 2
  // s delay outlasts its row's 200 ms client limit, and the 50 ms one stays within the default 10
  // s.
  const Case cases[] = {
      {"gzip", Answer{.body = big, .gzip = true}, CURLE_OK, big, "Content-Encoding: gzip",
       [](CURL* h) { curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); }},
      {"cut", Answer{.body = big, .cutAfter = 10}, CURLE_PARTIAL_FILE, big.substr(0, 10),
       "Content-Length: 5000"},
      {"drip", Answer{.body = "abcdef", .dripEvery = 5ms}, CURLE_OK, "abcdef", "Content-Length: 6"},
      {"no content", Answer{.status = 204, .body = "ignored"}, CURLE_OK, "", ""},
      {"redirect", Answer{.status = 302, .headers = {{"Location", "/elsewhere"}}}, CURLE_OK, "",
       "Location: /elsewhere"},
      {"own type", Answer{.body = "<p>", .headers = {{"content-type", "text/html"}}}, CURLE_OK,
       "<p>", "content-type: text/html"},
      {"delay past the client's limit", Answer{.body = "late", .delay = 2s},
       CURLE_OPERATION_TIMEDOUT, "", "",
       [](CURL* h) { curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 200L); }},
      {"delay within it", Answer{.body = "on time", .delay = 50ms}, CURLE_OK, "on time", ""},
  };
  Server server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous row's script, so one path serves the whole table.
    server.Script("/v2/shape/", {c.answer});
    // A new handle per row, so no row starts on a connection that an earlier one left cut or timed
    // out.
    Curl curl;
    Reply r = curl.Get(server.BaseURL() + "shape/", {}, c.tweak);
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, c.body);
    if (!c.header.empty()) {
      // The CRLF makes the match run to the end of the line: "Content-Length: 6" would not be
      // satisfied by "Content-Length: 60".
      EXPECT_NE(r.headers.find(c.header + "\r\n"), std::string::npos) << r.headers;
    }
  }
  // The 204 carries no Content-Length (none is allowed) and no body.
  Raw raw(server.Port());
  // `close` is needed for ReadToEnd to return at the end of the answer; on a kept-alive connection
  // it would wait out its 5 s and append its marker.
  server.Script("/v2/shape/", {Answer{.status = 204, .body = "ignored", .close = true}});
  raw.Send(get("/v2/shape/"));
  std::string wire = raw.ReadToEnd();
  EXPECT_TRUE(wire.starts_with("HTTP/1.1 204 No Content\r\n")) << wire;
  EXPECT_EQ(wire.find("Content-Length"), std::string::npos) << wire;
  // The blank line after the headers is the last thing on the wire, so the scripted body was left
  // out.
  EXPECT_TRUE(wire.ends_with("\r\n\r\n")) << wire;
}

TEST(FakeServer, ClosesWhenTheAnswerOrTheClientAsks) {
  Server server;
  server.Script("/v2/once/", {Answer{.body = "bye", .close = true}});
  server.Script("/v2/cut/", {Answer{.body = "0123456789", .cutAfter = 3}});
  Curl curl;
  EXPECT_EQ(curl.Get(server.BaseURL() + "once/").body, "bye");
  EXPECT_EQ(curl.Get(server.BaseURL() + "once/").body, "bye");
  EXPECT_EQ(curl.Get(server.BaseURL() + "cut/").code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(curl.Get(server.BaseURL() + "once/").body, "bye");
  // Four requests, four connections: "once" closes after every answer and the cut answer ends its
  // connection as well, so curl never finds one to reuse.
  EXPECT_EQ(server.Connections(), 4);

  // Two pipelined requests, the second asking to close: two answers, then the end.
  Raw raw(server.Port());
  // The two pipelined requests use up both answers. From then on "two" repeats, which is why the
  // HTTP/1.0 request further down expects it.
  server.Script("/v2/p/", {Answer{.body = "one"}, Answer{.body = "two"}});
  raw.Send(get("/v2/p/") + "GET /v2/p/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string wire = raw.ReadToEnd();
  EXPECT_EQ(count(wire, "HTTP/1.1 200 OK\r\n"), 2u) << wire;
  // The second body ends the stream, so the answers kept the order of the requests and nothing
  // followed them.
  EXPECT_TRUE(wire.ends_with("\r\n\r\ntwo")) << wire;

  // HTTP/1.0 without keep-alive closes too.
  Raw old(server.Port());
  old.Send("GET /v2/p/ HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.ReadToEnd().ends_with("two"));

  // A dropped answer: the request is recorded, then the connection ends without a byte, the
  // kept-alive one included.
  server.Script("/v2/drop/", {Answer{.body = "kept"}, Answer{.drop = true}});
  Raw dropped(server.Port());
  // Both requests go out at once: the first is answered and keeps the connection open, the second
  // meets the drop on that same connection.
  dropped.Send(get("/v2/drop/") + get("/v2/drop/"));
  std::string seen = dropped.ReadToEnd();
  EXPECT_TRUE(seen.ends_with("\r\n\r\nkept")) << seen;
  // One status line for two requests: the dropped one produced none.
  EXPECT_EQ(count(seen, "HTTP/1.1"), 1u) << seen;
  EXPECT_EQ(server.Requests().back().path, "/v2/drop/");
}

TEST(FakeServer, ReadsPastRequestBodiesAndRejectsMalformedRequests) {
  Server server;
  server.Script("/v2/p/", {Answer{.body = "fine"}});
  Raw raw(server.Port());
  // Three messages in one write. If the 5 body bytes were not consumed, the next request line
  // would begin with "helloGET". The last message has no valid request line.
  raw.Send("GET /v2/p/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello" + get("/v2/p/") +
           "bogus\r\n\r\n");
  std::string wire = raw.ReadToEnd();
  EXPECT_EQ(count(wire, "HTTP/1.1 200 OK\r\n"), 2u) << wire;
  // The complete answer is spelled out; 17 is the length of "malformed request" (9 + 1 + 7).
  EXPECT_TRUE(
      wire.ends_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
                     "Content-Length: 17\r\nConnection: close\r\n\r\nmalformed request"))
      << wire;
  // Two, not three: the malformed message is answered but not recorded.
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].headers.at("content-length"), "5");
}

TEST(FakeServer, StopsWithStalledDrippingAndIdleConnections) {
  // Held by pointer so that the test can destroy it midway and time the destructor.
  auto server = std::make_unique<Server>();
  server->Script("/v2/stall/", {Answer{.stall = true}});
  // At 10 s per byte the four-byte body would take about half a minute, far beyond the 5 s allowed
  // for the stop below.
  server->Script("/v2/drip/", {Answer{.body = "slow", .dripEvery = 10s}});
  // Each is written by one thread and read by the test after that thread is joined, so no lock is
  // needed.
  CURLcode stalled = CURLE_OK, dripped = CURLE_OK;
  // Copied before the threads start, so they do not read `server` while it is being reset.
  const std::string base = server->BaseURL();
  std::thread a([&] {
    Curl c;
    // Raised from the default 10 s, so that it is the server's stop and not the client's own limit
    // that ends the transfer.
    stalled = c.Get(base + "stall/", {}, [](CURL* h) {
                 curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
               }).code;
  });
  std::thread b([&] {
    Curl c;
    dripped = c.Get(base + "drip/", {}, [](CURL* h) {
                 curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 60000L);
               }).code;
  });
  // Can run more than once: resetting an empty unique_ptr does nothing.
  const auto stopServer = [&] { server.reset(); };
  // For the early return of a failing ASSERT: destroying a std::thread that is still joinable
  // terminates the process, and joining it without stopping the server first could wait for the
  // client's 60 s limit.
  testsupport::JoinGuard joinA(a, stopServer), joinB(b, stopServer);
  Raw idle(server->Port());
  Raw halfway(server->Port());
  // Stops in the middle of a header, leaving the server with a request that never completes.
  halfway.Send("GET /v2/stall/ HTTP/1.1\r\nHost:");
  ASSERT_TRUE(server->WaitForRequests(2, 5s));
  // The half-sent request must not be counted, so waiting for a third one times out.
  EXPECT_FALSE(server->WaitForRequests(3, 10ms));
  auto before = std::chrono::steady_clock::now();
  server.reset();
  // Not a speed check: a hanging stop would leave the test stuck until the ctest limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  a.join();
  b.join();
  // The stalled client received no byte at all, while the dripped one already had its headers and
  // an announced length, hence the different codes.
  EXPECT_EQ(stalled, CURLE_GOT_NOTHING) << curl_easy_strerror(stalled);
  EXPECT_EQ(dripped, CURLE_PARTIAL_FILE) << curl_easy_strerror(dripped);
  // The idle connection is closed from the server's side without a byte having been sent on it.
  EXPECT_EQ(idle.ReadToEnd(), "");
}

TEST(FakeServer, ServesTLSWithItsOwnCertificate) {
  Server server(Options{.tls = true});
  server.Script("/v2/t/", {Answer{.body = "secure"}});
  ASSERT_FALSE(server.CertFile().empty());
  EXPECT_TRUE(server.Origin().starts_with("https://127.0.0.1:"));
  auto trusting = [&](CURL* h) {
    curl_easy_setopt(h, CURLOPT_CAINFO, server.CertFile().c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);  // ALPN offers h2 too
  };
  Curl curl;
  // The same server under two names, so both must be covered by the certificate's subject
  // alternative names. curl does not share connections between host names, which gives two
  // connections with two requests each.
  for (const std::string& origin :
       {server.Origin(), "https://localhost:" + std::to_string(server.Port())}) {
    for (int i = 0; i < 2; ++i) {
      Reply r = curl.Get(origin + "/v2/t/", {}, trusting);
      ASSERT_EQ(r.code, CURLE_OK) << origin << ": " << curl_easy_strerror(r.code);
      EXPECT_EQ(r.body, "secure");
      // curl offers HTTP/2 as well, so this shows that the server settled on HTTP/1.1.
      EXPECT_EQ(r.version, CURL_HTTP_VERSION_1_1);
    }
  }
  EXPECT_EQ(server.TLSHandshakes(), 2);  // one per host name, each reused once
  EXPECT_EQ(server.Connections(), 2);
  ASSERT_EQ(server.Requests().size(), 4u);
  EXPECT_TRUE(server.Requests()[0].tls);

  // Without trusting the certificate the handshake fails and nothing is served.
  Curl plain;
  EXPECT_EQ(plain.Get(server.Origin() + "/v2/t/").code, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_EQ(server.TLSHandshakes(), 2);
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(FakeServer, ServesTLSWithAGivenCertificate) {
  const testsupport::TempDir temp("fake-cert-");
  std::string dir = temp.Path().string();
  auto [cert, key] = MakeTestCertificate(dir);
  // The private key file must not be readable by other users.
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  {
    Server server(Options{.tls = true, .certFile = cert, .keyFile = key});
    EXPECT_EQ(server.CertFile(), cert);
    server.Script("/v2/t/", {Answer{.body = "ok"}});
    Curl curl;
    Reply r = curl.Get(server.BaseURL() + "t/", {},
                       [&](CURL* h) { curl_easy_setopt(h, CURLOPT_CAINFO, cert.c_str()); });
    EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, "ok");
  }
  // Removes the key along with the certificate, so neither path given to the next constructor
  // exists.
  std::filesystem::remove_all(dir);
  EXPECT_THROW(Server(Options{.tls = true, .certFile = dir + "/none.pem", .keyFile = key}),
               std::runtime_error);
}

TEST(FakeServer, RefusesAPortInUse) {
  Server first;
  // `first` is still listening, so binding the same port must fail.
  EXPECT_THROW(Server(Options{.port = first.Port()}), std::runtime_error);
}

// The inflow numbers in the order of the body. There is no parse check, so pass bodies known to be
// well formed: rapidjson asserts on a missing member or a wrong type.
std::vector<int64_t> values(const std::string& body) {
  rapidjson::Document doc;
  doc.Parse(body.c_str());
  std::vector<int64_t> out;
  for (const auto& p : doc["data"].GetArray()) out.push_back(p["net_foreign_inflow"].GetInt64());
  return out;
}

TEST(ForeignFlowBody, OnePointPerWeekdayWithStableValues) {
  // Friday 2025-01-03 to Monday 2025-01-13.
  std::string body = ForeignFlowBody("BBCA", "2025-01-03", "2025-01-13");
  rapidjson::Document doc;
  ASSERT_FALSE(doc.Parse(body.c_str()).HasParseError()) << body;
  EXPECT_STREQ(doc["symbol"].GetString(), "BBCA");
  EXPECT_STREQ(doc["start"].GetString(), "2025-01-03");
  EXPECT_STREQ(doc["end"].GetString(), "2025-01-13");
  std::vector<std::string> dates;
  for (const auto& p : doc["data"].GetArray()) {
    dates.push_back(p["date"].GetString());
    ASSERT_TRUE(p["net_foreign_inflow"].IsInt64());
  }
  // Eleven days inclusive, less the weekends of the 4th and 5th and of the 11th and 12th, leaves
  // seven points.
  EXPECT_EQ(dates, (std::vector<std::string>{"2025-01-03", "2025-01-06", "2025-01-07", "2025-01-08",
                                             "2025-01-09", "2025-01-10", "2025-01-13"}));
  // Same arguments, same text: other tests rely on this when they compare a served body with a
  // second call.
  EXPECT_EQ(body, ForeignFlowBody("BBCA", "2025-01-03", "2025-01-13"));
  // A day's value depends on the symbol and the day, not on the window.
  std::string oneDay = ForeignFlowBody("BBCA", "2025-01-07", "2025-01-07");
  // Cuts out the single {"date":...} object as text; it must then appear unchanged inside the
  // longer window's body.
  std::string point = oneDay.substr(oneDay.find("{\"date\""));
  point.resize(point.size() - 2);  // drop "]}"
  EXPECT_NE(body.find(point), std::string::npos) << point;
  EXPECT_NE(values(ForeignFlowBody("BBRI", "2025-01-03", "2025-01-13")),
            values(ForeignFlowBody("BBCA", "2025-01-03", "2025-01-13")));

  // Over a year, for tickers of every scale: inflow and outflow days alike, never zero, and
  // one magnitude per ticker (no day far above the ticker's typical one).
  for (const char* symbol : {"TLKM", "BBCA", "GOTO", "UNTR", "X"}) {
    std::vector<int64_t> year = values(ForeignFlowBody(symbol, "2024-01-01", "2024-12-31"));
    // 2024 has 366 days and begins on a Monday: 52 full weeks give 260 weekdays, and Monday the
    // 30th and Tuesday the 31st of December add two.
    ASSERT_EQ(year.size(), 262u) << symbol;  // the weekdays of 2024
    std::vector<int64_t> sizes;
    int inflows = 0;
    for (int64_t v : year) {
      EXPECT_NE(v, 0) << symbol;
      EXPECT_LT(std::llabs(v), 500'000'000'000LL) << symbol;
      // The comparison adds 1 for an inflow and 0 for an outflow.
      inflows += v > 0;
      sizes.push_back(std::llabs(v));
    }
    // Integer division makes the bounds 65 and 196, so between 66 and 195 of the 262 days must be
    // inflows.
    EXPECT_GT(inflows, 262 / 4) << symbol;
    EXPECT_LT(inflows, 262 * 3 / 4) << symbol;
    std::sort(sizes.begin(), sizes.end());
    // With 262 sorted values this is index 131, the upper of the two middle ones.
    int64_t median = sizes[sizes.size() / 2];
    EXPECT_LE(sizes.back(), 10 * median)
        << symbol << ": largest " << sizes.back() << ", median " << median;
    EXPECT_GE(median, 100'000'000LL) << symbol;
  }
}

TEST(ForeignFlowBody, EmptyDataForUnreadableOrBackwardWindows) {
  // In turn: end before start, a day that does not exist, text that is no date, and a valid window
  // without a weekday.
  for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"2025-01-10", "2025-01-06"},
           {"2025-02-30", "2025-03-05"},
           {"x", "2025-01-06"},
           {"2025-01-04", "2025-01-05"}}) {  // the last one is a weekend
    EXPECT_TRUE(ForeignFlowBody("A", start, end).ends_with("\"data\":[]}")) << start << " " << end;
  }
  EXPECT_EQ(ForeignFlowBody("A\"\\\n", "", ""),
            R"({"symbol":"A\"\\\u000a","start":"","end":"","data":[]})");
}

// Builds a request by hand so that handlers can be called without a server. It splits the target
// at the first "?"; without one, `path` is the whole target and `rawQuery` is empty. Headers and
// connection details keep their defaults.
Request at(const std::string& target, const std::string& method = "GET") {
  Request r;
  r.method = method;
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  return r;
}

TEST(ForeignFlowHandler, AnswersByPathAndWindow) {
  const std::string win = "?end=2025-01-07&start=2025-01-06";
  struct Case {
    std::string target, method;
    int status;
    std::string body;
  };
  // The symbol is decoded after the path is split: "PT%20X%2F1" becomes "PT X/1" and is served,
  // while the literal slash in "A/B" gives 404. On a matching path a missing or unreadable date
  // gives 400. A missing final slash, an empty symbol, another version prefix or another method
  // gives 404.
  const Case cases[] = {
      {"/v2/foreign-flow/BBCA/" + win, "GET", 200,
       ForeignFlowBody("BBCA", "2025-01-06", "2025-01-07")},
      {"/v2/foreign-flow/PT%20X%2F1/" + win, "GET", 200,
       ForeignFlowBody("PT X/1", "2025-01-06", "2025-01-07")},
      {"/v2/foreign-flow/BBCA/?start=2025-01-06", "GET", 400,
       R"({"detail":"start and end must be dates YYYY-MM-DD"})"},
      {"/v2/foreign-flow/BBCA/?start=2025-01-06&end=soon", "GET", 400,
       R"({"detail":"start and end must be dates YYYY-MM-DD"})"},
      {"/v2/foreign-flow/BBCA" + win, "GET", 404, "not found"},
      {"/v2/foreign-flow//" + win, "GET", 404, "not found"},
      {"/v2/foreign-flow/A/B/" + win, "GET", 404, "not found"},
      {"/v1/foreign-flow/BBCA/" + win, "GET", 404, "not found"},
      {"/v2/foreign-flow/BBCA/" + win, "POST", 404, "not found"},
  };
  auto handler = ForeignFlowHandler();
  for (const Case& c : cases) {
    Answer a = handler(at(c.target, c.method));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Fixture, ParsesTickerLines) {
  // Covers comment lines, blank lines, indentation, a trailing comment, a CRLF ending and a last
  // line without a newline.
  auto parsed = ParseFixture(
      "# tickers\n"
      "BBCA\n"
      "\n"
      "  BBRI 503   # one failure\n"
      "TLKM 429,200,500*\r\n"
      "GOTO empty\n"
      "UNVR 404* empty");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  // The fields are the symbol, its statuses, whether "*" ended the list, and whether "empty" was
  // given: "TLKM 429,200,500*" becomes {429, 200, 500}, true, false.
  EXPECT_EQ(*parsed, (std::vector<FixtureTicker>{
                         {"BBCA", {}, false, false},
                         {"BBRI", {503}, false, false},
                         {"TLKM", {429, 200, 500}, true, false},
                         {"GOTO", {}, false, true},
                         {"UNVR", {404}, true, true},
                     }));

  const std::pair<const char*, const char*> bad[] = {
      {"BBCA 5O3", "fixture line 1: bad status list \"5O3\""},
      {"A\nBBCA 503,,200", "fixture line 2: bad status list \"503,,200\""},
      {"BBCA 99", "fixture line 1: bad status list \"99\""},
      {"BBCA 600", "fixture line 1: bad status list \"600\""},
      {"BBCA *", "fixture line 1: bad status list \"*\""},
      {"BBCA empty 503", "fixture line 1: unexpected \"503\""},
      {"BBCA 503 empty x", "fixture line 1: unexpected \"x\""},
      {"BBCA\n\nBBCA 503", "fixture line 3: BBCA already given on line 1"},
  };
  for (auto [text, error] : bad) {
    auto r = ParseFixture(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), error);
  }
}

TEST(Fixture, HandlerServesStatusesThenNormalAnswers) {
  auto tickers = ParseFixture("BBRI 503\nASII 404*\nTLKM 429,200,500*\nGOTO empty\nBBCA");
  ASSERT_TRUE(tickers.has_value());
  auto handler = FixtureHandler(*tickers);
  const std::string win = "/?end=2025-01-07&start=2025-01-06";
  // Calls the one handler n times. The handler remembers how far each symbol's list has been
  // served, so earlier calls affect later ones.
  auto statuses = [&](const std::string& symbol, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i)
      out.push_back(handler(at("/v2/foreign-flow/" + symbol + win)).status);
    return out;
  };
  // A list without "*" runs out and normal answers follow; with "*" its last status repeats, as
  // 500 does for TLKM.
  EXPECT_EQ(statuses("BBRI", 3), (std::vector<int>{503, 200, 200}));
  EXPECT_EQ(statuses("ASII", 3), (std::vector<int>{404, 404, 404}));
  EXPECT_EQ(statuses("TLKM", 5), (std::vector<int>{429, 200, 500, 500, 500}));
  EXPECT_EQ(statuses("bbca", 1), (std::vector<int>{404}));  // symbols match exactly
  EXPECT_EQ(statuses("NONE", 1), (std::vector<int>{404}));
  EXPECT_EQ(handler(at("/v2/foreign-flow/GOTO" + win)).body,
            R"({"symbol":"GOTO","start":"2025-01-06","end":"2025-01-07","data":[]})");
  EXPECT_EQ(handler(at("/v2/foreign-flow/BBCA" + win)).body,
            ForeignFlowBody("BBCA", "2025-01-06", "2025-01-07"));
  // BBRI's 503 was used up above, so this request reaches the normal date check and fails on the
  // missing end.
  EXPECT_EQ(handler(at("/v2/foreign-flow/BBRI/?start=2025-01-06")).status, 400);
}

// The fake-sectors command as a process.
class Command {
 public:
  // Starts the command with its stdout and stderr going into two pipes, whose read ends stay here
  // for ReadLine and Stop.
  explicit Command(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    // The program path becomes argv[0]. It is inserted before the pointers below are taken, since
    // inserting moves the strings they point into.
    args.insert(args.begin(), FAKE_SECTORS_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, FAKE_SECTORS_PATH, &fa, nullptr, argv.data(), environ), 0);
    // The parent's write ends are closed next: while one stayed open, drain would never see the
    // end of the output and would wait out its 10 s.
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  // Kills and reaps the child if Stop did not, as when an ASSERT leaves the test early.
  ~Command() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }
  // Returns the next stdout line without its newline, or whatever had arrived when the output
  // ended or 10 s passed without a byte. It reads one byte at a time so that nothing after the
  // newline is taken from the later drain.
  std::string ReadLine() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Signals (0 = none), waits, and returns the exit status and all of stdout and stderr left.
  int Stop(int sig, std::string* out, std::string* err) {
    // The pipes are drained before waitpid, because a child blocked on a full pipe would never
    // exit.
    if (sig != 0) ::kill(pid_, sig);
    *out = drain(out_);
    *err = drain(err_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process is reaped and its id may be used again, so the destructor must not signal it.
    pid_ = -1;
    // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137, so it cannot pass
    // for a normal exit with 0, 1 or 2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  // Reads until end of file, an error, or 10 s of silence.
  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && (n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
  }
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

class FakeSectorsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("fake-sectors-cmd-");
    dir_ = temp_->Path().string();
  }
  void TearDown() override { temp_.reset(); }
  // The unnamed stream closes at the end of its statement, so the text is written out before the
  // path is handed to the command.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // The whole file as text; one that cannot be opened gives an empty string.
  static std::string Slurp(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  }
  std::optional<testsupport::TempDir> temp_;
  std::string dir_;
};

TEST_F(FakeSectorsCommand, ServesTheFixtureOverTLSAndLogsWithoutTheKey) {
  std::string fixture = Write("fixture.txt", "BBRI 503\nGOTO empty\n");
  std::string log = dir_ + "/requests.jsonl";
  Command cmd({"--port", "0", "--fixture", fixture, "--tls-dir", dir_ + "/tls", "--log", log});
  std::string ready = cmd.ReadLine();
  ASSERT_TRUE(ready.starts_with("fake-sectors listening on 127.0.0.1:")) << ready;
  // Port 0 lets the system choose, so the real port is taken from the ready line, after its last
  // colon. Waiting for that line also ensures that the command is listening before curl connects.
  std::string origin = "https://127.0.0.1:" + ready.substr(ready.rfind(':') + 1);

  Curl curl;
  // Hides the free function get() inside this test.
  auto get = [&](const std::string& symbol) {
    return curl.Get(origin + "/v2/foreign-flow/" + symbol + "/?end=2025-01-07&start=2025-01-06",
                    {"Authorization: k-12345"}, [&](CURL* h) {
                      curl_easy_setopt(h, CURLOPT_CAINFO, (dir_ + "/tls/cert.pem").c_str());
                    });
  };
  // The fixture lists one 503 for BBRI, so the next request for it gets the normal body.
  EXPECT_EQ(get("BBRI").status, 503);
  EXPECT_EQ(get("BBRI").body, ForeignFlowBody("BBRI", "2025-01-06", "2025-01-07"));
  EXPECT_EQ(get("GOTO").body,
            R"({"symbol":"GOTO","start":"2025-01-06","end":"2025-01-07","data":[]})");
  Reply unknown = get("BBCA");
  EXPECT_EQ(unknown.code, CURLE_OK) << curl_easy_strerror(unknown.code);
  // BBCA is not in the fixture.
  EXPECT_EQ(unknown.status, 404);

  std::string out, err;
  // SIGTERM must lead to a normal exit; a process killed by it would give 128 + 15 = 143.
  EXPECT_EQ(cmd.Stop(SIGTERM, &out, &err), 0);
  // ReadLine already took the ready line, and nothing may follow it.
  EXPECT_EQ(out, "");
  // BBRI twice, GOTO and BBCA make four requests, all on the one connection that the handle
  // reuses.
  EXPECT_EQ(err, "fake-sectors: 1 connections, 1 TLS handshakes, 4 requests\n");
  std::string logged = Slurp(log);
  EXPECT_EQ(count(logged, "\n"), 4u) << logged;
  // The log notes that an Authorization header was present and how long it was, 7 for "k-12345",
  // but not its value.
  EXPECT_TRUE(logged.starts_with(
      R"({"method":"GET","target":"/v2/foreign-flow/BBRI/?end=2025-01-07&start=2025-01-06",)"
      R"("tls":true,"authorization":true,"authorization_length":7,"connection":1})"
      "\n"))
      << logged;
  EXPECT_EQ(logged.find("k-12345"), std::string::npos);
}

TEST_F(FakeSectorsCommand, RejectsBadFlagsAndFixtures) {
  std::string good = Write("good.txt", "BBCA\n");
  std::string bad = Write("bad.txt", "BBCA\nBBRI 5xx\n");
  // Each row has a single fault, so the expected message can come from that fault alone.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--fixture", good}, "--port and --fixture are required"},
      {{"--port", "70000", "--fixture", good}, "bad port 70000"},
      {{"--port", "0", "--fixture", good, "--verbose"}, "unknown flag --verbose"},
      {{"--port", "0", "--fixture"}, "--fixture needs a value"},
      {{"--port", "0", "--fixture", dir_ + "/missing.txt"}, "cannot read fixture"},
      {{"--port", "0", "--fixture", bad}, "fixture line 2: bad status list \"5xx\""},
  };
  for (const auto& [args, message] : cases) {
    Command cmd(args);
    std::string out, err;
    // Sends no signal: the command has to end by itself. Bad flags and fixtures exit with 2, the
    // failed bind below with 1.
    EXPECT_EQ(cmd.Stop(0, &out, &err), 2) << message;
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find(message), std::string::npos) << err;
  }

  // Holds a port in this process, so the flags are valid and the command fails when it binds.
  Server taken;
  Command cmd({"--port", std::to_string(taken.Port()), "--fixture", good});
  std::string out, err;
  EXPECT_EQ(cmd.Stop(0, &out, &err), 1);
  EXPECT_NE(err.find("fake-sectors: fake: bind 127.0.0.1:"), std::string::npos) << err;
}

TEST_F(FakeSectorsCommand, HelpPrintsTheUsage) {
  for (const char* flag : {"--help", "-h"}) {
    // --fixture is missing here, yet the exit status must be 0: help takes precedence over the
    // check for required flags.
    Command cmd({flag, "--port", "0"});
    std::string out, err;
    EXPECT_EQ(cmd.Stop(0, &out, &err), 0) << flag;
    EXPECT_TRUE(out.starts_with("usage: fake-sectors --port P --fixture FILE")) << out;
    EXPECT_NE(out.find("--log FILE"), std::string::npos) << out;
    EXPECT_EQ(err, "") << flag;
  }
}

}  // namespace
}  // namespace fake
