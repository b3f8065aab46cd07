// Test helper: sets the process's time zone (TZ) for one scope and puts the old value back.
// Not thread-safe: TZ is process-wide.
#pragma once

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace testbase {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace testbase
