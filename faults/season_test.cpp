// A season of the packaged schedule: months of trading days played through the built loopback
// command against the loopback fake, on a clock of the test's own (faults/season_clock_shim.c:
// every pause, retry wait and the 400-second deadline pass in no real time), with an API
// outage of three days and the machine off for five weeks. The service's passes come from
// contrib/systemd/foreign-backfill.service as installed, the schedule from the timer (Monday
// to Friday 17:30 Asia/Jakarta; a start missed while off runs at the next boot). Beside it, the
// same season with one plain run a day. Prints the share of (ticker, trading day) cells each
// has stored at the end and on the day itself and the credits. The metrics files the runs
// wrote become the series a Prometheus would have scraped, and promtool checks the shipped
// alert rules against them every evening of the season: which alerts fire, when.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/date.h"
#include "testing/fake_sectors/fake_server.h"
#include "testing/fake_sectors/foreign_flow.h"
#include "testing/process/command.h"
#include "testing/process/process.h"
#include "testing/process/promtool.h"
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

// One schedule's database and what its runs added up to.
struct Schedule {
  std::string name;
  std::vector<std::vector<std::string>> passes;
  std::string db, metrics;
  long long credits = 0, runs = 0, failedRuns = 0, onTheDay = 0;
  std::vector<std::string> firstFailures;
  // Every metrics file the runs left, in order.
  std::vector<std::map<std::string, double>> files;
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
    s.files.push_back(readMetrics(s.metrics));
    s.credits += static_cast<long long>(s.files.back()["foreign_backfill_credits_spent"]);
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

// ---- The season as a Prometheus would have scraped it, for promtool.
//
// node_exporter's textfile collector shows the latest file at every scrape (one every 5
// minutes here) while the machine is on, and its own gauge of the file's time of change.
// promtool's clock starts on Thursday 1970-01-01 00:00 UTC, so the season is moved back by
// whole weeks (each day keeps its weekday) and so are the times the files hold.
constexpr long long kScrape = 300;
constexpr char kFile[] = "/var/lib/prometheus/node-exporter/foreign_backfill.prom";

struct Span {
  long long from, to;  // Unix seconds of the season, [from, to)
  bool Has(long long t) const { return t >= from && t < to; }
};

// A count as the file has it; a time (moved back) with the file's milliseconds.
std::string number(double v, bool time = false) {
  char buf[64];
  auto [end, ec] = time ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3)
                        : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, ec == std::errc() ? end : buf);
}

// "<name>{<labels>, instance=…, job="node"}" for a key of readMetrics.
std::string seriesName(const std::string& key, const std::string& instance) {
  const std::string target = "instance=\"" + instance + "\", job=\"node\"";
  const size_t brace = key.find('{');
  if (brace == std::string::npos) return key + "{" + target + "}";
  return key.substr(0, key.size() - 1) + ", " + target + "}";
}

// The samples in promtool's notation: "v" once, "vxN" N + 1 times, "_xN" N missing, and
// "stale" where a series leaves the file or the target stops answering, as Prometheus marks.
std::string notation(const std::vector<std::optional<std::string>>& samples) {
  std::string out;
  for (size_t i = 0; i < samples.size();) {
    size_t j = i;
    while (j + 1 < samples.size() && samples[j + 1] == samples[i]) ++j;
    const size_t n = j - i;
    if (!out.empty()) out += ' ';
    if (samples[i]) {
      out += *samples[i] + (n > 0 ? "x" + std::to_string(n) : "");
    } else {
      const bool stale = i > 0;  // samples[i - 1] held a value
      if (stale) out += "stale";
      const size_t missing = n + 1 - (stale ? 1 : 0);
      if (missing > 0) out += std::string(stale ? " " : "") + "_x" + std::to_string(missing);
    }
    i = j + 1;
  }
  return out;
}

