// Fuzzes the HTTP/1.1 reader of the native transport with hostile answers: the
// input is what the server sends, over a socket pair, until the end of the
// stream. Properties: no crash, leak, undefined behaviour or escaping
// exception; a body never exceeds the cap and the fields kept never exceed
// the header budget; the answer is a final one with a three-digit status;
// only HTTP/1.1 answers leave the connection for reuse; every failure says
// what kind it is.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/check.h"
#include "platform/net/wire.h"

namespace {

constexpr std::size_t kCap = 1024;
constexpr std::size_t kHeaderBudget = 4096;

std::size_t FieldBytes(const platform::net::Header& header) {
  std::size_t n = 0;
  for (const auto& [name, values] : header.entries()) {
    for (const auto& v : values) n += name.size() + v.size();
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The whole answer must fit in the socket buffer: nothing reads it yet.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const auto conn = platform::net::Conn::Adopt(fds[0]);
  const ssize_t written = size == 0 ? 0 : write(fds[1], data, size);
  FUZZ_CHECK(written == static_cast<ssize_t>(size));
  shutdown(fds[1], SHUT_WR);

  const std::optional<std::string> body;
  const bool head = size > 0 && data[0] == 'H' && size % 7 == 0;  // some answers to HEAD
  const platform::net::wire::Outgoing out{head ? "HEAD" : "GET", "https", "k:1", "/", {}, &body};
  platform::net::wire::Limits limits;
  // The answer is all there: only a bug would wait for this.
  limits.deadline = platform::net::ConnClock::now() + std::chrono::seconds(10);
  limits.max_body_bytes = kCap;
  limits.max_header_bytes = kHeaderBudget;
  bool nothing_read = false;
  auto result = platform::net::wire::Http1RoundTrip(*conn, out, limits, &nothing_read);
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
  close(fds[1]);
  return 0;
}
