/*
 * Runs promtool as a child process through Run; both checks ask HavePromtool first and start
 * nothing when the configured path is empty.
 */
#include "testing/process/promtool.h"

namespace testproc {

namespace {
constexpr char kPromtool[] = FB_PROMTOOL;
}

bool HavePromtool() { return kPromtool[0] != '\0'; }

std::string PromtoolMetricsProblems(const std::string& path) {
  if (!HavePromtool()) return "";
  // It reads the text from its standard input.
  Launch launch{.program = "/bin/sh",
                .args = {"-c", "exec \"$0\" check metrics <\"$1\" 2>&1", kPromtool, path},
                .env = BaseEnv()};
  // The shell gets both paths as $0 and $1, so it never parses their characters; exec makes the
  // exit status promtool's own.
  const Result r = Run(launch);
  // Output counts as a problem even with exit status 0.
  if (r.exitCode == 0 && r.stdoutText.empty() && r.stderrText.empty()) return "";
  return "promtool check metrics " + path + " (exit status " + std::to_string(r.exitCode) + "):\n" +
         r.stdoutText + r.stderrText;
}

Result PromtoolTestRules(const std::vector<std::string>& files) {
  if (!HavePromtool()) return Result{};
  Launch launch{.program = kPromtool, .env = BaseEnv()};
  launch.args = {"test", "rules"};
  launch.args.insert(launch.args.end(), files.begin(), files.end());
  launch.timeout = std::chrono::minutes(5);
  return Run(launch);
}

}  // namespace testproc
