// fb-kill-at: runs a program and kills it with SIGKILL at a chosen moment, for crash tests.
//
//   fb-kill-at [--after TEXT [--nth K]] --delay-us N [--log FILE] -- PROGRAM [ARGS...]
//   fb-kill-at --aim STEP [--log FILE] -- PROGRAM [ARGS...]
//   fb-kill-at --count FILE [--log FILE] -- PROGRAM [ARGS...]
//
// Without --after the kill comes N microseconds after the start; with it, N microseconds
// after the K-th (default first) line of the program's standard error that contains TEXT.
// With --aim the program kills itself at a step of its store writes that STEP names
// ("transaction 2 3": before the third write of the second ticker's transaction), through
// the fb-kill-shim preloaded into it; with --count the shim counts those steps into FILE
// instead (kill_shim.c has both formats).
// The program inherits the environment. Its standard error is copied to FILE (or dropped).
// Prints one line on standard output: "killed at <milliseconds since start> ms" (when it
// died of SIGKILL, as this process saw it) or, when the program ended otherwise,
// "exited <status>" ("signal <n>" for another signal). Exit status 0, or 2 for bad usage and
// 1 when the program cannot be started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int usage() {
  std::fputs(
      "usage: fb-kill-at [--after TEXT [--nth K]] --delay-us N [--log FILE] -- PROGRAM "
      "[ARGS...]\n"
      "       fb-kill-at --aim STEP | --count FILE [--log FILE] -- PROGRAM [ARGS...]\n",
      stderr);
  return 2;
}

long long micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> after;
  long nth = 1;
  long long delayUs = -1;
  std::string logFile, aim, count;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) return usage();
    if (a == "--after") {
      after = argv[++i];
    } else if (a == "--nth") {
      nth = std::strtol(argv[++i], nullptr, 10);
    } else if (a == "--delay-us") {
      delayUs = std::strtoll(argv[++i], nullptr, 10);
    } else if (a == "--log") {
      logFile = argv[++i];
    } else if (a == "--aim") {
      aim = argv[++i];
    } else if (a == "--count") {
      count = argv[++i];
    } else {
      return usage();
    }
  }
  const bool byShim = !aim.empty() || !count.empty();
  if (i >= argc || (delayUs < 0 && !byShim) || (delayUs >= 0 && byShim) || nth < 1) {
    return usage();
  }
  // The child's environment: ours, and for the shim its variables.
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (byShim && (v.starts_with("LD_PRELOAD=") || v.starts_with("FB_KILL_") ||
                   v.starts_with("ASAN_OPTIONS="))) {
      continue;
    }
    envStore.emplace_back(v);
  }
  if (byShim) {
    envStore.push_back(std::string("LD_PRELOAD=") + FB_KILL_SHIM);
    envStore.push_back(aim.empty() ? "FB_KILL_COUNT=" + count : "FB_KILL_AIM=" + aim);
    // The shim comes first, before a sanitizer's runtime.
    const char* asan = std::getenv("ASAN_OPTIONS");
    envStore.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                       (asan != nullptr && *asan != '\0' ? ":" : "") + "verify_asan_link_order=0");
  }
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  FILE* log = logFile.empty() ? nullptr : std::fopen(logFile.c_str(), "w");
  if (!logFile.empty() && log == nullptr) {
    std::perror(logFile.c_str());
    return 1;
  }
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[i], &actions, nullptr, argv + i, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(errPipe[1]);
  if (rc != 0) {
    std::fprintf(stderr, "fb-kill-at: %s: %s\n", argv[i], std::strerror(rc));
    return 1;
  }

  std::optional<Clock::time_point> killAt;
  if (!after && !byShim) killAt = start + std::chrono::microseconds(delayUs);
  std::string pending;  // the unfinished last line of stderr
  long seen = 0;
  bool open = true, killed = false;
  long long killedAt = 0;
  while (open) {
    int timeoutMs = -1;
    if (killAt && !killed) {
      auto left = *killAt - Clock::now();
      if (left <= Clock::duration::zero()) {
        kill(pid, SIGKILL);
        killed = true;
        killedAt = micros(Clock::now() - start);
        continue;
      }
      // Sleep the last stretch precisely rather than round it to poll's milliseconds.
      if (left < std::chrono::milliseconds(2)) {
        usleep(static_cast<useconds_t>(micros(left)));
        continue;
      }
      timeoutMs = static_cast<int>(micros(left) / 1000) - 1;
    }
    pollfd p{errPipe[0], POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    char buf[4096];
    ssize_t got = read(errPipe[0], buf, sizeof buf);
    if (got <= 0) {
      open = false;
      break;
    }
    if (log != nullptr) std::fwrite(buf, 1, static_cast<size_t>(got), log);
    if (after && !killAt) {
      pending.append(buf, static_cast<size_t>(got));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        if (pending.substr(0, nl).find(*after) != std::string::npos && ++seen == nth) {
          killAt = Clock::now() + std::chrono::microseconds(delayUs);
        }
        pending.erase(0, nl + 1);
      }
    }
  }
  // Its standard error closes when it dies: the moment of a kill by the shim.
  if (!killed) killedAt = micros(Clock::now() - start);
  close(errPipe[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (log != nullptr) std::fclose(log);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    std::printf("killed at %.3f ms\n", static_cast<double>(killedAt) / 1000);
  } else if (WIFEXITED(status)) {
    std::printf("exited %d\n", WEXITSTATUS(status));
  } else {
    std::printf("signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  return 0;
}
