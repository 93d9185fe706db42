// The request connection that NewOSDriver opens beside its TLS probe: it
// carries nothing before its server has shown the probe's certificates for
// the probed name, it never keeps a server that serves one connection at a
// time from answering the probe, it goes where requests go, and it ends with
// a failing probe.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/openstack/driver.h"
#include "tests/support/relay.h"
#include "tests/support/scoped_env.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace openstack {
namespace {

using platform::net::ParseURL;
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
  ScopedEnv cert_file_{"SSL_CERT_FILE", (dir_.path() + "/ca.pem").c_str()};
  TempDir no_cas_;
  ScopedEnv cert_dir_{"SSL_CERT_DIR", no_cas_.path().c_str()};
  ScopedEnv https_proxy_{"HTTPS_PROXY", nullptr};
  ScopedEnv https_proxy_lower_{"https_proxy", nullptr};
  ScopedEnv no_proxy_{"NO_PROXY", nullptr};
  ScopedEnv no_proxy_lower_{"no_proxy", nullptr};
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
