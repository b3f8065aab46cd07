// A season of the packaged schedule: months of trading days played through the built loopback
// command against the loopback fake, on a clock of the test's own (faults/season_clock_shim.c:
// every pause, retry wait and the 400-second deadline pass in no real time). The season has
// what a real machine sees: weekday holidays (the timer still starts the passes, the API
// publishes nothing new), the top ticker suspended for two weeks (its answers hold no point
// for those days), an API outage of three days, the machine off for five weeks and the
// missed start run at boot, and a manual start every Monday at 11:30 (all passes, as
// `systemctl start` does) before the day's close. The service (its passes, its environment,
// its key credential) comes from contrib/systemd/foreign-backfill.service as installed, the
// schedule from the timer (Monday to Friday 17:30 Asia/Jakarta; a start missed while off runs
// at the next boot). Beside it, the same season with one plain run a start. A second, shorter
// season plays a drop-in that selects 900 tickers.
//
// Prints, in one block: the share of (ticker, trading day) cells stored at the end and on the
// evening of the day itself, the credits (and those of holidays), what each pass spent when
// the API had published nothing newer than the store held, and the evenings the shipped
// ForeignBackfillFewAnswered alert fired. The metrics files the passes wrote become the series
// a Prometheus would have scraped, and promtool checks the shipped alert rules against them
// every evening of the season: which alerts fired, and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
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

using testsupport::UniverseRow;

constexpr long long kJakartaOffset = 7 * 3600;  // WIB, no daylight saving
// The most a pass may spend when the API has published nothing newer than the store holds:
// its probes.
constexpr long long kProbeCredits = 3;

long long dayNumber(const std::string& date) { return base::DaysFromCivil(*base::ParseDate(date)); }
std::string dateOf(long long day) { return base::FormatDate(base::CivilFromDays(day)); }
// 0 for Monday: 1970-01-01, day 0, was a Thursday.
int weekdayOf(long long day) { return static_cast<int>(((day % 7) + 7 + 3) % 7); }
bool weekday(long long day) { return weekdayOf(day) < 5; }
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

// The words of a unit file's value, split at blanks; a double-quoted stretch stays in one word
// (the quotes dropped), as in Environment="A=1 2".
std::vector<std::string> unitWords(std::string_view value) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, open = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
      open = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (open) words.push_back(word);
      word.clear();
      open = false;
    } else {
      word += c;
      open = true;
    }
  }
  if (open) words.push_back(word);
  return words;
}

// The service as systemd runs it: the environment its Environment= lines set (a drop-in's
// after them), the key credential of LoadCredential=, and the arguments of each ExecStart=
// pass, $NAME split into the words of its value and ${NAME} its value as one word.
struct Service {
  std::map<std::string, std::string> env;
  std::string credential;
  std::vector<std::vector<std::string>> passes;
  long long timeoutStart = 0;  // TimeoutStartSec= in seconds; 0 when the unit sets none
};

// A systemd time span such as "60min", "1h 30min" or "90" (seconds), in seconds.
long long timeSpan(std::string_view text) {
  long long total = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    long long n = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
    std::string unit;
    for (; i < text.size() && text[i] != ' ' && (text[i] < '0' || text[i] > '9'); ++i)
      unit += text[i];
    const long long per = unit == "min" || unit == "m"  ? 60
                          : unit == "h" || unit == "hr" ? 3600
                                                        : 1;
    total += n * per;
  }
  return total;
}

Service readService(const std::string& unit, const std::map<std::string, std::string>& dropIn) {
  Service s;
  std::vector<std::string> execs;
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Environment=")) {
      for (const std::string& assignment : unitWords(line.substr(12))) {
        const auto eq = assignment.find('=');
        if (eq != std::string::npos) s.env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
      }
    } else if (line.starts_with("LoadCredential=")) {
      s.credential = line.substr(15, line.find(':') - 15);
    } else if (line.starts_with("ExecStart=")) {
      execs.push_back(line.substr(10));
    } else if (line.starts_with("TimeoutStartSec=")) {
      s.timeoutStart = timeSpan(line.substr(16));
    }
  }
  for (const auto& [name, value] : dropIn) s.env[name] = value;
  const auto valueOf = [&s](const std::string& name) {
    const auto it = s.env.find(name);
    return it == s.env.end() ? std::string() : it->second;
  };
  for (const std::string& exec : execs) {
    const std::vector<std::string> words = unitWords(exec);
    if (words.empty()) {
      s.passes.clear();  // an empty ExecStart= resets the list
      continue;
    }
    std::vector<std::string> args;  // the program itself is the loopback build
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w.starts_with("${") && w.ends_with('}')) {
        args.push_back(valueOf(w.substr(2, w.size() - 3)));
      } else if (w.starts_with('$')) {
        for (std::string& part : unitWords(valueOf(w.substr(1)))) args.push_back(std::move(part));
      } else {
        args.push_back(w);
      }
    }
    s.passes.push_back(std::move(args));
  }
  return s;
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

