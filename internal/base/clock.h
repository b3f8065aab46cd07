// The wall clock and sleeping, behind small interfaces so that tests can run pacing,
// deadlines and midnight cases in milliseconds. The real implementations are process-wide
// singletons and thread-safe. Local time follows the process's time zone (TZ).
#pragma once

#include <chrono>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(Duration d) = 0;
};

Clock& RealClock();
Sleeper& RealSleeper();

}  // namespace base
