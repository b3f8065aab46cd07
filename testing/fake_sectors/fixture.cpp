/*
 * Turns the text of a fixture into a list of tickers, and that list into a request handler which
 * plays each ticker's scripted statuses. Parsing stops at the first bad line with an error, so a
 * returned list has unique symbols and statuses from 100 to 599. The handler takes a known
 * ticker's next status under a lock and hands a 200 on to the generated foreign-flow answer.
 * Copies of the handler share one state, and so one set of counts.
 */
#include "testing/fake_sectors/fixture.h"

#include <map>
#include <memory>
#include <mutex>

#include "testing/fake_sectors/foreign_flow.h"

namespace fake {
namespace {

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t b = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > b) out.push_back(line.substr(b, i - b));
  }
  return out;
}

// "429,200*" sets repeatLast, loses its star and adds 429 and 200; a lone "*" is refused. On
// failure t may be partly filled, so the caller must drop it.
bool parseStatuses(std::string_view field, FixtureTicker* t) {
  if (field.ends_with('*')) {
    t->repeatLast = true;
    field.remove_suffix(1);
  }
  if (field.empty()) return false;
  size_t pos = 0;
  for (;;) {
    size_t comma = field.find(',', pos);
    // On the last item comma is npos, and substr cuts the oversized count to the end of the field.
    std::string_view item = field.substr(pos, comma - pos);
    // The fixed width also refuses empty items, as in "503," or "503,,200", and keeps v from
    // overflowing.
    if (item.size() != 3) return false;
    int v = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v < 100 || v > 599) return false;
    t->statuses.push_back(v);
    if (comma == std::string_view::npos) return true;
    pos = comma + 1;
  }
}

}  // namespace

base::Result<std::vector<FixtureTicker>> ParseFixture(std::string_view text) {
  std::vector<FixtureTicker> out;
  std::map<std::string, int, std::less<>> seen;
  int lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without the npos test, nl + 1 would wrap to 0 and a last line with no newline would be read
    // for ever.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> fields = splitFields(line);
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].starts_with('#')) {
        fields.resize(i);
        break;
      }
    }
    if (fields.empty()) continue;
    FixtureTicker t;
    t.symbol = std::string(fields[0]);
    size_t i = 1;
    // The word "empty" here means that the status list was left out.
    if (i < fields.size() && fields[i] != "empty") {
      if (!parseStatuses(fields[i], &t)) {
        return base::Fail(base::Errorf("fixture line %d: bad status list \"%.*s\"", lineNo,
                                       static_cast<int>(fields[i].size()), fields[i].data()));
      }
      ++i;
    }
    if (i < fields.size() && fields[i] == "empty") {
      t.empty = true;
      ++i;
    }
    if (i < fields.size()) {
      return base::Fail(base::Errorf("fixture line %d: unexpected \"%.*s\"", lineNo,
                                     static_cast<int>(fields[i].size()), fields[i].data()));
    }
    // On a duplicate, try_emplace keeps the first line number, which the error then names.
    if (auto [it, fresh] = seen.try_emplace(t.symbol, lineNo); !fresh) {
      return base::Fail(base::Errorf("fixture line %d: %s already given on line %d", lineNo,
                                     t.symbol.c_str(), it->second));
    }
    out.push_back(std::move(t));
  }
  return out;
}

std::function<Answer(const Request&)> FixtureHandler(std::vector<FixtureTicker> tickers) {
  struct State {
    std::mutex mu;
    std::map<std::string, FixtureTicker, std::less<>> tickers;
    std::map<std::string, size_t, std::less<>> served;
  };
  auto state = std::make_shared<State>();
  for (auto& t : tickers) state->tickers.emplace(t.symbol, std::move(t));
  return [state](const Request& req) {
    auto symbol = ForeignFlowSymbol(req);
    if (!symbol) return Answer{.status = 404, .body = "not found"};
    int status = 200;
    bool empty = false;
    {
      std::lock_guard lock(state->mu);
      auto it = state->tickers.find(*symbol);
      if (it == state->tickers.end()) {
        return Answer{.status = 404, .body = "{\"detail\":\"unknown symbol\"}"};
      }
      const FixtureTicker& t = it->second;
      // The count rises before the window's dates are checked, so a request that ends in 400 uses
      // up a status too. With the list {503}, k = 0 gives 503 and k = 1 falls past the end to 200.
      size_t k = state->served[*symbol]++;
      if (k < t.statuses.size()) {
        status = t.statuses[k];
      } else if (t.repeatLast && !t.statuses.empty()) {
        status = t.statuses.back();
      }
      empty = t.empty;
    }
    if (status != 200) {
      return Answer{.status = status,
                    .body = "{\"detail\":\"scripted status " + std::to_string(status) + "\"}"};
    }
    return ForeignFlowAnswer(req, *symbol, empty);
  };
}

}  // namespace fake
