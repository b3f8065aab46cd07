// gzip (RFC 1952) compression with zlib, for the fake's compressed answers and for tests
// that send damaged or oversized compressed bodies. Pure functions; thread-safe. Both throw
// std::runtime_error when zlib fails (this is test code; gtest reports it as a failure).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fake {

// `text` compressed at zlib's default level.
std::string Gzip(std::string_view text);

// `size` bytes of `fill` compressed at the best level, fed to zlib in 64 KiB pieces so that
// the plain text never exists in memory as a whole (a body that inflates far beyond its
// size).
std::string GzipFill(size_t size, char fill);

}  // namespace fake
