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
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"

namespace backfill {

// True when `fd` is a terminal and `term` (the value of TERM) is set, not empty and not "dumb".
bool StatusLineWanted(int fd, const char* term);

// True when the character set of the locale the environment names for LC_CTYPE (LC_ALL,
// LC_CTYPE, LANG) is UTF-8, as nl_langinfo(CODESET) after setlocale(LC_CTYPE, "") reads it;
// false when that locale is unknown. Leaves the process's own locale as it is.
bool LocaleIsUTF8();

// The separators between the fields of the status text: a middle dot where the terminal
// shows UTF-8, a bar where it may not.
inline constexpr std::string_view kSeparatorUTF8 = " \u00B7 ";
inline constexpr std::string_view kSeparatorASCII = " | ";

class StatusLine {
 public:
  // `utf8`: the terminal's character set is UTF-8 (LocaleIsUTF8); when it is not, the line
  // is drawn in ASCII alone.
  explicit StatusLine(int fd, bool utf8 = true);
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;
  // Erases the line when it is still shown.
  ~StatusLine();

  // A sink for base::Logger: erases the status line, writes the entry (with a newline added
  // when it lacks one) and redraws the line, in one write. Holds a pointer to this object.
  base::Logger::Sink Sink();
  // Replaces the text and redraws it. The text is cut to the terminal's width less one
  // column, at a whole UTF-8 character, counting display columns (utf8proc's width: East
  // Asian wide characters and emoji take two, combining marks none). Control characters, the
  // line and paragraph separators, the bidirectional controls and bytes outside UTF-8 are
  // drawn as '?', and so is every non-ASCII character when the character set is not UTF-8,
  // so that "\r" and erase-line always remove all of it and nothing reorders it. An empty
  // text erases the line.
  void Set(std::string text);
  // What goes between the fields of FormatStatus on this terminal.
  std::string_view Separator() const { return utf8_ ? kSeparatorUTF8 : kSeparatorASCII; }
  // Erases the line for good: later entries are written alone. The run calls it once its loop
  // is over, before the summary's entries.
  void Clear();

 private:
  std::string drawn() const REQUIRES(mu_);  // the text as drawn at the terminal's width now

  const int fd_;
  const bool utf8_;
  base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
  bool shown_ GUARDED_BY(mu_) = false;  // text is on the terminal
};

// What the status line shows after a ticker.
struct Progress {
  int64_t index = 0, total = 0;  // index: tickers done so far, this one included
  std::string ticker;            // already safe for the terminal
  int64_t stored = 0, failed = 0, credits = 0;
  base::Duration left{};
  // During a retry wait: the attempt to come (2 or 3) and the HTTP status that caused it, 0
  // for a transport failure. No retry is shown while attempt is 0.
  int attempt = 0;
  int retryStatus = 0;
  int64_t skipped = 0;  // shown only when some were
  // The run's pass of the day as --pass gives it ("1/2"), shown first as "pass 1/2"; none when
  // empty.
  std::string pass;
  // The phase after the ticker ("history 2/5": round 2 of 5); none when empty.
  std::string phase;
  // Calls of a later phase follow the last of this one (history after the up-to-date calls):
  // the last ticker of this phase shows the time left, not "done".
  bool moreToCome = false;
};

// "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 6 min left", with `separator`
// between the fields and "5 skipped" after "stored" when tickers were skipped. The time is
// "about N min left" from 60 s on (N rounded to whole minutes), "about N s left" below (at
// least 1 s while tickers remain), and "done" once index reaches total outside a retry wait
// unless more calls are to come.
// During a retry wait the ticker in flight is followed by the attempt and its cause:
// "[38/400] BBRI · attempt 2 after HTTP 503 · 36 stored · ..." or "... · attempt 3 after a
// transport failure · ...". A pass comes first: "pass 1/2 · [37/400] BBCA · ...", and a phase
// follows the ticker: "[3/12] BBCA · history 2/5 · ...".
std::string FormatStatus(const Progress& p, std::string_view separator = kSeparatorUTF8);

// Time still to go for `remaining` tickers, counted from the start of the next call: those
// whose call starts before the deadline (`deadlineLeft` from now, one every
// `pauseAfterAnswer`) take `pauseAfterAnswer` each, the rest fail at once and take
// `pauseAfterError` each. Never negative; saturates instead of overflowing.
base::Duration EstimateLeft(int64_t remaining, base::Duration deadlineLeft,
                            base::Duration pauseAfterAnswer, base::Duration pauseAfterError);

}  // namespace backfill
