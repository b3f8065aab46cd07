// A request to stop the run early, made by a signal (SIGTERM from the service manager, SIGINT
// from Ctrl-C, SIGHUP when the terminal goes away) and honoured by the loop between tickers;
// a wait for a database lock asks Signal() too and gives up.
//
// Request may be called from any thread (the signal watcher's): it records the first signal,
// runs the registered hooks once (the run cancels its deadline there, which ends a call in
// flight) and wakes every pause sleeping on Sleeper(). The loop reads Signal() before each
// ticker and after each pause. Thread-safe; must outlive every user of Sleeper().
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace backfill {

class StopRequest {
 public:
  // Records `signal` (the first request wins) and runs the hooks; later calls do nothing.
  void Request(int signal);
  // The signal that asked for the stop, 0 while none has.
  int Signal() const { return signal_.load(); }
  // Runs `hook` on the requesting thread when a stop is requested (under the lock: keep it
  // short and let it not call back), or at once if one already was. The hook must stay valid
  // until ClearHooks has returned.
  void OnRequest(std::function<void()> hook);
  // Drops every hook (the run calls it before the objects they refer to go away).
  void ClearHooks();

  // A sleeper on the real clock whose sleeps end early once a stop is requested.
  base::Sleeper& Sleeper() { return sleeper_; }

 private:
  class InterruptibleSleeper final : public base::Sleeper {
   public:
    explicit InterruptibleSleeper(StopRequest& owner) : owner_(owner) {}
    void Sleep(base::Duration d) override;

   private:
    StopRequest& owner_;
  };

  std::atomic<int> signal_{0};
  base::Mutex mu_;
  base::CondVar wake_;
  std::vector<std::function<void()>> hooks_ GUARDED_BY(mu_);
  InterruptibleSleeper sleeper_{*this};
};

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it starts later)
// and starts a thread that waits for them: the first calls stop.Request, a second one ends the
// process at once by the signal's default action. Call it from main before any other thread
// starts. `stop` must live until the process exits.
void WatchStopSignals(StopRequest& stop);

// The name of a stop signal for the "stopped by" line: "SIGTERM", "SIGINT", "SIGHUP", else
// "signal N".
std::string SignalName(int signal);

}  // namespace backfill
