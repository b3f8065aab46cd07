#include "cmd/foreign-backfill/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>

#include "internal/base/escape.h"

namespace backfill {
namespace {

constexpr std::string_view kLastSuccessName = "foreign_backfill_last_success_timestamp_seconds";
// Our own file is about 2 KiB; anything far larger at the path is not ours.
constexpr size_t kMaxPreviousBytes = 1 << 20;

struct Family {
  std::string_view name;
  std::string_view help;
};

constexpr Family kStart{"foreign_backfill_start_timestamp_seconds",
                        "Start of the latest run, in Unix seconds."};
constexpr Family kEnd{"foreign_backfill_end_timestamp_seconds",
                      "End of the latest run, in Unix seconds."};
constexpr Family kDuration{"foreign_backfill_duration_seconds",
                           "How long the latest run took, in seconds of the monotonic clock."};
constexpr Family kSelected{"foreign_backfill_tickers_selected",
                           "Tickers selected for the latest run."};
constexpr Family kStored{"foreign_backfill_tickers_stored",
                         "Tickers of the latest run whose answer held data and was stored."};
constexpr Family kEmpty{"foreign_backfill_tickers_empty",
                        "Tickers of the latest run whose answer held no data."};
constexpr Family kSkipped{"foreign_backfill_tickers_skipped",
                          "Tickers of the latest run not called because they were stored that day "
                          "already, answered that day without data, or hold the newest day the API "
                          "has published (runs with --incremental or --max-credits)."};
constexpr Family kLimitSkipped{"foreign_backfill_tickers_limit_skipped",
                               "Tickers of the latest run whose daily call the credit limit kept "
                               "back, not answered (runs with --incremental or --max-credits)."};
constexpr Family kHistoryStored{"foreign_backfill_history_windows_stored",
                                "History windows the latest run asked for and stored, with data or "
                                "without (runs with --since only)."};
constexpr Family kHistoryFailed{"foreign_backfill_history_windows_failed",
                                "History windows of the latest run whose call failed or whose "
                                "answer the store refused (runs with --since only)."};
constexpr Family kHistoryEmpty{"foreign_backfill_history_windows_empty",
                               "Of the stored history windows of the latest run, those answered "
                               "without data (runs with --since only)."};
constexpr Family kHistoryLeft{"foreign_backfill_history_windows_left",
                              "History windows still to ask for after the latest run; 0 when the "
                              "history is complete back to the --since day (runs with --since "
                              "only)."};
constexpr Family kFailed{"foreign_backfill_tickers_failed",
                         "Tickers of the latest run whose daily call or writes failed."};
constexpr Family kFailures{"foreign_backfill_failures",
                           "Failed calls of the latest run, daily and history ones, by cause; "
                           "answers the store refused under store."};
constexpr Family kPublishedDay{"foreign_backfill_published_day_timestamp_seconds",
                               "The newest day the API was seen to publish, as 00:00 of that day "
                               "in local time, in Unix seconds (runs with --incremental)."};
constexpr Family kCredits{"foreign_backfill_credits_spent", "API credits the latest run spent."};
constexpr Family kExitStatus{"foreign_backfill_exit_status", "Exit status of the latest run."};
constexpr Family kLastSuccess{kLastSuccessName,
                              "End of the latest successful run (exit status 0, no answer lost "
                              "to the store, at least one ticker selected and one answered), in "
                              "Unix seconds; 0 before the first."};

constexpr std::array kFamilies = {
    kStart,        kEnd,           kDuration,      kSelected,    kStored,      kEmpty,
    kFailed,       kFailures,      kCredits,       kExitStatus,  kLastSuccess, kSkipped,
    kLimitSkipped, kHistoryStored, kHistoryFailed, kHistoryLeft, kPublishedDay};

// The texts are written without escaping, so they must need none: metric names match
// [a-zA-Z_:][a-zA-Z0-9_:]*, label values and HELP texts hold no backslash, quote or newline.
constexpr bool isMetricName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}
constexpr bool needsNoEscape(std::string_view s) {
  return s.find_first_of("\\\"\n") == std::string_view::npos;
}
consteval bool textsNeedNoEscape() {
  for (const Family& f : kFamilies) {
    if (!isMetricName(f.name) || !needsNoEscape(f.help)) return false;
  }
  for (const CauseLabel& cause : kCallCauses) {
    if (!needsNoEscape(cause.label)) return false;
  }
  return true;
}
static_assert(textsNeedNoEscape());

double unixSeconds(base::TimePoint t) {
  return static_cast<double>(
             std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count()) /
         1000.0;
}

void header(std::string& out, const Family& f) {
  out.append("# HELP ").append(f.name).append(" ").append(f.help).append("\n");
  out.append("# TYPE ").append(f.name).append(" gauge\n");
}

void gauge(std::string& out, const Family& f, double seconds) {
  header(out, f);
  // to_chars, unlike printf, never follows the locale's decimal separator.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  out.append(f.name).append(" ").append(buf, ec == std::errc() ? end : buf).append("\n");
}

void gauge(std::string& out, const Family& f, int64_t value) {
  header(out, f);
  out.append(f.name).append(" ").append(std::to_string(value)).append("\n");
}

// 00:00 of `day` in the local time zone, in Unix seconds (mktime finds the offset in force
// on that day).
int64_t localMidnight(const base::CivilDate& day) {
  std::tm tm{};
  tm.tm_year = day.year - 1900;
  tm.tm_mon = day.month - 1;
  tm.tm_mday = day.day;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm));
}

