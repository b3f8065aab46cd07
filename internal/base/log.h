// The one logger of the process. Every entry is "YYYY/MM/DD HH:MM:SS " in local time followed
// by the message and one newline, added only when the message lacks one. An entry is always
// one line that drives no terminal: whatever the message holds besides its final newline
// (text from answers, headers, libraries, tickers) is written through base::EscapeLogText.
// (The API key is taken out of error texts where they are made, by the client.) Each entry
// reaches the sink in one piece.
// Thread-safe: entries from several threads never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"

namespace base {

class Logger {
 public:
  // The sink receives each whole entry. By default it is standard error, written with write(2).
  // "clock" must remain live while this Logger is in use; so must whatever the sink refers to
  // (a StatusLine must outlive every Logger that uses its sink).
  using Sink = std::function<void(std::string_view entry)>;
  explicit Logger(const Clock& clock = RealClock(), Sink sink = {});

  void Log(std::string_view message);
  // printf-style; the formatted text is one message.
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // The entry that Log would write for `message` at `now` (exposed for tests).
  static std::string Entry(TimePoint now, std::string_view message);

 private:
  const Clock& clock_;
  Mutex mu_;
  Sink sink_ GUARDED_BY(mu_);  // called under mu_, so entries never interleave
};

// Writes all of `data` to the file descriptor, retrying short writes and EINTR.
void WriteAll(int fd, std::string_view data);

}  // namespace base
