// The request connection that NewOSDriver opens beside its TLS probe: it
// carries nothing before its server has shown the probe's certificates for
// the probed name, it never keeps a server that serves one connection at a
// time from answering the probe, it goes where requests go, and it ends with
// a failing probe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/openstack/driver.h"
#include "tests/support/relay.h"
#include "tests/support/scoped_env.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trust_env.h"

namespace openstack {
namespace {

using platform::nethttp::ParseURL;
using test_support::ConnectProxy;
using test_support::DelayRelay;
using test_support::OneAtATimeServer;
using test_support::RecordingTlsServer;
using test_support::RunningServer;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TestCA;
using test_support::TestCert;

constexpr const char* kToken = "gAAAAAB-token";
constexpr std::string_view kTokenBody = R"({"token":{"methods":["password"],
  "user":{"domain":{"id":"default","name":"Default"},"id":"u1","name":"alice",
          "password_expires_at":null},
  "audit_ids":["x"],"expires_at":"2026-12-16T03:00:00.000000Z","is_domain":false,
  "project":{"domain":{"id":"default","name":"Default"},"id":"p1","name":"proj"},
  "roles":[{"id":"r1","name":"member"}],"catalog":[],
  "issued_at":"2026-12-16T02:00:00.000000Z"}})";

// A whole HTTP/1.1 answer to a token validation.
std::string ValidationAnswer() {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Subject-Token: " +
         std::string(kToken) + "\r\nContent-Length: " + std::to_string(kTokenBody.size()) +
         "\r\n\r\n" + std::string(kTokenBody);
}

class DriverBesideTest : public ::testing::Test {
 protected:
  void SetUp() override { ca_.WritePem(dir_.path() + "/ca.pem"); }
  static std::string LocalUrl(int port) {
    return "https://localhost:" + std::to_string(port) + "/v3";
  }

  TempDir dir_;
  TestCA ca_{"keystone test CA"};
  TestCert cert_ = ca_.IssueLocalhost();
  test_support::TrustOnlyEnv trust_{dir_.path() + "/ca.pem"};
};

