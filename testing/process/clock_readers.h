// The wall clock's other two readers for an LD_PRELOAD clock shim: gettimeofday and time,
// both read through the shim's own clock_gettime, so a shim that moves the wall clock moves all
// three alike. Included once, by the shim's source, after its clock_gettime. Test-only.
#pragma once

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  int rc = clock_gettime(CLOCK_REALTIME, &ts);
  if (rc == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
