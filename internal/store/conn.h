// The DB's one connection and the slot that serialises its use (DB::Conn, declared in db.h):
// a statement, or an open Rows, holds the slot; a statement of another thread waits for it,
// and one of the thread that holds it fails at once (it would wait for itself). The
// connection is opened by the first statement that needs it, with the name's connection
// parameters, and waits for locks through the busy handler here.
//
// Private to the store (db.cpp, migrate.cpp, open.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/store/db.h"
#include "internal/store/params.h"
#include "internal/store/readonly.h"
#include "internal/store/statement.h"

namespace store {
namespace internal {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
// A look that must leave the file as it was: no creation, no journal, no write.
constexpr int kReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

// Opens `params.filename` through its VFS with `flags` into `h` and returns SQLite's result
// code. `h` holds whatever handle SQLite gave, also on a failure (for its message).
int openHandle(const ConnParams& params, int flags, Handle& h);

}  // namespace internal

struct DB::Conn {
  std::string name;

  base::Mutex mu;
  base::CondVar freed;
  bool inUse GUARDED_BY(mu) = false;
  std::thread::id holder GUARDED_BY(mu);  // of the slot, while inUse
  bool closed GUARDED_BY(mu) = false;
  const base::Clock* clock GUARDED_BY(mu) = &base::RealClock();

  // Owned by the slot's holder.
  internal::Handle db;
  internal::Trace trace;
  std::string begin = "BEGIN";
  // The _busy_timeout, and when the current wait for a lock began.
  std::chrono::milliseconds busyTimeout{0};
  std::chrono::steady_clock::time_point busySince;
  // Set once before the connection opens (Open's options).
  std::function<bool()> stopWaiting;
  // Set by busyWait when stopWaiting ended a wait; never cleared. Read on any thread
  // (DB::StoppedWaiting).
  std::atomic<bool> stoppedWaiting{false};
  // Set by OpenReadOnly before the first statement: kReadOnlyFlags, the name's _pragma
  // parameters left out (they are for a connection that writes).
  bool readOnly = false;
  // What OpenReadOnly found on the disk and how it opens the file (see readonly.h).
  std::optional<internal::ReadOnlyLook> look;

  // SQLite's busy handler: called with the number of earlier calls for the same lock; a
  // non-zero return tries again. Waits out the _busy_timeout as sqlite3_busy_timeout would,
  // but in slices of at most kBusySlice, and gives up as soon as stopWaiting says so, so a
  // stop of the run never waits out a long lock.
  static int busyWait(void* self, int count);

  // Holds the slot for one call and gives it back on every way out.
  class Lease {
   public:
    explicit Lease(Conn* c) : c_(c) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    void reset() {
      if (c_ != nullptr) std::exchange(c_, nullptr)->release();
    }
    // Hands the slot on to another Lease without giving it back.
    void disarm() { c_ = nullptr; }

   private:
    Conn* c_;
  };

  // Waits for the slot and takes it; an error when the handle is closed or this thread holds
  // the slot already (kRowsOpenText).
  base::Error acquire();
  void release();

  // Opens the connection on first use (the slot must be held).
  base::Error ensureOpen();
};

}  // namespace store