// The probe meets the right certificate; every later handshake presents
// another: the connection opened beside the probe, and the one the request
// then opens anew, are refused before a byte of the request goes out.
TEST_F(DriverBesideTest, AServerThatChangesItsCertificateAfterTheProbeGetsNothing) {
  struct Case {
    const char* name;
    TestCert later;
    const char* refusal;
  };
  TestCA stranger("stranger CA");
  const Case cases[] = {
      {"another name, same intermediate", ca_.Issue({"evil.example"}, {}),
       "certificate is not valid for target host name 'localhost'"},
      {"same name, another CA", stranger.IssueLocalhost(), "tls: failed to verify certificate"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RecordingTlsServer server(
        [&](int handshake) -> const TestCert& { return handshake == 0 ? cert_ : tc.later; });
    {
      auto driver = NewOSDriver(*ParseURL(LocalUrl(server.port())));
      ASSERT_TRUE(driver.has_value()) << driver.error().Text();
      auto token = driver->Validate(kToken);
      ASSERT_FALSE(token.has_value());
      ASSERT_NE(token.error().SessionError(), nullptr);
      EXPECT_EQ(token.error().SessionError()->StatusCode, 500);
      EXPECT_TRUE(token.error().Is(platform::ErrorKind::kTLS)) << token.error().Text();
      EXPECT_NE(token.error().Text().find(tc.refusal), std::string::npos) << token.error().Text();
    }
    // The probe, the connection beside it, the request's own.
    EXPECT_EQ(server.handshakes(), 3);
    EXPECT_EQ(server.received(), "");
  }
}

// A server that serves one connection at a time, whichever of the two it
// takes first: the run completes, its request on the connection opened
// beside the probe. A probe left waiting would end in its handshake timeout
// (10 s), which fails the run.
TEST_F(DriverBesideTest, AServerOfOneConnectionAtATimeServesTheRun) {
  for (const bool newest_first : {false, true}) {
    SCOPED_TRACE(newest_first ? "newest first" : "oldest first");
    OneAtATimeServer server([&](int) -> const TestCert& { return cert_; }, ValidationAnswer(),
                            newest_first, 2);
    {
      auto driver = NewOSDriver(*ParseURL(LocalUrl(server.port())));
      ASSERT_TRUE(driver.has_value()) << driver.error().Text();
      auto token = driver->Validate(kToken);
      ASSERT_TRUE(token.has_value()) << token.error().Text();
      EXPECT_EQ(token->ID, kToken);
    }
    EXPECT_EQ(server.handshakes(), 2);
    EXPECT_TRUE(server.received().starts_with("GET /v3/auth/tokens HTTP/1.1\r\n"))
        << server.received();
  }
}

// Accepts connections and reads them until the client ends each, without
// ever answering: TLS handshakes against it time out.
class MuteServer {
 public:
  MuteServer() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 8);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~MuteServer() {
    for (const int fd : accepted_) close(fd);
    close(listener_);
  }
  int port() const { return port_; }
  // Takes every connection waiting now.
  void AcceptWaiting() {
    pollfd p{listener_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) accepted_.push_back(accept4(listener_, nullptr, nullptr, 0));
  }
  int accepted() const { return static_cast<int>(accepted_.size()); }
  // How many of them the client has ended, waiting at most `limit` for each.
  int Ended(std::chrono::milliseconds limit) const {
    int ended = 0;
    for (const int fd : accepted_) {
      char buf[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        ++ended;
        break;
      }
    }
    return ended;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(DriverBesideTest, AFailingProbeClosesTheConnectionBesideIt) {
  MuteServer server;
  DriverOptions options;
  options.probe.handshake_timeout = std::chrono::milliseconds(300);
  auto driver = NewOSDriver(*ParseURL(LocalUrl(server.port())), options);
  ASSERT_FALSE(driver.has_value());
  EXPECT_EQ(driver.error().Text(), "Error in Dial tls: handshake timeout");
  server.AcceptWaiting();
  ASSERT_EQ(server.accepted(), 2);
  // Both ended by now: the wait is a guard against a hang, not a measure.
  EXPECT_EQ(server.Ended(std::chrono::milliseconds(5000)), 2);
}

// A TLS 1.2 server's first flight up to its certificate message, then
// nothing until a fatal alert: the chain it sent was never backed by its key.
class KeylessProbeAnswer {
 public:
  explicit KeylessProbeAnswer(const std::vector<X509*>& chain) {
    std::string hello = "\x03\x03" + std::string(32, '\x11');  // TLS 1.2, a random
    hello += std::string("\x00", 1);                           // no session id
    hello += "\xc0\x2b";              // ECDHE-ECDSA-AES128-GCM-SHA256, as the EC test keys need
    hello += std::string("\x00", 1);  // no compression
    hello += std::string("\x00\x05\xff\x01\x00\x01\x00", 7);  // secure renegotiation
    std::string certs;
    for (X509* cert : chain) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(cert, &der);
      certs += Uint24(static_cast<std::size_t>(n)) + std::string(reinterpret_cast<char*>(der), n);
      OPENSSL_free(der);
    }
    flight_ = Record(22, Handshake(2, hello) + Handshake(11, Uint24(certs.size()) + certs));
  }
  const std::string& flight() const { return flight_; }
  static std::string Alert() { return Record(21, "\x02\x28"); }  // fatal handshake_failure

 private:
  static std::string Uint24(std::size_t n) {
    return {static_cast<char>(n >> 16), static_cast<char>(n >> 8 & 0xff),
            static_cast<char>(n & 0xff)};
  }
  static std::string Handshake(char type, const std::string& body) {
    return type + Uint24(body.size()) + body;
  }
  static std::string Record(char type, const std::string& body) {
    return std::string{type, '\x03', '\x03', static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size() & 0xff)} +
           body;
  }
  std::string flight_;
};

