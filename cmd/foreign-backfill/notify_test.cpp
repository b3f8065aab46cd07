#include "cmd/foreign-backfill/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/base/fake_clock.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/command.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/universe.h"

namespace backfill {
namespace {

using namespace std::chrono_literals;

// Progress goes out at most once an interval; what comes sooner is dropped, and the end of
// the run goes out at once.
TEST(ServiceNotifierTest, PacesProgressAndAlwaysSendsTheEnd) {
  testbase::FakeClock clock(base::TimePoint{} + 1000h);
  std::vector<std::string> sent;
  ServiceNotifier notifier(clock, [&sent](const std::string& m) { sent.push_back(m); }, 250ms);

  notifier.Progress("[1/3] A");  // the first is sent at once
  clock.Advance(249ms);
  notifier.Progress("[2/3] B");  // too soon
  clock.Advance(1ms);
  notifier.Progress("[3/3] C");  // one interval after the last message
  clock.Advance(10ms);
  notifier.Final("done: 3/3 tickers have foreign data now");
  clock.Advance(10ms);
  notifier.Progress("late");  // an interval counts from the end's message too

  EXPECT_EQ(sent, (std::vector<std::string>{"STATUS=[1/3] A", "STATUS=[3/3] C",
                                            "STATUS=done: 3/3 tickers have foreign data now"}));
}

// A message is one line of printable ASCII: a line break would start another assignment
// (READY=1, MAINPID=...) that the manager would act on.
TEST(ServiceNotifierTest, SendsOneLineOfPrintableASCII) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"[1/2] BBCA | 1 stored", "[1/2] BBCA | 1 stored"},
      {"A\nREADY=1\nMAINPID=1", "A?READY=1?MAINPID=1"},
      {"tab\there\r", "tab?here?"},
      {"caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80!", "caf? ? ?!"},  // one '?' a character
      {"\x80\xBF stray", "?? stray"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"\x7F", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceNotifier::PlainASCII(c.in), c.out) << c.in;
}

TEST(ServiceNotifierTest, NotifySocketSetOnlyWhenNamed) {
  EXPECT_FALSE(NotifySocketSet(nullptr));
  EXPECT_FALSE(NotifySocketSet(""));
  EXPECT_TRUE(NotifySocketSet("/run/systemd/notify"));
  EXPECT_TRUE(NotifySocketSet("@abstract"));
}

// A unix datagram socket, as the service manager's NOTIFY_SOCKET is: in a temporary folder,
// or with an abstract name (NOTIFY_SOCKET "@name").
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract = false) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length = sizeof addr;
    if (abstract) {
      name_ = "@fb-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_);
      name_.copy(addr.sun_path, name_.size());
      addr.sun_path[0] = '\0';
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      name_ = dir_.File("notify");
      EXPECT_LT(name_.size(), sizeof addr.sun_path);
      name_.copy(addr.sun_path, name_.size());
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length), 0) << name_;
  }
  ~NotifySocket() { ::close(fd_); }
  // What NOTIFY_SOCKET says for it.
  const std::string& Path() const { return name_; }
  // Every message that has arrived within `wait`, in order.
  std::vector<std::string> Messages(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
      wait = std::chrono::milliseconds(0);
    }
    return out;
  }

 private:
  inline static int count_ = 0;
  testsupport::TempDir dir_;
  std::string name_;
  int fd_ = -1;
};

