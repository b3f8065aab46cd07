// foreign-backfill: brings the daily net foreign inflow of the top N tickers of the universe
// up to date from the market-data API, then exits. See README.md.
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/foreign-backfill/backfill.h"

#ifndef FB_SECTORS_BASE_URL
#error "FB_SECTORS_BASE_URL must be defined by the build"
#endif

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  base::Logger log;
  backfill::Inputs inputs;
  for (int i = 1; i < argc; ++i) inputs.args.emplace_back(argv[i]);
  inputs.dbPath = Env("DB_PATH");
  inputs.apiKey = Env("SECTORS_API_KEY");

  backfill::Wiring wiring;
  wiring.baseURL = FB_SECTORS_BASE_URL;
  wiring.log = &log;
#ifdef FB_TEST_EXTRA_CA_FILE
  // Test builds only: trust the loopback fake's certificate besides the system roots.
  wiring.clientOptions.extraCAFile = FB_TEST_EXTRA_CA_FILE;
#endif
  return backfill::Run(inputs, wiring);
}
