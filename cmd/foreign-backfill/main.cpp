// foreign-backfill: brings the daily net foreign inflow of the top N tickers of the universe
// up to date from the market-data API, then exits. See README.md.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/foreign-backfill/backfill.h"
#include "cmd/foreign-backfill/notify.h"
#include "cmd/foreign-backfill/status_line.h"
#include "cmd/foreign-backfill/stop.h"
#include "internal/sectors/version.h"
#include "internal/store/version.h"

#ifndef FB_SECTORS_BASE_URL
#error "FB_SECTORS_BASE_URL must be defined by the build"
#endif

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

#ifdef FB_TEST_LOOPBACK
// Loopback test builds only (never installed): the fake API binds port 0 and whoever starts
// it hands its port over in FB_FAKE_PORT, and over HTTPS its certificate in FB_FAKE_CA_FILE,
// so that no test or script needs a fixed port or a shared certificate file.
std::optional<std::string> loopbackBaseURL(const char* port) {
  std::string_view p = port != nullptr ? port : "";
  std::string url = FB_SECTORS_BASE_URL;
  const size_t at = url.find("{port}");
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != p.npos ||
      std::stoi(std::string(p)) < 1 || std::stoi(std::string(p)) > 65535 || at == url.npos) {
    return std::nullopt;
  }
  return url.replace(at, 6, p);
}
#endif

std::string libraryVersions() {
  std::string out = "SQLite ";
  out += store::LibraryVersion();
  out += "\nlibcurl ";
  out += sectors::LibraryVersion();
  out += '\n';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Buffers of 128 KiB and more (answer bodies, records, payloads) get pages of their own that
  // go back to the system when freed; glibc would otherwise raise this bar after the first
  // large free, so that each ticker's 8 MiB buffers stayed in the heap beside the next's.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // A closed pipe on standard error must not end a run that has paid for a call.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit (ulimit -f) must fail the write like a full disk, not kill the run
  // without its summary and metrics.
  std::signal(SIGXFSZ, SIG_IGN);
  static backfill::StopRequest stop;
  backfill::WatchStopSignals(stop);

  // On a terminal, a status line under the log; anywhere else only the log lines.
  std::optional<backfill::StatusLine> status;
  if (backfill::StatusLineWanted(STDERR_FILENO, std::getenv("TERM"))) {
    status.emplace(STDERR_FILENO, backfill::LocaleIsUTF8());
  }
  // Under a service manager that listens (NOTIFY_SOCKET), the progress as the unit's status.
  std::optional<backfill::ServiceNotifier> notify;
  if (backfill::NotifySocketSet(std::getenv("NOTIFY_SOCKET"))) {
    notify.emplace(base::RealClock(), backfill::SendToNotifySocket);
  }
  base::Logger log(base::RealClock(), status ? status->Sink() : base::Logger::Sink{});
  backfill::Inputs inputs;
  for (int i = 1; i < argc; ++i) inputs.args.emplace_back(argv[i]);
  inputs.dbPath = env("DB_PATH");
  if (const char* key = std::getenv("SECTORS_API_KEY")) inputs.apiKeyEnv = key;
  inputs.credentialsDir = env("CREDENTIALS_DIRECTORY");
  inputs.metricsPath = env("FOREIGN_BACKFILL_METRICS");
  // The packaged unit says it runs the command, which then refuses what fetches nothing.
  inputs.underUnit = !env("FOREIGN_BACKFILL_UNIT").empty();

  backfill::Wiring wiring(log);
#ifdef FB_TEST_LOOPBACK
  auto loopback = loopbackBaseURL(std::getenv("FB_FAKE_PORT"));
  if (!loopback) {
    base::WriteAll(STDERR_FILENO,
                   "foreign-backfill (loopback build): FB_FAKE_PORT must name the fake API's "
                   "port on 127.0.0.1 (1 to 65535)\n");
    return backfill::ExitStatus::Usage().Code();
  }
  wiring.baseURL = *loopback;
  if (const char* ca = std::getenv("FB_FAKE_CA_FILE")) wiring.extraCAFile = ca;
#else
  wiring.baseURL = FB_SECTORS_BASE_URL;
#endif
  wiring.sleeper = &stop.Sleeper();
  wiring.stop = &stop;
  wiring.status = status ? &*status : nullptr;
  wiring.notify = notify ? &*notify : nullptr;
  wiring.out = [](std::string_view text) { base::WriteAll(STDOUT_FILENO, text); };
  wiring.err = [](std::string_view text) { base::WriteAll(STDERR_FILENO, text); };
  wiring.libraryVersions = libraryVersions();
  return backfill::Run(inputs, wiring).Code();
}
