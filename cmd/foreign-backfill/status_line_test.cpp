#include "cmd/foreign-backfill/status_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "internal/base/log.h"
#include "testing/base/fake_clock.h"

namespace backfill {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kErase = "\r\033[K";

TEST(StatusTextTest, FormatsCountsAndTheTimeLeft) {
  struct Case {
    int64_t index, total;
    base::Duration left;
    const char* text;
  } cases[] = {
      {37, 400, 6min, "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 6 min left"},
      {37, 400, 389s, "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 6 min left"},
      {37, 400, 390s, "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 7 min left"},
      {37, 400, 59499ms, "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 59 s left"},
      {37, 400, 59500ms, "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 1 min left"},
      {37, 400, 89s, "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 1 min left"},
      {37, 400, 90s, "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 2 min left"},
      {37, 400, 0s, "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 1 s left"},
      {37, 400, -3s, "[37/400] BBCA · 35 stored · 2 failed · 37 credits · about 1 s left"},
      {400, 400, 0s, "[400/400] BBCA · 35 stored · 2 failed · 37 credits · done"},
  };
  for (const auto& c : cases) {
    Progress p{c.index, c.total, "BBCA", 35, 2, 37, c.left};
    EXPECT_EQ(FormatStatus(p), c.text) << c.left.count();
  }
}

// During a retry wait the ticker in flight is followed by the attempt and its cause; where
// the terminal may not show UTF-8 the fields are parted by an ASCII bar.
TEST(StatusTextTest, NamesARetryAndItsCauseAndFollowsTheSeparator) {
  struct Case {
    int attempt, status;
    std::string_view separator;
    const char* text;
  } cases[] = {
      {2, 503, kSeparatorUTF8,
       "[38/400] BBRI · attempt 2 after HTTP 503 · 36 stored · 1 failed · 37 credits · "
       "about 7 min left"},
      {3, 429, kSeparatorUTF8,
       "[38/400] BBRI · attempt 3 after HTTP 429 · 36 stored · 1 failed · 37 credits · "
       "about 7 min left"},
      {2, 0, kSeparatorUTF8,
       "[38/400] BBRI · attempt 2 after a transport failure · 36 stored · 1 failed · 37 credits "
       "· about 7 min left"},
      {0, 0, kSeparatorASCII,
       "[38/400] BBRI | 36 stored | 1 failed | 37 credits | about 7 min left"},
      {2, 502, kSeparatorASCII,
       "[38/400] BBRI | attempt 2 after HTTP 502 | 36 stored | 1 failed | 37 credits | "
       "about 7 min left"},
  };
  for (const auto& c : cases) {
    Progress p{38, 400, "BBRI", 36, 1, 37, 7min};
    p.attempt = c.attempt;
    p.retryStatus = c.status;
    EXPECT_EQ(FormatStatus(p, c.separator), c.text);
  }
  // The last ticker is not done while it waits for its next attempt.
  Progress last{400, 400, "ZZZZ", 398, 1, 400, 2500ms};
  last.attempt = 2;
  last.retryStatus = 500;
  EXPECT_EQ(FormatStatus(last),
            "[400/400] ZZZZ · attempt 2 after HTTP 500 · 398 stored · 1 failed · 400 credits · "
            "about 3 s left");
  // The day's pass comes first, parted like every other field.
  Progress second{67, 67, "T0400", 67, 0, 67, 0s};
  second.skipped = 333;
  second.pass = "2/2";
  EXPECT_EQ(FormatStatus(second, kSeparatorASCII),
            "pass 2/2 | [67/67] T0400 | 67 stored | 333 skipped | 0 failed | 67 credits | done");
}

// The character set comes from the locale the environment names (LC_ALL over LC_CTYPE over
// LANG); the process's own locale is left as it is.
TEST(StatusTextTest, TheLocaleSaysWhetherTheTerminalShowsUTF8) {
  struct Case {
    const char *lcAll, *lcCtype, *lang;
    bool utf8;
  } cases[] = {
      {"C.UTF-8", nullptr, nullptr, true},      {nullptr, "C.UTF-8", "C", true},
      {nullptr, nullptr, "C.utf8", true},       {"C", "C.UTF-8", "C.UTF-8", false},
      {"POSIX", nullptr, nullptr, false},       {nullptr, nullptr, nullptr, false},
      {"xx_NO.UTF-8", nullptr, nullptr, false},  // no such locale: like setlocale, "C"
  };
  auto put = [](const char* name, const char* value) {
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    saved[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  for (const auto& c : cases) {
    put("LC_ALL", c.lcAll);
    put("LC_CTYPE", c.lcCtype);
    put("LANG", c.lang);
    EXPECT_EQ(LocaleIsUTF8(), c.utf8)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcCtype ? c.lcCtype : "-") << " "
        << (c.lang ? c.lang : "-");
    EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  }
  for (const auto& [name, value] : saved) put(name.c_str(), value ? value->c_str() : nullptr);
}

TEST(StatusTextTest, CountsSkippedTickersWhenThereAreAny) {
  Progress p{37, 400, "BBCA", 30, 2, 32, 6min};
  p.skipped = 5;
  EXPECT_EQ(FormatStatus(p),
            "[37/400] BBCA · 30 stored · 5 skipped · 2 failed · 32 credits · about 6 min left");
}

TEST(StatusTextTest, EstimatesFromThePacingAndTheDeadline) {
  struct Case {
    int64_t remaining;
    base::Duration deadlineLeft, answer, error, left;
  } cases[] = {
      {0, 400s, 1200ms, 2s, 0s},
      {10, 400s, 1200ms, 2s, 12s},
      // Calls start at 0, 1.2 s, ..., 399.6 s: 334 of them, the other 66 fail.
      {400, 400s, 1200ms, 2s, 334 * 1200ms + 66 * 2s},
      {3, 1200ms, 1200ms, 2s, 1200ms + 2 * 2s},  // at 1.2 s the deadline has ended
      {3, 1201ms, 1200ms, 2s, 2 * 1200ms + 2s},
      {5, 0s, 1200ms, 2s, 10s},
      {5, -30s, 1200ms, 2s, 10s},
      {5, 10s, 0s, 2s, 0s},
      {INT64_MAX, 400s, 1200ms, 2s, base::Duration::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateLeft(c.remaining, c.deadlineLeft, c.answer, c.error), c.left)
        << c.remaining << " " << c.deadlineLeft.count();
  }
}

// A pseudo-terminal in raw mode, so the bytes written to the terminal side arrive unchanged
// at the other.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ASSERT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    struct termios t;
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &t), 0);
  }
  void TearDown() override {
    ::close(slave_);
    ::close(master_);
  }

  void setWidth(unsigned short cols) {
    struct winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = 24;
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
  }

  // What arrived at the other side: at least `atLeast` bytes (or what came within a few
  // seconds), and whatever followed within a short pause after them.
  std::string readMaster(size_t atLeast) {
    std::string got;
    while (true) {
      struct pollfd p{master_, POLLIN, 0};
      int timeout = got.size() < atLeast ? 5000 : 50;
      if (::poll(&p, 1, timeout) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  int master_ = -1, slave_ = -1;
};

TEST_F(PtyTest, EntriesEraseTheLineAndRedrawIt) {
  testbase::FakeClock clock(base::TimePoint(1718000000s));
  std::string expected;
  {
    StatusLine status(slave_);
    base::Logger log(clock, status.Sink());
    auto entry = [&](std::string_view m) { return base::Logger::Entry(clock.Now(), m); };

    log.Log("backfilling foreign flow for 3 tickers");
    expected += entry("backfilling foreign flow for 3 tickers");
    status.Set("[1/3] AALI · 1 stored · 0 failed · 1 credits · about 4 s left");
    expected +=
        std::string(kErase) + "[1/3] AALI · 1 stored · 0 failed · 1 credits · about 4 s left";
    log.Log("spend 1 credits v2/foreign-flow/BBCA/");
    log.Log("  BBCA err: deadline exceeded");
    expected += std::string(kErase) + entry("spend 1 credits v2/foreign-flow/BBCA/") +
                "[1/3] AALI · 1 stored · 0 failed · 1 credits · about 4 s left";
    expected += std::string(kErase) + entry("  BBCA err: deadline exceeded") +
                "[1/3] AALI · 1 stored · 0 failed · 1 credits · about 4 s left";
    status.Set("[2/3] BBCA · 1 stored · 1 failed · 2 credits · about 2 s left");
    expected +=
        std::string(kErase) + "[2/3] BBCA · 1 stored · 1 failed · 2 credits · about 2 s left";
    status.Clear();
    expected += kErase;
    log.Log("done: 1/3 tickers have foreign data now");
    expected += entry("done: 1/3 tickers have foreign data now");
    status.Clear();  // nothing shown: nothing written
  }
  // The destructor has nothing left to erase either.
  std::string got = readMaster(expected.size());
  EXPECT_EQ(got, expected);
  EXPECT_TRUE(got.ends_with("done: 1/3 tickers have foreign data now\n"));
}

TEST_F(PtyTest, TheLineIsCutToTheWidthAtAWholeCharacter) {
  struct Case {
    unsigned short cols;
    std::string text, drawn;
    bool utf8 = true;
  } cases[] = {
      // One column is left free; "·" is two bytes and one column.
      {20, "abcdefghijklmnopq · x", "abcdefghijklmnopq ·"},
      {19, "abcdefghijklmnopq · x", "abcdefghijklmnopq "},
      {80, "[1/2] AB · 3 stored", "[1/2] AB · 3 stored"},
      {4, "ab漢字", "ab"},
      {5, "ab漢字", "ab漢"},
      {1, "abc", ""},
      // Control characters and broken UTF-8 would move the cursor: drawn as '?'.
      {80, "a\nb\033[2Jc\xff\xc2\x9b", "a?b?[2Jc??"},
      {0, std::string(300, 'x'), std::string(300, 'x')},  // width unknown: not cut
      // Display columns: emoji take two (newer ones too), combining marks none.
      {5, "ab\U0001F600x", "ab\U0001F600"},
      {4, "ab\U0001F600x", "ab"},
      {4, "ab\U0001FAE0x", "ab"},
      {4, "ab\u231Ax", "ab"},
      {3, "ae\u0301bc", "ae\u0301"},
      {6, "\uFF21\uFF22\uFF23", "\uFF21\uFF22"},  // fullwidth Latin letters
      // Line separators and bidirectional controls would break or reorder the line.
      {80, "A\u202EB\u2028C\u2029D\u200E\u200F\u202A\u2066\u2069E", "A?B?C?D?????E"},
      // A terminal that is not UTF-8: nothing but ASCII (a UTF-8 byte could be a C1 there).
      {80, "[1/2] AB \u00B7 3 \u6F22\U0001F600\u201B", "[1/2] AB ? 3 ???", false},
      {7, "ab\u6F22\u6F22cd", "ab??cd", false},
  };
  for (const auto& c : cases) {
    setWidth(c.cols);
    {
      StatusLine status(slave_, c.utf8);
      status.Set(c.text);
    }
    // Nothing is written for a line cut to nothing; the destructor erases what is shown.
    std::string expected;
    if (!c.drawn.empty()) expected = std::string(kErase) + c.drawn + std::string(kErase);
    EXPECT_EQ(readMaster(expected.size()), expected) << c.cols << " " << c.text;
  }
}

TEST_F(PtyTest, ConcurrentEntriesAndRedrawsNeverInterleave) {
  testbase::FakeClock clock(base::TimePoint(1718000000s));
  const std::string stamp = base::Logger::Entry(clock.Now(), "").substr(0, 20);
  std::atomic<bool> done{false};
  std::string got;
  std::thread reader([&] {
    while (true) {
      struct pollfd p{master_, POLLIN, 0};
      int ready = ::poll(&p, 1, 100);
      if (ready <= 0) {
        if (done.load()) break;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  constexpr int kThreads = 3, kEntries = 200;
  {
    StatusLine status(slave_);
    base::Logger log(clock, status.Sink());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEntries; ++i) log.Printf("worker-%d-%d", t, i);
      });
    }
    writers.emplace_back([&] {
      for (int i = 0; i < kEntries; ++i) status.Set("status " + std::to_string(i));
    });
    for (auto& w : writers) w.join();
    status.Clear();
  }
  done = true;
  reader.join();

  // The stream is a sequence of erases, whole entries and status texts, and an entry never
  // follows a status text that was not erased first.
  std::string_view s = got;
  std::set<std::string> entries;
  bool shown = false;
  while (!s.empty()) {
    if (s.starts_with(kErase)) {
      s.remove_prefix(kErase.size());
      shown = false;
    } else if (s.starts_with(stamp)) {
      ASSERT_FALSE(shown) << "entry after an unerased status line at " << got.size() - s.size();
      size_t nl = s.find('\n');
      ASSERT_NE(nl, std::string_view::npos);
      std::string line(s.substr(stamp.size(), nl - stamp.size()));
      ASSERT_TRUE(line.starts_with("worker-")) << line;
      EXPECT_TRUE(entries.insert(line).second) << line;
      s.remove_prefix(nl + 1);
    } else if (s.starts_with("status ")) {
      size_t end = s.find_first_not_of("0123456789", 7);
      s.remove_prefix(end == std::string_view::npos ? s.size() : end);
      shown = true;
    } else {
      FAIL() << "unexpected bytes at " << got.size() - s.size() << ": " << s.substr(0, 40);
    }
  }
  EXPECT_FALSE(shown);
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kEntries));
}

TEST_F(PtyTest, WantedOnlyOnATerminalThatIsNotDumb) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_TRUE(StatusLineWanted(slave_, "xterm"));
  EXPECT_FALSE(StatusLineWanted(slave_, "dumb"));
  EXPECT_FALSE(StatusLineWanted(slave_, ""));
  EXPECT_FALSE(StatusLineWanted(slave_, nullptr));
  EXPECT_FALSE(StatusLineWanted(pipeFds[1], "xterm"));
  EXPECT_FALSE(StatusLineWanted(-1, "xterm"));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

}  // namespace
}  // namespace backfill
