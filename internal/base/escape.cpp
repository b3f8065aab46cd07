#include "internal/base/escape.h"

#include <algorithm>
#include <array>

#include "internal/base/hex.h"
#include "internal/base/utf8.h"

namespace base {
namespace {

// 0: copied as it is; 1: an ASCII control byte or DEL; 2: a byte from 0x80 up, which needs
// decoding to tell a character from an invalid byte.
constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = 1;
  t[0x7F] = 1;
  for (int b = 0x80; b < 0x100; ++b) t[b] = 2;
  return t;
}();

constexpr char kEllipsis[] = "\xE2\x80\xA6";  // U+2026

void appendHexByte(std::string& out, unsigned char b) {
  const char esc[4] = {'\\', 'x', kHexUpper[b >> 4], kHexUpper[b & 0xF]};
  out.append(esc, sizeof esc);
}

// \uXXXX for a code point below U+10000.
void appendCodePoint(std::string& out, char32_t cp) {
  const char esc[6] = {'\\',
                       'u',
                       kHexUpper[(cp >> 12) & 0xF],
                       kHexUpper[(cp >> 8) & 0xF],
                       kHexUpper[(cp >> 4) & 0xF],
                       kHexUpper[cp & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

std::string EscapeLogText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Runs on every log entry: plain text is found with one table look-up per byte and copied
  // in runs.
  size_t i = 0;
  while (i < n && kClass[p[i]] == 0) ++i;
  if (i == n) return std::string(text);

  std::string out;
  out.reserve(n + 16);
  size_t run = 0;  // start of the bytes not yet copied
  auto flush = [&] { out.append(text.data() + run, i - run); };
  while (i < n) {
    const unsigned char b = p[i];
    const unsigned char cls = kClass[b];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
      flush();
      switch (b) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          appendHexByte(out, b);
      }
      run = ++i;
      continue;
    }
    const Rune r = DecodeRune(text.substr(i));
    if (r.len == 0) {
      flush();
      appendHexByte(out, b);
      run = ++i;
    } else if (r.cp <= 0x9F) {
      // C1 controls: some terminals act on them (U+009B is a CSI).
      flush();
      appendHexByte(out, p[i]);
      appendHexByte(out, p[i + 1]);
      i += r.len;
      run = i;
    } else if (IsLineOrBidiControl(r.cp)) {
      flush();
      appendCodePoint(out, r.cp);
      i += r.len;
      run = i;
    } else {
      i += r.len;
    }
  }
  flush();
  return out;
}

std::string_view WholeCharPrefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = 0;
  while (end < text.size()) {
    const size_t len = std::max<size_t>(DecodeRune(text.substr(end)).len, 1);
    if (end + len > maxBytes) break;
    end += len;
  }
  return text.substr(0, end);
}

std::string Excerpt(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::string out(WholeCharPrefix(text, maxBytes));
  out += kEllipsis;
  return out;
}

}  // namespace base
