#include "cmd/foreign-backfill/run_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include "internal/base/escape.h"
#include "internal/store/db.h"

namespace backfill {
namespace {

// The run's byte, and the bytes that name its holder: kPidBase + pid. Both far beyond the
// largest database SQLite can write (2^32 pages of 64 KiB is 2^48 bytes) and its lock bytes.
constexpr off_t kRunByte = off_t{1} << 62;
constexpr off_t kPidBase = kRunByte + 1;
constexpr off_t kPidSpan = INT_MAX;

bool lockByte(int fd, off_t at) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// The process id of the run holding the lock, 0 when it cannot be told.
pid_t holder(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kPidBase;
  fl.l_len = kPidSpan;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK) return 0;
  return static_cast<pid_t>(fl.l_start - kPidBase);
}

}  // namespace

base::Error RunLock::Take(const std::string& dbPath) {
  if (fd_ >= 0) return {};
  auto file = store::DatabaseFile(dbPath);
  if (!file || file->empty()) return {};
  file_ = std::move(*file);
  // SQLite opens the file itself too; this descriptor only carries the lock.
  int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  if (!lockByte(fd, kRunByte)) {
    const int err = errno;
    const pid_t other = err == EAGAIN || err == EACCES ? holder(fd) : 0;
    ::close(fd);
    if (err != EAGAIN && err != EACCES) return {};  // no record locks here: run as before
    std::string who = "another foreign-backfill run";
    if (other > 0) who += " (pid " + std::to_string(other) + ")";
    return base::Error::New(who + " holds the database " + base::EscapeLogText(file_));
  }
  // Best effort: without it a refused run names no process.
  (void)lockByte(fd, kPidBase + ::getpid());
  fd_ = fd;
  return {};
}

// Closing the descriptor (the description's only one) drops both of its locks.
RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace backfill
