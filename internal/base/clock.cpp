#include "internal/base/clock.h"

#include <thread>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
};

class ThreadSleeper final : public Sleeper {
 public:
  void Sleep(Duration d) override {
    // A relative sleep (nanosleep on CLOCK_MONOTONIC): a wall clock step does not move it.
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

Sleeper& RealSleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

}  // namespace base
