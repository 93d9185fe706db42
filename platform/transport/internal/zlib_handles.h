#pragma once

// Owner of a zlib inflate stream: inflateEnd runs on every path once
// inflateInit2 has succeeded. Internal to platform/transport.

#include <zlib.h>

namespace platform::transport::internal {

class InflateStream {
 public:
  // `window_bits` as inflateInit2 takes them (15 + 16: gzip).
  explicit InflateStream(int window_bits) : ok_(inflateInit2(&z_, window_bits) == Z_OK) {}
  ~InflateStream() {
    if (ok_) inflateEnd(&z_);
  }
  InflateStream(const InflateStream&) = delete;
  InflateStream& operator=(const InflateStream&) = delete;

  // Whether the stream could be set up; nothing else may be used otherwise.
  bool ok() const { return ok_; }
  z_stream& get() { return z_; }

 private:
  z_stream z_{};
  bool ok_;
};

}  // namespace platform::transport::internal
