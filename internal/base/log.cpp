#include "internal/base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "internal/base/date.h"
#include "internal/base/error.h"

namespace base {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Logger::Logger(const Clock& clock, Sink sink) : clock_(clock), sink_(std::move(sink)) {
  if (!sink_) sink_ = [](std::string_view entry) { WriteAll(2, entry); };
}

std::string Logger::Entry(TimePoint now, std::string_view message) {
  std::string entry = FormatLocalLogStamp(now);
  entry += ' ';
  entry += message;
  if (message.empty() || message.back() != '\n') entry += '\n';
  return entry;
}

void Logger::Log(std::string_view message) {
  std::string entry = Entry(clock_.Now(), message);
  std::lock_guard lock(mu_);
  sink_(entry);
}

void Logger::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string message = Vsprintf(fmt, ap);
  va_end(ap);
  Log(message);
}

void Logger::Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace base
