// The market-data client against broken servers on 127.0.0.1: sockets that never answer,
// hang up or talk nonsense, damaged and oversized gzip bodies, a dripping body, certificates
// that do not verify, and redirect loops. Every fault must end as an error value (never a
// silent success), be booked once, and leave memory bounded.
//
// The client runs with a fake clock as its sleeper (retry waits take no time) and a short
// per-request limit, so each case takes well under a second of real time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/date.h"
#include "internal/sectors/client.h"
#include "internal/sectors/http.h"
#include "testing/base/fake_clock.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/fake_sectors/gzip.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using fake::Answer;
using sectors::Client;
using sectors::Spend;

constexpr char kKey[] = "sk-fault-key-7";
constexpr auto kLimit = 300ms;

base::TimePoint startTime() { return base::MidnightUTC({2025, 3, 10}) + 5h; }

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A TCP listener on 127.0.0.1 that misbehaves in one way on every connection it accepts.
class RawServer {
 public:
  enum class Mode {
    kNeverAccept,     // the kernel completes the handshake; nobody ever reads
    kCloseAfterRead,  // reads the request, closes without a byte
    kReset,           // reads the request, resets the connection
    kNotHTTP,         // answers with a line that is not HTTP
    kHalfStatusLine,  // sends "HTTP/1.1 20" and then nothing
  };

  explicit RawServer(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (mode_ != Mode::kNeverAccept) thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v2/"; }
  int Accepted() const { return accepted_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      readRequest(c);
      switch (mode_) {
        case Mode::kCloseAfterRead:
          close(c);
          break;
        case Mode::kReset: {
          linger l{1, 0};
          setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          close(c);
          break;
        }
        case Mode::kNotHTTP:
          send(c, "SSH-2.0-OpenSSH_9.2\r\n\r\n", 23, MSG_NOSIGNAL);
          close(c);
          break;
        case Mode::kHalfStatusLine:
          send(c, "HTTP/1.1 20", 11, MSG_NOSIGNAL);
          held_.push_back(c);  // open until the server stops
          break;
        case Mode::kNeverAccept:
          break;
      }
    }
  }
  // Reads up to the blank line that ends the request head (or gives up after a while).
  static void readRequest(int c) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 100 && got.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  }

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // only touched by the serving thread until it is joined
  std::thread thread_;
};

class NetworkFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_.emplace("fb-netfaults-");
    dir_ = temp_->Path();
  }
  void TearDown() override { temp_.reset(); }

  std::unique_ptr<Client> newClient(const std::string& base, sectors::Options o = {}) {
    o.clock = &clock_;
    o.sleeper = &clock_;
    if (o.requestTimeout == std::chrono::milliseconds(30'000)) o.requestTimeout = kLimit;
    return Client::New(base, kKey, std::move(o));
  }
  std::string subdir(const std::string& name) {
    auto d = dir_ / name;
    std::filesystem::create_directories(d);
    return d.string();
  }
  // The three attempts of a call that failed in the transport, booked once.
  void expectExhausted(Client& c, const base::Result<std::string>& r, const std::string& url,
                       const std::string& context) {
    ASSERT_FALSE(r.has_value()) << context << ": a fault came back as success";
    const std::string prefix = "sectors: v2/x/ failed after retries: GET " + url + ": ";
    EXPECT_EQ(r.error().Text().substr(0, prefix.size()), prefix) << context;
    EXPECT_GT(r.error().Text().size(), prefix.size()) << context << ": the cause is named";
    EXPECT_EQ(c.Ledger(), (std::map<std::string, Spend>{{"v2/x/", {1, 1}}})) << context;
  }

  std::optional<testsupport::TempDir> temp_;
  std::filesystem::path dir_;
  testbase::FakeClock clock_{startTime()};
  base::Deadline live_{clock_, startTime() + 1h};
};

TEST_F(NetworkFaultsTest, BrokenSocketsEndInTheRetriesExhaustedError) {
  using Mode = RawServer::Mode;
  struct Case {
    const char* name;
    Mode mode;
    bool hitsLimit;  // the per-request limit ends each attempt
  } cases[] = {
      {"listens, never accepts", Mode::kNeverAccept, true},
      {"closes after reading the request", Mode::kCloseAfterRead, false},
      {"resets the connection", Mode::kReset, false},
      {"answers with something that is not HTTP", Mode::kNotHTTP, false},
      {"stops in the middle of the status line", Mode::kHalfStatusLine, true},
  };
  for (const auto& c : cases) {
    RawServer srv(c.mode);
    testbase::FakeClock clock(startTime());
    auto client = Client::New(srv.BaseURL(), kKey,
                              {.clock = &clock, .sleeper = &clock, .requestTimeout = kLimit});
    auto r = client->Get(live_, "x/", nullptr);
    expectExhausted(*client, r, srv.BaseURL() + "x/", c.name);
    if (!r.has_value()) {
      EXPECT_EQ(r.error().Text().find("request limit of 300 ms exceeded") != std::string::npos,
                c.hitsLimit)
          << c.name << ": " << r.error().Text();
      EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded)) << c.name;
    }
    EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{500ms, 2s})) << c.name;
    if (c.mode != Mode::kNeverAccept) {
      EXPECT_EQ(srv.Accepted(), 3) << c.name;
    }
  }
}

