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
  base::Logger log(base::RealClock(), status ? status->Sink() : base::Logger::Sink{});
  backfill::Inputs inputs;
  for (int i = 1; i < argc; ++i) inputs.args.emplace_back(argv[i]);
  inputs.dbPath = env("DB_PATH");
  if (const char* key = std::getenv("SECTORS_API_KEY")) inputs.apiKeyEnv = key;
  inputs.credentialsDir = env("CREDENTIALS_DIRECTORY");
  inputs.metricsPath = env("FOREIGN_BACKFILL_METRICS");

  backfill::Wiring wiring(log);
  wiring.baseURL = FB_SECTORS_BASE_URL;
  wiring.sleeper = &stop.Sleeper();
  wiring.stop = &stop;
  wiring.status = status ? &*status : nullptr;
  wiring.out = [](std::string_view text) { base::WriteAll(STDOUT_FILENO, text); };
  wiring.err = [](std::string_view text) { base::WriteAll(STDERR_FILENO, text); };
  wiring.libraryVersions = libraryVersions();
#ifdef FB_TEST_EXTRA_CA_FILE
  // Test builds only: trust the loopback fake's certificate besides the system roots.
  wiring.extraCAFile = FB_TEST_EXTRA_CA_FILE;
#endif
  return backfill::Run(inputs, wiring).Code();
}
