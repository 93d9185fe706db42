// The transport's TLS as servers meet it: pinned certificates are checked by
// OpenSSL's own verification, host name included, against servers that
// present leaf and intermediate; and a TLS stream that ends without
// close_notify.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/transport/transport.h"
#include "tests/support/requests.h"
#include "tests/support/servers.h"

namespace platform::transport {
namespace {

using test_support::Acceptor;
using test_support::MakeRequest;
using test_support::RecordingTlsServer;
using test_support::TestCA;
using test_support::TestCert;

// Setting root_pems, even to an empty list, replaces the system's roots, so the pins a case passes
// are the only certificates its transport is told to trust. A new transport is built for each
// call, which keeps one case's pins out of the next.
std::shared_ptr<nethttp::RoundTripper> PinnedTransport(std::vector<std::string> pems) {
  TransportOptions options;
  options.tls.root_pems = std::move(pems);
  auto t = Transport::New(std::move(options));
  EXPECT_TRUE(t.has_value());
  return *t;
}

// Four cases must connect and three must be refused. Two refusals keep the pinned intermediate and
// change only the names in the served certificate; the last keeps the names and changes the CA. A
// failing case therefore points either to the name check or to the chain check.
TEST(PinnedTrustTest, AChainEndingAtAPinIsTakenOnlyForTheRightName) {
  const TestCA ca("pinned trust CA");
  const TestCA stranger("stranger CA");
  const TestCert localhost = ca.IssueLocalhost();
  struct Case {
    const char* name;
    std::vector<std::string> pins;
    TestCert served;
    // This goes into the URL, so it is also the name or address that the served certificate has to
    // carry.
    const char* host;
    const char* refusal;  // nullptr: the request goes through
  };
  const Case cases[] = {
      {"leaf and intermediate pinned",
       {localhost.cert_pem, ca.intermediate_pem()},
       localhost,
       "localhost",
       nullptr},
      {"the intermediate alone (a partial chain)",
       {ca.intermediate_pem()},
       localhost,
       "localhost",
       nullptr},
      {"the root", {ca.pem()}, localhost, "localhost", nullptr},
      {"an IP address", {ca.intermediate_pem()}, localhost, "127.0.0.1", nullptr},
      {"the same intermediate, another name",
       {localhost.cert_pem, ca.intermediate_pem()},
       ca.Issue({"evil.example"}, {}),
       "localhost",
       "certificate is not valid for target host name 'localhost'"},
      {"the same intermediate, another address",
       {ca.intermediate_pem()},
       ca.Issue({"localhost"}, {"127.0.0.2"}),
       "127.0.0.1",
       "certificate is not valid for target host name '127.0.0.1'"},
      {"another CA",
       {localhost.cert_pem, ca.intermediate_pem()},
       stranger.IssueLocalhost(),
       "localhost",
       "tls: failed to verify certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The callback returns a reference into the case table, which outlives the server because the
    // server is destroyed at the end of each iteration.
    RecordingTlsServer server([&](int) -> const TestCert& { return tc.served; });
    const std::string url =
        std::string("https://") + tc.host + ":" + std::to_string(server.port()) + "/v3";
    auto r = PinnedTransport(tc.pins)->RoundTrip(MakeRequest("GET", url));
    if (tc.refusal == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      // A 401 is still a completed round trip, so the result holds a value; here it shows that the
      // request got through TLS and was answered.
      EXPECT_EQ(r->status_code, 401);
      EXPECT_TRUE(server.received().starts_with("GET /v3 HTTP/1.1\r\n"));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().Text().find(tc.refusal), std::string::npos) << r.error().Text();
    EXPECT_TRUE(r.error().Is(ErrorKind::kTLS)) << r.error().Text();
    // One handshake means the refusal was not retried, and the empty record means no part of the
    // request reached a server that failed verification.
    EXPECT_EQ(server.handshakes(), 1);
    EXPECT_EQ(server.received(), "");
  }
}

// Answers the first request of each connection with `answer` and then closes
// the TCP connection without a TLS close_notify.
class AbruptTlsServer {
 public:
  // The acceptor's callback uses the context and the answer, so both are declared before
  // acceptor_: members are built in declaration order and destroyed in reverse.
  AbruptTlsServer(const TestCert& cert, std::string answer)
      : ctx_(test_support::NewServerContext(cert)),
        answer_(std::move(answer)),
        acceptor_(0, [this](int fd) { Serve(fd); }) {}

  int port() const { return acceptor_.port(); }

 private:
  void Serve(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
    // Reading byte by byte stops exactly at the blank line that ends the request head. The head is
    // used for nothing else.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl.get(), &c, 1) == 1) head += c;
    SSL_write(ssl.get(), answer_.data(), static_cast<int>(answer_.size()));
    // Shutting down the socket directly, with no SSL_shutdown before it, is what leaves out
    // close_notify; SSL_free does not send one either.
    shutdown(fd, SHUT_RDWR);
  }

  std::shared_ptr<SSL_CTX> ctx_;
  std::string answer_;
  Acceptor acceptor_;
};

// Whether the missing close_notify matters is decided by the HTTP framing: a body that is complete
// by its own framing is delivered, and one that is not fails.
TEST(TlsStreamEndTest, AnEndWithoutCloseNotifyEndsTheStream) {
  const TestCA ca("stream end CA");
  const TestCert cert = ca.IssueLocalhost();
  struct Case {
    const char* name;
    std::string answer;
    const char* body;   // nullptr: the request fails
    const char* error;  // with this text
  };
  // With a length of 10 and only the 5 bytes of "hello" sent, 5 are missing. The chunked answer
  // delivers its 5-byte chunk whole but lacks the final zero-size chunk, so it too is incomplete.
  const Case cases[] = {
      {"a body up to the end of the stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello",
       "hello", nullptr},
      {"a body framed by its length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello",
       nullptr},
      {"a body cut short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
       nullptr, "unexpected EOF"},
      {"a chunked body cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", nullptr,
       "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AbruptTlsServer server(cert, tc.answer);
    const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
    auto r = PinnedTransport({ca.pem()})->RoundTrip(MakeRequest("GET", url));
    if (tc.body != nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->body, tc.body);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), tc.error);
    }
  }
}

}  // namespace
}  // namespace platform::transport
