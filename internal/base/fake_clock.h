// A test clock that is also a sleeper: Sleep advances the time at once and records the
// duration. Thread-safe, so a test may read it while the code under test sleeps on it.
#pragma once

#include <mutex>
#include <vector>

#include "internal/base/clock.h"

namespace base {

class FakeClock final : public Clock, public Sleeper {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Sleep(Duration d) override {
    std::lock_guard lock(mu_);
    if (d > Duration::zero()) now_ += std::chrono::duration_cast<TimePoint::duration>(d);
    sleeps_.push_back(d);
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  void Set(TimePoint t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  std::vector<Duration> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::vector<Duration> sleeps_;
};

}  // namespace base