// The days of a season (day numbers from 1970-01-01): the exchange's sessions, a ticker's
// suspension, and what the API and the machine went through. Empty ranges by default.
struct Calendar {
  long long first = 0, last = -1;
  std::set<long long> holidays;  // weekdays without a session
  std::string suspended;         // a ticker without trades from suspendedFrom to suspendedTo
  long long suspendedFrom = 0, suspendedTo = -1;
  long long downFrom = 0, downTo = -1;  // the API answers 503 to everything
  long long offFrom = 0, offTo = -1;    // the machine is off
  std::optional<long long> boot;        // the machine starts at 08:00 that day

  bool session(long long day) const { return weekday(day) && !holidays.contains(day); }
  bool traded(const std::string& ticker, long long day) const {
    return session(day) && (ticker != suspended || day < suspendedFrom || day > suspendedTo);
  }
  bool down(long long day) const { return day >= downFrom && day <= downTo; }
  bool off(long long day) const { return day >= offFrom && day <= offTo; }
  // The newest session before `day`.
  long long sessionBefore(long long day) const {
    do --day;
    while (!session(day));
    return day;
  }
  // The newest day the API has of `ticker` once the session of `closed` is over.
  long long newestOf(const std::string& ticker, long long closed) const {
    while (!traded(ticker, closed)) --closed;
    return closed;
  }
};

// A generated answer `body` with only the points of the days `traded` keeps.
std::string keepPoints(const std::string& body, const std::function<bool(long long)>& traded) {
  constexpr std::string_view kData = "\"data\":[";
  const size_t data = body.find(kData);
  if (data == std::string::npos) return body;
  std::string out = body.substr(0, data + kData.size());
  bool first = true;
  for (size_t open = body.find('{', data); open != std::string::npos;
       open = body.find('{', open + 1)) {
    const size_t close = body.find('}', open);
    const std::string point = body.substr(open, close + 1 - open);
    constexpr size_t kDateAt = std::string_view(R"({"date":")").size();
    if (!traded(dayNumber(point.substr(kDateAt, 10)))) continue;
    if (!first) out += ',';
    first = false;
    out += point;
  }
  return out + "]}";
}

// The season's API: for each ticker the points of the days it traded, up to the last close,
// or 503 to everything while down. Publish moves it on; thread-safe.
class SeasonAPI {
 public:
  explicit SeasonAPI(const Calendar& calendar) : calendar_(calendar) {
    server_.SetHandler([this](const fake::Request& req) { return answer(req); });
  }
  void Publish(long long closed, bool down) {
    closed_ = closed;
    down_ = down;
  }
  const fake::Server& Server() const { return server_; }

 private:
  fake::Answer answer(const fake::Request& req) const {
    if (down_.load()) return fake::Answer{.status = 503, .body = R"({"detail":"down"})"};
    auto symbol = fake::ForeignFlowSymbol(req);
    auto start = req.QueryValue("start"), end = req.QueryValue("end");
    if (!symbol || !start || !end || !base::ParseDate(*end))
      return fake::ForeignFlowAnswer(req, "", false);
    const std::string upTo = std::min(*end, dateOf(closed_.load()));
    return fake::Answer{.body = keepPoints(fake::ForeignFlowBody(*symbol, *start, upTo),
                                           [this, &symbol](long long day) {
                                             return calendar_.traded(*symbol, day);
                                           })};
  }

  const Calendar& calendar_;
  std::atomic<long long> closed_{0};
  std::atomic<bool> down_{false};
  fake::Server server_;  // last: it stops serving before the rest goes
};

// One start of the service.
enum class Kind { kEvening, kDaytime, kBoot };  // the timer's 17:30, 11:30 by hand, at boot
struct Start {
  long long day = 0;
  int hh = 0, mm = 0;
  Kind kind = Kind::kEvening;
  long long closed = 0;  // the newest session the API has published
  bool down = false;
};

