// History runs of the built command (the loopback build) against the fake API, with real
// pacing: the window sequence of a fresh ticker, and a kill -9 between two history windows
// followed by a rerun that asks only for what is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>

#include "internal/base/date.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/command.h"
#include "testing/process/process.h"
#include "testing/support/database_test.h"
#include "testing/support/universe.h"

namespace {

class HistoryEndToEndTest : public testsupport::DatabaseTest {
 protected:
  testproc::Launch Command(const fake::Server& api, std::vector<std::string> args) {
    return testproc::Loopback(api, std::move(args), dbPath_, "e2e-key");
  }
  static std::string Ago(int n) {
    return base::FormatDate(
        base::AddDays(*base::ParseDate(base::LocalToday(base::RealClock())), -n));
  }
  static std::vector<std::string> Calls(const fake::Server& server, size_t from = 0) {
    std::vector<std::string> out;
    auto reqs = server.Requests();
    for (size_t i = from; i < reqs.size(); ++i) {
      out.push_back(fake::ForeignFlowSymbol(reqs[i]).value_or("?") + " " +
                    reqs[i].QueryValue("start").value_or("") + " " +
                    reqs[i].QueryValue("end").value_or(""));
    }
    return out;
  }
};

TEST_F(HistoryEndToEndTest, AFreshTickerAYearBack) {
  fake::Server server;
  // Answers that hold the day they end on: the store then knows nothing newer can be out,
  // whatever day the test runs on.
  server.SetHandler(fake::ForeignFlowHandler(fake::Days::kEveryDay));
  testsupport::SeedUniverse(dbPath_, {{"BBCA", 9000}});
  auto r = testproc::Run(Command(server, {"--since=" + Ago(365)}));
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(Calls(server), (std::vector<std::string>{
                               "BBCA " + Ago(90) + " " + Ago(0),
                               "BBCA " + Ago(181) + " " + Ago(91),
                               "BBCA " + Ago(272) + " " + Ago(182),
                               "BBCA " + Ago(363) + " " + Ago(273),
                               "BBCA " + Ago(365) + " " + Ago(364),
                           }));
  const auto log = testproc::LogMessages(r.stderrText);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 3], "history: complete from " + Ago(365));
  EXPECT_EQ(log[log.size() - 2], "published: " + Ago(0));
  EXPECT_EQ(log.back(), "done: 1/1 tickers have foreign data now");
}

// SIGKILL in the pause after the first history window: that window is stored and recorded,
// nothing else of the history is, and the rerun asks for the other windows alone.
TEST_F(HistoryEndToEndTest, AKillBetweenTwoWindowsLosesNothingAndRepeatsNothing) {
  fake::Server server;
  // Answers that hold the day they end on: the store then knows nothing newer can be out,
  // whatever day the test runs on.
  server.SetHandler(fake::ForeignFlowHandler(fake::Days::kEveryDay));
  testsupport::SeedUniverse(dbPath_, {{"AAAA", 900}, {"BBBB", 800}});
  // Today's calls first, so the history run's first spend line is its first window's.
  ASSERT_EQ(testproc::Run(Command(server, {"--incremental"})).exitCode, 0);
  const size_t before = server.Requests().size();

  testproc::Launch launch = Command(server, {"--since", Ago(365)});
  launch.signalWhenStderrHas = "spend 1 credits v2/foreign-flow/AAAA/";
  launch.signalToSend = SIGKILL;
  launch.signalDelay = std::chrono::milliseconds(600);  // inside the 1.2 s pause
  auto killed = testproc::Run(launch);
  EXPECT_EQ(killed.signal, SIGKILL) << killed.stderrText;
  const auto first = Calls(server, before);
  ASSERT_EQ(first.size(), 1u) << killed.stderrText;
  EXPECT_EQ(first[0], "AAAA " + Ago(181) + " " + Ago(91));
  EXPECT_EQ(Column("SELECT COUNT(*) FROM foreign_backfill_coverage WHERE first_day='" + Ago(181) +
                   "' AND ticker='AAAA'"),
            std::vector<std::string>{"1"});

  const size_t after = server.Requests().size();
  auto r = testproc::Run(Command(server, {"--since", Ago(365)}));
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  const auto rest = Calls(server, after);
  // Four windows each, less the one stored: the first round takes AAAA's next.
  ASSERT_EQ(rest.size(), 7u);
  EXPECT_EQ(rest[0], "AAAA " + Ago(272) + " " + Ago(182));
  EXPECT_EQ(rest[1], "BBBB " + Ago(181) + " " + Ago(91));
  EXPECT_EQ(std::set<std::string>(rest.begin(), rest.end()).count(first[0]), 0u);
  const auto log = testproc::LogMessages(r.stderrText);
  EXPECT_EQ(log[log.size() - 3], "history: complete from " + Ago(365));
}

}  // namespace
