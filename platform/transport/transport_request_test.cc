// What the transport puts on the wire for a request, seen byte for byte by a
// plain-HTTP peer: the request target, the header lines, and whether a
// request is sent again after its connection went away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/transport/transport.h"
#include "tests/support/requests.h"
#include "tests/support/servers.h"

namespace platform::transport {
namespace {

using test_support::Acceptor;
using test_support::MakeRequest;

// One request from `fd`: its head and, by its Content-Length, its body; ""
// when the peer closes first.
std::string ReadRequest(int fd) {
  std::string text;
  char c;
  // Reads one byte at a time, so that it stops exactly behind the blank line: a larger read could
  // take in bytes of the next request on a kept connection, and those would be lost to the next
  // call.
  while (text.find("\r\n\r\n") == std::string::npos) {
    if (read(fd, &c, 1) != 1) return "";
    text += c;
  }
  const auto at = text.find("\r\nContent-Length: ");
  if (at == std::string::npos) return text;
  // 18 is the length of the searched text, its leading CR LF included; stoul stops at the CR that
  // ends the line, so "3\r\n" gives 3.
  std::size_t length = std::stoul(text.substr(at + 18));
  std::string body(length, '\0');
  for (std::size_t got = 0; got < length;) {
    const ssize_t n = read(fd, body.data() + got, length - got);
    if (n <= 0) return "";
    got += static_cast<std::size_t>(n);
  }
  return text + body;
}

// Repeats write until the text is out, as one call may take only a part of it; gives up silently
// when write fails.
void Send(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A 200 with a body, which an answer to HEAD leaves out.
std::string OK(const std::string& request) {
  // The HEAD answer keeps Content-Length: 2 without the bytes. Sent anyway, "ok" would sit in
  // front of the next answer on a kept connection.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  return request.starts_with("HEAD ") ? head : head + "ok";
}

// A plain-HTTP server on loopback that keeps every request it reads. How the
// n-th connection (from 0) is served is up to the test; by default each
// request gets a 200.
class ScriptedServer {
 public:
  using Script = std::function<void(ScriptedServer& self, int connection, int fd)>;

  // The acceptor's callback uses the other members, so acceptor_ is declared last: it is built
  // once they exist and destroyed before them. The post-increment gives the first connection
  // number 0.
  explicit ScriptedServer(Script script = AnswerAll)
      : script_(std::move(script)),
        acceptor_(0, [this](int fd) { script_(*this, connections_++, fd); }) {}

  static void AnswerAll(ScriptedServer& self, int, int fd) {
    for (std::string request = self.Take(fd); !request.empty(); request = self.Take(fd)) {
      Send(fd, OK(request));
    }
  }

  // Reads and keeps the next request; "" when the client closed.
  std::string Take(int fd) {
    std::string request = ReadRequest(fd);
    if (request.empty()) return request;
    // Locked only after the read, which can block for long on an idle connection; requests() would
    // otherwise hang with it. The request is stored before any answer goes out, so a test sees it
    // as soon as its RoundTrip has returned.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    return request;
  }

  // Appends the path unescaped, so that the escaping is left to the code under test; an empty path
  // gives the bare scheme and authority.
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.port()) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Script script_;
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // Guarded by mu_.
  Acceptor acceptor_;
};

std::shared_ptr<nethttp::RoundTripper> NewTransport() {
  TransportOptions options;
  options.disable_compression = true;
  auto t = Transport::New(std::move(options));
  EXPECT_TRUE(t.has_value());
  return *t;
}

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// Sends each path through one transport and compares the whole request line. The first case shows
// the stakes: left raw, the space would end the target at /v3 and the rest would read as a
// protocol version.
TEST(RequestTargetTest, IsEscapedAsAURLsPath) {
  struct Case {
    const char* name;
    std::string path;  // after the authority, as given
    std::string target;
  };
  // Escapes work per byte, so the two bytes C3 A9 become %C3%A9. An escape that is already there
  // stays, even in lower case (%2f), while a % that begins none becomes %25: s=%& turns into
  // s=%25&.
  const Case cases[] = {
      {"a space", "/v3 HTTP/1.0/auth/tokens", "/v3%20HTTP/1.0/auth/tokens"},
      {"bytes a target may not hold", "/a\"b<c>d\\e^f`g{h|i}j",
       "/a%22b%3Cc%3Ed%5Ce%5Ef%60g%7Bh%7Ci%7Dj"},
      {"non-ASCII", "/caf\xc3\xa9", "/caf%C3%A9"},
      {"escapes and reserved characters stay", "/%41%2f/a!$&'()*+,;=:@~-._b",
       "/%41%2f/a!$&'()*+,;=:@~-._b"},
      {"the query", "/p?q=a b&r=\"x\"&s=%&t=%41&u=/?", "/p?q=a%20b&r=%22x%22&s=%25&t=%41&u=/?"},
      {"no path", "", "/"},
      {"an empty query", "/p?", "/p?"},
  };
  ScriptedServer server;
  auto transport = NewTransport();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = transport->RoundTrip(MakeRequest("GET", server.Url(tc.path)));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Calling back() on an empty vector would be undefined, so this ends the test first. Requests
    // go out one after the other, which makes the last one kept the current case's.
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(RequestLine(server.requests().back()), "GET " + tc.target + " HTTP/1.1");
  }
}

TEST(RequestHeaderTest, ALineBreakANulOrABadNameIsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string field;
    std::string value;
    std::string error;
  };
  const std::string bad_value = "net/http: invalid header field value for ";
  const std::string bad_name = "net/http: invalid header field name ";
  // The NUL case needs the explicit length 3: built from the literal alone, the string would end
  // after "a".
  const Case cases[] = {
      {"CR LF in a value", "X-Auth-Token", "t\r\nX-Evil: 1", bad_value + "\"X-Auth-Token\""},
      {"LF in a value", "X-Note", "a\nInjected: 1", bad_value + "\"X-Note\""},
      {"CR in a value", "X-Note", "a\rb", bad_value + "\"X-Note\""},
      {"NUL in a value", "X-Note", std::string("a\0b", 3), bad_value + "\"X-Note\""},
      {"CR LF in Host", "Host", "h\r\nInjected: 1", bad_value + "\"Host\""},
      {"a space in a name", "X Bad", "v", bad_name + "\"X Bad\""},
      {"a colon in a name", "X:Note", "a", bad_name + "\"X:Note\""},
      {"an empty name", "", "a", bad_name + "\"\""},
  };
  ScriptedServer server;
  auto transport = NewTransport();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    nethttp::Request request = MakeRequest("POST", server.Url("/p"), std::string("secret"));
    request.header.Add(tc.field, tc.value);
    request.header.Add("X-Ok", "a b\tc");
    auto r = transport->RoundTrip(request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), tc.error);
    EXPECT_TRUE(r.error().Is(ErrorKind::kInvalidInput)) << r.error().Text();
  }
  // One server serves all cases, so an empty list here covers each of them.
  EXPECT_TRUE(server.requests().empty());
  // Spaces and tabs inside a value are fine.
  nethttp::Request fine = MakeRequest("GET", server.Url("/p"));
  fine.header.Add("X-Ok", "a b\tc");
  ASSERT_TRUE(transport->RoundTrip(fine).has_value());
  EXPECT_NE(server.requests().back().find("\r\nX-Ok: a b\tc\r\n"), std::string::npos);
}

