// The URL pieces built from outside texts stay in their lanes.
//
// Input: the first line is a ticker (and also a raw path for the endpoint label); every
// further line is a query entry "key=value", or a key with no values when it has no "=".
//
// - EncodeQuery writes only unreserved bytes, "+", "%XX" (upper-case hex), "=" and "&", and
//   decoding it gives back every key=value pair in key order.
// - SymbolPathSegment writes only unreserved bytes and "%XX" (an ASCII ticker comes back
//   upper-cased), so the foreign-flow path of any ticker has no extra "/", "?" or "#", and
//   its label is "v2/foreign-flow/" + segment + "/".
// - EndpointLabel of any path starts with "v2/", ends with "/", and is its own label.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sectors/client.h"
#include "internal/sectors/endpoints.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case hex is not what the encoders write
}

// Decodes "%XX" (and "+" when plusIsBlank); aborts on any byte outside the allowed set.
std::string unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      check(c == '%' && i + 2 < s.size());
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      check(hi >= 0 && lo >= 0);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view ticker = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  // The query.
  sectors::Query query;
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    size_t eq = line.find('=');
    auto& values = query[std::string(line.substr(0, eq))];
    if (eq != std::string_view::npos) values.emplace_back(line.substr(eq + 1));
  }
  std::vector<std::pair<std::string, std::string>> want;
  for (const auto& [k, vs] : query) {
    for (const auto& v : vs) want.emplace_back(k, v);
  }
  const std::string encoded = sectors::EncodeQuery(query);
  std::vector<std::pair<std::string, std::string>> got;
  size_t pos = 0;
  while (pos < encoded.size()) {
    size_t amp = encoded.find('&', pos);
    std::string_view pair = std::string_view(encoded).substr(
        pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    check(eq != std::string_view::npos);
    got.emplace_back(unescape(pair.substr(0, eq), true), unescape(pair.substr(eq + 1), true));
    if (amp == std::string::npos) break;
    pos = amp + 1;
    check(pos < encoded.size());  // no trailing "&"
  }
  check(got == want);

  // The ticker's path segment and the label of its path.
  const std::string segment = sectors::SymbolPathSegment(ticker);
  const std::string back = unescape(segment, false);
  bool ascii = true;
  std::string upper;
  for (char c : ticker) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (ascii) check(back == upper);
  check(ticker.empty() == segment.empty());
  if (!segment.empty()) {
    check(sectors::EndpointLabel("foreign-flow/" + segment + "/") ==
          "v2/foreign-flow/" + segment + "/");
  }

  // Any path's label.
  const std::string label = sectors::EndpointLabel(ticker);
  check(label.starts_with("v2/") && label.ends_with("/"));
  check(label.size() == 4 || (label[3] != '/' && label[label.size() - 2] != '/'));
  check(sectors::EndpointLabel(label) == label);
  return 0;
}
