// fb-kill-shim: an LD_PRELOAD shim for the crash test that kills the command with SIGKILL at
// a chosen step of its writes, so that a short run hits every moment that matters: inside the
// migrations, inside a ticker's write transaction, during its commit, in the pause after it.
// fb-kill-at (kill_at.cpp) preloads it for its --aim option.
//
// It follows the database file (DB_PATH, a plain path), its rollback journal (the same name
// with "-journal") and the command's log on standard error, and counts store steps: a write
// to the database or the journal, an fsync or fdatasync, the journal's deletion. The log's
// k-th "spend 1 credits" line starts ticker k's part; its transaction is the journal's writes
// up to the journal's first sync; its commit the steps from there to the journal's deletion
// (the commit point of a rollback journal), inclusive.
//
// FB_KILL_AIM (one of)
//   migration K      before the step that is the K-th store step of the run, while the log
//                    has no "backfilling" line yet (the migrations)
//   transaction N K  before the K-th write of ticker N's transaction
//   commit N K       before the K-th step of ticker N's commit
//   pause N US       US microseconds after ticker N's journal is deleted (its pause)
// FB_KILL_COUNT=FILE instead counts, and appends to FILE at exit one line "migration M" and
// per ticker "ticker N transaction T commit C": the ranges the aims are drawn from.
// A kill is the process's own SIGKILL, so it lands exactly there. Not thread-safe beyond what
// the command needs: it writes its store and its log from one thread.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { kNone, kMigration, kTransaction, kCommit, kPause };
enum { kMaxFd = 4096, kMaxTickers = 64 };
enum { kOther = 0, kDatabase = 1, kJournal = 2 };

static int aim = kNone;
static long aim_ticker, aim_step;
static const char* count_file;
static char db_path[4096], journal_path[4200];

static unsigned char fd_kind[kMaxFd];
static int backfilling;       // the "backfilling" line was written
static long spends;           // "spend" lines so far: the ticker whose part this is
static int in_commit;         // the ticker's journal has had its first sync
static long migration_steps;  // store steps before "backfilling"
static long tx_writes[kMaxTickers + 1], commit_steps[kMaxTickers + 1];

#define REAL(name, type)                   \
  static type real_##name(void) {          \
    static type fn;                        \
    if (fn == NULL) {                      \
      void* sym = dlsym(RTLD_NEXT, #name); \
      memcpy(&fn, &sym, sizeof sym);       \
    }                                      \
    return fn;                             \
  }

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);
typedef int (*fd_fn)(int);
typedef int (*unlink_fn)(const char*);
REAL(open, open_fn)
REAL(open64, open_fn)
REAL(openat, openat_fn)
REAL(openat64, openat_fn)
REAL(write, write_fn)
REAL(pwrite, pwrite_fn)
REAL(pwrite64, pwrite64_fn)
REAL(fsync, fd_fn)
REAL(fdatasync, fd_fn)
REAL(close, fd_fn)
REAL(unlink, unlink_fn)

static void die(void) { kill(getpid(), SIGKILL); }

static void report(void) {
  FILE* f = fopen(count_file, "a");
  if (f == NULL) return;
  fprintf(f, "migration %ld\n", migration_steps);
  for (long n = 1; n <= spends && n <= kMaxTickers; ++n) {
    fprintf(f, "ticker %ld transaction %ld commit %ld\n", n, tx_writes[n], commit_steps[n]);
  }
  fclose(f);
}

__attribute__((constructor)) static void init(void) {
  const char* db = getenv("DB_PATH");
  if (db == NULL || strchr(db, '?') != NULL || strncmp(db, "file:", 5) == 0) return;
  snprintf(db_path, sizeof db_path, "%s", db);
  snprintf(journal_path, sizeof journal_path, "%s-journal", db);
  count_file = getenv("FB_KILL_COUNT");
  if (count_file != NULL && *count_file != '\0') {
    atexit(report);
    return;
  }
  count_file = NULL;
  const char* wanted = getenv("FB_KILL_AIM");
  if (wanted == NULL) return;
  char name[32];
  long a = 0, b = 0;
  int got = sscanf(wanted, "%31s %ld %ld", name, &a, &b);
  if (got == 2 && strcmp(name, "migration") == 0) {
    aim = kMigration;
    aim_step = a;
  } else if (got == 3 && (strcmp(name, "transaction") == 0 || strcmp(name, "commit") == 0 ||
                          strcmp(name, "pause") == 0)) {
    aim = name[0] == 't' ? kTransaction : name[0] == 'c' ? kCommit : kPause;
    aim_ticker = a;
    aim_step = b;
  }
}

