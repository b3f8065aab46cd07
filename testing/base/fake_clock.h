// A test clock that is also a sleeper. Both readings start together and move together: Sleep
// advances them at once and records the duration, Advance moves them without a record. Set
// and Step move the wall reading alone, as a clock step does (time sync, an operator), and
// leave the monotonic reading where it is. Thread-safe, so a test may read it while the code
// under test sleeps on it. Test-only (namespace testbase, the test doubles of internal/base).
#pragma once

#include <mutex>
#include <vector>

#include "internal/base/clock.h"

namespace testbase {

class FakeClock final : public base::Clock, public base::Sleeper {
 public:
  using Duration = base::Duration;
  using MonoTime = base::MonoTime;
  using TimePoint = base::TimePoint;

  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  MonoTime Monotonic() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  void Sleep(Duration d) override {
    std::lock_guard lock(mu_);
    if (d > Duration::zero()) move(d);
    sleeps_.push_back(d);
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    move(d);
  }
  // Steps the wall reading to `t`.
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // Steps the wall reading by `d` (negative: back).
  void Step(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  std::vector<Duration> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  void move(Duration d) {
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  }

  mutable std::mutex mu_;
  TimePoint now_;
  // An origin far from zero, so that a test's mistaken mix of the two readings shows.
  MonoTime mono_ = MonoTime{} + std::chrono::hours(1000);
  std::vector<Duration> sleeps_;
};

}  // namespace testbase
