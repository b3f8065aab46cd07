// fb-run-probe: one measured run of the loopback command against an in-process fake API
// whose answers have a chosen size, for scripts/bench.
//
//   fb-run-probe --command PATH [--port P] --db FILE --tickers K --answer KIND [--tls-dir DIR]
//
// KIND is one of
//   points30    30 daily points (about 1.4 kB)
//   points8mib  as many points as fit just under the 8 MiB body cap (about 153,000, each
//               with a net inflow of up to 11 digits)
//   points186k  as many points as fit under the cap with a net inflow of 0 (about 186,000:
//               the most a payload within the cap can hold)
//   points150k  150,000 daily points (about 8.2 MB), each ticker's answer stored in one
//               transaction of 150,001 statements
//   text8mib    one point and a symbol that fills the body to just under 8 MiB
// and answers that are refused, to show that they cost no more memory than the above:
//   empty8mib   {"data":[{},{},...]}: about 2.8 million points without a date, sent gzip-
//               compressed (about 8 kB on the wire)
//   open8mib    8 MiB of "[": nesting far beyond what is accepted
// The database FILE is created fresh with a universe of K tickers (the store migrates it
// first). The fake listens on a port the kernel gives it (--port P: on P), which the loopback
// command gets in FB_FAKE_PORT. With --tls-dir the fake speaks HTTPS with DIR/cert.pem and
// DIR/key.pem (written here), which the command gets in FB_FAKE_CA_FILE to trust. A port
// that cannot be bound is said as such ("cannot listen on 127.0.0.1:P: ..."). Prints one line of
// key=value figures of the child process: wall_ms user_ms sys_ms maxrss_kib exit done connections
// handshakes requests body_bytes. Exit status 0 when the run was measured, 1 otherwise.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/date.h"
#include "internal/store/db.h"
#include "testing/fake_sectors/fake_server.h"

extern char** environ;

