// The foreign-backfill command as the story of a run: the command line, the start-up (the
// key, the run lock, opening the store, selecting and planning the tickers), the run engine
// over the plan with the caller that asks the API and stores its answers (engine.h), and the
// end (summary, exit status, metrics).
//
// Run is the whole command; main.cpp only gathers the arguments and environment (Inputs),
// wires the real clock, sleeper, logger, signal handling and constants (Wiring), and exits
// with what Run returns. Tests wire a fake clock that is also the sleeper, so pacing and
// deadlines run in milliseconds. Single-threaded: everything runs on the caller's thread,
// except StopRequest::Request, which comes from the signal watcher.
#pragma once

#include "cmd/foreign-backfill/command_line.h"
#include "cmd/foreign-backfill/exit_status.h"

namespace backfill {

// The whole command; what it exits with is decided by ExitStatusOf (exit_status.h) from how
// the work ended. Holds the run lock (run_lock.h) from before the store opens the database
// until after it is closed. --dry-run is DryRun's (dry_run.h) and takes no lock.
ExitStatus Run(const Inputs& inputs, const Wiring& wiring);

}  // namespace backfill
