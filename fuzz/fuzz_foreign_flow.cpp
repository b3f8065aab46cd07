// Decoding never crashes on any body; a record that decodes survives the payload writer:
// encoding it and decoding that again gives the same record, up to invalid UTF-8 bytes, which
// the writer turns into U+FFFD (one per byte).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/sectors/types.h"

namespace {

// The text as the payload writer sees it: each byte outside a well-formed UTF-8 sequence
// replaced by U+FFFD. Written independently of the writer, by the Unicode table of
// well-formed byte sequences.
std::string replaceInvalid(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[k]); };
  auto in = [&](size_t k, unsigned lo, unsigned hi) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  while (i < s.size()) {
    unsigned b = at(i);
    size_t len = 0;
    if (b < 0x80)
      len = 1;
    else if (b >= 0xC2 && b <= 0xDF && in(i + 1, 0x80, 0xBF))
      len = 2;
    else if (b == 0xE0 && in(i + 1, 0xA0, 0xBF) && in(i + 2, 0x80, 0xBF))
      len = 3;
    else if (((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) && in(i + 1, 0x80, 0xBF) &&
             in(i + 2, 0x80, 0xBF))
      len = 3;
    else if (b == 0xED && in(i + 1, 0x80, 0x9F) && in(i + 2, 0x80, 0xBF))
      len = 3;
    else if (b == 0xF0 && in(i + 1, 0x90, 0xBF) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF))
      len = 4;
    else if (b >= 0xF1 && b <= 0xF3 && in(i + 1, 0x80, 0xBF) && in(i + 2, 0x80, 0xBF) &&
             in(i + 3, 0x80, 0xBF))
      len = 4;
    else if (b == 0xF4 && in(i + 1, 0x80, 0x8F) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF))
      len = 4;
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

[[noreturn]] void fail(const char* what, const std::string& payload) {
  std::fprintf(stderr, "%s\npayload: %s\n", what, payload.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = sectors::DecodeForeignFlow(body);
  if (!decoded.ok()) return 0;
  const sectors::ForeignFlow& flow = *decoded;

  sectors::ForeignFlow want = flow;
  for (std::string* s : {&want.Symbol, &want.Start, &want.End}) *s = replaceInvalid(*s);
  for (auto& p : want.Data) p.Date = replaceInvalid(p.Date);

  const std::string payload = sectors::EncodeForeignFlow(flow);
  auto decodedBack = sectors::DecodeForeignFlow(payload);
  if (!decodedBack.ok()) fail(std::string(decodedBack.error().Text()).c_str(), payload);
  const sectors::ForeignFlow& back = *decodedBack;
  if (!(back == want)) fail("payload decodes to another record", payload);
  // From there on the payload is a fixed point (U+FFFD is now written as its own bytes).
  const std::string again = sectors::EncodeForeignFlow(back);
  auto back2 = sectors::DecodeForeignFlow(again);
  if (!back2.ok() || !(*back2 == back) || sectors::EncodeForeignFlow(*back2) != again) {
    fail("payload is not stable", again);
  }
  return 0;
}
