// Test helper: joins a thread however the scope ends. A failed ASSERT returns from the test
// early, and a std::thread still joinable then would end the whole test binary
// (std::terminate) instead of reporting the failure; the guard first runs `finish`, which
// tells the thread to stop (a flag, a release, the server it waits on going away), then joins.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace testsupport {

class JoinGuard {
 public:
  explicit JoinGuard(std::thread& thread, std::function<void()> finish = {})
      : thread_(thread), finish_(std::move(finish)) {}
  ~JoinGuard() {
    if (!thread_.joinable()) return;
    if (finish_) finish_();
    thread_.join();
  }
  JoinGuard(const JoinGuard&) = delete;
  JoinGuard& operator=(const JoinGuard&) = delete;

 private:
  std::thread& thread_;
  std::function<void()> finish_;
};

}  // namespace testsupport
