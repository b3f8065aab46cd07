/*
 * Carries a stop from a detached sigwait thread to the rest of the process, so signal-driven hooks
 * run as ordinary code, not in a signal handler. One atomic keeps the first signal. The mutex
 * orders it against hook registration and sleeping.
 */
#include "cmd/foreign-backfill/stop.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <thread>
#include <utility>

namespace backfill {

void StopRequest::Request(int signal) {
  int none = 0;
  if (!signal_.compare_exchange_strong(none, signal)) return;
  {
    // The hooks run under the lock, so ClearHooks returns only once none is running and the
    // objects they refer to may go.
    base::MutexLock lock(mu_);
    for (auto& hook : hooks_) hook();
  }
  wake_.NotifyAll();
}

void StopRequest::OnRequest(std::function<void()> hook) {
  {
    base::MutexLock lock(mu_);
    // Request sets the value before it locks, so a hook added while this reads 0 is still in time
    // to be run.
    if (Signal() == 0) {
      hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void StopRequest::ClearHooks() {
  base::MutexLock lock(mu_);
  hooks_.clear();
}

void StopRequest::InterruptibleSleeper::Sleep(base::Duration d) {
  base::MutexLock lock(owner_.mu_);
  // The check and the wait share the mutex that Request takes before notifying, so no wake-up is
  // lost between them.
  owner_.wake_.WaitFor(owner_.mu_, d, [this] { return owner_.Signal() != 0; });
}

void WatchStopSignals(StopRequest& stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&stop, set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (stop.Signal() == 0) {
        stop.Request(sig);
        continue;
      }
      // A second signal: the operator wants it gone now.
      std::signal(sig, SIG_DFL);
      // While still blocked in this thread, the raised signal would only stay pending.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
    }
  }).detach();
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace backfill