// The caller's framing fields contradict the real request: a length of 99 against a body of 3
// bytes, and a chunked coding that is not used. With 99 on the wire, ReadRequest would wait for 96
// more bytes.
TEST(RequestHeaderTest, FramingHeadersAreTheTransportsOwn) {
  ScriptedServer server;
  nethttp::Request request = MakeRequest("POST", server.Url("/p"), std::string("abc"));
  request.header.Set("Content-Length", "99");
  request.header.Set("Transfer-Encoding", "chunked");
  request.header.Set("Connection", "close");
  request.header.Set("Host", "evil.example");
  request.header.Set("X-Kept", "yes");
  auto r = NewTransport()->RoundTrip(request);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string seen = server.requests().front();
  const std::string authority = server.Url("").substr(7);
  EXPECT_NE(seen.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nContent-Length: 3\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nX-Kept: yes\r\n"), std::string::npos) << seen;
  for (const char* absent :
       {"evil.example", "Content-Length: 99", "Transfer-Encoding", "Connection"}) {
    EXPECT_EQ(seen.find(absent), std::string::npos) << absent << " in " << seen;
  }
  EXPECT_TRUE(seen.ends_with("\r\n\r\nabc")) << seen;
}

// The first connection answers one request, then reads the next one and
// closes without a word, as a server does that timed the kept connection out
// just as the request arrived; later connections answer every request.
void DropsTheSecondRequest(ScriptedServer& self, int connection, int fd) {
  if (connection > 0) return ScriptedServer::AnswerAll(self, connection, fd);
  const std::string first = self.Take(fd);
  if (first.empty()) return;
  Send(fd, OK(first));
  (void)self.Take(fd);
  // Ends both directions, so that the client finds the end of the stream where the answer should
  // begin.
  shutdown(fd, SHUT_RDWR);
}

TEST(RequestRetryTest, ABodyAlreadyWrittenIsNeverSentAgain) {
  ScriptedServer server(DropsTheSecondRequest);
  auto transport = NewTransport();
  // This first exchange leaves connection 0 open for reuse, and the POST must go over it: a new
  // connection would be served by AnswerAll and the call would succeed.
  ASSERT_TRUE(transport->RoundTrip(MakeRequest("GET", server.Url("/first"))).has_value());
  auto post = transport->RoundTrip(
      MakeRequest("POST", server.Url("/login"), std::string("password=secret")));
  EXPECT_FALSE(post.has_value());
  const auto seen = server.requests();
  // These are the GET and the single POST; a resent POST would be the third.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(RequestLine(seen[1]), "POST /login HTTP/1.1");
}

TEST(RequestRetryTest, AnIdempotentRequestIsSentOnceMoreOnANewConnection) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // A new server for each method, because only connection 0 drops its second request.
    ScriptedServer server(DropsTheSecondRequest);
    auto transport = NewTransport();
    ASSERT_TRUE(transport->RoundTrip(MakeRequest(method, server.Url("/first"))).has_value());
    auto again = transport->RoundTrip(MakeRequest(method, server.Url("/again")));
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->status_code, 200);
    const auto seen = server.requests();
    // /first and the lost /again came over connection 0, the repeated /again over a later one. The
    // repeat has to equal the lost request byte for byte.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(RequestLine(seen[1]), std::string(method) + " /again HTTP/1.1");
    EXPECT_EQ(seen[2], seen[1]);
  }
}

}  // namespace
}  // namespace platform::transport
