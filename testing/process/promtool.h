// promtool, the checker of Debian's prometheus package, on what the tests write: the metrics
// files of real runs (`promtool check metrics`) and series of those runs against the shipped
// alert rules (`promtool test rules`). The build finds it (FB_PROMTOOL); `scripts/deps --test`
// installs it and scripts/test configures with FB_REQUIRE_PROMTOOL, so the suite never goes
// without it there. Elsewhere, without promtool, the checks have nothing to say.
// Test-only; thread-safe (each call runs a child of its own).
#pragma once

#include <string>
#include <vector>

#include "testing/process/process.h"

namespace testproc {

// Whether the build found promtool.
bool HavePromtool();

// What `promtool check metrics` says about the file at `path`, with its exit status: empty
// when it has nothing to say (and when there is no promtool).
std::string PromtoolMetricsProblems(const std::string& path);

// `promtool test rules` over the files; without promtool an exit code of -1.
Result PromtoolTestRules(const std::vector<std::string>& files);

}  // namespace testproc
