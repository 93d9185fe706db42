/*
 * Tests the OpenStack driver end to end against a fake Keystone running on loopback TLS. Each
 * fixture issues its own certificates and records the requests that reach its token routes, so a
 * test can check both what the driver returned and what it sent. Building a driver already probes
 * the endpoint, so the server has to be running and its CA file written first; Authenticate and
 * Validate then make the real requests. The later tests swap the server, the trust file or the
 * proxy settings to show which step fails, and with which kind of error.
 */
#include "pkg/openstack/driver.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trust_env.h"

namespace openstack {
namespace {

using platform::nethttp::ParseURL;
using platform::nethttp::URL;
using test_support::ConnectProxy;
using test_support::RunningServer;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TestCA;
using test_support::TestCert;

constexpr const char* kToken = "gAAAAAB-token";
constexpr const char* kKeystoneBody = R"({"token":{"methods":["password"],
  "user":{"domain":{"id":"default","name":"Default"},"id":"u1","name":"alice",
          "password_expires_at":null},
  "audit_ids":["x"],"expires_at":"2026-12-16T03:00:00.000000Z","is_domain":false,
  "project":{"domain":{"id":"default","name":"Default"},"id":"p1","name":"proj"},
  "roles":[{"id":"r1","name":"member"}],"catalog":[],
  "issued_at":"2026-12-16T02:00:00.000000Z"}})";

// The user and the project are given by name inside the domain "Default". The auth_url set here is
// the one Authenticate posts to, whatever endpoint the driver was built with; the /nosubject test
// relies on that.
AuthOptions PasswordOptions(const std::string& auth_url, const std::string& password) {
  AuthOptions o;
  o.AuthURL = auth_url;
  o.Identity = Identity{
      {"password"}, Password{User{Domain{"", "Default"}, "", "alice", password, ""}}, std::nullopt};
  o.Scope = Scope{Project{"", "", "proj", Domain{"", "Default"}, false}};
  return o;
}

// What the fake Keystone saw.
struct Seen {
  // Handlers run on the server's threads while the test body reads, so both sides take this lock.
  std::mutex mu;
  std::vector<httplib::Request> requests;
};

// A fake Keystone v3 on loopback TLS, with a certificate for localhost,
// 127.0.0.1 and keystone.test from a CA that SSL_CERT_FILE names.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // trust_ already names this path from construction, but the file exists only from here on. It
    // has to be written before a test builds a driver, since the probe verifies the server against
    // it.
    ca_.WritePem(dir_.path() + "/ca.pem");
    AddRoutes(server_, seen_);
    server_.Start();
  }

  // Static, with the server and the record passed in, so that a test can give a replacement server
  // the same routes and a record of its own.
  static void AddRoutes(RunningServer& server, Seen& seen) {
    auto keystone = [&seen](const httplib::Request& req, httplib::Response& res) {
      {
        // The request is stored before it is judged, so refused requests are counted too. The
        // inner braces release the lock before the answer is built.
        std::lock_guard lock(seen.mu);
        seen.requests.push_back(req);
      }
      if (req.method == "POST") {
        // This is a plain text search, so it matches only compact JSON: a space after the colon
        // would turn the right password into a 401.
        const bool good = req.body.find(R"("password":"secret")") != std::string::npos;
        if (!good) {
          res.status = 401;
          res.set_content(R"({"error":{"code":401}})", "application/json");
          return;
        }
        res.status = 201;
      } else if (req.get_header_value("X-Subject-Token") != kToken ||
                 req.get_header_value("X-Auth-Token") != kToken) {
        // A GET has to carry the token in both headers; one alone gets this 401. When both match,
        // the status stays unset and httplib sends 200.
        res.status = 401;
        return;
      }
      if (req.get_header_value("X-Test-No-Subject").empty()) {
        res.set_header("X-Subject-Token", kToken);
      }
      res.set_content(kKeystoneBody, "application/json");
    };
    server.server().Post("/v3/auth/tokens", keystone);
    server.server().Get("/v3/auth/tokens", keystone);
    // This is where an endpoint ending in a slash leads: "/v3/" plus "/auth/tokens" gives
    // "/v3//auth/tokens".
    server.server().Get("/v3//auth/tokens", keystone);
    // Answers like a successful login, with status 201 and a full body, but without
    // X-Subject-Token, so the absent header is the only thing the driver can object to.
    server.server().Post("/nosubject/auth/tokens",
                         [](const httplib::Request&, httplib::Response& res) {
                           res.status = 201;
                           res.set_content(kKeystoneBody, "application/json");
                         });
  }

  // Hands out a copy made under the lock, so the caller can inspect it while the server goes on
  // recording.
  std::vector<httplib::Request> SeenRequests() {
    std::lock_guard lock(seen_.mu);
    return seen_.requests;
  }
  // Optional because that is what NewOSDriver takes; the argument test passes nullopt instead. The
  // default host is one of the names on cert_, so the probe's name check can pass.
  std::optional<URL> Endpoint(const std::string& host = "localhost") const {
    return *ParseURL(server_.Url(host) + "/v3");
  }

  // The order of these members matters, as C++ initialises them from top to bottom: cert_ is
  // issued by ca_, server_ takes cert_, and trust_ builds its path from dir_.
  TempDir dir_;
  TestCA ca_{"keystone test CA"};
  TestCert cert_ = ca_.Issue({"localhost", "keystone.test"}, {"127.0.0.1"});
  RunningServer server_{cert_};
  Seen seen_;
  test_support::TrustOnlyEnv trust_{dir_.path() + "/ca.pem"};
};