// The starts of a season in order: on each weekday the machine is on, the boot's catch-up of
// the evening it missed, the Monday 11:30 start by hand (the API then has the session before),
// and the timer's 17:30 (the API has the day's session, or on a holiday the one before).
std::vector<Start> startsOf(const Calendar& cal) {
  std::vector<Start> starts;
  for (long long day = cal.first; day <= cal.last; ++day) {
    if (!weekday(day) || cal.off(day)) continue;
    const bool down = cal.down(day);
    const long long before = cal.sessionBefore(day);
    if (cal.boot == day) starts.push_back({day, 8, 0, Kind::kBoot, before, down});
    if (weekdayOf(day) == 0) starts.push_back({day, 11, 30, Kind::kDaytime, before, down});
    starts.push_back({day, 17, 30, Kind::kEvening, cal.session(day) ? day : before, down});
  }
  return starts;
}

// What one pass spent, and whether the API then held anything the store did not.
struct PassRecord {
  Start start;
  size_t pass = 0;
  long long credits = 0;
  bool nothingNewer = false;
};

// One schedule's database and what its runs added up to.
struct Schedule {
  std::string name;
  Service service;
  std::string db, dbPath, metrics, credentials;
  long long runs = 0, failedRuns = 0, onTheDay = 0;
  long long stored = 0;  // the season's cells stored at its end
  // A schedule that leaves tickers unanswered every evening (a plain pass over more than
  // one run reaches): ForeignBackfillFewAnswered is expected on every evening.
  bool fewEveryEvening = false;
  // The evenings the API was up on which promtool saw ForeignBackfillFewAnswered fire; -1
  // when not checked (no promtool).
  int fewAnsweredEvenings = -1;
  // Every metrics file the passes left, in order.
  std::vector<std::map<std::string, double>> files;
  std::vector<PassRecord> log;
  // The longest start, from its first pass's start to its last pass's end, in seconds.
  long long longestStart = 0;
  Start longest;
  std::vector<std::string> firstFailures;

  long long spent(const std::function<bool(const PassRecord&)>& which) const {
    long long n = 0;
    for (const PassRecord& p : log) n += which(p) ? p.credits : 0;
    return n;
  }
};

// A schedule of `service` in `dir` over `universe`: its database seeded, DB_PATH with the
// unit's connection parameters, the key in a credentials folder when the unit loads one.
Schedule scheduleOf(const std::string& name, Service service, const testsupport::TempDir& dir,
                    const std::vector<UniverseRow>& universe) {
  Schedule s{.name = name,
             .service = std::move(service),
             .db = dir.File(name + ".db"),
             .metrics = dir.File(name + ".prom")};
  const std::string unitDB = s.service.env["DB_PATH"];
  const auto query = unitDB.find('?');
  s.dbPath = s.db + (query == std::string::npos ? "" : unitDB.substr(query));
  if (!s.service.credential.empty()) {
    s.credentials = dir.Subdir(name + "-credentials");
    std::ofstream(s.credentials + "/" + s.service.credential) << "season-key\n";
  }
  testsupport::SeedUniverse(s.db, universe);
  return s;
}

// True when, for every ticker of `universe`, the store holds the newest day the API has.
bool nothingNewer(const Schedule& s, const Calendar& cal, const std::vector<UniverseRow>& universe,
                  long long closed) {
  testsqlite::RawDB db(s.db, SQLITE_OPEN_READONLY);
  std::map<std::string, std::string> newest;
  // One look into the primary key per ticker: a scan of every row takes a pass's time.
  for (const auto& row : db.Rows("SELECT ticker, (SELECT MAX(date) FROM foreign_flow f WHERE "
                                 "f.ticker = u.ticker) FROM universe u"))
    newest[row[0]] = row[1];
  return std::ranges::all_of(universe, [&](const UniverseRow& row) {
    const auto it = newest.find(row.first);
    return it != newest.end() && it->second != "NULL" &&
           it->second >= dateOf(cal.newestOf(row.first, closed));
  });
}

long long storedOn(const Schedule& s, long long day) {
  testsqlite::RawDB db(s.db, SQLITE_OPEN_READONLY);
  // Through the primary key, ticker by ticker: the date alone has no index.
  return std::stoll(db.Value(
      "SELECT COUNT(*) FROM universe u WHERE EXISTS (SELECT 1 FROM foreign_flow f WHERE f.ticker "
      "= u.ticker AND f.date = '" +
      dateOf(day) + "')"));
}

