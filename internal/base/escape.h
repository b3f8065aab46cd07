// Text from outside made safe for a log line.
//
// Answer excerpts, header values, library messages, decode errors and tickers end up in log
// entries that an operator trusts. EscapeLogText keeps one entry on one line and keeps the
// text from driving a terminal; Excerpt bounds a long text without splitting a character.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// True for the characters that are well-formed and no C0 or C1 control, yet would still
// mislead a reader of a log line: the line and paragraph separators U+2028 and U+2029 (line
// breaks to log viewers in browsers) and the bidirectional controls U+200E, U+200F,
// U+202A..U+202E and U+2066..U+2069 (they reorder the text around them).
constexpr bool IsLineOrBidiControl(char32_t cp) {
  return cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// `text` with line feed, carriage return and tab written as \n, \r and \t; every other C0
// control byte and DEL as \xNN; each byte of a C1 control character (U+0080..U+009F) as \xNN;
// every character of IsLineOrBidiControl as \uXXXX (its code point in four upper-case hex
// digits, e.g. \u2028, \u202E); and every byte that is not part of well-formed UTF-8
// (overlong forms, surrogates, values above U+10FFFF, cut sequences, stray continuation
// bytes) as \xNN. NN is two upper-case hex digits. Everything else, the backslash included,
// is copied unchanged, so a text without such bytes comes back byte for byte.
std::string EscapeLogText(std::string_view text);

// The longest prefix of `text` with at most `maxBytes` bytes that ends on a whole character:
// a well-formed UTF-8 sequence is kept or dropped whole, a byte that starts none counts as a
// one-byte unit.
std::string_view WholeCharPrefix(std::string_view text, size_t maxBytes);

// `text` itself when it has at most `maxBytes` bytes; otherwise WholeCharPrefix(text,
// maxBytes) followed by "…" (U+2026).
std::string Excerpt(std::string_view text, size_t maxBytes);

}  // namespace base
