/*
 * Checks cancellation before time, so a deadline both cancelled and past reports ErrCanceled.
 */
#include "internal/base/deadline.h"

namespace base {

Duration Deadline::Remaining() const { return when_ - clock_.Monotonic(); }

Error Deadline::Err() const {
  if (canceled_.load()) return ErrCanceled;
  if (clock_.Monotonic() >= when_) return ErrDeadlineExceeded;
  return {};
}

Error Deadline::Wait(Duration d, Sleeper& sleeper) const {
  if (Error e = Err(); !e.ok()) return e;
  Duration left = Remaining();
  // A wait exactly as long as the time left also ends in an error.
  if (left <= d) {
    sleeper.Sleep(left);
    if (canceled_.load()) return ErrCanceled;
    return ErrDeadlineExceeded;
  }
  sleeper.Sleep(d);
  return Err();
}

}  // namespace base
