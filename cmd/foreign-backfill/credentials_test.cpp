// Where the API key comes from: SECTORS_API_KEY, else the systemd credential in
// CREDENTIALS_DIRECTORY. The choice itself as a table; then the built loopback command as a
// process against the fake, reading the key that reached the Authorization header.
#include "cmd/foreign-backfill/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "internal/sectors/client.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/command.h"
#include "testing/process/process.h"
#include "testing/support/database_test.h"
#include "testing/support/universe.h"

namespace {

namespace fs = std::filesystem;

class CredentialsTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    credentials_ = dir_ / "credentials";
    fs::create_directories(credentials_);
  }
  void WriteKey(const std::string& content) {
    std::ofstream(credentials_ / backfill::kAPIKeyCredential, std::ios::binary) << content;
  }

  fs::path credentials_;
};

TEST_F(CredentialsTest, KeyFromTheEnvironmentOrTheCredentialFile) {
  struct Case {
    const char* name;
    std::optional<std::string> env;   // SECTORS_API_KEY; nullopt is unset
    std::optional<std::string> file;  // the credential's content; nullopt is no file
    std::string want;
  } cases[] = {
      {"file, one line break dropped", std::nullopt, "cred-key\n", "cred-key"},
      {"file, CR LF dropped as one line break", std::nullopt, "cred-key\r\n", "cred-key"},
      {"file without a line break", std::nullopt, "cred-key", "cred-key"},
      {"only one line break dropped", std::nullopt, "cred-key\n\n", "cred-key\n"},
      {"a lone CR stays", std::nullopt, "cred-key\r", "cred-key\r"},
      {"other control characters stay", std::nullopt, "a\tb\x01\n", "a\tb\x01"},
      {"empty file", std::nullopt, "", ""},
      {"no file", std::nullopt, std::nullopt, ""},
      {"the environment wins", "env-key", "cred-key\n", "env-key"},
      {"set but empty wins too", "", "cred-key\n", ""},
      {"the environment is passed unchanged", "env-key\n", std::nullopt, "env-key\n"},
  };
  for (const auto& c : cases) {
    fs::remove(credentials_ / backfill::kAPIKeyCredential);
    if (c.file) WriteKey(*c.file);
    auto key = backfill::ReadAPIKey(c.env ? c.env->c_str() : nullptr, credentials_.c_str());
    ASSERT_TRUE(key) << c.name << ": " << key.error().Text();
    EXPECT_EQ(key->key, c.want) << c.name;
    EXPECT_EQ(key->from, c.env    ? backfill::KeyFrom::kEnvironment
                         : c.file ? backfill::KeyFrom::kCredential
                                  : backfill::KeyFrom::kNowhere)
        << c.name;
  }

  // No credentials folder at all, or one that is not there.
  WriteKey("cred-key");
  const std::string missing = (dir_ / "missing").string();
  for (const char* dir : {static_cast<const char*>(nullptr), "", missing.c_str()}) {
    auto key = backfill::ReadAPIKey(nullptr, dir);
    ASSERT_TRUE(key) << (dir != nullptr ? dir : "(null)");
    EXPECT_EQ(key->key, "");
    EXPECT_EQ(key->from, backfill::KeyFrom::kNowhere);
  }
}

TEST_F(CredentialsTest, UnreadableCredentialIsAnError) {
  // A folder in the file's place: it opens, but cannot be read (as root too).
  fs::create_directory(credentials_ / backfill::kAPIKeyCredential);
  auto key = backfill::ReadAPIKey(nullptr, credentials_.c_str());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(),
            "credentials: " + (credentials_ / "sectors-api-key").string() + ": Is a directory");
  // With the key in the environment the file is never looked at.
  auto env = backfill::ReadAPIKey("env-key", credentials_.c_str());
  ASSERT_TRUE(env);
  EXPECT_EQ(env->key, "env-key");
}

// The built command, as systemd starts it with LoadCredential=.
class CredentialsCommandTest : public CredentialsTest {
 protected:
  void SetUp() override {
    CredentialsTest::SetUp();
    testsupport::SeedUniverse(dbPath_, {{"BBCA", 9000}});
  }
  testproc::Result RunCommand(std::optional<std::string> envKey,
                              std::vector<std::string> args = {}) {
    testproc::Launch launch = testproc::Loopback(api_, std::move(args), dbPath_, std::move(envKey));
    launch.env["CREDENTIALS_DIRECTORY"] = credentials_.string();
    return testproc::Run(launch);
  }

  fake::Server api_;
};

