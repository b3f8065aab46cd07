#include "cmd/foreign-backfill/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/base/fake_clock.h"
#include "testing/support/temp_dir.h"

namespace backfill {
namespace {

using namespace std::chrono_literals;

// Progress goes out at most once an interval; what comes sooner is dropped, and the end of
// the run goes out at once.
TEST(ServiceNotifierTest, PacesProgressAndAlwaysSendsTheEnd) {
  base::FakeClock clock(base::TimePoint{} + 1000h);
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

// SdNotify through libsystemd to a real datagram socket named by NOTIFY_SOCKET, and nothing
// at all without it.
TEST(ServiceNotifierTest, SdNotifyReachesTheSocketThatNotifySocketNames) {
  testsupport::TempDir dir;
  const std::string path = dir.File("notify");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto receive = [fd]() -> std::string {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return "(nothing)";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
  };

  const char* saved = std::getenv("NOTIFY_SOCKET");
  const std::string before = saved != nullptr ? saved : "";
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  SdNotify("STATUS=pass 1/2 | [5/400] BBCA");
  EXPECT_EQ(receive(), "STATUS=pass 1/2 | [5/400] BBCA");
  ::unsetenv("NOTIFY_SOCKET");
  SdNotify("STATUS=never sent");
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "a message without NOTIFY_SOCKET";
  if (saved != nullptr) ::setenv("NOTIFY_SOCKET", before.c_str(), 1);
  ::close(fd);
}

}  // namespace
}  // namespace backfill
