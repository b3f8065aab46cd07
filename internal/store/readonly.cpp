// The read-only look at a database. See readonly.h.
#include "internal/store/readonly.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/base/escape.h"
#include "internal/store/state.h"

namespace store::internal {
namespace {

// The file header's "read version" and "write version" bytes: 2 is WAL mode.
constexpr size_t kHeaderSize = 100;
constexpr size_t kReadVersionAt = 18, kWriteVersionAt = 19;
constexpr unsigned char kWalVersion = 2;

constexpr size_t kWalHeaderSize = 32, kFrameHeaderSize = 24;
constexpr uint32_t kWalMagic = 0x377f0682;  // | 1: checksums of big-endian words
// The byte of the -shm file that every connection to a WAL database holds a read lock on
// while it is open (SQLite's "dead man switch").
constexpr off_t kShmDeadManSwitch = 128;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The WAL's running checksum over `n` bytes (a multiple of 8), continuing `s`.
void checksum(const unsigned char* p, size_t n, bool bigEndianWords, std::array<uint32_t, 2>& s) {
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint32_t x0, x1;
    if (bigEndianWords) {
      x0 = bigEndian32(p + i);
      x1 = bigEndian32(p + i + 4);
    } else {
      x0 = uint32_t{p[i]} | (uint32_t{p[i + 1]} << 8) | (uint32_t{p[i + 2]} << 16) |
           (uint32_t{p[i + 3]} << 24);
      x1 = uint32_t{p[i + 4]} | (uint32_t{p[i + 5]} << 8) | (uint32_t{p[i + 6]} << 16) |
           (uint32_t{p[i + 7]} << 24);
    }
    s[0] += x0 + s[1];
    s[1] += x1 + s[0];
  }
}

bool readAll(int fd, unsigned char* p, size_t n, off_t at) {
  while (n > 0) {
    ssize_t got = ::pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// True when the WAL holds valid frames after its last commit: a transaction that began
// writing and never committed. Frames are valid while their salts match the header's and
// their checksums continue the chain, as SQLite's own recovery reads them.
base::Result<bool> hasUncommittedTail(const std::string& wal) {
  Fd fd(::open(wal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return base::Fail(
        base::Errorf("store: %s: %s", base::EscapeLogText(wal).c_str(), std::strerror(errno)));
  }
  std::array<unsigned char, kWalHeaderSize> header{};
  if (!readAll(fd.get(), header.data(), header.size(), 0)) return false;
  const uint32_t magic = bigEndian32(header.data());
  if ((magic & ~uint32_t{1}) != kWalMagic) return false;
  const bool bigEndianWords = (magic & 1) != 0;
  const uint32_t pageSize = bigEndian32(header.data() + 8);
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return false;
  std::array<uint32_t, 2> sum{0, 0};
  checksum(header.data(), 24, bigEndianWords, sum);
  if (sum[0] != bigEndian32(header.data() + 24) || sum[1] != bigEndian32(header.data() + 28)) {
    return false;
  }
  std::vector<unsigned char> frame(kFrameHeaderSize + pageSize);
  bool uncommitted = false;
  for (off_t at = kWalHeaderSize;; at += static_cast<off_t>(frame.size())) {
    if (!readAll(fd.get(), frame.data(), frame.size(), at)) break;
    if (std::memcmp(frame.data() + 8, header.data() + 16, 8) != 0) break;  // the salts
    if (bigEndian32(frame.data()) == 0) break;                             // no page 0
    checksum(frame.data(), 8, bigEndianWords, sum);
    checksum(frame.data() + kFrameHeaderSize, pageSize, bigEndianWords, sum);
    if (sum[0] != bigEndian32(frame.data() + 16) || sum[1] != bigEndian32(frame.data() + 20)) {
      break;
    }
    uncommitted = bigEndian32(frame.data() + 4) == 0;  // a commit frame names the page count
  }
  return uncommitted;
}

// True when a connection of another process holds the WAL database open: its read lock on
// the -shm's dead man switch.
bool heldElsewhere(const std::string& shm) {
  Fd fd(::open(shm.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return false;
  struct flock probe{};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kShmDeadManSwitch;
  probe.l_len = 1;
  if (::fcntl(fd.get(), F_GETLK, &probe) != 0) return true;  // cannot tell: assume a holder
  return probe.l_type != F_UNLCK;
}

bool stampOf(const std::string& file, FileStamp& s) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return false;
  s = FileStamp{.dev = st.st_dev, .ino = st.st_ino, .size = st.st_size, .mtime = st.st_mtim};
  return true;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string readOnlyName(const std::string& name) {
  if (!name.starts_with("file:")) return name;
  const size_t q = name.find('?');
  if (q == std::string::npos) return name;
  const size_t hash = name.find('#', q);
  const std::string_view query = std::string_view(name).substr(
      q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string out = name.substr(0, q + 1);
  bool first = true;
  for (size_t from = 0; from <= query.size();) {
    size_t amp = query.find('&', from);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view pair = query.substr(from, amp - from);
    if (pair == "mode=rw" || pair == "mode=rwc") pair = "mode=ro";
    if (!first) out += '&';
    out += pair;
    first = false;
    from = amp + 1;
  }
  if (hash != std::string::npos) out += name.substr(hash);
  return out;
}

std::string withParameter(const std::string& name, const std::string& file,
                          const std::string& parameter) {
  if (parameter.empty()) return name;
  if (name.starts_with("file:")) {
    const size_t hash = name.find('#');
    std::string head = name.substr(0, hash);
    head += head.find('?') == std::string::npos ? '?' : '&';
    head += parameter;
    return hash == std::string::npos ? head : head + name.substr(hash);
  }
  // A plain name: the file SQLite resolved it to, as a URI with an empty authority.
  std::string uri = "file://";
  for (unsigned char c : file) {
    if (isUnreserved(c)) {
      uri += static_cast<char>(c);
    } else {
      uri += base::Sprintf("%%%02X", c);
    }
  }
  return uri + "?" + parameter;
}

base::Result<ReadOnlyLook> lookAt(sqlite3* probe) {
  ReadOnlyLook look;
  const char* file = sqlite3_db_filename(probe, "main");
  look.file = file != nullptr ? file : "";
  // A private temporary or in-memory database has nothing beside it.
  if (!look.file.starts_with('/')) return look;
  // The header is read through SQLite's own descriptor: one of ours, closed, would drop the
  // locks that another connection of this process holds on the file.
  sqlite3_file* f = nullptr;
  if (sqlite3_file_control(probe, "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&f)) !=
          SQLITE_OK ||
      f == nullptr || f->pMethods == nullptr) {
    return look;
  }
  std::array<unsigned char, kHeaderSize> header{};
  const int rc = f->pMethods->xRead(f, header.data(), static_cast<int>(header.size()), 0);
  // A short read is an empty or new file (SQLITE_IOERR_SHORT_READ): not in WAL mode.
  if (rc != SQLITE_OK || header[kReadVersionAt] != kWalVersion ||
      header[kWriteVersionAt] != kWalVersion) {
    return look;
  }
  const std::string wal = look.file + "-wal";
  struct stat walStat{};
  if (::stat(wal.c_str(), &walStat) != 0 || walStat.st_size == 0) {
    // Everything is in the file itself.
    if (!stampOf(look.file, look.before)) {
      return base::Fail(base::Errorf("store: %s: %s", base::EscapeLogText(look.file).c_str(),
                                     std::strerror(errno)));
    }
    look.parameter = "immutable=1";
    return look;
  }
  auto tail = hasUncommittedTail(wal);
  if (!tail) return base::Fail(tail.error());
  const std::string shm = look.file + "-shm";
  if (*tail && !heldElsewhere(shm)) return base::Fail(ErrUnfinishedWrite);
  // A reader of the WAL needs its index in the -shm file; one that is missing (a writer closed
  // without deleting the -wal, or the files were copied) would have to be created.
  if (struct stat shmStat{}; ::stat(shm.c_str(), &shmStat) != 0 && errno == ENOENT) {
    return base::Fail(base::Errorf(
        "%s has no -shm file beside it, which a reader of the WAL needs and a look that creates "
        "nothing cannot make (a run makes it and reads the database)",
        base::EscapeLogText(wal).c_str()));
  }
  look.parameter = "readonly_shm=1";
  return look;
}

base::Error checkUnchanged(const ReadOnlyLook& look) {
  if (look.parameter != "immutable=1") return {};
  FileStamp now;
  const bool same = stampOf(look.file, now) && now.dev == look.before.dev &&
                    now.ino == look.before.ino && now.size == look.before.size &&
                    now.mtime.tv_sec == look.before.mtime.tv_sec &&
                    now.mtime.tv_nsec == look.before.mtime.tv_nsec;
  if (same) return {};
  return base::Errorf(
      "store: %s changed while it was read (another process wrote it): what was read may be "
      "inconsistent; try again",
      base::EscapeLogText(look.file).c_str());
}

bool isUnfinishedWrite(int rc) {
  return rc == SQLITE_READONLY_ROLLBACK || rc == SQLITE_READONLY_RECOVERY;
}

}  // namespace store::internal