TEST_F(CredentialsCommandTest, SendsTheCredentialUnlessTheEnvironmentHasAKey) {
  fake::Server& server = api_;
  server.SetHandler(fake::ForeignFlowHandler());
  WriteKey("cred-key-123\n");

  auto r = RunCommand(std::nullopt);
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText).back(), "done: 1/1 tickers have foreign data now");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "cred-key-123");

  r = RunCommand("env-key-456");
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests().back().Header("Authorization"), "env-key-456");

  // Set but empty: no key, as without a credential; nothing is sent.
  r = RunCommand("");
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            (std::vector<std::string>{
                "backfilling foreign flow for 1 tickers",
                "  BBCA err: sectors: SECTORS_API_KEY not set (offline/seed mode)",
                "done: 0/1 tickers have foreign data now",
            }));
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(CredentialsCommandTest, UnreadableCredentialIsOneFatalLine) {
  fs::create_directory(credentials_ / backfill::kAPIKeyCredential);
  fs::remove(dbPath_);
  auto r = RunCommand(std::nullopt);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            std::vector<std::string>{"credentials: " + (credentials_ / "sectors-api-key").string() +
                                     ": Is a directory"});
  EXPECT_FALSE(fs::exists(dbPath_)) << "the store is not opened";

  // The dry run says so under its plan, and still exits 0 without creating the database.
  r = RunCommand(std::nullopt, {"--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_NE(r.stderrText.find("key: credentials: " + (credentials_ / "sectors-api-key").string() +
                              ": Is a directory: a run would end with this fatal line"),
            std::string::npos)
      << r.stderrText;
  EXPECT_FALSE(fs::exists(dbPath_));
}

// A credential that the service's user may not open (a file left with a mode only root can
// read) is fatal, before the database is opened and before any request. Shown as a user whom
// file permissions bind: as root, the command runs as nobody.
TEST_F(CredentialsCommandTest, ACredentialThatCannotBeOpenedIsOneFatalLine) {
  api_.SetHandler(fake::ForeignFlowHandler());
  WriteKey("cred-key\n");
  const fs::path key = credentials_ / backfill::kAPIKeyCredential;
  fs::permissions(key, fs::perms::none);
  for (const fs::path& folder : {dir_, credentials_}) {
    fs::permissions(folder, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }
  const std::string fresh = (dir_ / "fresh.db").string();
  auto launch = testproc::Unprivileged(testproc::Loopback(api_, {}, fresh, std::nullopt));
  if (!launch) GTEST_SKIP() << "running as root without setpriv: no user to deny the file to";
  launch->env["CREDENTIALS_DIRECTORY"] = credentials_.string();
  auto r = testproc::Run(*launch);
  EXPECT_EQ(r.exitCode, 1) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText),
            std::vector<std::string>{"credentials: " + key.string() + ": Permission denied"});
  EXPECT_FALSE(fs::exists(fresh)) << "the store is not opened";
  EXPECT_TRUE(api_.Requests().empty());
}

// A key the header cannot carry is refused before sending on every ticker, and the line
// names where it came from: the credential file, or the variable.
TEST_F(CredentialsCommandTest, AnUnsendableKeyNamesItsSource) {
  fake::Server& server = api_;
  server.SetHandler(fake::ForeignFlowHandler());
  WriteKey("cred\rkey\n");
  auto r = RunCommand(std::nullopt);
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText)[1],
            std::string("  BBCA err: ") + sectors::kUnsendableCredentialKeyText);
  r = RunCommand("env\rkey");
  ASSERT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(testproc::LogMessages(r.stderrText)[1],
            std::string("  BBCA err: ") + sectors::kUnsendableAPIKeyText);
  EXPECT_TRUE(server.Requests().empty());
}

// A credential that is no regular file (a FIFO would block an open for reading forever) or
// that is too large is never waited on or swallowed: the answers that run nothing do not
// read it at all, and a run or a dry run refuses it at once, before any request.
TEST_F(CredentialsCommandTest, FifoAndOversizedCredentialsNeitherHangNorSwamp) {
  fake::Server& server = api_;
  server.SetHandler(fake::ForeignFlowHandler());
  const fs::path key = credentials_ / backfill::kAPIKeyCredential;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(key.c_str(), 0600), 0); }, "not a regular file"},
      {"2 MiB", [&] { std::ofstream(key, std::ios::binary) << std::string(2 << 20, 'k'); },
       "larger than 4096 bytes"},
      {"4097 bytes", [&] { std::ofstream(key, std::ios::binary) << std::string(4097, 'k'); },
       "larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    fs::remove(key);
    c.make();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"--hlep"}}) {
      testproc::Launch launch = testproc::Loopback(api_, args, dbPath_, std::nullopt);
      launch.env["CREDENTIALS_DIRECTORY"] = credentials_.string();
      launch.timeout = std::chrono::seconds(10);
      auto r = testproc::Run(launch);
      EXPECT_FALSE(r.timedOut) << c.name << " " << args[0];
      EXPECT_EQ(r.exitCode, args[0] == "--hlep" ? 2 : 0) << c.name << " " << args[0];
    }
    testproc::Launch launch = testproc::Loopback(api_, {}, dbPath_, std::nullopt);
    launch.env["CREDENTIALS_DIRECTORY"] = credentials_.string();
    launch.timeout = std::chrono::seconds(10);
    auto r = testproc::Run(launch);
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(testproc::LogMessages(r.stderrText),
              std::vector<std::string>{"credentials: " + key.string() + ": " + c.why})
        << c.name;
    launch.args = {"--dry-run"};
    r = testproc::Run(launch);
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_NE(
        (r.stdoutText + r.stderrText).find("key: credentials: " + key.string() + ": " + c.why),
        std::string::npos)
        << c.name;
  }
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
