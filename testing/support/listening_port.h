// Test helper: the port a child process listens on. A server of another make (nghttpd) is
// started on port 0, and the test reads the port the kernel gave it from /proc instead of
// choosing a "free" port beforehand, which another process may take in between.
// Test-only; thread-safe (it only reads /proc).
#pragma once

#include <chrono>

namespace testsupport {

// The port of a TCP socket that process `pid` listens on at 127.0.0.1, as soon as it
// listens; 0 when it does not within `timeout`, or has ended.
int ListeningPort(int pid, std::chrono::milliseconds timeout);

}  // namespace testsupport