// Bodies that announce gzip and do not inflate to what was sent. Each must fail like a body
// that breaks off (a read failure, retried), never reach the caller as a 200 body.
class GzipFaultsTest : public NetworkFaultsTest {
 protected:
  struct Case {
    const char* name;
    std::string body;
  };
  void expectEveryCaseFails(const std::vector<Case>& cases) {
    fake::Server srv;
    for (const auto& c : cases) {
      srv.Reset();
      srv.Script("/v2/x/", {Answer{.body = c.body, .headers = {{"Content-Encoding", "gzip"}}}});
      auto client = newClient(srv.BaseURL());
      auto r = client->Get(live_, "x/", nullptr);
      if (r.has_value()) {
        ADD_FAILURE() << c.name << ": came back as success with " << r->size() << " of "
                      << json_.size() << " bytes";
        continue;
      }
      expectExhausted(*client, r, srv.BaseURL() + "x/", c.name);
      EXPECT_EQ(srv.Requests().size(), 3u) << c.name;
    }
  }

  const std::string json_ = fake::ForeignFlowBody("BBCA", "2025-01-01", "2025-03-31");
  const std::string packed_ = fake::Gzip(json_);
};

TEST_F(GzipFaultsTest, DamagedStreamIsAnError) {
  ASSERT_GT(packed_.size(), 100u);
  std::string flipped = packed_;
  flipped[packed_.size() / 2] ^= 0x55;
  std::string badCRC = packed_;
  badCRC[packed_.size() - 6] ^= 0x01;  // the CRC-32 of the plain text
  expectEveryCaseFails({
      {"a damaged deflate block", flipped},
      {"a wrong checksum", badCRC},
      {"plain JSON sent as gzip", json_},
  });
}

// The HTTP body is complete (its Content-Length matches) but the gzip stream in it is not.
TEST_F(GzipFaultsTest, StreamCutShortIsAnError) {
  expectEveryCaseFails({
      {"cut in half", packed_.substr(0, packed_.size() / 2)},
      {"without its 8-byte trailer", packed_.substr(0, packed_.size() - 8)},
  });
}

TEST_F(NetworkFaultsTest, GzipBombIsCutAtTheCapWithBoundedMemory) {
  // 64 MiB of "0" inflate from about 64 KiB.
  constexpr size_t kPlain = 64u << 20;
  const std::string bomb = fake::GzipFill(kPlain, '0');
  ASSERT_LT(bomb.size(), 200u * 1024);
  fake::Server srv;
  srv.Script("/v2/x/", {Answer{.body = bomb, .headers = {{"Content-Encoding", "gzip"}}}});
  auto client = newClient(srv.BaseURL(), {.requestTimeout = 20s});

  const long before = peakRSSKiB();
  auto r = client->Get(live_, "x/", nullptr);
  const long grown = peakRSSKiB() - before;
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->size(), sectors::kMaxBodyBytes);
  EXPECT_EQ(r->find_first_not_of('0'), std::string::npos);
  EXPECT_EQ(client->Ledger(), (std::map<std::string, Spend>{{"v2/x/", {1, 1}}}));
  EXPECT_EQ(srv.Requests().size(), 1u) << "a cut body is an answer, not a failure to retry";
  std::printf("peak RSS growth for the bomb: %ld KiB\n", grown);
  EXPECT_LT(grown, 64L * 1024) << "peak RSS grew by " << grown << " KiB";
}

TEST_F(NetworkFaultsTest, DrippingBodyIsBoundedByTheRequestLimit) {
  fake::Server srv;
  // 1000 bytes at one per 20 ms would take 20 s: bytes keep coming, yet the limit ends it.
  srv.Script("/v2/x/", {Answer{.body = std::string(1000, 'd'), .dripEvery = 20ms}});
  auto client = newClient(srv.BaseURL());
  auto r = client->Get(live_, "x/", nullptr);
  expectExhausted(*client, r, srv.BaseURL() + "x/", "drip");
  if (!r.has_value()) {
    EXPECT_NE(r.error().Text().find("request limit of 300 ms exceeded"), std::string::npos)
        << r.error().Text();
  }
  EXPECT_EQ(srv.Requests().size(), 3u);

  // A slow body that ends inside the limit is a normal answer.
  srv.Script("/v2/slow/", {Answer{.body = "{\"ok\":true}", .dripEvery = 5ms}});
  auto patient = newClient(srv.BaseURL(), {.requestTimeout = 10s});
  auto s = patient->Get(live_, "slow/", nullptr);
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(*s, "{\"ok\":true}");
}