namespace {

constexpr size_t kCap = 8u * 1024 * 1024;

std::string pointJSON(long long day, long long value) {
  return "{\"date\":\"" + base::FormatDate(base::CivilFromDays(day)) +
         "\",\"net_foreign_inflow\":" + std::to_string(value) + "}";
}

// The answer body for `kind`, the same for every ticker.
std::string makeBody(const std::string& kind) {
  const long long today = base::DaysFromCivil(base::LocalDate(base::RealClock().Now()));
  const std::string head = "{\"symbol\":\"";
  if (kind == "points30") {
    std::string body = head + "BBCA\",\"start\":\"\",\"end\":\"\",\"data\":[";
    for (int i = 0; i < 30; ++i) {
      if (i > 0) body += ',';
      body += pointJSON(today - 29 + i, (i % 2 == 0 ? 1 : -1) * (1234567890LL + i * 7919));
    }
    return body + "]}";
  }
  if (kind == "points8mib" || kind == "points150k") {
    const long long points = kind == "points150k" ? 150000 : -1;  // -1: up to the cap
    std::string body = head + "BBCA\",\"start\":\"\",\"end\":\"\",\"data\":[";
    const std::string tail = "]}";
    for (long long i = 0; i != points; ++i) {
      std::string p = (i > 0 ? "," : "") + pointJSON(today - i, 1000000007LL * (i % 97) - 4242);
      if (body.size() + p.size() + tail.size() > kCap) break;
      body += p;
    }
    return body + tail;
  }
  if (kind == "points186k") {
    std::string body = head + "BBCA\",\"start\":\"\",\"end\":\"\",\"data\":[";
    const std::string tail = "]}";
    for (long long i = 0;; ++i) {
      std::string p = (i > 0 ? "," : "") + pointJSON(today - i, 0);
      if (body.size() + p.size() + tail.size() > kCap) break;
      body += p;
    }
    return body + tail;
  }
  if (kind == "empty8mib") {
    std::string body = "{\"data\":[{}";
    while (body.size() + 3 + 2 <= kCap) body += ",{}";
    return body + "]}";
  }
  if (kind == "open8mib") return std::string(kCap, '[');
  if (kind == "text8mib") {
    const std::string rest =
        "\",\"start\":\"\",\"end\":\"\",\"data\":[" + pointJSON(today, 1) + "]}";
    return head + std::string(kCap - head.size() - rest.size(), 'S') + rest;
  }
  return "";
}

int usage() {
  std::fputs(
      "usage: fb-run-probe --command PATH [--port P] --db FILE --tickers K "
      "--answer points30|points8mib|points186k|points150k|text8mib|empty8mib|open8mib "
      "[--tls-dir DIR]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command, db, kind, tlsDir;
  int port = 0, tickers = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--command")
      command = value;
    else if (flag == "--port")
      port = std::atoi(value.c_str());
    else if (flag == "--db")
      db = value;
    else if (flag == "--tickers")
      tickers = std::atoi(value.c_str());
    else if (flag == "--answer")
      kind = value;
    else if (flag == "--tls-dir")
      tlsDir = value;
    else
      return usage();
  }
  const std::string body = makeBody(kind);
  if (command.empty() || port < 0 || db.empty() || tickers < 1 || body.empty()) return usage();

  std::filesystem::remove(db);
  {
    auto store = store::Open(db);
    if (!store) {
      std::fprintf(stderr, "fb-run-probe: %s\n", std::string(store.error().Text()).c_str());
      return 1;
    }
    for (int i = 0; i < tickers; ++i) {
      char t[16];
      std::snprintf(t, sizeof t, "T%03d", i);
      if (auto err = (*store)->Exec("INSERT INTO universe(ticker, close) VALUES(?, ?)",
                                    {std::string(t), int64_t{100000 - i}});
          !err.ok()) {
        std::fprintf(stderr, "fb-run-probe: %s\n", std::string(err.Text()).c_str());
        return 1;
      }
    }
  }

  fake::Options options{.port = port};
  std::unique_ptr<fake::Server> server;
  try {
    if (!tlsDir.empty()) {
      std::filesystem::create_directories(tlsDir);
      std::tie(options.certFile, options.keyFile) = fake::MakeTestCertificate(tlsDir);
      options.tls = true;
    }
    server = std::make_unique<fake::Server>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fb-run-probe: cannot listen on 127.0.0.1:%d: %s\n", port, e.what());
    return 1;
  }
  fake::Server& api = *server;
  const bool gzip = kind == "empty8mib";
  api.SetHandler(
      [&body, gzip](const fake::Request&) { return fake::Answer{.body = body, .gzip = gzip}; });

  std::string dbEnv = "DB_PATH=" + db, keyEnv = "SECTORS_API_KEY=probe-key",
              portEnv = "FB_FAKE_PORT=" + std::to_string(api.Port()),
              caEnv = "FB_FAKE_CA_FILE=" + api.CertFile();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("DB_PATH=") && !v.starts_with("SECTORS_API_KEY=") &&
        !v.starts_with("FB_FAKE_")) {
      envp.push_back(*e);
    }
  }
  envp.push_back(dbEnv.data());
  envp.push_back(keyEnv.data());
  envp.push_back(portEnv.data());
  if (options.tls) envp.push_back(caEnv.data());
  envp.push_back(nullptr);
  std::string n = std::to_string(tickers);
  std::vector<char*> args = {command.data(), n.data(), nullptr};

  // The child's standard error goes to a file so that its last line can be read back.
  std::string logFile = db + ".log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, command.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "fb-run-probe: cannot start %s\n", command.c_str());
    return 1;
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0) {
  }
  const auto wall = std::chrono::steady_clock::now() - start;

  std::ifstream in(logFile);
  std::string line, last;
  while (std::getline(in, line)) last = line;
  std::string done = "?";
  if (auto at = last.find("done: "); at != std::string::npos) {
    done = last.substr(at + 6, last.find(' ', at + 6) - at - 6);
  }
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  std::printf(
      "wall_ms=%.1f user_ms=%.1f sys_ms=%.1f maxrss_kib=%ld exit=%d done=%s connections=%d "
      "handshakes=%d requests=%zu body_bytes=%zu\n",
      std::chrono::duration<double, std::milli>(wall).count(), ms(ru.ru_utime), ms(ru.ru_stime),
      ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1, done.c_str(), api.Connections(),
      api.TLSHandshakes(), api.Requests().size(), body.size());
  return WIFEXITED(status) ? 0 : 1;
}
