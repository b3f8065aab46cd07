#include "cmd/foreign-backfill/status_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "internal/base/utf8.h"

namespace backfill {
namespace {

// Carriage return, then erase to the end of the line (ECMA-48 EL 0).
constexpr std::string_view kErase = "\r\033[K";

struct Range {
  char32_t first, last;
};
// The large blocks of East Asian Wide and Fullwidth characters, drawn two columns wide.
// Anything missing here is counted as one column, which only matters for text a ticker
// symbol is very unlikely to hold.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

int columns(char32_t cp) {
  for (const Range& r : kWide) {
    if (cp >= r.first && cp <= r.last) return 2;
  }
  return 1;
}

// `text` cut to at most `width` columns (no limit when width < 0) at a whole character, with
// every control character and every byte outside well-formed UTF-8 drawn as '?'.
std::string fit(std::string_view text, int width) {
  std::string out;
  int used = 0;
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    bool control = r.len == 0 || r.cp < 0x20 || r.cp == 0x7F || (r.cp >= 0x80 && r.cp < 0xA0);
    size_t len = r.len == 0 ? 1 : r.len;
    int cols = control ? 1 : columns(r.cp);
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

StatusLine::StatusLine(int fd) : fd_(fd) {}

StatusLine::~StatusLine() { Clear(); }

std::string StatusLine::drawn() const {
  struct winsize ws {};
  int width = -1;
  // Asked at every draw, so a resized window is followed without a SIGWINCH handler. One
  // column is left free: some terminals wrap as soon as the last column is written, and "\r"
  // plus erase would then clear only the fresh line below it.
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col - 1;
  return fit(text_, width);
}

base::Logger::Sink StatusLine::Sink() {
  return [this](std::string_view entry) {
    std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  text_ = std::move(text);
  std::string line = drawn();
  if (!shown_ && line.empty()) return;
  std::string out(kErase);
  out += line;
  shown_ = !line.empty();
  base::WriteAll(fd_, out);
}

void StatusLine::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
  if (shown_) base::WriteAll(fd_, kErase);
  shown_ = false;
}

std::string FormatStatus(const Progress& p) {
  std::string when;
  if (p.index >= p.total) {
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
  return "[" + std::to_string(p.index) + "/" + std::to_string(p.total) + "] " + p.ticker + " · " +
         std::to_string(p.stored) + " stored · " +
         (p.skipped > 0 ? std::to_string(p.skipped) + " skipped · " : std::string()) +
         std::to_string(p.failed) + " failed · " + std::to_string(p.credits) + " credits · " + when;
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
