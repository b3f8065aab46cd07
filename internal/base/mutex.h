// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis
// understands (internal/base/thread_annotations.h): std::mutex with the attributes the
// standard library leaves out, after LevelDB's port::Mutex.
//
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   ...
//   base::MutexLock lock(mu_);   // held until the end of the scope
//   ++count_;
//
// A CondVar waits with the mutex held (the analysis checks that) and holds it again when the
// wait returns. Not copyable or movable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/base/thread_annotations.h"

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the mutex is held here (in a callback run under it); checks nothing.
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu`, waits for a notification (or a spurious wake-up) and takes `mu` again.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits until `done()` holds; `done` runs with `mu` held.
  template <class Pred>
  void Wait(Mutex& mu, Pred done) REQUIRES(mu) {
    while (!done()) Wait(mu);
  }
  // As Wait, but gives up after `timeout`; returns done() as it was last seen.
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex& mu, std::chrono::duration<Rep, Period> timeout, Pred done) REQUIRES(mu) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
      const auto status = cv_.wait_until(lock, until);
      lock.release();
      if (status == std::cv_status::timeout) return done();
    }
    return true;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace base
