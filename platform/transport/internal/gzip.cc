/*
 * Unpacks a gzip response body in memory, 16 KiB at a time, and stops once the output has passed
 * the cap, so a small input cannot expand without end.
 */
#include "platform/transport/internal/gzip.h"

#include <fmt/format.h>

#include "platform/transport/internal/zlib_handles.h"

namespace platform::transport::internal {

Result<std::string> Gunzip(const std::string& in, std::size_t cap) {
  // In zlib's window-bits convention 15 is the largest window, and the added 16 accepts a gzip
  // wrapper only.
  InflateStream stream(15 + 16);
  if (!stream.ok()) return Fail(ErrorKind::kOther, "gzip: cannot start");
  z_stream& z = stream.get();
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
    // Only ends the loop; the size check below picks the error.
    if (out.size() > cap) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  if (out.size() > cap) {
    return Fail(ErrorKind::kTooLarge, fmt::format("http: response body larger than {} bytes", cap));
  }
  // Empty or truncated input ends here too.
  if (rc != Z_STREAM_END) return Fail(ErrorKind::kProtocol, "gzip: invalid compressed data");
  return out;
}

}  // namespace platform::transport::internal
