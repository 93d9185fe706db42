// Fuzzes the HTTP/1.1 reader of the native transport with hostile answers: the
// input is what the server sends, over a socket pair, until the end of the
// stream. Properties: no crash, leak, undefined behaviour or escaping
// exception; a body never exceeds the cap and the fields kept never exceed
// the header budget; the answer is a final one with a three-digit status;
// only HTTP/1.1 answers leave the connection for reuse; every failure says
// what kind it is.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The whole answer must fit in the socket buffer: nothing reads it yet.
  if (size > 64 * 1024) return 0;
  auto served = wire_fuzz::Serve(data, size);
  if (!served) return 0;
  const auto conn = platform::transport::internal::Conn::Adopt(served->client.Release());

  const std::optional<std::string> body;
  const bool head = size > 0 && data[0] == 'H' && size % 7 == 0;  // some answers to HEAD
  const platform::transport::internal::wire::Outgoing out{
      head ? "HEAD" : "GET", "https", "k:1", "/", {}, &body};
  platform::transport::internal::wire::Limits limits;
  // The answer is all there: only a bug would wait for this.
  limits.deadline = platform::transport::internal::ConnClock::now() + std::chrono::seconds(10);
  limits.max_body_bytes = kCap;
  limits.max_header_bytes = kHeaderBudget;
  bool nothing_read = false;
  auto result =
      platform::transport::internal::wire::Http1RoundTrip(*conn, out, limits, &nothing_read);
  if (result) {
    const auto& r = result->response;
    FUZZ_CHECK(r.body.size() <= kCap);
    FUZZ_CHECK(FieldBytes(r.header) <= kHeaderBudget);
    FUZZ_CHECK(r.status_code >= 200 && r.status_code <= 999);
    FUZZ_CHECK(!result->reusable || r.proto == "HTTP/1.1");
    FUZZ_CHECK(!head || r.body.empty());
    FUZZ_CHECK(!nothing_read);
  } else {
    FUZZ_CHECK(!result.error().Is(platform::ErrorKind::kOther));
    FUZZ_CHECK(!result.error().Is(platform::ErrorKind::kTimeout));
  }
  return 0;
}