// The input series of one schedule: every family of its files and the collector's gauge of
// the file's time, from promtool's 0 (the season's `shift`) up to `end`, the machine off
// during `off`.
std::string scrapedSeries(const Schedule& s, const std::string& instance, long long shift,
                          long long end, const Span& off) {
  std::vector<std::string> names;
  for (const auto& file : s.files) {
    for (const auto& [name, value] : file) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  const std::string mtime = "node_textfile_mtime_seconds";
  names.push_back(mtime);
  const auto shifted = [shift](double v) { return v == 0 ? v : v - static_cast<double>(shift); };
  std::map<std::string, std::vector<std::optional<std::string>>> samples;
  size_t next = 0;  // the first file written after the scrape
  for (long long t = shift; t < end; t += kScrape) {
    while (next < s.files.size() &&
           s.files[next].at("foreign_backfill_end_timestamp_seconds") <= static_cast<double>(t)) {
      ++next;
    }
    const std::map<std::string, double>* file =
        next > 0 && !off.Has(t) ? &s.files[next - 1] : nullptr;
    for (const std::string& name : names) {
      std::optional<std::string> v;
      if (file != nullptr && name == mtime) {
        v = number(shifted(file->at("foreign_backfill_end_timestamp_seconds")), true);
      } else if (file != nullptr && file->contains(name)) {
        const double value = file->at(name);
        const bool time = name.find("_timestamp_seconds") != std::string::npos;
        v = number(time ? shifted(value) : value, time);
      }
      samples[name].push_back(v);
    }
  }
  std::string out;
  for (const std::string& name : names) {
    const std::string series = name == mtime ? mtime + "{file=\"" + kFile + "\", instance=\"" +
                                                   instance + "\", job=\"node\"}"
                                             : seriesName(name, instance);
    out += "      - series: '" + series + "'\n        values: '" + notation(samples[name]) + "'\n";
  }
  return out;
}

// promtool's duration for `t` (season seconds) on its clock.
std::string evalTime(long long t, long long shift) {
  const long long since = t - shift;
  return std::to_string(since / 86400) + "d" + std::to_string(since % 86400 / 3600) + "h" +
         std::to_string(since % 3600 / 60) + "m";
}

// One evening's check: the alerts firing at `t` (those whose names match `only`, when given)
// are exactly `alerts`.
struct Evening {
  long long t;
  std::set<std::string> alerts;
  std::string only;
};

std::string eveningChecks(const std::vector<Evening>& evenings, long long shift) {
  std::string out = "    promql_expr_test:\n";
  for (const Evening& e : evenings) {
    std::string selector = "alertstate=\"firing\"";
    if (!e.only.empty()) selector += ", alertname=~\"" + e.only + "\"";
    out += "      - expr: count by (alertname) (ALERTS{" + selector + "})\n";
    out += "        eval_time: " + evalTime(e.t, shift) + "\n";
    out += "        exp_samples:" + std::string(e.alerts.empty() ? " []" : "") + "\n";
    for (const std::string& a : e.alerts) {
      out += "          - labels: '{alertname=\"" + a + "\"}'\n            value: 1\n";
    }
  }
  return out;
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
        "credits\n",
        s->name.c_str(), s->passes.size(), 100.0 * stored[s->name] / cells, stored[s->name],
        100.0 * s->onTheDay / (healthyEvenings * kTickers), s->runs, s->failedRuns, s->credits);
    for (const auto& f : s->firstFailures) ADD_FAILURE() << s->name << ": " << f;
    // How far one run gets before the deadline: the runs that had every ticker to ask for
    // (none stored that day before) and whose deadline cut them.
    long long fewest = kTickers, most = 0;
    for (const auto& file : s->files) {
      const auto at = [&file](const std::string& name) {
        return file.contains(name) ? file.at(name) : 0.0;
      };
      if (at("foreign_backfill_tickers_skipped") > 0 ||
          at("foreign_backfill_tickers_stored") == 0 ||
          at("foreign_backfill_failures{cause=\"deadline\"}") == 0) {
        continue;
      }
      const auto answered = static_cast<long long>(at("foreign_backfill_tickers_stored") +
                                                   at("foreign_backfill_tickers_empty"));
      fewest = std::min(fewest, answered);
      most = std::max(most, answered);
    }
    std::printf(
        "%-8s a run with every ticker to ask for answered %lld to %lld before the deadline\n",
        s->name.c_str(), fewest, most);
  }
  EXPECT_EQ(stored["packaged"], cells) << "every trading day of every ticker";
  EXPECT_LT(stored["plain"], stored["packaged"]);

  // The alerts at 21:00 in Jakarta, every day of the season and the weekend after it. The
  // machine off: the metrics are absent. The outage: no success and few answered (what else
  // fires then is not this test's business). Any other evening, weekends included: nothing
  // for the passes; few answered for the plain pass, which never reaches the last 66 tickers.
  if (!testproc::HavePromtool()) {
    std::printf("alerts: not checked (no promtool; scripts/deps --test installs it)\n");
    return;
  }
  const long long shift = (first - 4) * 86400;  // Monday 2026-01-05 to Monday 1970-01-05
  ASSERT_EQ((first - 4) % 7, 0);
  const Span off{jakarta(offFrom, 0, 0), jakarta(boot, 8, 0)};
  const long long end = (last + 3) * 86400;  // the Sunday after the season
  std::map<std::string, int> fewAnsweredEvenings;
  std::vector<std::string> files;
  for (Schedule* s : {&packaged, &plain}) {
    std::vector<Evening> evenings;
    for (long long day = first; day < last + 3; ++day) {
      const long long t = jakarta(day, 21, 0);
      if (off.Has(t)) {
        evenings.push_back({t, {"ForeignBackfillMetricsAbsent"}, ""});
      } else if (day >= outageFrom && day <= outageTo) {
        evenings.push_back({t,
                            {"ForeignBackfillFewAnswered", "ForeignBackfillNoSuccess"},
                            "ForeignBackfill(FewAnswered|NoSuccess)"});
      } else if (s == &packaged) {
        evenings.push_back({t, {}, ""});
      } else {
        evenings.push_back({t, {"ForeignBackfillFewAnswered"}, ""});
        if (weekday(day)) ++fewAnsweredEvenings[s->name];
      }
    }
    // The rules are evaluated every 30 minutes, not every one: the checks are on the hour,
    // and four months of evaluations take seconds that way.
    const std::string path = dir.File(s->name + "-alerts.yml");
    std::ofstream(path) << "rule_files:\n  - " << FB_SOURCE_DIR
                        << "/contrib/prometheus/foreign-backfill.rules.yml\n"
                           "evaluation_interval: 30m\ntests:\n  - interval: 5m\n"
                           "    input_series:\n"
                        << scrapedSeries(*s, s->name + ":9100", shift, end, off)
                        << eveningChecks(evenings, shift);
    files.push_back(path);
  }
  // The two schedules' checks side by side: each takes seconds.
  testproc::Result results[2];
  std::thread other([&] { results[1] = testproc::PromtoolTestRules({files[1]}); });
  results[0] = testproc::PromtoolTestRules({files[0]});
  other.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i].exitCode, 0) << files[i] << "\n"
                                      << results[i].stdoutText << results[i].stderrText;
  }
  std::printf(
      "alerts at 21:00 in Jakarta (promtool, the shipped rules): ForeignBackfillFewAnswered "
      "on %d (packaged) and %d (plain) of %lld healthy evenings; both: "
      "ForeignBackfillNoSuccess and ForeignBackfillFewAnswered on the %lld evenings of the "
      "outage, ForeignBackfillMetricsAbsent while the machine is off\n",
      fewAnsweredEvenings["packaged"], fewAnsweredEvenings["plain"], healthyEvenings,
      outageTo - outageFrom + 1);
}

}  // namespace
