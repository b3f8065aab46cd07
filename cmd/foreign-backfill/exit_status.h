// The command's exit status, and the one place that decides it from how a run ended.
//
// Every way out of the command (a refused command line, --help, a dry run, a run) ends in an
// Ending; ExitStatusOf turns it into the status the process exits with. A plain value type;
// thread-safe.
#pragma once

namespace backfill {

class ExitStatus {
 public:
  static constexpr ExitStatus Success() { return ExitStatus(0); }
  // A fatal line was logged, or the store refused a write no later ticker can escape.
  static constexpr ExitStatus Failure() { return ExitStatus(1); }
  // The command line was refused before anything ran.
  static constexpr ExitStatus Usage() { return ExitStatus(2); }
  // Stopped by a signal: 128 + its number (143 for SIGTERM, 130 for SIGINT, 129 for SIGHUP).
  static constexpr ExitStatus Stopped(int signal) { return ExitStatus(128 + signal); }

  constexpr int Code() const { return code_; }
  friend constexpr bool operator==(ExitStatus, ExitStatus) = default;

 private:
  constexpr explicit ExitStatus(int code) : code_(code) {}
  int code_;
};

// How the work of the command ended.
struct Ending {
  // The command line was refused (an unknown or look-alike option, a bad option value).
  bool refused = false;
  // A fatal line was logged before any ticker: the key's credential cannot be read, another
  // run holds the run lock, the store cannot be opened, migrated or written, the selection
  // failed, or (a dry run) the database cannot be read.
  bool fatal = false;
  // The store refused a write that no later ticker can escape; the loop stopped there.
  bool storeUnwritable = false;
  // The signal that stopped the work, 0 when none did.
  int stopSignal = 0;
};

// The one place the exit status is decided: a refusal is a usage error; a fatal line is a
// failure even when a stop came too; a stop wins over a store that could not be written.
constexpr ExitStatus ExitStatusOf(const Ending& e) {
  if (e.refused) return ExitStatus::Usage();
  if (e.fatal) return ExitStatus::Failure();
  if (e.stopSignal != 0) return ExitStatus::Stopped(e.stopSignal);
  return e.storeUnwritable ? ExitStatus::Failure() : ExitStatus::Success();
}

}  // namespace backfill