base::Error errnoError(const std::string& path, int err) {
  return base::Errorf("metrics: %s: %s", base::EscapeLogText(path).c_str(), std::strerror(err));
}

// A Unix time that a run can have ended at: from 1970 up to the end of year 9999. Anything
// else (1e300, a negative value) cannot be written back as a plain number a collector takes.
bool saneTimestamp(double v) { return std::isfinite(v) && v >= 0 && v < 253402300800.0; }

// The value on a complete line "<name> <value>[ <timestamp>]" of `text`.
std::optional<double> parseLastSuccess(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // a line cut short is not trusted
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.starts_with(kLastSuccessName)) continue;
    line.remove_prefix(kLastSuccessName.size());
    if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;  // another name
    size_t begin = line.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return std::nullopt;
    line.remove_prefix(begin);
    std::string_view token = line.substr(0, line.find_first_of(" \t"));
    double value = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (ec != std::errc() || end != token.data() + token.size() || !saneTimestamp(value)) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

std::string parentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `a` and `b` name the same entry of the same folder, whether or not it exists.
bool sameEntry(const std::string& a, const std::string& b) {
  const std::string name = baseName(a);
  if (name.empty() || name == "." || name == ".." || name != baseName(b)) return false;
  struct stat da, db;
  return ::stat(parentFolder(a).c_str(), &da) == 0 && ::stat(parentFolder(b).c_str(), &db) == 0 &&
         sameFile(da, db);
}

// Why `path` is the database or one of the files SQLite keeps beside it (by device and
// inode, so a link or another spelling of the name does not hide it, and by folder and name
// for those that do not exist right now); nullopt when it is none of them. SQLite keeps them
// beside whichever name of the file it opened, so a -journal, -wal or -shm name beside any
// other name of the database (a hard link) is one of them too.
std::optional<std::string> databaseRefusal(const std::string& path, const std::string& database) {
  if (database.empty()) return std::nullopt;
  struct stat target;
  const bool exists = ::stat(path.c_str(), &target) == 0;
  constexpr std::string_view kSuffixes[] = {"", "-journal", "-wal", "-shm"};
  for (std::string_view suffix : kSuffixes) {
    const std::string companion = database + std::string(suffix);
    struct stat st;
    bool same = exists && ::stat(companion.c_str(), &st) == 0 && sameFile(st, target);
    if (same || sameEntry(path, companion)) {
      return suffix.empty() ? std::string("is the database")
                            : "is the database's " + std::string(suffix) + " file";
    }
  }
  struct stat db;
  if (::stat(database.c_str(), &db) != 0) return std::nullopt;
  for (std::string_view suffix : kSuffixes) {
    if (suffix.empty() || !path.ends_with(suffix)) continue;
    const std::string name = path.substr(0, path.size() - suffix.size());
    struct stat st;
    if (!baseName(name).empty() && ::stat(name.c_str(), &st) == 0 && sameFile(st, db)) {
      return "is the database's " + std::string(suffix) + " file";
    }
  }
  return std::nullopt;
}

// True when `text` reads as a file this command wrote: whole lines, each a HELP or TYPE
// comment of one of its families or one of its samples.
bool looksLikeOurs(std::string_view text) {
  if (text.empty() || !text.ends_with('\n')) return false;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    text.remove_prefix(line.size() + 1);
    if (!line.starts_with("# HELP foreign_backfill_") &&
        !line.starts_with("# TYPE foreign_backfill_") && !line.starts_with("foreign_backfill_")) {
      return false;
    }
  }
  return true;
}

// What is at `path` now, read without following a final link and without blocking on a FIFO.
struct Previous {
  std::optional<std::string> refusal;  // why it must not be replaced
  std::string text;                    // a regular file's first bytes
};

