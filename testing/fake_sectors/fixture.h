// The fixture of the fake-sectors command: which tickers exist and how each one answers.
//
// A fixture is a text file with one ticker per line:
//
//   SYMBOL [STATUSES] [empty]
//
// SYMBOL is matched exactly against the path segment the client requests (after %XX
// decoding), so write it as the client sends it (upper case). STATUSES is a comma list of
// HTTP statuses (100 to 599) served in order on that ticker's first requests, after which
// the ticker answers normally; when the list ends with "*", its last status repeats for ever
// instead. A 200 in the list is a normal answer. "empty" makes normal answers carry "data": []
// (the default is generated data for the requested window). Blank lines and lines starting
// with "#" are skipped; a "#" token ends the line. Requests for symbols not in the fixture,
// and for other paths, get 404.
//
// Examples: "BBCA" (always data), "BBRI 503" (one 503, then data), "TLKM 429,429,429,200",
// "ASII 404*" (always 404), "GOTO empty" (200 with no points), "UNVR 500* empty".
//
// Thread-safe: the handler keeps its per-ticker counts under its own lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "testing/fake_sectors/fake_server.h"

namespace fake {

struct FixtureTicker {
  std::string symbol;
  std::vector<int> statuses;  // served first, in order
  bool repeatLast = false;    // the list ended with "*"
  bool empty = false;         // normal answers have no points
  friend bool operator==(const FixtureTicker&, const FixtureTicker&) = default;
};

// Reads a fixture; an error names the line ("fixture line 3: ...").
base::Result<std::vector<FixtureTicker>> ParseFixture(std::string_view text);

// Serves the tickers of a fixture on GET /v2/foreign-flow/<SYMBOL>/?end=..&start=..; every
// request to a ticker's path counts towards its status list.
std::function<Answer(const Request&)> FixtureHandler(std::vector<FixtureTicker> tickers);

}  // namespace fake
