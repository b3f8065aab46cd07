// The command line and what else a run reads from the outside and is wired with.
//
// One table, kOptions, names every option: its name, its value (none, or the value's name),
// its help text and whether the service unit may give it. The parser and the --help text read
// it, and a test holds the manual page to it. Adding an option takes: an Option value, its row
// in kOptions, a CommandLine field and its case in command_line.cpp's apply() (the compiler
// insists on the case), and its paragraph in the manual page's SYNOPSIS and OPTIONS (the test
// insists on that); README's list of options says it to operators. Options go anywhere on the
// line; N is the first argument that is neither an option nor an option's value. An unknown
// option, or one that only looks like an option (other dashes, invisible characters or blanks
// before the dashes), is refused before anything runs: such a line must never start a paid
// run over the default 400 tickers. Pure functions; thread-safe.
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
#include "cmd/foreign-backfill/pacing.h"
#include "cmd/foreign-backfill/status_line.h"
#include "cmd/foreign-backfill/stop.h"
#include "internal/base/clock.h"
#include "internal/base/date.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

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
// The earliest day --since takes: before it the API has nothing to give, and a day such as
// 0000-01-01 would plan thousands of windows a ticker.
inline constexpr base::CivilDate kEarliestSince{1990, 1, 1};

enum class Option { kHelp, kVersion, kIncremental, kDryRun, kSince, kMaxCredits, kPass };

struct OptionRow {
  Option option;
  std::string_view name;       // "--since"
  std::string_view shortName;  // "-h", or empty
  std::string_view value;      // the value's name in the help ("DAY"); empty: takes none
  std::string_view help;       // one paragraph; --help wraps it
  std::string_view rule = "";  // what the value must be, for the refusal of a missing one
  // An option that makes a run fetch nothing (help, version, a dry run): refused under the
  // service unit (Inputs::underUnit), where a pass that fetches nothing is a silent failure.
  bool fetchesNothing = false;
};

// Every option once, in the order of the help text.
inline constexpr std::array kOptions = {
    OptionRow{Option::kIncremental, "--incremental", "", "",
              "skip the tickers stored today (no call, no credit), ask 90 days for a ticker "
              "with no stored day, and from the day after the newest stored day (at most 90 "
              "days back) when that is more than 30 days ago"},
    OptionRow{Option::kSince, "--since", "", "DAY",
              "after today's calls, load the history back to DAY (YYYY-MM-DD, from 1990-01-01 "
              "and not after today) in windows of at most 90 days, newest first, a round over "
              "the tickers at a time, resuming where an earlier run stopped; implies "
              "--incremental",
              "a calendar day written YYYY-MM-DD"},
    OptionRow{Option::kMaxCredits, "--max-credits", "", "N",
              "make no call that would take the credits booked in this run above N (a whole "
              "number, 0 or more); the tickers and windows left wait for a later run",
              "a whole number of credits, 0 or more"},
    OptionRow{Option::kDryRun, "--dry-run", "", "",
              "print the calls a run would make, in its order, with their cost (a "
              "tab-separated table on standard output; totals and notes on standard error) "
              "without calling the API or writing anything; the database is only read",
              "", true},
    OptionRow{Option::kPass, "--pass", "", "K/N",
              "label the run as pass K of N (such as 1/2) in the status line and the service "
              "manager's status; nothing else changes",
              "a pass written K/N, such as 1/2"},
    OptionRow{Option::kHelp, "--help", "-h", "", "show this help and exit", "", true},
    OptionRow{Option::kVersion, "--version", "", "", "show the version and exit", "", true},
};

// The row of `option`.
const OptionRow& RowOf(Option option);

// The command line: the options in any order, around and after N.
struct CommandLine {
  bool help = false;                     // --help or -h
  bool version = false;                  // --version
  bool incremental = false;              // --incremental, or implied by --since
  bool dryRun = false;                   // --dry-run
  std::optional<base::CivilDate> since;  // --since DAY
  std::optional<int64_t> maxCredits;     // --max-credits N
  std::string pass;                      // --pass K/N, as written; empty when absent
  int64_t limit = kDefaultLimit;
  // The argument read as N when it did not read as a positive number, so the default holds
  // (an empty argument included); none when N was given or absent.
  std::optional<std::string> unreadLimit;
  // The refusal of the line (an unknown or look-alike option, a missing or bad value), whole
  // lines for standard error ending with the pointer to --help; none when the line is good.
  std::optional<std::string> refusal;
};

// `arg` for a text on standard error: escaped (base::EscapeLogText), and cut after 64
// characters (a byte that starts no well-formed sequence counts as one) with "…" after the cut.
std::string EchoArgument(std::string_view arg);

// Parses the arguments (after the program name); `today` is the day --since may not pass.
// With `underUnit` (the service unit runs the command), the options that fetch nothing are
// refused.
//
// An argument reads as an option when, after any white space and invisible characters
// (Unicode's White_Space, the format characters of category Cf, the default-ignorable ones),
// it begins with a dash-like character (a dash of category Pd, the soft hyphen, minus signs
// and other characters drawn as a dash, such as U+2212, U+02D7, U+2796, U+30FC, U+3161), or
// with "-" followed (after invisible characters) by an ASCII letter or a dash. Anything else
// ("-5", "-", "+5", "2.5", " 5", "") is a candidate for N.
CommandLine ParseCommandLine(const std::vector<std::string>& args, base::CivilDate today,
                             bool underUnit = false);

// The text that --help prints, built from kOptions; no line is wider than 80 columns.
std::string Usage();

// What one run reads from the outside.
struct Inputs {
  std::vector<std::string> args;  // after the program name
  std::string dbPath;             // DB_PATH; unset is empty
  // SECTORS_API_KEY when it is set (even to nothing); it wins over the credential.
  std::optional<std::string> apiKeyEnv;
  std::string metricsPath;  // FOREIGN_BACKFILL_METRICS; empty writes no metrics
  // CREDENTIALS_DIRECTORY, where the key's systemd credential is looked for; read only by a
  // run or a dry run, never for --help, --version or a refused line.
  std::string credentialsDir;
  // FOREIGN_BACKFILL_UNIT is set (not empty): the packaged unit runs the command, so the
  // options that fetch nothing are refused (see ParseCommandLine).
  bool underUnit = false;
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
  // Standard error, for the refusal of a command line (before any log entry) and the dry
  // run's totals and notes; the log when null.
  std::function<void(std::string_view)> err;
  // The versions of the libraries the program runs with, for --version.
  std::string libraryVersions;
  // Stops the run between tickers when requested; none when null.
  StopRequest* stop = nullptr;
  // The terminal's status line, redrawn after every ticker and cleared before the summary;
  // none when null.
  StatusLine* status = nullptr;
  // The service manager's status (STATUS= to the notify socket, never waiting), updated with the
  // status line and given the summary's text at the end; none when null.
  ServiceNotifier* notify = nullptr;
  // Test builds: a PEM certificate the client trusts besides the system roots (the client's
  // Options::extraCAFile); none when empty.
  std::string extraCAFile;
  // The deadline and the pauses (the product's constants unless a test shortens them).
  Pacing pacing;
};

}  // namespace backfill
