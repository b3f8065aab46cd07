// A test-only LD_PRELOAD shim that steps the wall clock of a process forward or back once,
// partway through its run, as time sync does after a boot. Only the wall clock moves:
// CLOCK_REALTIME (and its coarse and TAI forms) as read by clock_gettime, gettimeofday and
// time. CLOCK_MONOTONIC, CLOCK_BOOTTIME and the rest pass through untouched.
//
// FB_CLOCK_STEP_SECONDS  the step in seconds (negative: back); none when unset or 0
// FB_CLOCK_STEP_AFTER_MS when to step, in monotonic milliseconds after the process started
//                        (default 0: from the start)
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime;
static long long step_seconds;
static long long after_ns;
static long long start_ns;

static long long monotonic_ns(void) {
  struct timespec ts;
  real_clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

__attribute__((constructor)) static void init(void) {
  // POSIX guarantees that dlsym's object pointer converts to a function pointer.
  void* sym = dlsym(RTLD_NEXT, "clock_gettime");
  memcpy(&real_clock_gettime, &sym, sizeof sym);
  const char* step = getenv("FB_CLOCK_STEP_SECONDS");
  const char* after = getenv("FB_CLOCK_STEP_AFTER_MS");
  step_seconds = step != NULL ? atoll(step) : 0;
  after_ns = after != NULL ? atoll(after) * 1000000LL : 0;
  start_ns = monotonic_ns();
}

// The offset to add to a wall clock reading now.
static long long offset_seconds(void) {
  if (step_seconds == 0 || monotonic_ns() - start_ns < after_ns) return 0;
  return step_seconds;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  int rc = real_clock_gettime(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI)) {
    ts->tv_sec += offset_seconds();
  }
  return rc;
}

#include "testing/process/clock_readers.h"
