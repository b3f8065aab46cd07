// A season of the packaged schedule: months of trading days played through the built loopback
// command against the loopback fake, on a clock of the test's own (faults/season_clock_shim.c:
// every pause, retry wait and the 400-second deadline pass in no real time), with an API
// outage of three days and the machine off for five weeks. The service's passes come from
// contrib/systemd/foreign-backfill.service as installed, the schedule from the timer (Monday
// to Friday 17:30 Asia/Jakarta; a start missed while off runs at the next boot). Beside it, the
// same season with one plain run a day. Prints the share of (ticker, trading day) cells each
// has stored at the end and on the day itself, the credits, and the days the README's
// ForeignBackfillFewAnswered alert would fire.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/date.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/command.h"
#include "testing/process/process.h"
#include "testing/sqlite/raw_db.h"
#include "testing/support/temp_dir.h"
#include "testing/support/universe.h"

namespace {

using base::CivilDate;

constexpr int kTickers = 400;
constexpr long long kJakartaOffset = 7 * 3600;  // WIB, no daylight saving

long long dayNumber(const std::string& date) { return base::DaysFromCivil(*base::ParseDate(date)); }
std::string dateOf(long long day) { return base::FormatDate(base::CivilFromDays(day)); }
bool weekday(long long day) {
  // 1970-01-01 was a Thursday: day 0 is weekday 3 counting Monday as 0.
  long long wd = ((day % 7) + 7 + 3) % 7;
  return wd < 5;
}
// Unix seconds of `day` at hh:mm in Jakarta.
long long jakarta(long long day, int hh, int mm) {
  return day * 86400 + hh * 3600 + mm * 60 - kJakartaOffset;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The arguments of the unit's ExecStart= passes, with the drop-in variable expanded as the
// unit leaves it: empty, so no word.
std::vector<std::vector<std::string>> unitPasses(const std::string& unit) {
  std::vector<std::vector<std::string>> passes;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::istringstream words(line.substr(10));
    std::vector<std::string> args;
    std::string word;
    if (!(words >> word)) {
      passes.clear();  // an empty ExecStart= resets the list
      continue;
    }
    while (words >> word) {
      if (word != "$FOREIGN_BACKFILL_ARGS") args.push_back(word);
    }
    passes.push_back(args);
  }
  return passes;
}

// The values of a metrics file by metric name (labels kept in the name).
std::map<std::string, double> readMetrics(const std::string& path) {
  std::map<std::string, double> m;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    m[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return m;
}

// The README's ForeignBackfillFewAnswered rule on a metrics file: fewer than 90% of the
// selected tickers stored, answered without data, or skipped as stored today.
bool fewAnswered(const std::map<std::string, double>& m) {
  auto at = [&m](const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second;
  };
  return at("foreign_backfill_tickers_stored") + at("foreign_backfill_tickers_empty") +
             at("foreign_backfill_tickers_skipped") <
         0.9 * at("foreign_backfill_tickers_selected");
}

// One schedule's database and what its runs added up to.
struct Schedule {
  std::string name;
  std::vector<std::vector<std::string>> passes;
  std::string db, metrics;
  long long credits = 0, runs = 0, failedRuns = 0, onTheDay = 0;
  int alertDays = 0;  // healthy trading days whose last run left the alert firing
  std::vector<std::string> firstFailures;
};

// One start of the service at `when` (Unix seconds): its passes in turn, a failing one
// stopping the rest, each on the season's clock.
void startService(const fake::Server& api, Schedule& s, long long when) {
  for (const auto& args : s.passes) {
    testproc::Launch launch = testproc::Loopback(api, args, s.db, std::string("season-key"));
    launch.env["TZ"] = "Asia/Jakarta";
    launch.env["LD_PRELOAD"] = FB_SEASON_CLOCK_SHIM;
    launch.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    launch.env["FB_SEASON_WALL_START"] = std::to_string(when);
    launch.env["FOREIGN_BACKFILL_METRICS"] = s.metrics;
    auto r = testproc::Run(launch);
    ++s.runs;
    s.credits += static_cast<long long>(readMetrics(s.metrics)["foreign_backfill_credits_spent"]);
    if (r.exitCode != 0) {
      ++s.failedRuns;
      if (s.firstFailures.size() < 3) {
        s.firstFailures.push_back("exit " + std::to_string(r.exitCode) + " at " +
                                  std::to_string(when) + ": " + r.stderrText.substr(0, 2000));
      }
      return;
    }
    // The next pass starts when this one ends, some minutes later on the same day.
    when += 600;
  }
}

TEST(SeasonTest, PackagedPassesStoreEveryTradingDayOfEveryTicker) {
  const std::string unit =
      readFile(std::string(FB_SOURCE_DIR) + "/contrib/systemd/foreign-backfill.service");
  const std::string timer =
      readFile(std::string(FB_SOURCE_DIR) + "/contrib/systemd/foreign-backfill.timer");
  // The season plays the packaged timer: if it changes, so must this.
  ASSERT_NE(timer.find("\nOnCalendar=Mon..Fri 17:30 Asia/Jakarta\n"), std::string::npos) << timer;
  ASSERT_NE(timer.find("\nPersistent=true\n"), std::string::npos) << timer;

  // The runs commit about 50,000 transactions: on tmpfs they take seconds, not a minute.
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  testsupport::TempDir dir("fb-season-");
  Schedule packaged{.name = "packaged",
                    .passes = unitPasses(unit),
                    .db = dir.File("packaged.db"),
                    .metrics = dir.File("packaged.prom")};
  Schedule plain{.name = "plain",
                 .passes = {{}},
                 .db = dir.File("plain.db"),
                 .metrics = dir.File("plain.prom")};
  ASSERT_FALSE(packaged.passes.empty()) << unit;
  const auto universe = testsupport::NumberedTickers("S", kTickers, 100000);
  testsupport::SeedUniverse(packaged.db, universe);
  testsupport::SeedUniverse(plain.db, universe);

  // The API answers every weekday up to the last close (16:00 in Jakarta) before the call, or
  // 503 to everything while it is down.
  std::atomic<long long> lastClosed{0};
  std::atomic<bool> outage{false};
  fake::Server server;
  server.SetHandler([&lastClosed, &outage](const fake::Request& req) {
    if (outage.load()) return fake::Answer{.status = 503, .body = R"({"detail":"down"})"};
    auto symbol = fake::ForeignFlowSymbol(req);
    auto start = req.QueryValue("start"), end = req.QueryValue("end");
    if (!symbol || !start || !end || !base::ParseDate(*end))
      return fake::ForeignFlowAnswer(req, "", false);
    std::string upTo = std::min(*end, dateOf(lastClosed.load()));
    return fake::Answer{.body = fake::ForeignFlowBody(*symbol, *start, upTo)};
  });

  const long long first = dayNumber("2026-01-05"), last = dayNumber("2026-04-24");
  const long long outageFrom = dayNumber("2026-02-17"), outageTo = dayNumber("2026-02-19");
  const long long offFrom = dayNumber("2026-03-02"), offTo = dayNumber("2026-04-03");
  const long long boot = dayNumber("2026-04-06");  // a Monday, 08:00

  auto startBoth = [&](long long when) {
    std::thread other([&] { startService(server, plain, when); });
    startService(server, packaged, when);
    other.join();
  };
  long long tradingDays = 0, healthyEvenings = 0;
  for (long long day = first; day <= last; ++day) {
    if (!weekday(day)) continue;
    ++tradingDays;
    if (day >= offFrom && day <= offTo) continue;
    outage = day >= outageFrom && day <= outageTo;
    if (day == boot) {
      // The missed start of the last evening the machine was off, at boot.
      lastClosed = day - 1;
      startBoth(jakarta(day, 8, 0));
    }
    lastClosed = day;
    startBoth(jakarta(day, 17, 30));
    if (!outage) ++healthyEvenings;
    for (Schedule* s : {&packaged, &plain}) {
      testsqlite::RawDB db(s->db, SQLITE_OPEN_READONLY);
      if (!outage)
        s->onTheDay += std::stoll(
            db.Column("SELECT COUNT(*) FROM foreign_flow WHERE date = '" + dateOf(day) + "'")[0]);
      if (!outage && fewAnswered(readMetrics(s->metrics))) ++s->alertDays;
    }
  }

  const long long cells = tradingDays * kTickers;
  std::printf(
      "season %s .. %s: %lld trading days x %d tickers = %lld cells; API down %s .. %s,"
      " machine off %s .. %s (boot %s 08:00)\n",
      dateOf(first).c_str(), dateOf(last).c_str(), tradingDays, kTickers, cells,
      dateOf(outageFrom).c_str(), dateOf(outageTo).c_str(), dateOf(offFrom).c_str(),
      dateOf(offTo).c_str(), dateOf(boot).c_str());
  std::map<std::string, long long> stored;
  for (Schedule* s : {&packaged, &plain}) {
    testsqlite::RawDB db(s->db, SQLITE_OPEN_READONLY);
    stored[s->name] =
        std::stoll(db.Column("SELECT COUNT(*) FROM foreign_flow WHERE date BETWEEN '" +
                             dateOf(first) + "' AND '" + dateOf(last) + "'")[0]);
    std::printf(
        "%-8s %zu run(s) a start: %6.2f%% of the cells stored at the end (%lld); %6.2f%% "
        "of a healthy evening's cells stored that evening; %lld runs (%lld failed), %lld "
        "credits; ForeignBackfillFewAnswered on %d of %lld healthy evenings\n",
        s->name.c_str(), s->passes.size(), 100.0 * stored[s->name] / cells, stored[s->name],
        100.0 * s->onTheDay / (healthyEvenings * kTickers), s->runs, s->failedRuns, s->credits,
        s->alertDays, healthyEvenings);
    for (const auto& f : s->firstFailures) ADD_FAILURE() << s->name << ": " << f;
  }
  EXPECT_EQ(stored["packaged"], cells) << "every trading day of every ticker";
  EXPECT_EQ(packaged.alertDays, 0);
  EXPECT_LT(stored["plain"], stored["packaged"]);
}

}  // namespace
