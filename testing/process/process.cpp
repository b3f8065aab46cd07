/*
 * Runs a child process to its end while collecting its stdout and stderr, and splits captured log
 * text into messages. Run connects the streams, spawns the child and polls until both streams
 * close or time runs out, sending signals once a given text appears in stderr. The child is reaped
 * after that loop, which is where its exit code or ending signal comes from.
 */
#include "testing/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace testproc {

std::map<std::string, std::string> BaseEnv() {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

Result Run(const Launch& launch) {
  Result result;
  int errPipe[2], outPipe[2];
  if (launch.stderrIsTerminal) {
    // [0] the master we read, [1] the slave the child writes to.
    if (openpty(&errPipe[0], &errPipe[1], nullptr, nullptr, nullptr) != 0) return result;
    // openpty takes no close-on-exec flag, so it is set here. The dup2 actions below give the
    // child copies without the flag, as descriptors 1 and 2.
    fcntl(errPipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(errPipe[1], F_SETFD, FD_CLOEXEC);
  } else if (pipe2(errPipe, O_CLOEXEC) != 0) {
    return result;
  }
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  std::vector<std::string> argStore{launch.program};
  argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  // These pointers lead into argStore, which must be complete by now: a later insertion could move
  // its strings.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : launch.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, launch.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see the end of a stream.
  close(errPipe[1]);
  close(outPipe[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    result.stderrText = std::string("spawn failed: ") + std::strerror(rc);
    close(errPipe[0]);
    close(outPipe[0]);
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + launch.timeout;
  bool errOpen = true, outOpen = true, killed = false;
  std::optional<std::chrono::steady_clock::time_point> nextSignal;
  int signalsLeft = launch.signalCount;
  while (errOpen || outOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The loop ends without draining the pipes; waitpid below still collects the killed child.
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // poll ignores an entry with a negative descriptor, so a closed stream no longer wakes the
    // loop.
    pollfd fds[2] = {{errOpen ? errPipe[0] : -1, POLLIN, 0},
                     {outOpen ? outPipe[0] : -1, POLLIN, 0}};
    // The wait is capped at 10 ms so that a delayed signal goes out close to its time even when
    // the child prints nothing.
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 10)));
    if (n < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      // An error counts as the end too: on Linux, reading a terminal's master fails with EIO once
      // the slave side is closed.
      if (got <= 0) {
        (i == 0 ? errOpen : outOpen) = false;
        continue;
      }
      (i == 0 ? result.stderrText : result.stdoutText).append(buf, static_cast<size_t>(got));
    }
    // The whole text so far is searched, so a marker split between two reads is still found.
    if (!killed && launch.killWhenStderrHas &&
        result.stderrText.find(*launch.killWhenStderrHas) != std::string::npos) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The text only starts the clock. With a count of 2 and a delay of 100 ms, signals are due
    // about 100 and 200 ms after it is seen; the set nextSignal prevents a restart.
    if (launch.signalWhenStderrHas && !nextSignal && signalsLeft > 0 &&
        result.stderrText.find(*launch.signalWhenStderrHas) != std::string::npos) {
      nextSignal = std::chrono::steady_clock::now() + launch.signalDelay;
    }
    if (nextSignal && signalsLeft > 0 && std::chrono::steady_clock::now() >= *nextSignal) {
      kill(pid, launch.signalToSend);
      --signalsLeft;
      *nextSignal += launch.signalDelay;
    }
  }
  close(errPipe[0]);
  close(outPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::vector<std::string> LogMessages(const std::string& text) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t pos = 0;
  // A final newline adds no empty message, but blank lines inside stay: "a\n\nb\n" gives "a", ""
  // and "b".
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    std::smatch m;
    // Only a stamp at the start of the line is cut, with its trailing space; other lines are kept
    // whole.
    if (std::regex_search(line, m, kStamp)) line = line.substr(static_cast<size_t>(m.length(0)));
    lines.push_back(line);
  }
  return lines;
}

}  // namespace testproc
