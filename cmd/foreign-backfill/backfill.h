// The foreign-backfill command: start-up (the ticker limit, opening the store, selecting the
// tickers) and the paced per-ticker loop.
//
// Run is the whole command; main.cpp only gathers the arguments and environment and wires the
// real clock, sleeper, logger and constants. Tests wire a fake clock that is also the sleeper,
// so pacing and deadlines run in milliseconds. Single-threaded: everything runs on the
// caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/deadline.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/sectors/client.h"
#include "internal/store/db.h"

namespace backfill {

using namespace std::chrono_literals;

// The error type of the argument parser: a plain text.
struct errT {
  const char* text;
};
inline constexpr errT errBad{"bad number"};

// Parses `s` as ASCII decimal digits only into `*value`. Returns nullptr on success, else
// &errBad. A value beyond the signed 64-bit range saturates at the largest one, so a huge
// limit means "every ticker" and never wraps to a negative number.
const errT* fmtSscan(std::string_view s, int64_t* value);

inline constexpr int64_t kDefaultLimit = 400;
// The ticker limit from the command's arguments (not counting the program name).
int64_t TickerLimit(const std::vector<std::string>& args);

// What one run reads from the outside.
struct Inputs {
  std::vector<std::string> args;  // after the program name
  std::string dbPath;             // DB_PATH; unset is empty
  std::string apiKey;             // SECTORS_API_KEY; unset is empty
};

// The constants and effects of a run.
struct Wiring {
  std::string baseURL;
  const base::Clock* clock = &base::RealClock();
  base::Sleeper* sleeper = &base::RealSleeper();
  base::Logger* log = nullptr;
  sectors::Options clientOptions;  // clock and sleeper default to the two above
  base::Duration runTimeout = 400s;
  base::Duration pauseAfterAnswer = 1200ms;
  base::Duration pauseAfterError = 2s;
};

struct Summary {
  int64_t done = 0;
  int64_t selected = 0;
};

// The per-ticker loop over `tickers` with the window [today − 30 days, today] (local dates,
// fixed once at its start). Logs one line per failed ticker and returns the counts; does not
// log the summary.
Summary Loop(store::DB& db, sectors::Client& client, const base::Deadline& deadline,
             const std::vector<std::string>& tickers, const Wiring& wiring);

// The whole command. Fatal errors end the process through the logger with status 1;
// otherwise returns the exit status, 0.
int Run(const Inputs& inputs, const Wiring& wiring);

}  // namespace backfill
