/*
 * Compresses text in memory into a single gzip stream with zlib. Both functions feed a Deflater
 * the plain text, in one piece or several, and then finish it once. Output gathers in a string
 * along the way, and a zlib failure surfaces as an exception.
 */
#include "testing/fake_sectors/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace fake {
namespace {

// One gzip stream: pieces of plain text go in, the compressed stream comes out at Finish.
class Deflater {
 public:
  Deflater(int level, int memLevel) {
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own.
    if (deflateInit2(&zs_, level, Z_DEFLATED, 15 + 16, memLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("fake: deflateInit2 failed");
    }
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Add(std::string_view piece) { run(piece, Z_NO_FLUSH); }
  std::string Finish() {
    if (run({}, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("fake: deflate failed");
    // The buffer is moved out, so a Deflater serves one stream and takes no calls after this.
    return std::move(out_);
  }

 private:
  int run(std::string_view in, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    int rc;
    // A full buffer may mean more output is waiting, so deflate runs until it leaves room.
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buf_);
      zs_.avail_out = sizeof buf_;
      rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("fake: deflate failed");
      out_.append(buf_, sizeof buf_ - zs_.avail_out);
    } while (zs_.avail_out == 0);
    return rc;
  }

  z_stream zs_{};
  std::string out_;
  char buf_[64 * 1024];
};

}  // namespace

std::string Gzip(std::string_view text) {
  Deflater d(Z_DEFAULT_COMPRESSION, 8);
  d.Add(text);
  return d.Finish();
}

std::string GzipFill(size_t size, char fill) {
  Deflater d(Z_BEST_COMPRESSION, 9);
  const std::string piece(std::min<size_t>(size, 64 * 1024), fill);
  // A size of 150000 goes in as 65536, 65536 and 18928 bytes; size 0 adds nothing and still yields
  // a valid stream.
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, piece.size());
    d.Add(std::string_view(piece).substr(0, n));
    left -= n;
  }
  return d.Finish();
}

}  // namespace fake
