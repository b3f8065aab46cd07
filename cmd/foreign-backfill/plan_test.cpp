// The windows of --incremental at their boundaries, the dry run's notes and the key check.
#include "cmd/foreign-backfill/plan.h"

#include <gtest/gtest.h>

namespace backfill {
namespace {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so pass only literals that are real dates.
base::CivilDate day(const char* text) { return *base::ParseDate(text); }

// Walks one fixed day through both sides of each limit: 30 against 31 days for the window, 91
// against 92 for the days left behind.
TEST(PlanTest, WindowFromWhatIsStored) {
  const base::CivilDate today = day("2025-03-31");  // today − 30 = 03-01, today − 90 = 2024-12-31
  struct Case {
    const char* what;
    store::FlowState state;
    Fetch fetch;
    const char* start;  // "" when skipped
    const char* note;
  } cases[] = {
      {"nothing stored", {}, Fetch::kNew, "2024-12-31", "new: 90 days"},
      {"stored today, no rows", {std::nullopt, true}, Fetch::kSkip, "", "skipped: stored today"},
      {"stored today beats a gap", {"2024-01-01", true}, Fetch::kSkip, "", "skipped: stored today"},
      {"yesterday", {"2025-03-30", false}, Fetch::kWindow, "2025-03-01", ""},
      {"exactly 30 days ago", {"2025-03-01", false}, Fetch::kWindow, "2025-03-01", ""},
      {"31 days ago", {"2025-02-28", false}, Fetch::kGap, "2025-03-01", "gap since 2025-02-28"},
      {"45 days ago", {"2025-02-14", false}, Fetch::kGap, "2025-02-15", "gap since 2025-02-14"},
      {"91 days ago: the day after is the oldest asked",
       {"2024-12-30", false},
       Fetch::kGap,
       "2024-12-31",
       "gap since 2024-12-30"},
      {"92 days ago: one day left",
       {"2024-12-29", false},
       Fetch::kGap,
       "2024-12-31",
       "gap since 2024-12-29; days before 2024-12-31 left"},
      {"a year ago",
       {"2024-03-31", false},
       Fetch::kGap,
       "2024-12-31",
       "gap since 2024-03-31; days before 2024-12-31 left"},
      {"in the future", {"2099-01-01", false}, Fetch::kWindow, "2025-03-01", ""},
  };
  for (const auto& c : cases) {
    // `emptyToday` keeps its default of false, so the skips in this table come from snapshotOnDay
    // alone.
    TickerPlan p = PlanFromState(c.state, today);
    // Start alone cannot tell the cases apart: newest days 2025-03-01 and 2025-02-28 both start at
    // 2025-03-01, one as kWindow and the other as kGap.
    EXPECT_EQ(p.fetch, c.fetch) << c.what;
    EXPECT_EQ(p.start ? base::FormatDate(*p.start) : "", c.start) << c.what;
    EXPECT_EQ(PlanNote(p), c.note) << c.what;
  }
  // Without the option: the 30 days ending today, across a month and a year end.
  EXPECT_EQ(WindowPlan(day("2025-03-02")).start, day("2025-01-31"));
  // Fifteen days back reach 2024-12-31, fifteen more 2024-12-16.
  EXPECT_EQ(WindowPlan(day("2025-01-15")).start, day("2024-12-16"));
}

TEST(PlanTest, KeysThatCannotBeSent) {
  auto env = [](std::string key) { return APIKeyReading{std::move(key), KeyFrom::kEnvironment}; };
  EXPECT_EQ(KeyProblem(env("abc-123")), "");
  EXPECT_EQ(KeyProblem(env(" abc ")), "");  // the client trims blanks around it
  EXPECT_EQ(KeyProblem(env("")), "SECTORS_API_KEY is empty");
  // The tab is a control character too, but trimming comes first and leaves nothing, so the key
  // counts as empty.
  EXPECT_EQ(KeyProblem(env(" \t ")), "SECTORS_API_KEY is empty");
  // A trailing carriage return is not trimmed as a blank, so it is reported.
  EXPECT_EQ(KeyProblem(env("abc\r")), "SECTORS_API_KEY holds a control character");
  // The explicit length keeps the NUL and the byte after it; built from the literal alone, the
  // string would end at "ab" and pass.
  EXPECT_EQ(KeyProblem(env(std::string("ab\0c", 4))), "SECTORS_API_KEY holds a control character");
  EXPECT_EQ(KeyProblem(env("ab\x7f")), "SECTORS_API_KEY holds a control character");
  EXPECT_EQ(KeyProblem(APIKeyReading{"abc\r", KeyFrom::kCredential}),
            "the key credential sectors-api-key holds a control character");
  // Only the kNowhere branch gives this text, so this also pins the origin a default reading has.
  EXPECT_EQ(KeyProblem(APIKeyReading{}),
            "SECTORS_API_KEY is not set and no key credential is passed");
}

}  // namespace
}  // namespace backfill
