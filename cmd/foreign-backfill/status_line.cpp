#include "cmd/foreign-backfill/status_line.h"

#include <langinfo.h>
#include <locale.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "internal/base/escape.h"
#include "internal/base/utf8.h"

namespace backfill {
namespace {

// Carriage return, then erase to the end of the line (ECMA-48 EL 0).
constexpr std::string_view kErase = "\r\033[K";

// `text` cut to at most `width` columns (no limit when width < 0) at a whole character, with
// every character that could move the cursor or reorder the text drawn as '?': C0 and C1
// controls, DEL, bytes outside well-formed UTF-8, the line and paragraph separators and the
// bidirectional controls, and, when the terminal's character set is not UTF-8, everything
// that is not ASCII (its bytes could be C1 controls there). Columns are display columns:
// East Asian wide characters and emoji take two, combining marks none.
std::string fit(std::string_view text, int width, bool utf8) {
  std::string out;
  int used = 0;
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    bool control = r.len == 0 || r.cp < 0x20 || r.cp == 0x7F || (r.cp >= 0x80 && r.cp < 0xA0) ||
                   base::IsLineOrBidiControl(r.cp) || (!utf8 && r.cp >= 0x80);
    size_t len = r.len == 0 ? 1 : r.len;
    int cols = control ? 1 : utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.cp));
    if (width >= 0 && used + cols > width) break;
    used += cols;
    if (control) {
      out += '?';
    } else {
      out.append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
  return out;
}

// a * b + c for non-negative values, or the largest value when it does not fit.
int64_t saturatingMulAdd(int64_t a, int64_t b, int64_t c) {
  int64_t product = 0, sum = 0;
  if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
    return std::numeric_limits<int64_t>::max();
  }
  return sum;
}

}  // namespace

bool StatusLineWanted(int fd, const char* term) {
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
  return ::isatty(fd) == 1;
}

bool LocaleIsUTF8() {
  // A locale object of its own instead of setlocale: the process keeps the "C" locale, so
  // nothing else that reads LC_CTYPE changes its behaviour.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return false;
  const char* codeset = ::nl_langinfo_l(CODESET, loc);
  const bool utf8 = codeset != nullptr &&
                    (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
  ::freelocale(loc);
  return utf8;
}

StatusLine::StatusLine(int fd, bool utf8) : fd_(fd), utf8_(utf8) {}

StatusLine::~StatusLine() { Clear(); }

std::string StatusLine::drawn() const {
  struct winsize ws{};
  int width = -1;
  // Asked at every draw, so a resized window is followed without a SIGWINCH handler. One
  // column is left free: some terminals wrap as soon as the last column is written, and "\r"
  // plus erase would then clear only the fresh line below it.
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col - 1;
  return fit(text_, width, utf8_);
}

base::Logger::Sink StatusLine::Sink() {
  return [this](std::string_view entry) {
    base::MutexLock lock(mu_);
    std::string out;
    if (shown_) out += kErase;
    out += entry;
    if (entry.empty() || entry.back() != '\n') out += '\n';
    std::string line = drawn();
    out += line;
    shown_ = !line.empty();
    base::WriteAll(fd_, out);
  };
}

void StatusLine::Set(std::string text) {
  base::MutexLock lock(mu_);
  text_ = std::move(text);
  std::string line = drawn();
  if (!shown_ && line.empty()) return;
  std::string out(kErase);
  out += line;
  shown_ = !line.empty();
  base::WriteAll(fd_, out);
}

void StatusLine::Clear() {
  base::MutexLock lock(mu_);
  text_.clear();
  if (shown_) base::WriteAll(fd_, kErase);
  shown_ = false;
}

std::string FormatStatus(const Progress& p, std::string_view separator) {
  std::string when;
  if (p.index >= p.total && p.attempt == 0 && !p.moreToCome) {
    when = "done";
  } else {
    int64_t ms =
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(p.left).count());
    int64_t s = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
    if (s < 60) {
      when = "about " + std::to_string(std::max<int64_t>(s, 1)) + " s left";
    } else {
      when = "about " + std::to_string(s / 60 + (s % 60 >= 30 ? 1 : 0)) + " min left";
    }
  }
  std::string out;
  if (!p.pass.empty()) {
    out = "pass " + p.pass;
    out += separator;
  }
  out += "[" + std::to_string(p.index) + "/" + std::to_string(p.total) + "] " + p.ticker;
  out += separator;
  if (!p.phase.empty()) {
    out += p.phase;
    out += separator;
  }
  if (p.attempt > 0) {
    out += "attempt " + std::to_string(p.attempt) + " after ";
    out += p.retryStatus > 0 ? "HTTP " + std::to_string(p.retryStatus) : "a transport failure";
    out += separator;
  }
  out += std::to_string(p.stored) + " stored";
  out += separator;
  if (p.skipped > 0) {
    out += std::to_string(p.skipped) + " skipped";
    out += separator;
  }
  out += std::to_string(p.failed) + " failed";
  out += separator;
  out += std::to_string(p.credits) + " credits";
  out += separator;
  out += when;
  return out;
}

base::Duration EstimateLeft(int64_t remaining, base::Duration deadlineLeft,
                            base::Duration pauseAfterAnswer, base::Duration pauseAfterError) {
  if (remaining <= 0) return base::Duration::zero();
  int64_t answer = std::max<int64_t>(0, pauseAfterAnswer.count());
  int64_t error = std::max<int64_t>(0, pauseAfterError.count());
  int64_t callable = 0;
  if (deadlineLeft > base::Duration::zero()) {
    // Calls start at 0, answer, 2 × answer, ...: those before the deadline.
    callable =
        answer == 0 ? remaining : std::min(remaining, (deadlineLeft.count() - 1) / answer + 1);
  }
  int64_t failing = saturatingMulAdd(remaining - callable, error, 0);
  return base::Duration(saturatingMulAdd(callable, answer, failing));
}

}  // namespace backfill
