// The pacing of a run: the run's deadline and the pauses after each call. Plain values, which
// the planners and the run engine take and main.cpp sets to the product's constants; tests
// shorten them. Thread-safe as any plain value.
#pragma once

#include <chrono>

#include "internal/base/clock.h"

namespace backfill {

struct Pacing {
  base::Duration runTimeout = std::chrono::seconds(400);  // one deadline for the whole run
  base::Duration pauseAfterAnswer = std::chrono::milliseconds(1200);
  base::Duration pauseAfterError = std::chrono::seconds(2);
};

}  // namespace backfill
