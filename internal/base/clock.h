// The clocks and sleeping, behind small interfaces so that tests can run pacing, deadlines,
// midnight cases and clock steps in milliseconds. The real implementations are process-wide
// singletons and thread-safe. Local time follows the process's time zone (TZ).
//
// A Clock has two readings. Now() is the wall clock (the calendar: dates, stamps, fetched_at,
// the metrics' timestamps); it can be stepped, forward or back, by time sync or an operator.
// Monotonic() only ever moves forward with the time that passes and is what every span of a
// run is measured on (the deadline, pauses, retry waits, the time left, the run's length), so
// a step of the wall clock neither ends nor stretches a run.
#pragma once

#include <chrono>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // The wall clock.
  virtual TimePoint Now() const = 0;
  // The monotonic clock: its origin means nothing, only differences do.
  virtual MonoTime Monotonic() const = 0;
};

// Sleeps are spans of time, so a real sleeper sleeps on the monotonic clock.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void Sleep(Duration d) = 0;
};

// system_clock and steady_clock.
Clock& RealClock();
Sleeper& RealSleeper();

}  // namespace base