// An impostor that holds the real server's certificates but not its key.
// The first connection to say hello gets the real chain with the impostor's
// CA certificate added, then, after a pause, a failed handshake; every other
// connection meets a certificate for localhost issued by that CA. Records
// every byte a client sends after a completed handshake.
class KeylessImpostor {
 public:
  KeylessImpostor(const TestCert& real, const TestCert& own)
      : own_ctx_(test_support::NewServerContext(own)) {
    std::vector<X509*> chain{real.cert.get()};
    for (const auto& ca : real.chain) chain.push_back(ca.get());
    for (const auto& ca : own.chain) chain.push_back(ca.get());
    probe_answer_ = KeylessProbeAnswer(chain).flight();
    acceptor_ = std::make_unique<test_support::Acceptor>(0, [this](int fd) { Serve(fd); });
  }
  ~KeylessImpostor() { acceptor_.reset(); }
  int port() const { return acceptor_->port(); }
  std::string received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve(int fd) {
    const timeval limit{5, 0};  // a guard against a hang
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    if (recv(fd, &byte, 1, MSG_PEEK) != 1) return;
    if (!answered_probe_.exchange(true)) {
      char hello[4096];
      (void)!recv(fd, hello, sizeof hello, 0);
      (void)!send(fd, probe_answer_.data(), probe_answer_.size(), MSG_NOSIGNAL);
      // Time for a client that trusted the sent chain to act on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      const std::string alert = KeylessProbeAnswer::Alert();
      (void)!send(fd, alert.data(), alert.size(), MSG_NOSIGNAL);
      return;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(own_ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
    char buf[4096];
    for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      received_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::shared_ptr<SSL_CTX> own_ctx_;
  std::string probe_answer_;
  std::atomic<bool> answered_probe_{false};
  mutable std::mutex mu_;
  std::string received_;  // Guarded by mu_.
  std::unique_ptr<test_support::Acceptor> acceptor_;
};

// The probe's server sends the real chain, which verifies, with a CA
// certificate of its own added, and then fails the handshake: it never
// showed the key. Nothing it sent is trusted: the run ends at the probe, and
// no connection carries a request.
TEST_F(DriverBesideTest, AChainSentWithoutItsKeyIsTrustedNowhere) {
  TestCA impostor_ca("impostor CA");
  KeylessImpostor server(cert_, impostor_ca.IssueLocalhost());
  auto driver = NewOSDriver(*ParseURL(LocalUrl(server.port())));
  if (driver) (void)driver->Validate(kToken);  // what a trusting client would send
  EXPECT_EQ(server.received(), "");
  ASSERT_FALSE(driver.has_value());
  EXPECT_TRUE(driver.error().Text().starts_with("Error in Dial ")) << driver.error().Text();
}

// The probe goes direct; the connection beside it goes the request's way,
// through the proxy, at once, and the request takes it.
TEST_F(DriverBesideTest, WithAProxyTheConnectionBesideTheProbeGoesThroughIt) {
  RunningServer keystone(ca_.Issue({"keystone.test"}, {}));
  keystone.server().Get("/v3/auth/tokens", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Subject-Token", kToken);
    res.set_content(std::string(kTokenBody), "application/json");
  });
  keystone.Start();
  ConnectProxy proxy;
  ScopedEnv https_proxy("HTTPS_PROXY", proxy.Url().c_str());
  const std::string host_port = "keystone.test:" + std::to_string(keystone.port());
  DriverOptions options;
  options.probe.resolve = {host_port + ":127.0.0.1"};

  auto driver = NewOSDriver(*ParseURL("https://" + host_port + "/v3"), options);
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  // The tunnel opens with no request made; the bound only guards a hang.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (proxy.targets().empty() && std::chrono::steady_clock::now() < guard) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{host_port});
  auto token = driver->Validate(kToken);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{host_port});
}

// Three round trips for a run with no proxy, as for one plain validation:
// the two connects together, the two TLS hellos together, then the request
// on the second. The relay stands 60 ms away so that the round trips come
// apart; no time is asserted.
TEST_F(DriverBesideTest, ARunTakesThreeRoundTrips) {
  RunningServer keystone(cert_);
  keystone.server().Get("/v3/auth/tokens", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Subject-Token", kToken);
    res.set_content(std::string(kTokenBody), "application/json");
  });
  keystone.Start();
  DelayRelay relay(keystone.port(), std::chrono::milliseconds(60));
  {
    auto driver = NewOSDriver(*ParseURL(LocalUrl(relay.port())));
    ASSERT_TRUE(driver.has_value()) << driver.error().Text();
    auto token = driver->Validate(kToken);
    ASSERT_TRUE(token.has_value()) << token.error().Text();
  }
  EXPECT_EQ(relay.Connections(), 2);
  EXPECT_EQ(relay.RoundTrips(), 3);
}

}  // namespace
}  // namespace openstack
