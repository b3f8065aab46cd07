// Fuzzes the price list: costFor over arbitrary paths and queries, and its two helpers.
//
// Input: fields separated by NUL bytes: path, then key/value pairs for the query, and the
// last field doubles as the text for atoi and splitCSV. Checks: every price is at least 1;
// atoi gives the default or a positive number equal to an ASCII reference reading; splitCSV
// items are non-empty, comma-free, trimmed and appear in the input in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sectors/client.h"

namespace {

std::vector<std::string_view> fields(std::string_view in) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nul = in.find('\0');
    out.push_back(in.substr(0, nul));
    if (nul == std::string_view::npos) return out;
    in.remove_prefix(nul + 1);
  }
}

bool asciiOnly(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// The reading of atoi for ASCII texts: blanks (space, tab, VT, FF, CR) are skipped, a line
// feed before the number fails, then an optional sign and at least one digit.
std::optional<int64_t> referenceAtoi(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') return std::nullopt;
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    break;
  }
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  // Accumulate in unsigned 128 bits with a cap, so any overflow is seen.
  unsigned __int128 v = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
    if (v > cap) v = cap;
  }
  if (neg || v == 0 || v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<int64_t>(v);
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void checkSplit(std::string_view s) {
  auto items = sectors::splitCSV(s);
  size_t from = 0;
  for (const std::string& item : items) {
    if (item.empty() || item.find(',') != std::string::npos) std::abort();
    if (isAsciiSpace(item.front()) || isAsciiSpace(item.back())) std::abort();
    size_t at = s.find(item, from);
    if (at == std::string_view::npos) std::abort();
    from = at + item.size();
  }
  size_t commas = 0;
  for (char c : s) commas += c == ',';
  if (items.size() > commas + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto f = fields(in);
  std::string_view path = f[0];
  sectors::Query query;
  for (size_t i = 1; i + 1 < f.size(); i += 2) {
    query[std::string(f[i])].push_back(std::string(f[i + 1]));
  }
  if (sectors::costFor(path, &query) < 1) std::abort();
  if (sectors::costFor(path, nullptr) < 1) std::abort();
  const sectors::Query none;
  if (sectors::costFor(path, nullptr) != sectors::costFor(path, &none)) std::abort();

  std::string_view text = f.back();
  for (int64_t def : {int64_t{1}, int64_t{7}, std::numeric_limits<int64_t>::max()}) {
    int64_t got = sectors::atoi(text, def);
    if (got <= 0) std::abort();
    if (asciiOnly(text)) {
      auto want = referenceAtoi(text);
      if (got != want.value_or(def)) std::abort();
    }
  }
  // With n_quarters the quarterly price is exactly that reading.
  sectors::Query q{{"n_quarters", {std::string(text)}}};
  if (sectors::costFor("financials/quarterly", &q) != sectors::atoi(text, 1)) std::abort();

  checkSplit(text);
  return 0;
}
