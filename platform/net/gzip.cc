/*
 * Unpacks a gzip body in memory, one 16384-byte buffer at a time, and gives up once the output
 * passes the cap.
 */
#include "platform/net/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

namespace platform::net {

Result<std::string> Gunzip(const std::string& in, std::size_t cap) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail(ErrorKind::kOther, "gzip: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // Ends the loop, so output overshoots the cap by one buffer at most.
    if (out.size() > cap) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (out.size() > cap) {
    return Fail(ErrorKind::kTooLarge, fmt::format("http: response body larger than {} bytes", cap));
  }
  // Input that stops early ends up here too.
  if (rc != Z_STREAM_END) return Fail(ErrorKind::kProtocol, "gzip: invalid compressed data");
  return out;
}

}  // namespace platform::net
