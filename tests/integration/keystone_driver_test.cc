// The Keystone driver against the real Keystone fixture (nginx in front of
// uwsgi, TLS with HTTP/2): sign-in, token checks and refusals as users meet them.
#include <gtest/gtest.h>

#include <string>

#include "pkg/http/session.h"
#include "pkg/openstack/driver.h"
#include "platform/nethttp/client.h"
#include "platform/transport/tls.h"
#include "platform/transport/transport.h"
#include "tests/support/fixture_env.h"
#include "tests/support/keystone.h"
#include "tests/support/requests.h"
#include "tests/support/servers.h"

namespace openstack {
namespace {

// Builds a sign-in by user name and password, scoped to a project, with both user and project
// placed in the domain Default. The structs are filled by position, so swapping two string members
// in their definitions would still compile and send the values in the wrong places.
AuthOptions PasswordOptions(const std::string& auth_url, const std::string& user,
                            const std::string& password, const std::string& project) {
  AuthOptions o;
  o.AuthURL = auth_url;
  o.Identity = Identity{
      {"password"}, Password{User{Domain{"", "Default"}, "", user, password, ""}}, std::nullopt};
  o.Scope = Scope{Project{"", "", project, Domain{"", "Default"}, false}};
  return o;
}

// Takes the options by value and moves them on, so a caller that passes its own with std::move
// must not use them again. The result is typed as the RoundTripper interface, which a Client can
// be built on and which can also be called directly.
std::shared_ptr<platform::nethttp::RoundTripper> NewTransport(
    platform::transport::TransportOptions o) {
  return *platform::transport::Transport::New(std::move(o));
}

class KeystoneDriverTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, which is why the tests use driver_
  // without checking it first.
  void SetUp() override {
    auto loaded = test_support::LoadFixtureEnv();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    env_ = *loaded;
    auto driver = NewOSDriver(*platform::nethttp::ParseURL(env_.keystone_url));
    ASSERT_TRUE(driver) << driver.error().Text();
    driver_.emplace(std::move(*driver));
  }

  DriverResult<AuthToken> SignIn(const std::string& user, const std::string& password,
                                 const std::string& project) {
    return driver_->Authenticate(PasswordOptions(env_.keystone_url, user, password, project));
  }

  test_support::FixtureEnv env_;
  // Empty until SetUp has read the fixture's URL, since the driver is built from that URL.
  // GoogleTest makes a new fixture object for each test, so no driver is shared between tests.
  std::optional<OSDriver> driver_;
};

TEST_F(KeystoneDriverTest, IssuesAndValidatesAProjectToken) {
  auto token = SignIn("demo", "secret", "beta");
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_FALSE(token->ID.empty());
  ASSERT_TRUE(token->Project.has_value());
  EXPECT_EQ(token->Project->Name, "beta");
  ASSERT_TRUE(token->User.has_value());
  EXPECT_EQ(token->User->Name, "demo");
  EXPECT_FALSE(token->ExpiresAt.empty());

  // Just the ID goes in, so the project name checked below cannot come from an argument of this
  // call.
  auto checked = driver_->Validate(token->ID);
  ASSERT_TRUE(checked) << checked.error().Text();
  EXPECT_EQ(checked->ID, token->ID);
  ASSERT_TRUE(checked->Project.has_value());
  EXPECT_EQ(checked->Project->Name, "beta");
}

TEST_F(KeystoneDriverTest, RefusalsAreUnauthorised) {
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    const char* project;
  };
  const Case cases[] = {
      {"wrong password", "demo", "not-the-password", "demo"},
      {"unknown project", "demo", "secret", "no-such-project"},
  };
  // Both refusals must read the same to the user: the text does not tell a wrong password from an
  // unknown project.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto token = SignIn(tc.user, tc.password, tc.project);
    ASSERT_FALSE(token);
    ASSERT_NE(token.error().SessionError(), nullptr) << token.error().Text();
    EXPECT_EQ(token.error().Text(), "status 401: err unauthorised");
  }
  auto garbage = driver_->Validate("gAAAAABnot-a-fernet-token");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Text(), "status 401: err unauthorised");
}

