// A test-only LD_PRELOAD shim that gives a process a clock of the test's choosing on which
// waiting takes no time: a simulated day of pacing (a 400-second deadline, 1.2 s between
// calls, retry waits) passes in the real time of the work alone.
//
// Both readings move with the real monotonic clock plus the time "slept" so far. Every timed
// wait (nanosleep, clock_nanosleep, usleep, pthread_cond_timedwait, pthread_cond_clockwait)
// returns at once, as if its time had run out, and moves both readings forward by what it
// would have waited. A condition wait returns ETIMEDOUT without releasing its mutex, so it
// fits a process whose timed waits are pauses nobody ends early (no stop request arrives
// during a season): that is the command's case.
//
// FB_SEASON_WALL_START  the wall clock at the start, in Unix seconds (required: without it the
//                       shim changes nothing)
//
// Wall readings: CLOCK_REALTIME (and its coarse and TAI forms) through clock_gettime,
// gettimeofday and time. Monotonic readings: CLOCK_MONOTONIC, its raw and coarse forms and
// CLOCK_BOOTTIME. CPU-time clocks pass through.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime;
static int active;
static long long wall_start_ns;
static long long mono_start_ns;
static long long slept_ns;  // the waits skipped so far; atomic

static long long to_ns(const struct timespec* ts) {
  return (long long)ts->tv_sec * 1000000000LL + ts->tv_nsec;
}

static struct timespec from_ns(long long ns) {
  struct timespec ts = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  return ts;
}

static long long real_monotonic_ns(void) {
  struct timespec ts;
  real_clock_gettime(CLOCK_MONOTONIC, &ts);
  return to_ns(&ts);
}

__attribute__((constructor)) static void init(void) {
  // POSIX guarantees that dlsym's object pointer converts to a function pointer.
  void* sym = dlsym(RTLD_NEXT, "clock_gettime");
  memcpy(&real_clock_gettime, &sym, sizeof sym);
  const char* start = getenv("FB_SEASON_WALL_START");
  if (start == NULL || *start == '\0') return;
  active = 1;
  wall_start_ns = atoll(start) * 1000000000LL;
  mono_start_ns = real_monotonic_ns();
}

static int is_wall(clockid_t id) {
  return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE || id == CLOCK_TAI;
}

static int is_monotonic(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
         id == CLOCK_BOOTTIME;
}

static long long slept(void) { return __atomic_load_n(&slept_ns, __ATOMIC_SEQ_CST); }

// The reading of `id` now, in nanoseconds; -1 for a clock the shim leaves alone.
static long long now_ns(clockid_t id) {
  if (is_monotonic(id)) return real_monotonic_ns() + slept();
  if (is_wall(id)) return wall_start_ns + (real_monotonic_ns() - mono_start_ns) + slept();
  return -1;
}

static void skip(long long ns) {
  if (ns > 0) __atomic_add_fetch(&slept_ns, ns, __ATOMIC_SEQ_CST);
}

// Skips the wait until `deadline` on `id` (absolute), or for `deadline` (relative).
static void skip_until(clockid_t id, const struct timespec* deadline, int absolute) {
  if (!absolute) {
    skip(to_ns(deadline));
    return;
  }
  long long now = now_ns(id);
  if (now >= 0) skip(to_ns(deadline) - now);
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  if (!active) return real_clock_gettime(id, ts);
  long long now = now_ns(id);
  if (now < 0) return real_clock_gettime(id, ts);
  *ts = from_ns(now);
  return 0;
}

#include "testing/process/clock_readers.h"

int nanosleep(const struct timespec* req, struct timespec* rem) {
  if (!active) {
    typedef int (*fn)(const struct timespec*, struct timespec*);
    fn real;
    void* sym = dlsym(RTLD_NEXT, "nanosleep");
    memcpy(&real, &sym, sizeof sym);
    return real(req, rem);
  }
  skip(to_ns(req));
  if (rem != NULL) *rem = from_ns(0);
  return 0;
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec* req, struct timespec* rem) {
  if (!active) {
    typedef int (*fn)(clockid_t, int, const struct timespec*, struct timespec*);
    fn real;
    void* sym = dlsym(RTLD_NEXT, "clock_nanosleep");
    memcpy(&real, &sym, sizeof sym);
    return real(id, flags, req, rem);
  }
  skip_until(id, req, (flags & TIMER_ABSTIME) != 0);
  if (rem != NULL) *rem = from_ns(0);
  return 0;
}

int usleep(useconds_t us) {
  struct timespec ts = from_ns((long long)us * 1000LL);
  return nanosleep(&ts, NULL);
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t id,
                           const struct timespec* deadline) {
  if (!active) {
    typedef int (*fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    fn real;
    void* sym = dlsym(RTLD_NEXT, "pthread_cond_clockwait");
    memcpy(&real, &sym, sizeof sym);
    return real(cond, mutex, id, deadline);
  }
  skip_until(id, deadline, 1);
  return ETIMEDOUT;
}

// A condition variable's default clock is the wall clock.
int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* deadline) {
  if (!active) {
    typedef int (*fn)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    fn real;
    void* sym = dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2");
    if (sym == NULL) sym = dlsym(RTLD_NEXT, "pthread_cond_timedwait");
    memcpy(&real, &sym, sizeof sym);
    return real(cond, mutex, deadline);
  }
  skip_until(CLOCK_REALTIME, deadline, 1);
  return ETIMEDOUT;
}
