// The HTTP layer's gzip decoder: the cap on decoded bytes and the end of a stream.
#include "internal/sectors/gzip.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fake_sectors/gzip.h"

namespace sectors {
namespace {

// Feeds `stream` in two pieces split at `at`, with room for `room` decoded bytes in all.
struct Fed {
  std::string out;
  bool full = false;
  bool done = false;
};
Fed feedSplit(const std::string& stream, size_t at, size_t room) {
  GzipDecoder d;
  Fed f;
  EXPECT_TRUE(d.Start());
  for (std::string_view piece :
       {std::string_view(stream).substr(0, at), std::string_view(stream).substr(at)}) {
    if (f.full) break;
    EXPECT_TRUE(d.Feed(piece, f.out, room - f.out.size(), &f.full)) << d.error();
  }
  f.done = d.done();
  return f;
}

// A stream whose decoded bytes fill the room exactly is not full, wherever its pieces split
// (the 8-byte trailer alone in the second piece among them); one byte more is.
TEST(GzipDecoderTest, FullOnlyWhenTheStreamHoldsMoreThanTheRoom) {
  constexpr size_t kRoom = 4 * 65536;  // whole multiples of the decoder's buffer
  const std::string exact = fake::Gzip(std::string(kRoom, 'x'));
  const std::string longer = fake::Gzip(std::string(kRoom + 1, 'x'));
  for (size_t at : {size_t{0}, exact.size() - 8, exact.size() - 1, exact.size()}) {
    SCOPED_TRACE(at);
    Fed f = feedSplit(exact, at, kRoom);
    EXPECT_FALSE(f.full);
    EXPECT_TRUE(f.done);
    EXPECT_EQ(f.out.size(), kRoom);
  }
  for (size_t at : {size_t{0}, longer.size() - 8, longer.size()}) {
    SCOPED_TRACE(at);
    Fed f = feedSplit(longer, at, kRoom);
    EXPECT_TRUE(f.full);
    EXPECT_EQ(f.out.size(), kRoom);
  }
}

}  // namespace
}  // namespace sectors
