// Runs a built program as a child process for tests: arguments, a chosen environment, its
// standard error captured, an optional early stop once a line appears, a time limit. The
// built command itself is started through testing/process/command.h.
// Test-only; Run may be called from several threads, each with its own Launch.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testproc {

struct Result {
  int exitCode = -1;  // the exit status, or -1 when killed by a signal
  int signal = 0;     // the signal that ended it, 0 when it exited
  std::string stderrText;
  std::string stdoutText;
  bool timedOut = false;
};

struct Launch {
  std::string program;
  std::vector<std::string> args;
  // The whole environment of the child (nothing is inherited but what is listed here).
  std::map<std::string, std::string> env;
  // When set, the child is killed (SIGKILL) as soon as its stderr contains this text.
  std::optional<std::string> killWhenStderrHas;
  // When set, `signalCount` signals `signalToSend` go to the child once its stderr contains
  // this text: the first after `signalDelay`, each further one `signalDelay` later.
  std::optional<std::string> signalWhenStderrHas;
  int signalToSend = 15;  // SIGTERM
  int signalCount = 1;
  std::chrono::milliseconds signalDelay{0};
  // Standard error is a pseudo-terminal instead of a pipe (set TERM in `env` as needed).
  bool stderrIsTerminal = false;
  std::chrono::milliseconds timeout{60'000};
};

// A minimal environment: PATH, HOME and TZ from the test's own environment.
std::map<std::string, std::string> BaseEnv();

Result Run(const Launch& launch);

// Lines of `text` with the leading "YYYY/MM/DD HH:MM:SS " of each log entry removed; lines
// without that prefix are kept as they are.
std::vector<std::string> LogMessages(const std::string& text);

}  // namespace testproc
