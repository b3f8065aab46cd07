// The HTTP layer writes no TLS key log, whatever SSLKEYLOGFILE says. libcurl starts once per
// process, so every case runs in a child process of its own (a re-executed death test).
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/deadline.h"
#include "internal/sectors/client.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/support/temp_dir.h"

namespace sectors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum Outcome {
  kClean = 0,
  kSetupFailed = 2,
  kRequestFailed = 3,
  kKeyLogWritten = 4,
  kVariableKept = 5,
};

// In the child: points SSLKEYLOGFILE at a fresh path, optionally starts libcurl itself first
// (as another part of the process might), makes TLS requests through a Client, and reports
// what became of the key log.
Outcome tlsRequestsWithKeyLogSet(bool curlStartedElsewhere) {
  const testsupport::TempDir dir("fb-keylog-");
  if (::testing::Test::HasFailure()) return kSetupFailed;
  const fs::path log = dir.Path() / "keys.log";
  setenv("SSLKEYLOGFILE", log.c_str(), 1);

  if (curlStartedElsewhere) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // libcurl has read the variable and opened the file: the premise of this case.
    if (!fs::exists(log)) return kSetupFailed;
  }
  fake::Server tls({.tls = true});
  tls.Script("/v2/x/", {fake::Answer{.body = "secure", .close = true}});
  auto client = Client::New(tls.BaseURL(), "sk-key", {.extraCAFile = tls.CertFile()});
  base::Deadline live = base::Deadline::After(base::RealClock(), 20s);
  for (int i = 0; i < 2; ++i) {  // two connections, two handshakes
    auto r = client->Get(live, "x/", nullptr);
    if (!r || *r != "secure") return kRequestFailed;
  }
  if (tls.TLSHandshakes() != 2) return kRequestFailed;

  if (curlStartedElsewhere) return fs::file_size(log) == 0 ? kClean : kKeyLogWritten;
  if (fs::exists(log)) return kKeyLogWritten;
  return std::getenv("SSLKEYLOGFILE") == nullptr ? kClean : kVariableKept;
}

class KeyLogTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(KeyLogTest, NoFileWhenTheHTTPLayerStartsLibcurl) {
  EXPECT_EXIT(std::_Exit(tlsRequestsWithKeyLogSet(false)), ::testing::ExitedWithCode(kClean), "");
}

TEST_F(KeyLogTest, NoSecretsWhenLibcurlWasStartedElsewhere) {
  EXPECT_EXIT(std::_Exit(tlsRequestsWithKeyLogSet(true)), ::testing::ExitedWithCode(kClean), "");
}

}  // namespace
}  // namespace sectors