TEST_F(KeystoneDriverTest, ARevokedTokenNoLongerValidates) {
  auto token = SignIn("demo", "secret", "demo");
  ASSERT_TRUE(token) << token.error().Text();
  // Proves the token good before it is revoked, so that the refusal afterwards can be put down to
  // the revocation. The same driver asks both times, so an earlier yes that it remembered would
  // make the test fail.
  ASSERT_TRUE(driver_->Validate(token->ID));
  ASSERT_TRUE(test_support::RevokeToken(env_, token->ID));
  auto after = driver_->Validate(token->ID);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "status 401: err unauthorised");
}

// The session's transport offers h2 by ALPN and nginx takes it; DISABLE_HTTP2
// keeps it to HTTP/1.1.
TEST_F(KeystoneDriverTest, NegotiatesHTTP2UnlessDisabled) {
  const auto url = *platform::nethttp::ParseURL(env_.keystone_url);
  // The chain is fetched once and copied into the options of each round as its roots; moving it
  // would leave the second round without any.
  auto chain = platform::transport::DialTLS(url.host, platform::trust::TLSConfig{});
  ASSERT_TRUE(chain) << chain.error().Text();
  for (const bool disable : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "disable=" << disable);
    // Made afresh in each round, because the options are moved into the transport below.
    platform::transport::TransportOptions options;
    options.tls.root_pems = *chain;
    options.disable_http2 = disable;
    auto session =
        http::NewSession(platform::nethttp::Client(NewTransport(std::move(options))), "");
    const AuthOptions body = PasswordOptions(env_.keystone_url, "demo", "secret", "demo");
    AuthToken token;
    const http::Reply reply = session.RequestJSON("POST", env_.keystone_url + "/auth/tokens",
                                                  nullptr, std::nullopt, &body, &token);
    ASSERT_FALSE(reply.error.has_value()) << reply.error->Text();
    EXPECT_EQ(reply.response->status_code, 201);
    EXPECT_EQ(reply.response->proto, disable ? "HTTP/1.1" : "HTTP/2");
    // Keystone returns the token ID in this header and not in the JSON body, so a decoded body
    // alone would not prove that a token was issued.
    EXPECT_FALSE(reply.response->header.Get("x-subject-token").empty());
  }
}

// A connection on which nothing more arrives fails the request after the
// HTTP/2 read-idle time plus the ping timeout, long before the response limit.
TEST_F(KeystoneDriverTest, HealthCheckGivesUpASilentHTTP2Connection) {
  const auto url = *platform::nethttp::ParseURL(env_.keystone_url);
  auto chain = platform::transport::DialTLS(url.host, platform::trust::TLSConfig{});
  ASSERT_TRUE(chain) << chain.error().Text();
  // Declared before the transport, so it is destroyed after it; the proxy callback below holds a
  // reference to it.
  test_support::ConnectProxy proxy;
  platform::transport::TransportOptions options;
  options.tls.root_pems = *chain;
  options.proxy =
      [&](const platform::nethttp::URL&) -> platform::Result<std::optional<std::string>> {
    return proxy.Url();
  };
  // One second of read idle and one second of ping timeout: the silent request should fail after
  // about 2 s, well inside the 10 s allowed at the end.
  options.http2_health = {std::chrono::seconds(1), std::chrono::seconds(1)};
  auto transport = NewTransport(std::move(options));

  const platform::nethttp::Request get = test_support::MakeRequest("GET", env_.keystone_url);
  // Opens the HTTP/2 connection through the proxy while it still forwards. Freezing the proxy
  // before this would test connection set-up and not a connection that falls silent.
  auto first = transport->RoundTrip(get);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->proto, "HTTP/2");

  proxy.Freeze();
  const auto start = std::chrono::steady_clock::now();
  auto silent = transport->RoundTrip(get);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "http2: client connection lost");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace openstack