static void track(int fd, const char* path) {
  if (fd < 0 || fd >= kMaxFd || path == NULL || db_path[0] == '\0') return;
  fd_kind[fd] = strcmp(path, db_path) == 0        ? kDatabase
                : strcmp(path, journal_path) == 0 ? kJournal
                                                  : kOther;
}

static int kind(int fd) { return fd >= 0 && fd < kMaxFd ? fd_kind[fd] : kOther; }

// A store step is about to happen; `journal_write` and `journal_sync` say what it is.
static void step(int journal_write, int journal_sync, int journal_gone) {
  if (!backfilling) {
    ++migration_steps;
    if (aim == kMigration && migration_steps == aim_step) die();
    return;
  }
  if (spends < 1 || spends > kMaxTickers) return;
  if (!in_commit && journal_sync) in_commit = 1;
  if (!in_commit) {
    if (!journal_write) return;
    ++tx_writes[spends];
    if (aim == kTransaction && spends == aim_ticker && tx_writes[spends] == aim_step) die();
    return;
  }
  ++commit_steps[spends];
  if (aim == kCommit && spends == aim_ticker && commit_steps[spends] == aim_step) die();
  if (journal_gone) in_commit = 0;
}

// After ticker N's journal is gone: the kill comes from a timer, inside the pause.
static void arm_pause(void) {
  struct sigevent ev;
  memset(&ev, 0, sizeof ev);
  ev.sigev_notify = SIGEV_SIGNAL;
  ev.sigev_signo = SIGKILL;
  timer_t timer;
  if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) die();
  struct itimerspec when;
  memset(&when, 0, sizeof when);
  long us = aim_step > 0 ? aim_step : 1;
  when.it_value.tv_sec = us / 1000000;
  when.it_value.tv_nsec = (us % 1000000) * 1000;
  timer_settime(timer, 0, &when, NULL);
}

static void logged(int fd, const void* buf, size_t n) {
  if (fd != STDERR_FILENO) return;
  if (memmem(buf, n, "backfilling", 11) != NULL) backfilling = 1;
  for (const char* p = buf;
       (p = memmem(p, n - (size_t)(p - (const char*)buf), "spend 1 credits", 15)) != NULL;
       p += 15) {
    ++spends;
    in_commit = 0;
  }
}

// The open calls: the real one, then the descriptor's kind noted. `flags` and `path` are the
// wrapper's parameters; a mode follows them only with O_CREAT or O_TMPFILE.
#define OPENED(call)                                                           \
  va_list ap;                                                                  \
  va_start(ap, flags);                                                         \
  const int mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(ap, int) : 0; \
  va_end(ap);                                                                  \
  const int fd = call;                                                         \
  track(fd, path);                                                             \
  return fd

int open(const char* path, int flags, ...) { OPENED(real_open()(path, flags, mode)); }
int open64(const char* path, int flags, ...) { OPENED(real_open64()(path, flags, mode)); }
int openat(int dir, const char* path, int flags, ...) {
  OPENED(real_openat()(dir, path, flags, mode));
}
int openat64(int dir, const char* path, int flags, ...) {
  OPENED(real_openat64()(dir, path, flags, mode));
}

int close(int fd) {
  if (fd >= 0 && fd < kMaxFd) fd_kind[fd] = kOther;
  return real_close()(fd);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (kind(fd) != kOther) step(kind(fd) == kJournal, 0, 0);
  ssize_t rc = real_write()(fd, buf, n);
  logged(fd, buf, n);
  return rc;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (kind(fd) != kOther) step(kind(fd) == kJournal, 0, 0);
  return real_pwrite()(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
  if (kind(fd) != kOther) step(kind(fd) == kJournal, 0, 0);
  return real_pwrite64()(fd, buf, n, at);
}

int fsync(int fd) {
  step(0, kind(fd) == kJournal, 0);
  return real_fsync()(fd);
}

int fdatasync(int fd) {
  step(0, kind(fd) == kJournal, 0);
  return real_fdatasync()(fd);
}

int unlink(const char* path) {
  const int journal = journal_path[0] != '\0' && strcmp(path, journal_path) == 0;
  if (journal) step(0, 0, 1);
  int rc = real_unlink()(path);
  if (journal && backfilling && aim == kPause && spends == aim_ticker) arm_pause();
  return rc;
}