Previous readPrevious(const std::string& path) {
  Previous p;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return p;  // missing, or the write reports why
  if (S_ISDIR(st.st_mode)) return p;              // the rename fails: "Is a directory"
  if (S_ISLNK(st.st_mode)) {
    p.refusal = "is a symbolic link";
    return p;
  }
  if (!S_ISREG(st.st_mode)) {
    p.refusal = "is not a regular file";
    return p;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    p.refusal = std::string("cannot be read (") + std::strerror(errno) + ")";
    return p;
  }
  char buf[8192];
  while (p.text.size() <= kMaxPreviousBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (p.text.size() > kMaxPreviousBytes || !looksLikeOurs(p.text)) {
    p.refusal = "is not a metrics file written by foreign-backfill";
  }
  return p;
}

// Writes the temporary file; returns 0 or the errno of the step that failed. The descriptor
// is closed in every case.
int writeTemporary(const std::string& tmp, std::string_view text) {
  // O_EXCL with O_NOFOLLOW: a file or link planted at the name is never written through.
  // A leftover of an earlier process with our pid is removed once.
  int fd = -1;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST || attempt == 1) break;
    if (::unlink(tmp.c_str()) != 0) return errno;
  }
  if (fd < 0) return errno;
  int err = 0;
  // The collector usually runs as another user: readable by all whatever the umask.
  if (::fchmod(fd, 0644) != 0) err = errno;
  while (err == 0 && !text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace

std::string FormatMetrics(const RunMetrics& m, std::optional<double> previousLastSuccess) {
  std::string out;
  out.reserve(2048);
  gauge(out, kStart, unixSeconds(m.start));
  gauge(out, kEnd, unixSeconds(m.end));
  gauge(out, kDuration,
        m.elapsed ? static_cast<double>(
                        std::chrono::floor<std::chrono::milliseconds>(*m.elapsed).count()) /
                        1000.0
                  : unixSeconds(m.end) - unixSeconds(m.start));
  const Summary& s = m.summary;
  gauge(out, kSelected, s.selected);
  gauge(out, kStored, s.stored);
  gauge(out, kEmpty, s.empty);
  if (m.incremental) {
    // Summary::skipped counts the credit limit's too; those were not answered.
    gauge(out, kSkipped, s.skipped - s.limitSkipped);
    gauge(out, kLimitSkipped, s.limitSkipped);
  }
  gauge(out, kFailed, s.failed);
  header(out, kFailures);
  auto failures = [&out](const char* label, int64_t count) {
    out.append(kFailures.name).append("{cause=\"").append(label).append("\"} ");
    out.append(std::to_string(count)).append("\n");
  };
  for (const CauseLabel& cause : kCallCauses) failures(cause.label, s.FailuresOf(cause.cause));
  failures(kStoreCauseLabel, s.storeFailures);
  gauge(out, kCredits, s.credits);
  if (m.history) {
    gauge(out, kHistoryStored, s.historyStored);
    gauge(out, kHistoryEmpty, s.historyEmpty);
    gauge(out, kHistoryFailed, s.historyFailed);
    gauge(out, kHistoryLeft, s.historyLeft);
  }
  if (m.publishedDay) gauge(out, kPublishedDay, localMidnight(*m.publishedDay));
  gauge(out, kExitStatus, static_cast<int64_t>(m.exitStatus));
  double previous = previousLastSuccess.value_or(0.0);
  // A success later than this run's end came from a clock that was ahead: carried over, it
  // would keep a staleness alert quiet until that time.
  if (!saneTimestamp(previous) || previous > unixSeconds(m.end)) previous = 0.0;
  gauge(out, kLastSuccess, m.success ? unixSeconds(m.end) : previous);
  return out;
}

std::optional<double> ReadLastSuccess(const std::string& path) {
  return parseLastSuccess(readPrevious(path).text);
}

base::Error WriteMetricsFile(const std::string& path, const RunMetrics& m,
                             const std::string& databaseFile) {
  std::optional<std::string> refusal = databaseRefusal(path, databaseFile);
  Previous previous;
  if (!refusal) {
    previous = readPrevious(path);
    refusal = previous.refusal;
  }
  if (refusal) {
    return base::Errorf("metrics: %s: %s; not replaced", base::EscapeLogText(path).c_str(),
                        refusal->c_str());
  }
  std::string text = FormatMetrics(m, parseLastSuccess(previous.text));
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int err = writeTemporary(tmp, text);
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return errnoError(path, err);
  }
  // So that the new name survives a crash of the machine; the file is in place either way.
  int dir = ::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace backfill
