// A cancellable deadline shared by every API call of a run.
//
// The deadline is a span on its clock's monotonic reading: it ends once that reading reaches
// When(), or earlier when it is cancelled (released). A step of the wall clock, forward or
// back, neither ends it early nor stretches it. Err() is then ErrDeadlineExceeded or
// ErrCanceled, empty while it is live. Safe to share between threads: Cancel may be called
// from any thread.
#pragma once

#include <atomic>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace base {

inline constexpr char kDeadlineExceededText[] = "deadline exceeded";
inline constexpr char kCanceledText[] = "deadline canceled";
constinit inline const Error ErrDeadlineExceeded =
    Error(Error::SentinelText{kDeadlineExceededText});
constinit inline const Error ErrCanceled = Error(Error::SentinelText{kCanceledText});

class Deadline {
 public:
  // Every constructor keeps a reference to `clock`: it must remain live while this Deadline is
  // in use. Wait keeps no reference to its sleeper beyond the call.
  // A deadline at `when` on the monotonic reading of `clock`.
  Deadline(const Clock& clock, MonoTime when) : clock_(clock), when_(when) {}
  // A deadline at the wall time `when` as the clock reads now: `when - clock.Now()` from now
  // on the monotonic reading, fixed here, so later steps of the wall clock do not move it.
  Deadline(const Clock& clock, TimePoint when)
      : Deadline(clock, clock.Monotonic() +
                            std::chrono::duration_cast<MonoTime::duration>(when - clock.Now())) {}
  // A deadline `d` from now.
  static Deadline After(const Clock& clock, Duration d) {
    return Deadline(clock, clock.Monotonic() + std::chrono::duration_cast<MonoTime::duration>(d));
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const Clock& clock() const { return clock_; }
  MonoTime When() const { return when_; }
  // Time left before the deadline ends (zero or negative once it has ended).
  Duration Remaining() const;
  Error Err() const;
  void Cancel() { canceled_.store(true); }

  // Sleeps `d` on `sleeper`, unless the deadline ends first: then it sleeps only until the
  // deadline and returns its error. Returns the error at once when it has already ended.
  Error Wait(Duration d, Sleeper& sleeper) const;

 private:
  const Clock& clock_;
  MonoTime when_;
  std::atomic<bool> canceled_{false};
};

}  // namespace base
