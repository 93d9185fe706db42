// What reading one HTTP/1.1 answer costs the native transport: a request
// written and a Keystone-sized token answer read back over a socket pair (no
// TLS, no network), framed by Content-Length and by chunks.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/transport/internal/wire.h"

namespace {

using platform::transport::internal::wire::Limits;
using platform::transport::internal::wire::Outgoing;

// A token answer as nginx in front of Keystone sends it: about 2.5 KB of JSON.
std::string TokenBody() {
  std::string roles;
  for (int i = 0; i < 12; ++i) {
    if (i > 0) roles += ",";
    // The index ends the id as well as the name, so the ids for 0 to 9 are 32 characters long and
    // those for 10 and 11 are 33.
    roles += R"({"id":"5f1c3e2a9b8d4c7e6a5b4c3d2e1f0a9)" + std::to_string(i) + R"(","name":"role)" +
             std::to_string(i) + R"("})";
  }
  return R"({"token":{"methods":["password"],"user":{"domain":{"id":"default","name":"Default"},)"
         R"("id":"7c1e2a405b9d4e559f1a3b2c8d7e6f10","name":"demo","password_expires_at":null},)"
         R"("audit_ids":["x3Yk0vQ9R8a6b5c4d3e2f1"],"expires_at":"2026-12-16T11:00:00.000000Z",)"
         R"("issued_at":"2026-12-16T10:00:00.000000Z","project":{"domain":{"id":"default",)"
         R"("name":"Default"},"id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9","name":"demo"},)"
         R"("is_domain":false,"roles":[)" +
         roles + R"(],"catalog":[]}})";
}

// Stops after the last shared header, without the blank line, because ByLength and ByChunks each
// add their own framing header and then end the head.
std::string Head() {
  return "HTTP/1.1 200 OK\r\n"
         "Server: nginx/1.22.1\r\n"
         "Date: Wed, 16 Dec 2026 10:00:00 GMT\r\n"
         "Content-Type: application/json\r\n"
         "Connection: keep-alive\r\n"
         "X-Subject-Token: "
         "gAAAAABnXyZ0s1aJ3k5Q8w9e7r6t5y4u3i2o1p0a9s8d7f6g5h4j3k2l1z0x9c8v7b6n5m4q3w2e1r0t9y8u7i6o"
         "5p4a3s2d1f0g9h8j7k6l5z4x3c2v1b0n9m8q7w6e5r4t3y2u1i0o9p8\r\n"
         "Vary: X-Auth-Token\r\n"
         "x-openstack-request-id: req-3f2e1d0c-9b8a-7f6e-5d4c-3b2a1f0e9d8c\r\n";
}

std::string ByLength() {
  const std::string body = TokenBody();
  return Head() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Cuts the body into pieces of at most 1024 bytes, each led by its size in hex: a body of 1100
// bytes would go out as chunks "400" and "4c".
std::string ByChunks() {
  const std::string body = TokenBody();
  std::string answer = Head() + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1024) {
    const std::string chunk = body.substr(at, 1024);
    // Room enough because a chunk never exceeds 1024 bytes: the longest text is "400\r\n" and its
    // terminator, 6 bytes.
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    answer += size + chunk + "\r\n";
  }
  // The chunk of size zero, with no trailers after it, is what tells the reader that the body is
  // over.
  return answer + "0\r\n\r\n";
}

// One thread plays both ends: the whole answer is put into the socket before the transport sends
// its request, so the round trip finds it waiting.
void ReadOneAnswer(benchmark::State& state, const std::string& answer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  const auto conn = platform::transport::internal::Conn::Adopt(fds[0]);
  // Declared outside the loop because `out` is given its address and is used in every iteration.
  const std::optional<std::string> no_body;
  const Outgoing out{"GET",
                     "https",
                     "keystone.example.test:5000",
                     "/v3/auth/tokens",
                     {{"X-Auth-Token", "gAAAAABnXyZ0"}, {"X-Subject-Token", "gAAAAABnXyZ0"}},
                     &no_body};
  char sink[4096];
  for (auto _ : state) {
    // Nobody reads the other end until this returns, so the answer has to fit in the socket's
    // buffer; a larger one would block here for good.
    if (write(fds[1], answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
      state.SkipWithError("write");
      break;
    }
    // Made anew each time, since a single deadline of 5 seconds would run out in the middle of a
    // long benchmark.
    Limits limits;
    limits.deadline = platform::transport::internal::ConnClock::now() + std::chrono::seconds(5);
    bool nothing_read = false;
    auto result =
        platform::transport::internal::wire::Http1RoundTrip(*conn, out, limits, &nothing_read);
    // The next iteration uses the same connection, so an answer that leaves it unfit for reuse
    // ends the benchmark.
    if (!result || !result->reusable) {
      state.SkipWithError("the answer was not read whole");
      break;
    }
    benchmark::DoNotOptimize(result->response.body.data());
    // Empties the request out of the socket, or requests would pile up over the iterations until
    // the transport could no longer write. MSG_DONTWAIT ends the loop once nothing is left,
    // instead of blocking.
    while (recv(fds[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  close(fds[1]);
}

// The answer is built as an argument, before the timed loop starts, so its cost stays out of the
// figure.
void BM_ContentLength(benchmark::State& state) { ReadOneAnswer(state, ByLength()); }
void BM_Chunked(benchmark::State& state) { ReadOneAnswer(state, ByChunks()); }

BENCHMARK(BM_ContentLength);
BENCHMARK(BM_Chunked);

}  // namespace

BENCHMARK_MAIN();
