// The progress line at the bottom of a terminal: redrawn in place after each ticker and
// erased around every log entry, so the log lines above it stay exactly as they would be
// without it.
//
// The caller decides whether there is one (StatusLineWanted on standard error) and, when
// there is, sends the logger's entries through Sink(); when there is none, nothing of this
// file writes anything. A StatusLine does not own its descriptor and must outlive every
// logger that uses its sink. Thread-safe: Sink's function, Set and Clear may be called from
// any thread; each writes its bytes with one write(2) under one mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace backfill {

// True when `fd` is a terminal and `term` (the value of TERM) is set, not empty and not "dumb".
bool StatusLineWanted(int fd, const char* term);

class StatusLine {
 public:
  explicit StatusLine(int fd);
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  // Erases the line when it is still shown.
  ~StatusLine();

  // A sink for base::Logger: erases the status line, writes the entry (with a newline added
  // when it lacks one) and redraws the line, in one write. Holds a pointer to this object.
  base::Logger::Sink Sink();
  // Replaces the text and redraws it. The text is cut to the terminal's width less one
  // column, at a whole UTF-8 character (East Asian wide characters count two columns), and
  // control characters are drawn as '?', so that "\r" and erase-line always remove all of it.
  // An empty text erases the line.
  void Set(std::string text);
  // Erases the line for good: later entries are written alone. Call it before a fatal entry,
  // since Logger::Fatal ends the process without running destructors.
  void Clear();

 private:
  std::string drawn() const;  // the text as drawn at the terminal's width now

  const int fd_;
  std::mutex mu_;
  std::string text_;
  bool shown_ = false;  // text is on the terminal
};

// What the status line shows after a ticker.
struct Progress {
  int64_t index = 0, total = 0;  // index: tickers done so far, this one included
  std::string ticker;            // already safe for the terminal
  int64_t stored = 0, failed = 0, credits = 0;
  base::Duration left{};
  int64_t skipped = 0;  // shown only when some were
};

// "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 6 min left", with
// "· 5 skipped" after "stored" when tickers were skipped. The time is
// "about N min left" from 60 s on (N rounded to whole minutes), "about N s left" below (at
// least 1 s while tickers remain), and "done" once index reaches total.
std::string FormatStatus(const Progress& p);

// Time still to go for `remaining` tickers, counted from the start of the next call: those
// whose call starts before the deadline (`deadlineLeft` from now, one every
// `pauseAfterAnswer`) take `pauseAfterAnswer` each, the rest fail at once and take
// `pauseAfterError` each. Never negative; saturates instead of overflowing.
base::Duration EstimateLeft(int64_t remaining, base::Duration deadlineLeft,
                            base::Duration pauseAfterAnswer, base::Duration pauseAfterError);

}  // namespace backfill
