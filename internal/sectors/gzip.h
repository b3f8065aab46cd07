// The HTTP layer's gzip decoder: inflates a Content-Encoding: gzip body as it arrives, within
// a cap on the decoded bytes. Ours rather than libcurl's, because libcurl hands over a stream
// that ends before its gzip trailer as if it were complete; done() tells the two apart.
//
// Private to the sectors library (http.cpp). One decoder serves one body at a time; it is not
// thread-safe.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace sectors {

class GzipDecoder {
 public:
  GzipDecoder() = default;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;
  ~GzipDecoder() { Reset(); }

  // Drops any stream being decoded and its error.
  void Reset();
  // Starts a new stream; false (with error() set) when zlib cannot start.
  bool Start();
  // Inflates `in` and appends to `out` at most `room` bytes; false on a damaged stream.
  // Sets *full when the stream holds more than `room` bytes of output (a stream that ends
  // exactly at `room` is not full).
  bool Feed(std::string_view in, std::string& out, size_t room, bool* full);
  // A stream is started (and not reset).
  bool active() const { return active_; }
  // The stream's end, its trailer included, has been read.
  bool done() const { return done_; }
  // What went wrong: "gzip: ..."; empty when nothing did.
  const std::string& error() const { return error_; }

 private:
  z_stream z_{};
  bool active_ = false;
  bool done_ = false;
  std::string error_;
};

}  // namespace sectors
