/*
 * Formats, stamps and escapes messages, then hands each entry to the sink: Printf feeds Log, and
 * Log builds the text with Entry.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "internal/base/date.h"
#include "internal/base/error.h"
#include "internal/base/escape.h"

namespace base {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the data, and the caller is not told.
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Logger::Logger(const Clock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {
  if (!sink_) sink_ = [](std::string_view entry) { WriteAll(2, entry); };
}

std::string Logger::Entry(TimePoint now, std::string_view message) {
  // Only one newline goes: "a\n\n" leaves "a\n", whose newline is then escaped.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string entry = FormatLocalLogStamp(now);
  entry += ' ';
  entry += EscapeLogText(message);
  entry += '\n';
  return entry;
}

void Logger::Log(std::string_view message) {
  const TimePoint now = clock_.Now();
  MutexLock lock(mu_);
  // The sink runs with mu_ held, so one that logs to this same Logger would deadlock.
  sink_(Entry(now, message));
}

void Logger::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = Vsprintf(fmt, ap);
  va_end(ap);
  Log(message);
}

}  // namespace base