TEST_F(DriverTest, AuthenticatesWithTheExactPasswordBody) {
  auto driver = NewOSDriver(Endpoint());
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  auto token = driver->Authenticate(PasswordOptions(server_.Url() + "/v3", "secret"));
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(token->ID, kToken);
  ASSERT_TRUE(token->User.has_value());
  EXPECT_EQ(token->User->Name, "alice");
  EXPECT_EQ(token->User->PasswordExpiresAt, "");
  EXPECT_EQ(token->ExpiresAt, "2026-12-16T03:00:00.000000Z");

  const auto requests = SeenRequests();
  // The driver has connected twice by now, but the probe sends no token request, so the login is
  // the only entry.
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  // Compared as one exact string, so key order, spacing and the presence of unset fields are all
  // part of what is checked. A change to the serialiser shows up here first.
  EXPECT_EQ(
      req.body,
      R"({"auth":{"identity":{"methods":["password"],"password":{"user":{"domain":{"id":"","name":"Default"},"id":"","name":"alice","password":"secret"}}},)"
      R"("scope":{"project":{"id":"","parent_id":"","name":"proj","domain":{"id":"","name":"Default"},"enabled":false}}}})");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.get_header_value("Accept"), "application/json");
  // A login has no token to present yet; only Validate sends this header.
  EXPECT_FALSE(req.has_header("X-Auth-Token"));
}

TEST_F(DriverTest, WrongPasswordIsTheSessionsUnauthorisedError) {
  auto driver = NewOSDriver(Endpoint());
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  auto token = driver->Authenticate(PasswordOptions(server_.Url() + "/v3", "wrong"));
  ASSERT_FALSE(token.has_value());
  ASSERT_NE(token.error().SessionError(), nullptr);
  // The fake's JSON error body does not show up: status and wording come from the driver's HTTP
  // session alone.
  EXPECT_EQ(*token.error().SessionError(),
            (http::Error{401, "unauthorised", platform::ErrorKind::kUnauthenticated}));
  EXPECT_TRUE(token.error().Is(platform::ErrorKind::kUnauthenticated));
  EXPECT_EQ(token.error().Text(), "status 401: err unauthorised");
}