// NOTIFY_SOCKET set to `value` while the object lives.
class ScopedNotifySocket {
 public:
  explicit ScopedNotifySocket(const char* value) {
    if (const char* saved = std::getenv("NOTIFY_SOCKET")) saved_ = saved;
    if (value != nullptr) {
      ::setenv("NOTIFY_SOCKET", value, 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }
  ~ScopedNotifySocket() {
    if (saved_) {
      ::setenv("NOTIFY_SOCKET", saved_->c_str(), 1);
    } else {
      ::unsetenv("NOTIFY_SOCKET");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// A datagram to the socket that NOTIFY_SOCKET names, a path or an abstract name, and nothing
// at all without it or for a name that is neither.
TEST(ServiceNotifierTest, SendsToTheSocketThatNotifySocketNames) {
  for (const bool abstract : {false, true}) {
    NotifySocket socket(abstract);
    {
      ScopedNotifySocket env(socket.Path().c_str());
      SendToNotifySocket("STATUS=pass 1/2 | [5/400] BBCA");
    }
    EXPECT_EQ(socket.Messages(std::chrono::seconds(2)),
              std::vector<std::string>{"STATUS=pass 1/2 | [5/400] BBCA"})
        << socket.Path();
    for (const char* other : {static_cast<const char*>(nullptr), "", "relative/notify"}) {
      ScopedNotifySocket env(other);
      SendToNotifySocket("STATUS=never sent");
    }
    EXPECT_TRUE(socket.Messages(std::chrono::milliseconds(100)).empty());
  }
}

// A reader that never reads fills its socket's queue (the kernel keeps net.unix.max_dgram_qlen
// datagrams, 10 by default); a status after that is dropped at once, never waited for.
TEST(ServiceNotifierTest, AFullSocketDropsTheStatusAtOnce) {
  NotifySocket socket;
  ScopedNotifySocket env(socket.Path().c_str());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) SendToNotifySocket("STATUS=update " + std::to_string(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const std::vector<std::string> got = socket.Messages();
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), 2000u) << "the queue held every message: nothing was shown dropped";
  EXPECT_EQ(got.front(), "STATUS=update 0");
}

// The built command under a service manager's socket: the status line's facts as STATUS=
// messages while it runs (a retry wait among them), the summary's text last, and the log as
// it is without the socket. The pauses pass on the season's clock, in no real time.
TEST(ServiceNotifierTest, TheCommandReportsItsProgressToTheServiceManager) {
  testsupport::TempDir dir;
  const std::string db = dir.File("backend.db");
  testsupport::SeedUniverse(db, {{"BBCA", 9000}, {"BMRI", 6000}, {"TLKM", 3000}});
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  auto launch = [&](const std::string& notifySocket, std::vector<std::string> args = {"3"}) {
    server.Script(
        "/v2/foreign-flow/BMRI/",
        {{.status = 503}, {.body = fake::ForeignFlowBody("BMRI", "2026-01-05", "2026-01-09")}});
    server.Script("/v2/foreign-flow/TLKM/", {{.status = 404, .body = "{}"}});
    testproc::Launch l = testproc::Loopback(server, std::move(args), db, "notify-key");
    l.env["LD_PRELOAD"] = FB_SEASON_CLOCK_SHIM;
    l.env["FB_SEASON_WALL_START"] = std::to_string(std::time(nullptr));
    l.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    if (!notifySocket.empty()) l.env["NOTIFY_SOCKET"] = notifySocket;
    return testproc::Run(l);
  };

  NotifySocket socket;
  auto under = launch(socket.Path());
  ASSERT_EQ(under.exitCode, 0) << under.stderrText;
  std::vector<std::string> got = socket.Messages(std::chrono::seconds(2));
  // The time left is an estimate: compare the facts before it.
  std::vector<std::string> facts;
  for (const auto& m : got) {
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    for (unsigned char c : m) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << m;
    facts.push_back(m.substr(0, m.find(" | about ")));
  }
  EXPECT_EQ(facts, (std::vector<std::string>{
                       "STATUS=[1/3] BBCA | 1 stored | 0 failed | 1 credits",
                       "STATUS=[2/3] BMRI | attempt 2 after HTTP 503 | 1 stored | 0 failed | "
                       "1 credits",
                       "STATUS=[2/3] BMRI | 2 stored | 0 failed | 2 credits",
                       "STATUS=[3/3] TLKM | 2 stored | 1 failed | 3 credits | done",
                       "STATUS=done: 2/3 tickers have foreign data now",
                   }))
      << ::testing::PrintToString(got);

  // The day's pass, as the unit names it, comes first in every progress message.
  NotifySocket passSocket;
  auto pass = launch(passSocket.Path(), {"3", "--pass", "2/2"});
  ASSERT_EQ(pass.exitCode, 0) << pass.stderrText;
  got = passSocket.Messages(std::chrono::seconds(2));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().substr(0, got.front().find(" | about ")),
            "STATUS=pass 2/2 | [1/3] BBCA | 1 stored | 0 failed | 1 credits");
  EXPECT_EQ(got.back(), "STATUS=done: 2/3 tickers have foreign data now");

  // A socket that is not there, and none at all: the same run, the same log.
  for (const std::string& other : {dir.File("no-such-socket"), std::string()}) {
    auto r = launch(other);
    EXPECT_EQ(r.exitCode, 0) << other << r.stderrText;
    EXPECT_EQ(testproc::LogMessages(r.stderrText), testproc::LogMessages(under.stderrText))
        << other;
  }
}

// The built command under a manager whose socket never reads: the statuses after the queue is
// full are dropped, the run ends as it would without the socket, and a SIGTERM in the middle
// of a call is honoured at once. (A blocking send would hang the run at the first status past
// the queue, with the run lock held and the first SIGTERM ignored.)
TEST(ServiceNotifierTest, ASocketThatNeverReadsHoldsUpNothing) {
  int queue = 10;
  std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> queue;
  const int tickers = std::min(queue, 1000) + 30;
  testsupport::TempDir dir;
  const std::string db = dir.File("backend.db");
  const auto universe = testsupport::NumberedTickers("T", tickers, 100000);
  testsupport::SeedUniverse(db, universe);
  fake::Server server;
  server.SetHandler(fake::ForeignFlowHandler());
  NotifySocket socket;  // bound, never read
  auto launch = [&](const std::string& dbPath) {
    testproc::Launch l =
        testproc::Loopback(server, {std::to_string(tickers)}, dbPath, "notify-key");
    l.env["LD_PRELOAD"] = FB_SEASON_CLOCK_SHIM;
    l.env["FB_SEASON_WALL_START"] = std::to_string(std::time(nullptr));
    l.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    l.env["NOTIFY_SOCKET"] = socket.Path();
    l.timeout = std::chrono::seconds(60);
    return l;
  };

  auto r = testproc::Run(launch(db));
  ASSERT_FALSE(r.timedOut) << "the run hung on a status";
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText).back(), "done: " + std::to_string(tickers) + "/" +
                                                            std::to_string(tickers) +
                                                            " tickers have foreign data now");

  // The last ticker's answer takes 30 s; the SIGTERM comes while it is awaited, long after
  // the queue filled.
  const std::string last = universe.back().first;
  server.Script("/v2/foreign-flow/" + last + "/",
                {{.body = fake::ForeignFlowBody(last, "2026-01-05", "2026-01-09"),
                  .delay = std::chrono::seconds(30)}});
  const std::string second = dir.File("second.db");
  testsupport::SeedUniverse(second, universe);
  testproc::Launch stopped = launch(second);
  stopped.signalWhenStderrHas =
      "spend 1 credits v2/foreign-flow/" + universe[universe.size() - 2].first + "/";
  stopped.signalDelay = std::chrono::milliseconds(300);
  stopped.timeout = std::chrono::seconds(25);
  r = testproc::Run(stopped);
  ASSERT_FALSE(r.timedOut) << r.stderrText;
  EXPECT_EQ(r.exitCode, 143) << r.stderrText;
  const auto lines = testproc::LogMessages(r.stderrText);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stopped by SIGTERM"), lines.end())
      << r.stderrText;
}

}  // namespace
}  // namespace backfill
