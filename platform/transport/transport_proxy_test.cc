// Requests through proxies: plain HTTP in absolute form, https through an
// http:// or an https:// proxy (TLS to the proxy under the request's TLS
// settings, then the tunnel, then TLS to the server inside it), and proxies
// that must not be trusted.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/transport/transport.h"
#include "tests/support/requests.h"
#include "tests/support/servers.h"

namespace platform::transport {
namespace {

using test_support::ConnectProxy;
using test_support::MakeRequest;
using test_support::RecordingTlsServer;
using test_support::RunningServer;
using test_support::SocksProxy;
using test_support::TestCA;
using test_support::TestCert;

void Echo(const httplib::Request& req, httplib::Response& res) {
  res.set_content(
      req.method + " " + req.target + " auth=" + req.get_header_value("Proxy-Authorization"),
      "text/plain");
}

std::shared_ptr<nethttp::RoundTripper> Via(const std::string& proxy_url,
                                           trust::TLSConfig tls = {}) {
  TransportOptions options;
  options.tls = std::move(tls);
  options.proxy = [proxy_url](const nethttp::URL&) -> Result<std::optional<std::string>> {
    return proxy_url;
  };
  auto t = Transport::New(std::move(options));
  EXPECT_TRUE(t.has_value());
  return *t;
}

// The proxy lets names only it "resolves" reach loopback: a request that
// succeeds for such a name went through it.
TEST(ProxyTest, PlainHTTPGoesInAbsoluteFormWithTheProxysCredentials) {
  RunningServer server;
  server.server().Get("/echo", Echo);
  server.Start();
  ConnectProxy proxy;
  const std::string authority = "backend.test:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::string proxy_url;
    std::string authorization;  // what the proxy must see
  };
  const std::string with_user = "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port());
  const Case cases[] = {
      {"no credentials", proxy.Url(), ""},
      {"credentials in the proxy URL", with_user, "Basic dXNlcjpwQHNz"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r =
        Via(tc.proxy_url)->RoundTrip(MakeRequest("GET", "http://" + authority + "/echo?a=b c"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->status_code, 200);
    ASSERT_FALSE(proxy.heads().empty());
    const std::string head = proxy.heads().back();
    EXPECT_TRUE(head.starts_with("GET http://" + authority + "/echo?a=b%20c HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << head;
    if (tc.authorization.empty()) {
      EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
    } else {
      EXPECT_NE(head.find("\r\nProxy-Authorization: " + tc.authorization + "\r\n"),
                std::string::npos)
          << head;
    }
  }
  EXPECT_TRUE(proxy.targets().empty());
}

TEST(ProxyTest, HTTPSGoesThroughATunnelOfAnHTTPOrAnHTTPSProxy) {
  const TestCA ca("proxy test CA");
  RunningServer server(ca.Issue({"backend.test"}, {}));
  server.server().Get("/echo", Echo);
  server.Start();
  const TestCert proxy_cert = ca.IssueLocalhost();
  const std::string authority = "backend.test:" + std::to_string(server.port());
  for (const bool tls_proxy : {false, true}) {
    SCOPED_TRACE(tls_proxy ? "https:// proxy" : "http:// proxy");
    ConnectProxy proxy(tls_proxy ? &proxy_cert : nullptr);
    trust::TLSConfig pinned;
    pinned.root_pems = std::vector<std::string>{ca.pem()};
    auto transport = Via(proxy.Url(), pinned);
    for (int i = 0; i < 2; ++i) {
      auto r = transport->RoundTrip(MakeRequest("GET", "https://" + authority + "/echo"));
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(r->body, "GET /echo auth=");
    }
    // The second request took the kept tunnel.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{authority});
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_TRUE(proxy.heads().front().starts_with("CONNECT " + authority + " HTTP/1.1\r\n"));
  }
}

TEST(ProxyTest, SOCKS5TunnelsEveryRequestAndAsksForCredentialsWhenGiven) {
  const TestCA ca("socks test CA");
  RunningServer secure(ca.Issue({"backend.test"}, {}));
  RunningServer plain;
  for (RunningServer* s : {&secure, &plain}) {
    s->server().Get("/echo", Echo);
    s->Start();
  }
  trust::TLSConfig pinned;
  pinned.root_pems = std::vector<std::string>{ca.pem()};
  SocksProxy open;
  SocksProxy guarded("user", "p@ss");
  const std::string guarded_port = guarded.Url().substr(guarded.Url().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string proxy_url;
    const SocksProxy* proxy;
    std::string scheme;
    std::string authority;  // what the proxy is asked to reach
  };
  const std::string secure_authority = "backend.test:" + std::to_string(secure.port());
  const std::string plain_authority = "backend.test:" + std::to_string(plain.port());
  const Case cases[] = {
      {"https", open.Url(), &open, "https", secure_authority},
      {"plain HTTP in origin form", open.Url(), &open, "http", plain_authority},
      {"with credentials", "socks5h://user:p%40ss@127.0.0.1:" + guarded_port, &guarded, "https",
       secure_authority},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto before = tc.proxy->targets().size();
    const std::string url = tc.scheme + "://" + tc.authority + "/echo";
    auto r = Via(tc.proxy_url, pinned)->RoundTrip(MakeRequest("GET", url));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->body, "GET /echo auth=");
    ASSERT_EQ(tc.proxy->targets().size(), before + 1);
    EXPECT_EQ(tc.proxy->targets().back(), tc.authority);
  }
  auto refused = Via("socks5://user:wrong@127.0.0.1:" + guarded_port, pinned)
                     ->RoundTrip(MakeRequest("GET", "https://" + secure_authority + "/echo"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("username/password authentication failed"),
            std::string::npos)
      << refused.error().Text();
  EXPECT_TRUE(refused.error().Is(ErrorKind::kNetwork));
}

// Neither a proxy whose own certificate the TLS settings do not trust, nor
// one that terminates the tunnel itself with a certificate of the server's
// very CA for another name, gets a byte of the request.
TEST(ProxyTest, AProxyThatIsNotTrustedSeesNoRequest) {
  const TestCA ca("proxy test CA");
  const TestCA stranger("stranger CA");
  const TestCert server = ca.Issue({"backend.test"}, {});
  const TestCert evil = ca.Issue({"evil.example"}, {});
  const TestCert stranger_proxy = stranger.IssueLocalhost();
  trust::TLSConfig pinned;
  pinned.root_pems = std::vector<std::string>{server.cert_pem, ca.intermediate_pem()};
  const std::string url = "https://backend.test:443/v3/auth/tokens";
  const nethttp::Request post = MakeRequest("POST", url, R"({"password":"secret"})");

  ConnectProxy untrusted(&stranger_proxy);
  auto refused = Via(untrusted.Url(), pinned)->RoundTrip(post);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::kTLS)) << refused.error().Text();
  EXPECT_TRUE(untrusted.heads().empty());

  RecordingTlsServer terminating([&](int) -> const TestCert& { return evil; }, 0, true);
  auto fooled = Via(terminating.Url(), pinned)->RoundTrip(post);
  ASSERT_FALSE(fooled.has_value());
  EXPECT_TRUE(fooled.error().Is(ErrorKind::kTLS)) << fooled.error().Text();
  EXPECT_NE(fooled.error().Text().find("not valid for target host name 'backend.test'"),
            std::string::npos)
      << fooled.error().Text();
  ASSERT_EQ(terminating.connects().size(), 1u);
  EXPECT_EQ(terminating.received(), "");
}

// A proxy that refuses the tunnel has its status line shown, which ends up
// on the user's terminal: its control characters escaped, never raw.
TEST(ProxyTest, AProxysRefusalIsShownWithItsControlsEscaped) {
  test_support::Acceptor proxy(0, [](int fd) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    const std::string answer =
        "HTTP/1.1 407 \x1b[2J\x1b]0;owned\x07"
        "Denied\xc2\x9b\r\n\r\n";
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
  });
  auto refused = Via("http://127.0.0.1:" + std::to_string(proxy.port()))
                     ->RoundTrip(MakeRequest("GET", "https://backend.test/v3"));
  ASSERT_FALSE(refused.has_value());
  const std::string& text = refused.error().Text();
  EXPECT_EQ(text, R"(407 \x1b[2J\x1b]0;owned\aDenied\u009b)");
  EXPECT_TRUE(refused.error().Is(ErrorKind::kNetwork));
}

}  // namespace
}  // namespace platform::transport
