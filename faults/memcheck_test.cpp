// One end-to-end run of the loopback command under valgrind's memcheck: answers with data, a
// gzip answer, a retried 503, a final 404 and an empty answer. Passes with no memory error
// and nothing definitely lost. Built only without the sanitizers; skipped without valgrind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/store/db.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/command.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/universe.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(MemcheckTest, RunHasNoErrorsAndLosesNoMemory) {
  const std::string valgrind = FB_VALGRIND;
  if (valgrind.empty()) GTEST_SKIP() << "valgrind is not installed";
  const testsupport::TempDir temp("fb-memcheck-");
  const fs::path& dir = temp.Path();
  const std::string dbPath = temp.File("backend.db");
  testsupport::SeedUniverse(dbPath,
                            testsupport::FallingCloses({"bbca", "BMRI", "TLKM", "GOTO"}, 9000));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // bbca: gzip; BMRI: 503 once, then data; TLKM: 404; GOTO: no points.
  fake::Server api;
  std::atomic<int> bmri{0};
  api.SetHandler([&bmri](const fake::Request& req) {
    auto symbol = fake::ForeignFlowSymbol(req).value_or("");
    if (symbol == "TLKM") return fake::Answer{.status = 404, .body = "{\"detail\":\"unknown\"}"};
    if (symbol == "BMRI" && bmri++ == 0) return fake::Answer{.status = 503};
    fake::Answer a = fake::ForeignFlowAnswer(req, symbol, symbol == "GOTO");
    a.gzip = symbol == "BBCA";
    return a;
  });

  const std::string log = (dir / "memcheck.log").string();
  testproc::Launch launch =
      testproc::Under(testproc::Loopback(api, {"10"}, dbPath, "memcheck-key"), valgrind,
                      {"--leak-check=full", "--errors-for-leak-kinds=definite",
                       "--error-exitcode=99", "--log-file=" + log});
  launch.timeout = 180s;
  auto r = testproc::Run(launch);

  std::stringstream report;
  report << std::ifstream(log).rdbuf();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText << "\n" << report.str();
  auto lines = testproc::LogMessages(r.stderrText);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done: 2/4 tickers have foreign data now") << r.stderrText;
  // The summary lines, for the test log.
  std::istringstream summary(report.str());
  for (std::string line; std::getline(summary, line);) {
    for (const char* key :
         {"in use at exit", "definitely lost", "indirectly lost", "ERROR SUMMARY"}) {
      if (line.find(key) != std::string::npos) std::printf("%s\n", line.c_str());
    }
  }
  EXPECT_NE(report.str().find("ERROR SUMMARY: 0 errors"), std::string::npos) << report.str();
  EXPECT_EQ(report.str().find("definitely lost: "), report.str().find("definitely lost: 0 bytes"))
      << report.str();
}

}  // namespace
