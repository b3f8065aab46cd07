// The foreign-backfill command: start-up (the arguments, opening the store, selecting the
// tickers), the paced per-ticker loop, and the end of a run (summary, exit status, metrics).
//
// Run is the whole command and returns its exit status; main.cpp only gathers the arguments
// and environment, wires the real clock, sleeper, logger, signal handling and constants, and
// exits with what Run returns. Tests wire a fake clock that is also the sleeper, so pacing and
// deadlines run in milliseconds. Single-threaded: everything runs on the caller's thread,
// except StopRequest::Request, which comes from the signal watcher.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/foreign-backfill/notify.h"
#include "cmd/foreign-backfill/status_line.h"
#include "cmd/foreign-backfill/stop.h"
#include "cmd/foreign-backfill/summary.h"
#include "internal/base/clock.h"
#include "internal/base/deadline.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/sectors/client.h"
#include "internal/store/db.h"

namespace backfill {

// The error type of the argument parser: a plain text, made into a sentinel error.
using errT = base::Error::SentinelText;
inline constexpr char kBadNumberText[] = "bad number";
constinit inline const base::Error errBad = base::Error(errT{kBadNumberText});

// Parses `s` as ASCII decimal digits only into `*value`. Returns errBad, leaving `*value` as
// it was, when `s` is empty or holds anything else. A value beyond the signed 64-bit range
// saturates at the largest one, so a huge limit means "every ticker" and never wraps to a
// negative number.
base::Error fmtSscan(std::string_view s, int64_t* value);

inline constexpr int64_t kDefaultLimit = 400;
// The ticker limit from the command's arguments (not counting the program name): the first
// argument that does not read as an option (IsOptionLike), parsed with fmtSscan.
int64_t TickerLimit(const std::vector<std::string>& args);

// True when `arg` reads as an option: it begins with "--", or with "-" and an ASCII letter.
// Anything else ("-5", "-", "+5", "2.5", "") is a candidate for N.
bool IsOptionLike(std::string_view arg);

// The command line: the options in any order, around and after N.
struct CommandLine {
  bool help = false;         // --help or -h
  bool version = false;      // --version
  bool incremental = false;  // --incremental: skip what is stored today, heal gaps
  bool dryRun = false;       // --dry-run: print the plan, call and write nothing
  int64_t limit = kDefaultLimit;
  // The first argument that reads as an option and is none of the above; a command line
  // with one is refused before anything else.
  std::optional<std::string> unknown;
};
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// What one run reads from the outside.
struct Inputs {
  std::vector<std::string> args;  // after the program name
  std::string dbPath;             // DB_PATH; unset is empty
  std::string apiKey;             // SECTORS_API_KEY, else the credential; none is empty
  std::string metricsPath;        // FOREIGN_BACKFILL_METRICS; empty writes no metrics
  base::Error apiKeyError;        // the key's credential file could not be read (fatal)
};

// The constants and effects of a run. The logger, and the clock, sleeper, stop request and
// status line it points to, must remain live while Run uses the wiring.
struct Wiring {
  explicit Wiring(base::Logger& logger) : log(logger) {}

  std::string baseURL;
  // The run's clock and sleeper, the client's too; never null.
  const base::Clock* clock = &base::RealClock();
  base::Sleeper* sleeper = &base::RealSleeper();
  base::Logger& log;
  // Standard output, for --help, --version and the plan of --dry-run.
  std::function<void(std::string_view)> out;
  // Standard error, for the refusal of an unknown option (before any log entry); the log
  // when null.
  std::function<void(std::string_view)> err;
  // The versions of the libraries the program runs with, for --version.
  std::string libraryVersions;
  // Stops the run between tickers when requested; none when null.
  StopRequest* stop = nullptr;
  // The terminal's status line, redrawn after every ticker and cleared before the summary;
  // none when null.
  StatusLine* status = nullptr;
  // The service manager's status (STATUS= through sd_notify), updated with the status line and
  // given the summary's text at the end; none when null.
  ServiceNotifier* notify = nullptr;
  // Test builds: a PEM certificate the client trusts besides the system roots (the client's
  // Options::extraCAFile); none when empty.
  std::string extraCAFile;
  base::Duration runTimeout = std::chrono::seconds(400);
  base::Duration pauseAfterAnswer = std::chrono::milliseconds(1200);
  base::Duration pauseAfterError = std::chrono::seconds(2);
};

// The whole command; returns the exit status: 0 when the summary is reached, 1 after a fatal
// line (the key's credential cannot be read, another run holds the database's run lock, the
// store cannot be opened or migrated, the selection fails, or the store cannot be written), 2
// for an unknown option (refused before anything else: no database, no request, no metrics),
// 128 + the signal's number after a stop by SIGTERM, SIGINT or SIGHUP. Holds the run lock
// (run_lock.h) from before the store opens the database until after it is closed. --dry-run
// is DryRun's (plan.h) and takes no lock.
int Run(const Inputs& inputs, const Wiring& wiring);

// The name of the source of the snapshots this command writes.
inline constexpr char kSource[] = "foreign-flow";

// The text that --help prints.
std::string Usage();

}  // namespace backfill