TEST_F(DriverTest, ValidatesWithTheTokenInBothHeaders) {
  auto driver = NewOSDriver(Endpoint());
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  auto token = driver->Validate(kToken);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(token->ID, kToken);
  const auto req = SeenRequests().back();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/v3/auth/tokens");
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.get_header_value("Accept"), "application/json");
  // A GET without a body must not announce one, although Content-Type is still sent.
  EXPECT_FALSE(req.has_header("Content-Length"));

  // The token belongs to the call, not to the driver: the same driver that just succeeded now
  // sends "other" and gets the fake's 401.
  auto stale = driver->Validate("other");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Text(), "status 401: err unauthorised");
}

TEST_F(DriverTest, ArgumentChecksComeFirstAndSendNothing) {
  EXPECT_EQ(NewOSDriver(std::nullopt).error().Text(), "endpoint nt defined");
  auto driver = NewOSDriver(Endpoint());
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  // Default options lack both the URL and the identity, and the error names the URL, so AuthURL is
  // checked first. With it filled in below, the identity is the next complaint.
  EXPECT_EQ(driver->Authenticate(AuthOptions{}).error().Text(), "authopts.AuthURL required");
  AuthOptions no_identity;
  no_identity.AuthURL = server_.Url() + "/v3";
  EXPECT_EQ(driver->Authenticate(no_identity).error().Text(), "authopts.Identity required");
  auto empty = driver->Validate("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "tokenID required");
  // A null SessionError marks an error raised by the driver itself, not by an HTTP exchange.
  EXPECT_EQ(empty.error().SessionError(), nullptr);
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(DriverTest, JoinsURLsAsPlainText) {
  auto driver = NewOSDriver(*ParseURL(server_.Url() + "/v3/"));
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  ASSERT_TRUE(driver->Validate(kToken).has_value());
  EXPECT_EQ(SeenRequests().back().path, "/v3//auth/tokens");

  // The driver was built for /v3/, yet this login goes to /nosubject, because the URL comes from
  // the options of the call.
  auto missing = driver->Authenticate(PasswordOptions(server_.Url() + "/nosubject", "secret"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().SessionError(), nullptr);
  EXPECT_EQ(missing.error().Text(), "keystone answered without an X-Subject-Token header");
}

TEST_F(DriverTest, ProbeFailuresAreDialErrors) {
  // Signed by the CA the environment trusts, so the host name is the only thing that can fail.
  TestCert other_name = ca_.Issue({"other.example"}, {});
  RunningServer wrong_host(other_name);
  wrong_host.Start();
  auto mismatch = NewOSDriver(*ParseURL(wrong_host.Url() + "/v3"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_TRUE(mismatch.error().Text().starts_with("Error in Dial ")) << mismatch.error().Text();

  {
    TestCA stranger("stranger CA");
    stranger.WritePem(dir_.path() + "/stranger.pem");
    // The reverse case: the server's name is right, but the trust file now holds an unrelated CA.
    // The braces keep the override from reaching the cases below.
    ScopedEnv file("SSL_CERT_FILE", (dir_.path() + "/stranger.pem").c_str());
    auto untrusted = NewOSDriver(Endpoint());
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_TRUE(untrusted.error().Text().starts_with("Error in Dial ")) << untrusted.error().Text();
  }

  // Plain http gets no default port, so this fails on the address itself, before any connection.
  auto no_port = NewOSDriver(*ParseURL("http://localhost/v3"));
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().Text(),
            "Error in Dial dial tcp: address localhost: missing port in address");

  // An https URL without a port is probed on 443.
  auto default_port = NewOSDriver(*ParseURL("https://127.0.0.1/v3"));
  ASSERT_FALSE(default_port.has_value());
  // Expects port 443 on the loopback address to be closed on the machine running the test.
  EXPECT_EQ(default_port.error().Text(),
            "Error in Dial dial tcp 127.0.0.1:443: Connection refused");
}

// The probe pins what the server presented, leaf and intermediate. A server
// that later presents a certificate of that intermediate for another name is
// refused before it sees a byte, as is one from another CA; a new certificate
// for the same name from the same intermediate (a renewal) passes: its chain
// ends at a pinned certificate and its name matches.
TEST_F(DriverTest, TrustsThePinnedChainOnlyForTheProbedName) {
  auto driver = NewOSDriver(Endpoint());
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  // Read before the stop, so each replacement can listen on the same port and the driver's
  // endpoint still leads to it.
  const int port = server_.port();
  server_.Stop();

  struct Case {
    const char* name;
    TestCert cert;
    const char* refusal;  // nullptr: accepted
  };
  TestCA stranger("stranger CA");
  const Case cases[] = {
      {"another name, same intermediate", ca_.Issue({"evil.example"}, {}),
       "certificate is not valid for target host name 'localhost'"},
      {"same name, another CA", stranger.Issue({"localhost"}, {"127.0.0.1"}),
       "tls: failed to verify certificate"},
      {"same name, same intermediate", ca_.Issue({"localhost"}, {"127.0.0.1"}), nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Lives for one pass of the loop, which frees the port for the next case.
    RunningServer replaced(tc.cert, port);
    Seen replaced_seen;
    AddRoutes(replaced, replaced_seen);
    replaced.Start();
    auto token = driver->Authenticate(PasswordOptions(replaced.Url() + "/v3", "secret"));
    if (tc.refusal == nullptr) {
      EXPECT_TRUE(token.has_value()) << token.error().Text();
      continue;
    }
    ASSERT_FALSE(token.has_value());
    ASSERT_NE(token.error().SessionError(), nullptr);
    // No HTTP answer arrived, so this 500 is the session's own; the error kind tells a TLS failure
    // from a real server error.
    EXPECT_EQ(token.error().SessionError()->StatusCode, 500);
    EXPECT_TRUE(token.error().Is(platform::ErrorKind::kTLS)) << token.error().Text();
    EXPECT_NE(token.error().Text().find(tc.refusal), std::string::npos) << token.error().Text();
    EXPECT_TRUE(replaced_seen.requests.empty());
  }
}

TEST_F(DriverTest, ProbeGoesDirectWhileRequestsUseTheProxy) {
  ConnectProxy proxy;
  ScopedEnv https_proxy("HTTPS_PROXY", proxy.Url().c_str());
  const std::string host_port = "keystone.test:" + std::to_string(server_.port());
  DriverOptions options;
  options.probe.resolve = {host_port + ":127.0.0.1"};
  const std::string url = "https://" + host_port + "/v3";

  auto driver = NewOSDriver(*ParseURL(url), options);
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  auto token = driver->Authenticate(PasswordOptions(url, "secret"));
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  // One tunnel for the two connections: the request's, opened through the
  // proxy beside the probe, which went direct.
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{host_port});

  // NO_PROXY exempts the host: no tunnel at all.
  ScopedEnv no_proxy("NO_PROXY", "example.org, .test");
  auto direct = NewOSDriver(*ParseURL(url), options);
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  ASSERT_TRUE(direct->Validate(kToken).has_value());
  // Still the one tunnel of the first driver; neither the second probe nor its request added
  // another.
  EXPECT_EQ(proxy.targets().size(), 1u);
}

TEST_F(DriverTest, ASilentKeystoneFailsTheRequestInsteadOfHanging) {
  server_.server().Get("/silent/auth/tokens", [](const httplib::Request&, httplib::Response& res) {
    // Sleeps 2500 ms against a limit of 500 ms, which leaves two seconds of margin on a slow
    // machine. The probe still passes, since only the answer to the request is late.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    res.set_content("{}", "application/json");
  });
  DriverOptions options;
  options.response_timeout = std::chrono::milliseconds(500);
  auto driver = NewOSDriver(*ParseURL(server_.Url() + "/silent"), options);
  ASSERT_TRUE(driver.has_value()) << driver.error().Text();
  auto token = driver->Validate(kToken);
  ASSERT_FALSE(token.has_value());
  ASSERT_NE(token.error().SessionError(), nullptr);
  EXPECT_EQ(token.error().SessionError()->StatusCode, 500);
  EXPECT_TRUE(token.error().Is(platform::ErrorKind::kTimeout)) << token.error().Text();
  EXPECT_NE(token.error().Text().find("timeout awaiting response headers"), std::string::npos)
      << token.error().Text();
}

}  // namespace
}  // namespace openstack