TEST_F(NetworkFaultsTest, CertificatesThatDoNotVerifyAreErrors) {
  auto [goodCert, goodKey] =
      fake::MakeTestCertificate(subdir("good"), {.fromDays = -1, .toDays = 30});
  auto [expiredCert, expiredKey] =
      fake::MakeTestCertificate(subdir("expired"), {.fromDays = -30, .toDays = -1});
  auto [futureCert, futureKey] =
      fake::MakeTestCertificate(subdir("future"), {.fromDays = 2, .toDays = 30});
  struct Case {
    const char* name;
    std::string serverCert, serverKey;
    std::string trusted;  // the extra certificate the client trusts
    std::string host;     // how the client names the server
  } cases[] = {
      {"signed by a key the client does not trust", goodCert, goodKey, expiredCert, "127.0.0.1"},
      {"expired", expiredCert, expiredKey, expiredCert, "127.0.0.1"},
      {"not valid yet", futureCert, futureKey, futureCert, "127.0.0.1"},
      {"issued for another name", goodCert, goodKey, goodCert, "sectors.example.test"},
  };
  for (const auto& c : cases) {
    fake::Server tls({.tls = true, .certFile = c.serverCert, .keyFile = c.serverKey});
    const std::string base = "https://" + c.host + ":" + std::to_string(tls.Port()) + "/v2/";
    auto client =
        newClient(base, {.extraCAFile = c.trusted,
                         .resolve = {c.host + ":" + std::to_string(tls.Port()) + ":127.0.0.1"}});
    auto r = client->Get(live_, "x/", nullptr);
    expectExhausted(*client, r, base + "x/", c.name);
    EXPECT_TRUE(tls.Requests().empty()) << c.name << ": nothing may be sent before verification";
  }
  // The same client settings with the right name and a valid certificate work, so the cases
  // above fail for their certificate alone.
  fake::Server tls({.tls = true, .certFile = goodCert, .keyFile = goodKey});
  tls.Script("/v2/x/", {Answer{.body = "ok"}});
  auto client = newClient(tls.BaseURL(), {.extraCAFile = goodCert});
  auto r = client->Get(live_, "x/", nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(tls.Requests().back().Header("Authorization"), kKey);
}

TEST_F(NetworkFaultsTest, RedirectLoopsEndAndTheKeyNeverReturns) {
  fake::Server a, b;
  const std::string bLocal = "http://localhost:" + std::to_string(b.Port()) + "/v2/";
  a.Script("/v2/self/", {Answer{.status = 307, .headers = {{"Location", "/v2/self/"}}}});
  // a (127.0.0.1) and b (localhost) send the request back and forth.
  a.Script("/v2/x/", {Answer{.status = 302, .headers = {{"Location", bLocal + "x/"}}}});
  b.Script("/v2/x/", {Answer{.status = 302, .headers = {{"Location", a.BaseURL() + "x/"}}}});
  auto client =
      newClient(a.BaseURL(), {.resolve = {"localhost:" + std::to_string(b.Port()) + ":127.0.0.1"}});

  auto self = client->Get(live_, "self/", nullptr);
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().Text(), "sectors: v2/self/ failed after retries: GET " + a.BaseURL() +
                                     "self/: stopped after 10 redirects");
  EXPECT_EQ(a.Requests().size(), 30u);

  a.Reset();
  a.Script("/v2/x/", {Answer{.status = 302, .headers = {{"Location", bLocal + "x/"}}}});
  auto loop = client->Get(live_, "x/", nullptr);
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().Text().find("stopped after 10 redirects"), std::string::npos)
      << loop.error().Text();
  auto onA = a.Requests(), onB = b.Requests();
  EXPECT_EQ(onA.size() + onB.size(), 30u);
  // Each attempt starts on a with the key; from the first hop to b it is gone for good.
  int withKey = 0;
  for (const auto& req : onA) withKey += req.Header("Authorization").has_value();
  EXPECT_EQ(withKey, 3);
  for (const auto& req : onB) EXPECT_EQ(req.Header("Authorization"), std::nullopt);
  EXPECT_EQ(client->Ledger(),
            (std::map<std::string, Spend>{{"v2/self/", {1, 1}}, {"v2/x/", {1, 1}}}));
}

TEST_F(NetworkFaultsTest, KeyStaysBehindAfterADowngradeEvenBackOnHTTPS) {
  fake::Server tls({.tls = true}), plain;
  // https://127.0.0.1:a -> http://127.0.0.1:b -> https://127.0.0.1:a again.
  tls.Script("/v2/x/",
             {Answer{.status = 302, .headers = {{"Location", plain.BaseURL() + "mid/"}}}});
  plain.Script("/v2/mid/",
               {Answer{.status = 307, .headers = {{"Location", tls.BaseURL() + "end/"}}}});
  tls.Script("/v2/end/", {Answer{.body = "landed"}});
  auto client = newClient(tls.BaseURL(), {.extraCAFile = tls.CertFile()});
  auto r = client->Get(live_, "x/", nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, "landed");
  auto reqs = tls.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Authorization"), kKey);
  EXPECT_EQ(reqs[1].path, "/v2/end/");
  EXPECT_EQ(reqs[1].Header("Authorization"), std::nullopt);
  ASSERT_EQ(plain.Requests().size(), 1u);
  EXPECT_EQ(plain.Requests()[0].Header("Authorization"), std::nullopt);
}

}  // namespace
