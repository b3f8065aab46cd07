// Runs a built program as a child process for tests: arguments, a chosen environment, its
// standard error captured, an optional early stop once a line appears, a time limit.
// Test-only; one Process per child; not thread-safe.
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

// A run of the built command `program` with `args`, in BaseEnv() with DB_PATH set to `dbPath`
// and SECTORS_API_KEY to `key` (each left out when not given), and a limit of 60 s. The
// tests' one way to start the command; they add what else their case needs.
Launch Command(std::string program, std::vector<std::string> args,
               std::optional<std::string> dbPath, std::optional<std::string> key);

Result Run(const Launch& launch);

// Lines of `text` with the leading "YYYY/MM/DD HH:MM:SS " of each log entry removed; lines
// without that prefix are kept as they are.
std::vector<std::string> LogMessages(const std::string& text);

}  // namespace testproc
