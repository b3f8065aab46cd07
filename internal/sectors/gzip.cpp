// The gzip decoder of HTTP bodies. See gzip.h.
#include "internal/sectors/gzip.h"

#include <algorithm>

namespace sectors {

void GzipDecoder::Reset() {
  if (active_) inflateEnd(&z_);
  active_ = false;
  done_ = false;
  error_.clear();
}

bool GzipDecoder::Start() {
  Reset();
  z_ = z_stream{};
  if (inflateInit2(&z_, 15 + 16) != Z_OK) {  // 15 + 16: a gzip wrapper, not zlib's
    error_ = "gzip: cannot start decoding";
    return false;
  }
  active_ = true;
  return true;
}

bool GzipDecoder::Feed(std::string_view in, std::string& out, size_t room, bool* full) {
  *full = false;
  if (done_) return true;  // bytes after the end of the stream are not part of the body
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = static_cast<uInt>(in.size());
  unsigned char buf[65536];
  while (z_.avail_in > 0 || z_.avail_out == 0) {
    z_.next_out = buf;
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    size_t produced = sizeof buf - z_.avail_out;
    size_t take = std::min(produced, room);
    out.append(reinterpret_cast<char*>(buf), take);
    room -= take;
    if (take < produced) {
      *full = true;
      return true;
    }
    if (rc == Z_STREAM_END) {
      done_ = true;
      return true;
    }
    if (rc == Z_BUF_ERROR && z_.avail_in == 0) return true;  // needs more input
    if (rc != Z_OK) {
      error_ = std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "damaged stream");
      return false;
    }
    // With the room used up exactly, the next round tells a stream that ends there (the
    // answer fits) from one that goes on (it is longer than the cap).
  }
  return true;
}

}  // namespace sectors