// One start of the service: its passes in turn, a failing one stopping the rest, each on the
// season's clock with the unit's environment.
void startService(const SeasonAPI& api, const Calendar& cal,
                  const std::vector<UniverseRow>& universe, Schedule& s, const Start& start) {
  const long long began = jakarta(start.day, start.hh, start.mm);
  long long when = began;
  for (size_t i = 0; i < s.service.passes.size(); ++i) {
    PassRecord record{.start = start,
                      .pass = i + 1,
                      .nothingNewer = nothingNewer(s, cal, universe, start.closed)};
    const bool credential = !s.credentials.empty();
    testproc::Launch launch =
        testproc::Loopback(api.Server(), s.service.passes[i], s.dbPath,
                           credential ? std::nullopt : std::optional<std::string>("season-key"));
    for (const auto& [name, value] : s.service.env) {
      if (name != "DB_PATH") launch.env[name] = value;
    }
    if (credential) launch.env["CREDENTIALS_DIRECTORY"] = s.credentials;
    launch.env["TZ"] = "Asia/Jakarta";
    launch.env["LD_PRELOAD"] = FB_SEASON_CLOCK_SHIM;
    launch.env["ASAN_OPTIONS"] += ":verify_asan_link_order=0";
    launch.env["FB_SEASON_WALL_START"] = std::to_string(when);
    launch.env["FOREIGN_BACKFILL_METRICS"] = s.metrics;
    std::filesystem::remove(s.metrics);
    auto r = testproc::Run(launch);
    ++s.runs;
    auto metrics = readMetrics(s.metrics);
    if (metrics.contains("foreign_backfill_end_timestamp_seconds")) s.files.push_back(metrics);
    record.credits = static_cast<long long>(metrics["foreign_backfill_credits_spent"]);
    s.log.push_back(record);
    if (r.exitCode != 0) {
      ++s.failedRuns;
      if (s.firstFailures.size() < 3) {
        s.firstFailures.push_back("exit " + std::to_string(r.exitCode) + " on " +
                                  dateOf(start.day) + " pass " + std::to_string(i + 1) + ": " +
                                  r.stderrText.substr(0, 2000));
      }
      return;
    }
    // The next pass starts when this one ends, on the season's clock.
    const long long end = static_cast<long long>(metrics["foreign_backfill_end_timestamp_seconds"]);
    when = std::max(when + 1, end);
    if (when - began > s.longestStart) {
      s.longestStart = when - began;
      s.longest = start;
    }
  }
}

// Plays every start of `cal` for each schedule (each on a thread of its own, against one API)
// and counts, per schedule, the cells of each evening's session stored by that evening's
// passes.
void play(const Calendar& cal, const std::vector<UniverseRow>& universe,
          const std::vector<Schedule*>& schedules) {
  SeasonAPI api(cal);
  for (const Start& start : startsOf(cal)) {
    api.Publish(start.closed, start.down);
    const bool outage = start.down;
    const bool healthyEvening = start.kind == Kind::kEvening && cal.session(start.day) && !outage;
    std::vector<long long> before(schedules.size(), 0);
    for (size_t i = 0; healthyEvening && i < schedules.size(); ++i)
      before[i] = storedOn(*schedules[i], start.day);
    std::vector<std::thread> others;
    for (size_t i = 1; i < schedules.size(); ++i)
      others.emplace_back([&, i] { startService(api, cal, universe, *schedules[i], start); });
    startService(api, cal, universe, *schedules[0], start);
    for (std::thread& t : others) t.join();
    if (!healthyEvening) continue;
    for (size_t i = 0; i < schedules.size(); ++i) {
      schedules[i]->onTheDay += storedOn(*schedules[i], start.day) - before[i];
    }
  }
}

// What the season holds: its cells (ticker, session; the suspended ticker's days left out),
// those of the evenings the API was up, and those evenings.
struct Cells {
  long long all = 0, healthy = 0, sessions = 0, healthyEvenings = 0, apiUpEvenings = 0;
};
Cells cellsOf(const Calendar& cal, const std::vector<UniverseRow>& universe) {
  Cells c;
  for (long long day = cal.first; day <= cal.last; ++day) {
    if (!weekday(day)) continue;
    const bool evening = !cal.off(day) && !cal.down(day);
    c.apiUpEvenings += evening;
    if (!cal.session(day)) continue;
    ++c.sessions;
    long long n = 0;
    for (const UniverseRow& row : universe) n += cal.traded(row.first, day);
    c.all += n;
    if (evening) {
      ++c.healthyEvenings;
      c.healthy += n;
    }
  }
  return c;
}

long long storedIn(const Schedule& s, const Calendar& cal) {
  testsqlite::RawDB db(s.db, SQLITE_OPEN_READONLY);
  return std::stoll(db.Value("SELECT COUNT(*) FROM foreign_flow WHERE date BETWEEN '" +
                             dateOf(cal.first) + "' AND '" + dateOf(cal.last) + "'"));
}

