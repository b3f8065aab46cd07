// The foreign-backfill command as the story of a run: the command line, the start-up (the
// key, the run lock, opening the store, selecting the tickers), the paced loop over the
// tickers, and the end (summary, exit status, metrics).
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

// The whole command. Success when the summary is reached; Failure after a fatal line (the
// key's credential cannot be read, another run holds the database's run lock, the store
// cannot be opened, migrated or written, the selection fails, or the store refuses a write
// that no later ticker could escape); Usage for a refused command line (before anything
// else: no database, no request, no metrics); Stopped after a stop by SIGTERM, SIGINT or
// SIGHUP. Holds the run lock (run_lock.h) from before the store opens the database until
// after it is closed. --dry-run is DryRun's (plan.h) and takes no lock.
ExitStatus Run(const Inputs& inputs, const Wiring& wiring);

}  // namespace backfill
