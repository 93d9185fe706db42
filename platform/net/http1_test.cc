/*
 * Runs Http1RoundTrip against canned bytes and checks the request it writes, the answer it parses
 * and the error text it gives. Answer puts the whole reply into one end of a socket pair before
 * the client starts, so a single thread is enough, and then collects what the client sent. Error
 * texts are compared in full, so a change of wording in the client shows up here.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/net/wire.h"

namespace platform::net::wire {
namespace {

using namespace std::chrono_literals;

// One exchange against a canned answer on the other end of a socket pair.
struct Exchange {
  Result<Http1Result> result = Fail("not run");
  bool nothing_read = false;
  std::string request;  // what the server end received
};

Exchange Answer(const std::string& answer, const std::string& method = "GET", Limits limits = {},
                bool close_after = true) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const auto conn = Conn::Adopt(fds[0]);
  EXPECT_EQ(write(fds[1], answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  // Only the write side is shut: the client sees the end of the stream after the answer, while
  // fds[1] can still receive the request. With close_after false the client waits on a silent
  // server until its timeout.
  if (close_after) shutdown(fds[1], SHUT_WR);
  const std::optional<std::string> body;
  const Outgoing out{method, "https", "h:1", "/p?q", {{"X-Auth-Token", "t"}}, &body};
  Exchange e;
  e.result = Http1RoundTrip(*conn, out, limits, &e.nothing_read);
  char buf[4096];
  // Whatever the client wrote is already in the socket buffer once the round trip is over.
  // MSG_DONTWAIT keeps recv from blocking when it wrote nothing, because conn still holds the
  // other end open.
  const ssize_t n = recv(fds[1], buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) e.request.assign(buf, static_cast<std::size_t>(n));
  close(fds[1]);
  return e;
}

TEST(Http1Test, WritesTheRequestHead) {
  const auto e = Answer("HTTP/1.1 204 No Content\r\n\r\n");
  ASSERT_TRUE(e.result) << e.result.error().Text();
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
  // A connection is reusable when an HTTP/1.1 answer ends by its own framing and does not ask to
  // close. The chunked case carries 5 + 6 = 11 bytes, and its trailer has to be read as well
  // before the next answer can start. The HEAD case announces 10 bytes that do not follow, so the
  // length must not be waited for.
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
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", 200, "", true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", "GET", 204, "", true},
      {"404 is an answer", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop", "GET", 404,
       "nop", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto e = Answer(tc.answer, tc.method);
    ASSERT_TRUE(e.result) << e.result.error().Text();
    EXPECT_EQ(e.result->response.status_code, tc.code);
    EXPECT_EQ(e.result->response.body, tc.body);
    EXPECT_EQ(e.result->reusable, tc.reusable);
  }
}

TEST(Http1Test, KeepsStatusProtoAndFoldedHeaders) {
  // The line starting with a space continues x-a, giving "one two". The two X-B lines stay
  // separate values, in order, although their case differs.
  const auto e = Answer("HTTP/1.1 200 OK\r\nx-a: one\r\n two\r\nX-B: 1\r\nx-b: 2\r\n\r\n", "HEAD");
  ASSERT_TRUE(e.result) << e.result.error().Text();
  const Response& r = e.result->response;
  EXPECT_EQ(r.proto, "HTTP/1.1");
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.header.Get("X-A"), "one two");
  EXPECT_EQ(*r.header.Values("X-B"), (std::vector<std::string>{"1", "2"}));
}

TEST(Http1Test, RefusesBrokenAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    std::string error;
    bool nothing_read;
  };
  // An empty answer gives "EOF", one cut inside the head "unexpected EOF". In the chunk case size
  // 2 takes "ab", and the X stands where the line end is due. Status 000 has three digits and is
  // still refused for being below 100.
  const Case cases[] = {
      {"nothing at all", "", "EOF", true},
      {"not HTTP", "hello\r\n\r\n", "malformed HTTP response \"hello\"", false},
      {"bad status code", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP status code \"2x0\"", false},
      {"status code below 100", "HTTP/1.1 000 Zero\r\n\r\n", "malformed HTTP status code \"000\"",
       false},
      {"header line without colon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n",
       "malformed MIME header line: nocolon", false},
      {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", "unexpected EOF",
       false},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-", "unexpected EOF", false},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "malformed chunked encoding", false},
      {"chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n0\r\n\r\n",
       "malformed chunked encoding", false},
      {"unknown transfer encoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       "unsupported transfer encoding: \"gzip\"", false},
      {"bad content length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "bad Content-Length \"-1\"", false},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\n\r\n",
       "net/http: unexpected 101 Switching Protocols", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto e = Answer(tc.answer);
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().Text(), tc.error);
    EXPECT_EQ(e.nothing_read, tc.nothing_read);
  }
}

TEST(Http1Test, CapsTheBodyInEveryFraming) {
  Limits small;
  small.max_body_bytes = 10;
  // One byte over the cap of 10. The chunked answer splits it as 6 + 5, so neither chunk alone
  // passes the cap and the client has to add them up.
  const std::string eleven(11, 'x');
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
  }
  // Dropping one x leaves exactly 10 bytes, which still pass: the cap is inclusive.
  const auto fits =
      Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + eleven.substr(1), "GET", small);
  ASSERT_TRUE(fits.result) << fits.result.error().Text();
}

TEST(Http1Test, SilentServersTimeOut) {
  Limits quick;
  quick.response_timeout = 100ms;
  // The status line arrives, but not the blank line that ends the head. Below, the head is
  // complete and 2 of 5 body bytes arrive, which gives a different error.
  const auto before_head = Answer("HTTP/1.1 200 OK\r\n", "GET", quick, false);
  ASSERT_FALSE(before_head.result);
  EXPECT_EQ(before_head.result.error().Text(), "net/http: timeout awaiting response headers");
  const auto in_body =
      Answer("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", "GET", quick, false);
  ASSERT_FALSE(in_body.result);
  EXPECT_EQ(in_body.result.error().Text(), "net/http: timeout reading the response body");
}

}  // namespace
}  // namespace platform::net::wire