double percent(long long part, long long whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// The holidays from the season's first day to its last.
std::set<long long> holidaysIn(const Calendar& cal) {
  std::set<long long> in;
  for (long long d : cal.holidays) {
    if (d >= cal.first && d <= cal.last) in.insert(d);
  }
  return in;
}

std::string joinedDays(const std::set<long long>& days) {
  std::string out;
  for (long long d : days) out += (out.empty() ? "" : ", ") + dateOf(d);
  return out;
}

// The most one of the passes `which` picks spent, and how many it picked.
std::pair<long long, long long> mostSpent(const Schedule& s,
                                          const std::function<bool(const PassRecord&)>& which) {
  long long most = 0, n = 0;
  for (const PassRecord& p : s.log) {
    if (!which(p)) continue;
    ++n;
    most = std::max(most, p.credits);
  }
  return {most, n};
}

__attribute__((format(printf, 1, 2))) std::string text(const char* format, ...) {
  char buf[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// The season's figures in one block: `title`, then a table with a column per schedule.
void printFigures(const std::string& title, const Calendar& cal, const Cells& cells,
                  const std::vector<const Schedule*>& schedules) {
  std::printf("%s\n", title.c_str());
  const auto row = [&schedules](const std::string& label,
                                const std::function<std::string(const Schedule&)>& value) {
    std::string line = text("  %-64s", label.c_str());
    for (const Schedule* s : schedules) line += text("  %-36s", value(*s).c_str());
    line.erase(line.find_last_not_of(' ') + 1);
    std::printf("%s\n", line.c_str());
  };
  const auto all = [](const PassRecord&) { return true; };
  const auto holiday = [&cal](const PassRecord& p) { return cal.holidays.contains(p.start.day); };
  const auto noNewDay = [](const PassRecord& p) { return p.nothingNewer; };
  long long holidayStarts = 0;
  for (const Start& s : startsOf(cal)) holidayStarts += cal.holidays.contains(s.day);
  row("", [](const Schedule& s) {
    return text("%s (%zu pass%s a start)", s.name.c_str(), s.service.passes.size(),
                s.service.passes.size() == 1 ? "" : "es");
  });
  row("cells stored at the season's end", [&](const Schedule& s) {
    return text("%.2f %% (%lld of %lld)", percent(s.stored, cells.all), s.stored, cells.all);
  });
  row(text("a healthy evening's cells stored that evening (%lld evenings)", cells.healthyEvenings),
      [&](const Schedule& s) {
        return text("%.2f %% (%lld of %lld)", percent(s.onTheDay, cells.healthy), s.onTheDay,
                    cells.healthy);
      });
  row("runs (failed)", [](const Schedule& s) { return text("%lld (%lld)", s.runs, s.failedRuns); });
  row("credits", [&](const Schedule& s) { return text("%lld", s.spent(all)); });
  row(text("  of them on holidays (%lld start%s)", holidayStarts, holidayStarts == 1 ? "" : "s"),
      [&](const Schedule& s) { return text("%lld", s.spent(holiday)); });
  row("the most a pass spent when nothing newer was published", [&](const Schedule& s) {
    const auto [most, n] = mostSpent(s, noNewDay);
    return n == 0 ? std::string("none") : text("%lld credits (%lld passes)", most, n);
  });
  row("the longest start, first pass to last", [](const Schedule& s) {
    return s.service.timeoutStart > 0
               ? text("%.1f min (%s; limit %lld min)", static_cast<double>(s.longestStart) / 60,
                      dateOf(s.longest.day).c_str(), s.service.timeoutStart / 60)
               : text("%.1f min (%s)", static_cast<double>(s.longestStart) / 60,
                      dateOf(s.longest.day).c_str());
  });
  row(text("evenings ForeignBackfillFewAnswered fired (promtool), of %lld the API was up",
           cells.apiUpEvenings),
      [](const Schedule& s) {
        return s.fewAnsweredEvenings < 0 ? std::string("not checked (no promtool)")
                                         : text("%d", s.fewAnsweredEvenings);
      });
}

// ---- The season as a Prometheus would have scraped it, for promtool.
//
// node_exporter's textfile collector shows the latest file at every scrape while the machine
// is on, and its own gauge of the file's time of change. promtool's clock starts on Thursday
// 1970-01-01 00:00 UTC, so the season is moved back by whole weeks (each day keeps its
// weekday) and so are the times the files hold.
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
                          long long end, const Span& off, long long scrape) {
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
  for (long long t = shift; t < end; t += scrape) {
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

// One evening's check: the alerts that fired in the 4 hours up to `t` (those whose names
// match `only`, when given) are exactly `alerts`.
struct Evening {
  long long t;
  std::set<std::string> alerts;
  std::string only;
  bool instant = false;  // the alerts firing at `t` alone
};

std::string eveningChecks(const std::vector<Evening>& evenings, long long shift) {
  std::string out = "    promql_expr_test:\n";
  for (const Evening& e : evenings) {
    std::string selector = "alertstate=\"firing\"";
    if (!e.only.empty()) selector += ", alertname=~\"" + e.only + "\"";
    out += e.instant ? "      - expr: count by (alertname) (ALERTS{" + selector + "})\n"
                     : "      - expr: count by (alertname) (max_over_time(ALERTS{" + selector +
                           "}[4h]))\n";
    out += "        eval_time: " + evalTime(e.t, shift) + "\n";
    out += "        exp_samples:" + std::string(e.alerts.empty() ? " []" : "") + "\n";
    for (const std::string& a : e.alerts) {
      out += "          - labels: '{alertname=\"" + a + "\"}'\n            value: 1\n";
    }
  }
  return out;
}

// The alerts that fired between 17:00 and 21:00 in Jakarta, on every day of the season and
// the weekend after it, checked by promtool against the series of each schedule's files.
// The machine off: the metrics are absent. An outage and the evening after it: no success and
// few answered among them (what else fires then is not the season's business). Any other
// evening, weekends and holidays included: nothing, or few answered alone for a schedule
// that leaves tickers unanswered every evening. The season's first evening is checked at
// 21:00 alone: before its first pass there is no file, and the metrics were absent. The
// collector is scraped every `scrape` minutes and the rules evaluated as often (promtool takes
// about a second per 1,000 evaluations): a condition that holds for less than that may go
// unseen, and one is seen up to that much late. Sets each schedule's fewAnsweredEvenings.
void checkAlerts(const Calendar& cal, const std::vector<Schedule*>& schedules, int scrape) {
  if (!testproc::HavePromtool()) {
    std::printf("alerts: not checked (no promtool; scripts/deps --test installs it)\n");
    return;
  }
  // promtool's day of the same weekday as the season's first, so that weekdays stay.
  const long long shift = (cal.first - cal.first % 7) * 86400;
  const Span off{jakarta(cal.offFrom, 0, 0),
                 cal.boot ? jakarta(*cal.boot, 8, 0) : jakarta(cal.offTo + 1, 0, 0)};
  const long long end = (cal.last + 3) * 86400;  // the Sunday after the season
  std::vector<std::string> files;
  testsupport::TempDir dir("fb-season-alerts-");
  for (Schedule* s : schedules) {
    std::vector<Evening> evenings;
    int few = 0;
    for (long long day = cal.first; day < cal.last + 3; ++day) {
      const long long t = jakarta(day, 21, 0);
      if (day == cal.first) {
        evenings.push_back({t,
                            s->fewEveryEvening ? std::set<std::string>{"ForeignBackfillFewAnswered"}
                                               : std::set<std::string>{},
                            "", true});
        few += s->fewEveryEvening;
      } else if (off.Has(jakarta(day, 17, 0)) && off.Has(t)) {
        evenings.push_back({t, {"ForeignBackfillMetricsAbsent"}, ""});
      } else if (cal.down(day) || (weekday(day) && cal.down(day - 1))) {
        evenings.push_back({t,
                            {"ForeignBackfillFewAnswered", "ForeignBackfillNoSuccess"},
                            "ForeignBackfill(FewAnswered|NoSuccess)"});
        // The evening after the outage: the API was up, and such a schedule's runs left the
        // alert firing once more.
        few += s->fewEveryEvening && !cal.down(day);
      } else if (s->fewEveryEvening) {
        evenings.push_back({t, {"ForeignBackfillFewAnswered"}, ""});
        few += weekday(day);
      } else {
        evenings.push_back({t, {}, ""});
      }
    }
    s->fewAnsweredEvenings = few;
    const std::string path = dir.File(s->name + "-alerts.yml");
    std::ofstream(path) << "rule_files:\n  - " << FB_SOURCE_DIR
                        << "/contrib/prometheus/foreign-backfill.rules.yml\n"
                           "evaluation_interval: "
                        << scrape << "m\ntests:\n  - interval: " << scrape
                        << "m\n"
                           "    input_series:\n"
                        << scrapedSeries(*s, s->name + ":9100", shift, end, off, scrape * 60LL)
                        << eveningChecks(evenings, shift);
    files.push_back(path);
  }
  // The schedules' checks side by side: each takes seconds.
  std::vector<testproc::Result> results(files.size());
  std::vector<std::thread> others;
  for (size_t i = 1; i < files.size(); ++i)
    others.emplace_back([&, i] { results[i] = testproc::PromtoolTestRules({files[i]}); });
  results[0] = testproc::PromtoolTestRules({files[0]});
  for (std::thread& t : others) t.join();
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(results[i].exitCode, 0) << schedules[i]->name << ": the alerts of the season\n"
                                      << results[i].stdoutText << results[i].stderrText;
  }
}

// Runs on tmpfs when the machine has one: the season commits tens of thousands of
// transactions, which take seconds there and a minute on a disk.
void preferTmpfs() {
  if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm")) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
}

std::string sourceFile(const std::string& name) {
  return readFile(std::string(FB_SOURCE_DIR) + "/" + name);
}

// The season plays the packaged timer: if it changes, so must this.
void expectPackagedTimer() {
  const std::string timer = sourceFile("contrib/systemd/foreign-backfill.timer");
  ASSERT_NE(timer.find("\nOnCalendar=Mon..Fri 17:30 Asia/Jakarta\n"), std::string::npos) << timer;
  ASSERT_NE(timer.find("\nPersistent=true\n"), std::string::npos) << timer;
}

// The weekday holidays of the exchange in the season: five while the machine runs (a Monday
// among them, whose 11:30 start finds nothing new either), two while it is off.
const std::set<long long> kHolidays = {dayNumber("2026-01-16"), dayNumber("2026-01-28"),
                                       dayNumber("2026-02-16"), dayNumber("2026-03-19"),
                                       dayNumber("2026-04-03"), dayNumber("2026-04-14"),
                                       dayNumber("2026-04-22")};

TEST(SeasonTest, PackagedPassesStoreEveryTradingDayOfEveryTicker) {
  expectPackagedTimer();
  const std::string unit = sourceFile("contrib/systemd/foreign-backfill.service");
  preferTmpfs();
  const auto began = std::chrono::steady_clock::now();

  constexpr int kTickers = 400;
  const auto universe = testsupport::NumberedTickers("S", kTickers, 100000);
  Calendar cal{.first = dayNumber("2026-01-05"),
               .last = dayNumber("2026-04-24"),
               .holidays = kHolidays,
               // The highest close, the first ticker of every selection.
               .suspended = universe.front().first,
               .suspendedFrom = dayNumber("2026-01-19"),
               .suspendedTo = dayNumber("2026-01-30"),
               .downFrom = dayNumber("2026-02-17"),
               .downTo = dayNumber("2026-02-19"),
               .offFrom = dayNumber("2026-03-02"),
               .offTo = dayNumber("2026-04-03"),
               .boot = dayNumber("2026-04-06")};  // a Monday

  testsupport::TempDir dir("fb-season-");
  Schedule packaged = scheduleOf("packaged", readService(unit, {}), dir, universe);
  Service plainService = packaged.service;
  plainService.passes = {{}};  // one run without options, as the unit did before its passes
  Schedule plain = scheduleOf("plain", plainService, dir, universe);
  plain.fewEveryEvening = true;  // it never reaches the 66 lowest
  ASSERT_FALSE(packaged.service.passes.empty()) << unit;
  play(cal, universe, {&packaged, &plain});
  // Four months: every 15 minutes (the gaps between the passes over 400 tickers last a
  // minute or two).
  checkAlerts(cal, {&packaged, &plain}, 15);

  const Cells cells = cellsOf(cal, universe);
  // The passes the API has nothing new for by the calendar alone: every pass of a holiday's
  // evening and of a Monday 11:30 start, unless an outage or the boot came after the last
  // healthy evening.
  std::set<std::pair<long long, int>> expectedNoNewDay;
  bool current = false;
  for (const Start& s : startsOf(cal)) {
    if (s.down || s.kind == Kind::kBoot) {
      current = false;
    } else if (s.kind == Kind::kEvening && cal.session(s.day)) {
      current = true;
    } else if (current) {
      expectedNoNewDay.insert({s.day, s.hh});
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  long long daytime = 0;
  for (const Start& s : startsOf(cal)) daytime += s.kind == Kind::kDaytime;
  for (Schedule* s : {&packaged, &plain}) s->stored = storedIn(*s, cal);
  printFigures(
      text("season %s .. %s: %lld sessions x %d tickers, less %s's sessions while suspended (%s .. "
           "%s): %lld cells\n  weekday holidays %s; API down %s .. %s; machine off %s .. %s, boot "
           "%s 08:00\n  %lld Monday 11:30 starts by hand; played in %.1f s",
           dateOf(cal.first).c_str(), dateOf(cal.last).c_str(), cells.sessions, kTickers,
           cal.suspended.c_str(), dateOf(cal.suspendedFrom).c_str(),
           dateOf(cal.suspendedTo).c_str(), cells.all, joinedDays(holidaysIn(cal)).c_str(),
           dateOf(cal.downFrom).c_str(), dateOf(cal.downTo).c_str(), dateOf(cal.offFrom).c_str(),
           dateOf(cal.offTo).c_str(), dateOf(*cal.boot).c_str(), daytime, seconds),
      cal, cells, {&packaged, &plain});
  for (Schedule* s : {&packaged, &plain}) {
    for (const auto& f : s->firstFailures) ADD_FAILURE() << s->name << ": " << f;
  }

  EXPECT_EQ(packaged.stored, cells.all) << "every session of every ticker, nothing else";
  EXPECT_EQ(packaged.onTheDay, cells.healthy) << "each healthy evening stores its session";
  for (const PassRecord& p : packaged.log) {
    if (p.nothingNewer) {
      EXPECT_LE(p.credits, kProbeCredits)
          << dateOf(p.start.day) << " " << p.start.hh << ":" << p.start.mm << " pass " << p.pass
          << ": the API had published nothing newer than the store held";
    } else {
      EXPECT_FALSE(expectedNoNewDay.contains({p.start.day, p.start.hh}))
          << dateOf(p.start.day) << " " << p.start.hh << ":" << p.start.mm << " pass " << p.pass
          << ": the store lacked what the API had published";
    }
  }
  if (packaged.service.timeoutStart > 0) {
    EXPECT_LE(packaged.longestStart, packaged.service.timeoutStart)
        << dateOf(packaged.longest.day) << ": the passes outlast TimeoutStartSec=";
  }
  EXPECT_LT(plain.stored, packaged.stored);
}

// A drop-in that selects 900 tickers (FOREIGN_BACKFILL_ARGS=900 on every pass) over two weeks
// with a holiday, the top ticker's suspension and a Monday start by hand: the packaged
// passes keep every ticker current each healthy evening.
TEST(SeasonTest, DropInOf900TickersKeepsEveryTickerCurrent) {
  expectPackagedTimer();
  const Service service = readService(sourceFile("contrib/systemd/foreign-backfill.service"),
                                      {{"FOREIGN_BACKFILL_ARGS", "900"}});
  if (service.passes.size() < 3) {
    GTEST_SKIP() << "the unit has " << service.passes.size()
                 << " passes; 900 tickers need three (one pass reaches about 333 before the "
                    "deadline)";
  }
  preferTmpfs();
  const auto began = std::chrono::steady_clock::now();

  constexpr int kTickers = 900;
  const auto universe = testsupport::NumberedTickers("S", kTickers, 100000);
  Calendar cal{.first = dayNumber("2026-01-13"),
               .last = dayNumber("2026-01-23"),
               .holidays = kHolidays,
               .suspended = universe.front().first,
               .suspendedFrom = dayNumber("2026-01-19"),
               .suspendedTo = dayNumber("2026-01-30")};
  testsupport::TempDir dir("fb-season-900-");
  Schedule packaged = scheduleOf("packaged", service, dir, universe);
  play(cal, universe, {&packaged});
  // Every 2 minutes: the files of the first and second passes over 900 tickers stand for
  // about 20 minutes, all of it below 90% answered, and a rule that waited 15 minutes for it
  // would page every evening.
  checkAlerts(cal, {&packaged}, 2);

  const Cells cells = cellsOf(cal, universe);
  packaged.stored = storedIn(packaged, cal);
  printFigures(
      text("season %s .. %s with the drop-in FOREIGN_BACKFILL_ARGS=900: %lld sessions x %d "
           "tickers, less %s's sessions while suspended: %lld cells\n  weekday holidays %s; "
           "played in %.1f s",
           dateOf(cal.first).c_str(), dateOf(cal.last).c_str(), cells.sessions, kTickers,
           cal.suspended.c_str(), cells.all, joinedDays(holidaysIn(cal)).c_str(),
           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()),
      cal, cells, {&packaged});
  for (const auto& f : packaged.firstFailures) ADD_FAILURE() << f;

  EXPECT_EQ(packaged.stored, cells.all);
  EXPECT_EQ(packaged.onTheDay, cells.healthy) << "every one of the 900 current each evening";
  const auto [most, quiet] =
      mostSpent(packaged, [](const PassRecord& p) { return p.nothingNewer; });
  EXPECT_GT(quiet, 0) << "a holiday and a Monday start find nothing newer";
  EXPECT_LE(most, kProbeCredits);
  if (service.timeoutStart > 0) {
    EXPECT_LE(packaged.longestStart, service.timeoutStart)
        << dateOf(packaged.longest.day) << ": the passes outlast TimeoutStartSec=";
  }
}

}  // namespace
