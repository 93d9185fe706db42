// Fuzzes the HTTP/2 glue of the native transport (Http2Session over nghttp2)
// with hostile servers: the input is the bytes the server sends, frames and
// all, over a socket pair, until the end of the stream. Up to two requests go
// out on the one session while it stays usable. Properties: no crash, leak or
// undefined behaviour; an answer is a final one, within the body cap and the
// header budget; every failure says what kind it is and leaves the session
// unusable.
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "fuzz/wire_fuzz.h"
#include "platform/transport/internal/wire.h"

namespace {

using wire_fuzz::FieldBytes;
using wire_fuzz::kCap;
using wire_fuzz::kHeaderBudget;

// Throws away what the client wrote, so that its writes never wait.
void Drain(int fd) {
  char buf[16384];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The server's bytes must fit in the socket buffer, and so must the client's
  // answers to them (acknowledgements, window updates): nothing reads either
  // while the client works.
  if (size > 64 * 1024) return 0;
  auto served = wire_fuzz::Serve(data, size);
  if (!served) return 0;

  platform::transport::internal::wire::Http2Health no_health_check;
  no_health_check.read_idle = std::chrono::milliseconds(0);
  auto session = platform::transport::internal::wire::Http2Session::Start(
      platform::transport::internal::Conn::Adopt(served->client.Release()), no_health_check);
  FUZZ_CHECK(session.has_value());
  const std::optional<std::string> body = std::string("{\"auth\":{}}");
  const platform::transport::internal::wire::Outgoing out{
      "POST", "https", "k:1", "/v3/auth/tokens", {{"Content-Type", "application/json"}}, &body};
  platform::transport::internal::wire::Limits limits;
  // The server's part is all there: only a bug would wait for this.
  limits.deadline = platform::transport::internal::ConnClock::now() + std::chrono::seconds(10);
  limits.max_body_bytes = kCap;
  limits.max_header_bytes = kHeaderBudget;
  for (int request = 0; request < 2 && (*session)->Usable(); ++request) {
    auto result = (*session)->RoundTrip(out, limits);
    Drain(served->server.Get());
    if (!result) {
      FUZZ_CHECK(!result.error().Is(platform::ErrorKind::kOther));
      FUZZ_CHECK(!result.error().Is(platform::ErrorKind::kTimeout));
      // A stream the server refused or reset leaves the connection usable.
      if (!result.error().Is(platform::ErrorKind::kProtocol) &&
          !result.error().Is(platform::ErrorKind::kTooLarge)) {
        FUZZ_CHECK(!(*session)->Usable());
      }
      break;
    }
    FUZZ_CHECK(result->proto == "HTTP/2");
    FUZZ_CHECK(result->status_code >= 200 && result->status_code <= 999);
    FUZZ_CHECK(result->body.size() <= kCap);
    FUZZ_CHECK(FieldBytes(result->header) <= kHeaderBudget);
  }
  session->reset();
  return 0;
}
