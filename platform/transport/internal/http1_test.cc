/*
 * Runs Http1RoundTrip against scripted servers on a Unix socket pair and checks the parsed answer,
 * the exact error text and whether the connection may be reused. Play carries out each exchange:
 * it puts the script's first bytes in the socket, starts a server thread for the others, and runs
 * the client on the test's own thread. Small answers go in ahead through Answer; large, endless or
 * slow ones are written by the server thread, since they could fill the socket buffer or must
 * arrive over time. Most tests are tables of such answers with the result expected for each.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/transport/internal/wire.h"
#include "platform/transport/internal/wire_testing.h"

namespace platform::transport::internal::wire {
namespace {

using namespace std::chrono_literals;

// The server end of a socket pair, written from its own thread while the
// client reads.
class Peer {
 public:
  // Borrows the descriptor; Play closes it after the server thread has ended.
  explicit Peer(int fd) : fd_(fd) {}
  // False once the client has hung up.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed client into an error return; without it SIGPIPE
      // would kill the test program. A send may also take only part of the bytes, hence the loop.
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes the sending direction only: the client sees the end of the stream, while Play can still
  // read the request from this descriptor.
  void End() { shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
};
// What a test server sends: `ready` is in the socket before the request goes
// out (at most what the socket buffer holds); `then` runs on the server's own
// thread while the client reads.
struct Script {
  std::string ready;
  // By default the server neither writes nor closes, so a client that wants more bytes waits until
  // its deadline.
  std::function<void(Peer&)> then = [](Peer&) {};
};

// One exchange against a scripted server on the other end of a socket pair.
struct Exchange {
  // A failure until the exchange has run, so a result that was never set cannot pass for an
  // answer.
  Result<Http1Result> result = Fail(ErrorKind::kOther, "not run");
  bool nothing_read = false;
  std::string request;  // what the server end received
};

// Returns a value, so its own checks are EXPECTs: gtest's ASSERT macros need a function returning
// void.
Exchange Play(const Script& script, const std::string& method = "GET",
              const Limits& limits = Within(5s)) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto conn = Conn::Adopt(fds[0]);
  Peer peer(fds[1]);
  // Nobody reads yet, so a `ready` larger than the socket buffer would block here for good.
  EXPECT_TRUE(peer.Send(script.ready));
  std::thread server([&] { script.then(peer); });
  // Empty, so the request has no body. Outgoing keeps a pointer to it, so it must live until the
  // round trip is over.
  const std::optional<std::string> body;
  const Outgoing out{method, "https", "h:1", "/p?q", {{"X-Auth-Token", "t"}}, &body};
  Exchange e;
  e.result = Http1RoundTrip(*conn, out, limits, &e.nothing_read);
  char buf[4096];
  // Http1RoundTrip writes the whole request before it reads, so after an exchange the request is
  // already waiting here. MSG_DONTWAIT keeps a request that was never written from hanging the
  // test.
  const ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) e.request.assign(buf, static_cast<std::size_t>(n));
  conn.reset();  // a server still writing stops here
  // Must come after the reset: a server blocked in send on a full buffer returns only when the
  // client's end closes. The descriptor is closed last because the thread uses it until then.
  server.join();
  close(fds[1]);
  return e;
}

// An answer of any size, written by the server's thread; the server then
// closes its end.
Script Canned(std::string answer) {
  // The lambda copies the answer, as it runs after this function has returned. If the client hangs
  // up midway, there is nothing left to end.
  return {"", [=](Peer& peer) {
            if (peer.Send(answer)) peer.End();
          }};
}

// A small answer, in the socket before the request goes out.
Exchange Answer(const std::string& answer, const std::string& method = "GET",
                const Limits& limits = Within(5s), bool close_after = true) {
  Script script{answer};
  // Without this the stream stays open, and the client must stop by the answer's own framing or by
  // its deadline.
  if (close_after) script.then = [](Peer& peer) { peer.End(); };
  return Play(script, method, limits);
}

std::string Repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

// `head`, then `line` again and again, up to `total` bytes in all.
Script Flood(std::string head, std::string line, std::size_t total = 8u << 20) {
  // Play has already sent `head`, so the count starts at its size. The default total is 8 MiB,
  // eight times the 1048576-byte header budget; the limit makes a client that fails to refuse the
  // flood end with a failed test, not an endless one.
  return {head, [=](Peer& peer) {
            for (std::size_t sent = head.size(); sent < total; sent += line.size()) {
              if (!peer.Send(line)) return;
            }
            peer.End();
          }};
}

// `head` at once, then `rest` one byte at a time.
Script Trickle(std::string head, std::string rest, std::chrono::milliseconds pause = 25ms) {
  // Each byte arrives soon after the last, so a time limit that restarted with every read would
  // never expire. Only a deadline for the whole exchange stops such a server.
  return {head, [=](Peer& peer) {
            for (char c : rest) {
              std::this_thread::sleep_for(pause);
              if (!peer.Send(std::string_view(&c, 1))) return;
            }
            peer.End();
          }};
}

TEST(Http1Test, WritesTheRequestHead) {
  const auto e = Answer("HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_TRUE(e.result) << e.result.error().Text();
  // Compared whole, to show that Host comes first, the caller's fields follow, and nothing else is
  // added, such as a Content-Length for the absent body.
  EXPECT_EQ(e.request, "GET /p?q HTTP/1.1\r\nHost: h:1\r\nX-Auth-Token: t\r\n\r\n");
}

TEST(Http1Test, ReadsEachFramingOfAnAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    const char* method;
    int code;
    std::string body;
    bool reusable;
  };
  // An answer is reusable only if it is HTTP/1.1, keeps the connection alive and ends by its own
  // framing, which rules out the one read until the stream closes. The chunked case joins 5 and 6
  // bytes into the 11 of "hello world", without the extension or trailer. The interim case sends
  // exactly kMaxInterimAnswers, the most that ReadAnswer accepts.
  const Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "GET", 200, "hello",
       true},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n"
       "0\r\nTrailer: t\r\n\r\n",
       "GET", 200, "hello world", true},
      {"until the end of the stream", "HTTP/1.1 200 OK\r\n\r\nuntil close", "GET", 200,
       "until close", false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET", 200, "ok", false},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       "GET", 200, "ok", false},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", "POST",
       201, "x", true},
      {"as many interim answers as taken",
       Repeat("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", kMaxInterimAnswers) +
           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "GET", 200, "ok", true},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", 200, "", true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", "GET", 204, "", true},
      {"404 is an answer", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop", "GET", 404,
       "nop", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The server closes after each answer, yet some count as reusable: reading stops when the
    // message is complete, so the close that follows is not seen.
    const auto e = Answer(tc.answer, tc.method);
    ASSERT_TRUE(e.result) << e.result.error().Text();
    EXPECT_EQ(e.result->response.status_code, tc.code);
    EXPECT_EQ(e.result->response.body, tc.body);
    EXPECT_EQ(e.result->reusable, tc.reusable);
  }
}

TEST(Http1Test, KeepsStatusProtoAndFoldedHeaders) {
  // HEAD ends the answer at its header, so neither answer here needs a length. The folded line is
  // joined to the first by one space, and the two X-B fields stay separate values in order of
  // arrival.
  const auto e = Answer("HTTP/1.1 200 OK\r\nx-a: one\r\n two\r\nX-B: 1\r\nx-b: 2\r\n\r\n", "HEAD");
  ASSERT_TRUE(e.result) << e.result.error().Text();
  const nethttp::Response& r = e.result->response;
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.header.Get("X-A"), "one two");
  EXPECT_EQ(*r.header.Values("X-B"), (std::vector<std::string>{"1", "2"}));
  // A status line without a reason phrase keeps what it has.
  const auto bare = Answer("HTTP/1.1 599 \r\n\r\n", "HEAD");
  ASSERT_TRUE(bare.result) << bare.result.error().Text();
  // TakeHead keeps what follows the first space, "599 ", and trims it to "599".
  EXPECT_EQ(bare.result->response.status, "599");
}

TEST(Http1Test, RefusesBrokenAnswers) {
  using enum ErrorKind;
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
    // True only when not one byte of the answer arrived; this is also what separates "EOF" from
    // "unexpected EOF".
    bool nothing_read;
    ErrorKind kind = kProtocol;
  };
  // The refusals come from different stages. Broken lines and lengths are worded in HeadError and
  // FramingError, bad chunks in BodyError, while status 000 and the gzip encoding pass the parser
  // and are refused by TakeHead. The folded value of 5000 bytes is far below the header budget, so
  // its error is the parser's 4096-byte limit and not the budget's.
  const Case cases[] = {
      {"nothing at all", "", "EOF", true, kNetwork},
      {"not HTTP", "hello\r\n\r\n", "malformed HTTP response \"hello\"", false},
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\"", false},
      {"status code below 100", "HTTP/1.1 000 Zero\r\n\r\n", "malformed HTTP status code \"000\"",
       false},
      {"header line without colon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n",
       "malformed MIME header line: nocolon", false},
      {"header line with control characters", "HTTP/1.1 200 OK\r\nno\x1b[2Jcolon\r\n\r\n",
       "malformed MIME header line: no\\x1b[2Jcolon", false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", "unexpected EOF",
       false, kNetwork},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-", "unexpected EOF", false, kNetwork},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed chunked encoding", false},
      {"chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n",
       "malformed chunked encoding", false},
      {"unknown transfer encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding: \"gzip\"", false},
      {"chunked given twice",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "malformed HTTP response: Transfer-Encoding after chunked", false},
      {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "bad Content-Length \"-1\"", false},
      {"folded value past what the parser joins",
       "HTTP/1.1 200 OK\r\nX-A: a\r\n " + std::string(5000, 'b') + "\r\n\r\n",
       "net/http: a folded header value exceeded 4096 bytes", false, kTooLarge},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "net/http: unexpected 101 Switching Protocols", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto e = Answer(tc.answer);
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().Text(), tc.error);
    EXPECT_TRUE(e.result.error().Is(tc.kind));
    EXPECT_EQ(e.nothing_read, tc.nothing_read);
  }
}

TEST(Http1Test, CapsTheBodyInEveryFraming) {
  Limits small = Within(5s);
  small.max_body_bytes = 10;
  const std::string eleven(11, 'x');
  // Each body has 11 bytes, one past the cap. The chunks of 6 and 5 fit singly, so the cap must
  // apply to their sum; the last answer declares no length at all, so its bytes must be counted as
  // they come.
  const std::vector<std::string> answers = {
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + eleven,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
      "chunked\r\n\r\n6\r\nxxxxxx\r\n5\r\nxxxxx\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n\r\n" + eleven};
  for (const std::string& answer : answers) {
    SCOPED_TRACE(answer);
    const auto e = Answer(answer, "GET", small);
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().Text(), "http: response body larger than 10 bytes");
    EXPECT_TRUE(e.result.error().Is(ErrorKind::kTooLarge));
  }
  // Dropping one character leaves exactly 10 bytes: a body as large as the cap is accepted.
  const auto fits =
      Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + eleven.substr(1), "GET", small);
  ASSERT_TRUE(fits.result) << fits.result.error().Text();
}

TEST(Http1Test, SilentServersTimeOut) {
  // The stream stays open, since a close would give "unexpected EOF" instead. A complete status
  // line is not a complete header, so the timeout is still the one for headers.
  const auto before_head = Answer("HTTP/1.1 200 OK\r\n", "GET", Within(100ms), false);
  ASSERT_FALSE(before_head.result);
  EXPECT_EQ(before_head.result.error().Text(), "net/http: timeout awaiting response headers");
  EXPECT_TRUE(before_head.result.error().Is(ErrorKind::kTimeout));
  // The header is complete and 2 of 5 body bytes have come, so the same silence is now reported as
  // a body timeout.
  const auto in_body =
      Answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "GET", Within(100ms), false);
  ASSERT_FALSE(in_body.result);
  EXPECT_EQ(in_body.result.error().Text(), "net/http: timeout reading the response body");
}

// Servers that would hold the client, or grow it, without end, and answers
// whose framing two readers could take two ways.
TEST(Http1Test, RefusesHostileAnswers) {
  const std::string kTooManyHeaders =
      "net/http: server response headers exceeded 1048576 bytes; aborted";
  const std::string big_field = "X-Flood: " + std::string(1000, 'a') + "\r\n";
  // Grows to just over 600 KiB. One such head fits the 1 MiB budget but two do not, so the case
  // that sends it twice fails only if interim and final headers are counted together.
  std::string big_head;
  while (big_head.size() < 600 * 1024) big_head += big_field;
  // One more than ReadAnswer accepts. A valid 200 follows in the test, so the count alone is the
  // reason for the refusal.
  const std::string six_interim =
      Repeat("HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n", kMaxInterimAnswers + 1);
  struct Case {
    const char* name;
    Script peer;
    std::string error;
    ErrorKind kind;
  };
  // Trailers spend what the header left of the budget, so flooding them gives the same error. The
  // 70000-byte field is within that budget but more than the parser stores; it throws, and
  // ReadAnswerGuarded words the error. The trickled head has 38 bytes at 50 ms, about 1.9 s, and
  // the trickled body 120 bytes at 25 ms, 3 s: both outlast the 1 s deadline. A length beside
  // chunked is refused in either order.
  const Case cases[] = {
      {"header flood", Flood("HTTP/1.1 200 OK\r\n", big_field), kTooManyHeaders,
       ErrorKind::kTooLarge},
      {"trailer flood",
       Flood("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n",
             "X-Trailer: " + std::string(1000, 't') + "\r\n"),
       kTooManyHeaders, ErrorKind::kTooLarge},
      {"interim and final headers share the budget",
       Canned("HTTP/1.1 100 Continue\r\n" + big_head + "\r\nHTTP/1.1 200 OK\r\n" + big_head +
              "\r\n"),
       kTooManyHeaders, ErrorKind::kTooLarge},
      {"one header field past what the parser keeps",
       Canned("HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n"),
       "net/http: a response header field exceeded 65533 bytes", ErrorKind::kTooLarge},
      {"too many interim answers",
       Canned(six_interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
       "net/http: too many 1xx informational responses", ErrorKind::kTooLarge},
      {"head trickled past the deadline",
       Trickle("", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 50ms),
       "net/http: timeout awaiting response headers", ErrorKind::kTimeout},
      {"body trickled past the deadline",
       Trickle("HTTP/1.1 200 OK\r\nContent-Length: 120\r\n\r\n", std::string(120, 'b')),
       "net/http: timeout reading the response body", ErrorKind::kTimeout},
      {"two Content-Length values",
       Canned("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!"),
       "malformed HTTP response: conflicting Content-Length values", ErrorKind::kProtocol},
      {"Content-Length, then chunked",
       Canned("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
              "5\r\nhello\r\n0\r\n\r\n"),
       "malformed HTTP response: Content-Length beside Transfer-Encoding", ErrorKind::kProtocol},
      {"chunked, then Content-Length",
       Canned("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
              "5\r\nhello\r\n0\r\n\r\n"),
       "malformed HTTP response: Content-Length beside Transfer-Encoding", ErrorKind::kProtocol},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto e = Play(tc.peer, "GET", Within(1s));
    // Not an ASSERT, so that the remaining cases still run; the `continue` is needed because
    // error() may not be called on a result that holds a value.
    if (e.result) {
      ADD_FAILURE() << "answered with status " << e.result->response.status_code;
      continue;
    }
    EXPECT_EQ(e.result.error().Text(), tc.error);
    EXPECT_TRUE(e.result.error().Is(tc.kind));
  }
}

// The answer is read, but the connection may not carry another request: the
// next answer could start anywhere.
TEST(Http1Test, DoesNotReuseAConnectionWithBytesPastTheAnswer) {
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
  };
  // In the first three cases the framing ends the body and the surplus stays in the inbox, which
  // makes the connection unfit for reuse. The last leaves no surplus: its two equal lengths are
  // read as 2, but AmbiguousLength rules out reuse.
  const Case cases[] = {
      {"bytes after the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK",
       "ok"},
      {"bytes after a body-less answer", "HTTP/1.1 204 No Content\r\n\r\nsmuggled", ""},
      {"bytes after the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\nextra", "ok"},
      {"Content-Length given twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The server does not close, so the answer must end by its framing alone. The surplus is in
    // the socket before the client reads, so it arrives together with the answer.
    const auto e = Answer(tc.answer, "GET", Within(5s), false);
    ASSERT_TRUE(e.result) << e.result.error().Text();
    EXPECT_EQ(e.result->response.body, tc.body);
    EXPECT_FALSE(e.result->reusable);
  }
}

}  // namespace
}  // namespace platform::transport::internal::wire
