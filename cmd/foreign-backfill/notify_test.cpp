#include "cmd/foreign-backfill/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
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

// A unix datagram socket in a temporary folder, as the service manager's NOTIFY_SOCKET is.
class NotifySocket {
 public:
  NotifySocket() : path_(dir_.File("notify")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path_.size(), sizeof addr.sun_path);
    path_.copy(addr.sun_path, path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& Path() const { return path_; }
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
  testsupport::TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

// SdNotify through libsystemd to a real datagram socket named by NOTIFY_SOCKET, and nothing
// at all without it.
TEST(ServiceNotifierTest, SdNotifyReachesTheSocketThatNotifySocketNames) {
  NotifySocket socket;
  const char* saved = std::getenv("NOTIFY_SOCKET");
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("NOTIFY_SOCKET", socket.Path().c_str(), 1);
  SdNotify("STATUS=pass 1/2 | [5/400] BBCA");
  EXPECT_EQ(socket.Messages(std::chrono::seconds(2)),
            std::vector<std::string>{"STATUS=pass 1/2 | [5/400] BBCA"});
  ::unsetenv("NOTIFY_SOCKET");
  SdNotify("STATUS=never sent");
  EXPECT_TRUE(socket.Messages(std::chrono::milliseconds(100)).empty());
  if (saved != nullptr) ::setenv("NOTIFY_SOCKET", before.c_str(), 1);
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

}  // namespace
}  // namespace backfill
