// The "openstack" auth-provider's issuer requests against nginx on loopback,
// which speaks HTTP/2 (and HTTP/1.1 when the client disables HTTP/2) as real
// issuers do: a discovery failure reads the same over both, and a discovery
// document that moved is followed to a refresh.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pkg/openstack/kubectl_veltra_plugin.h"
#include "pkg/openstack/plugin_testing.h"
#include "tests/support/certs.h"
#include "tests/support/nginx.h"
#include "tests/support/scoped_env.h"

namespace openstack {
namespace {

using test_support::ScopedEnv;
using test_support::TestCA;
using test_support::TestCert;

// Saves nothing; the tests look at the token that comes back.
class DiscardingPersister : public platform::auth::AuthProviderConfigPersister {
 public:
  platform::Status Persist(const ConfigMap&) override { return {}; }
};

class OidcIssuerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string token_answer =
        R"({"access_token":"at","token_type":"Bearer","id_token":")" + new_id_token_ + R"("})";
    auto started = test_support::LoopbackNginx::Start(
        "location = /missing/.well-known/openid-configuration { return 404 'no such issuer'; }\n"
        "location = /moved/.well-known/openid-configuration {\n"
        "  return 301 https://localhost:$PORT/.well-known/openid-configuration;\n}\n"
        "location = /.well-known/openid-configuration {\n"
        "  default_type application/json;\n"
        "  return 200 '{\"token_endpoint\":\"https://localhost:$PORT/token\"}';\n}\n"
        "location = /token { default_type application/json; return 200 '" +
            token_answer + "'; }\n",
        cert_.chain_pem, cert_.key_pem);
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    nginx_ = std::move(*started);
  }

  // A provider through the registered factory, as a client library builds
  // it, for an issuer path under nginx. Each call gets a cluster of its own,
  // so that the cache hands out a new provider.
  std::shared_ptr<openstackAuthProvider> Provider(const std::string& issuer_path) {
    const ConfigMap cfg = {
        {"idp-issuer-url", nginx_->Url() + issuer_path},
        {"client-id", "kubectl"},
        {"idp-certificate-authority-data", testing::StdBase64(ca_.pem())},
        {"refresh-token", "r1"},
    };
    auto made = newOpenstackAuthProvider("https://cluster-" + std::to_string(++clusters_), cfg,
                                         std::make_shared<DiscardingPersister>());
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    return made ? std::dynamic_pointer_cast<openstackAuthProvider>(*made) : nullptr;
  }

  TestCA ca_{"issuer CA"};
  TestCert cert_ = ca_.IssueLocalhost();
  std::string new_id_token_ = testing::JWTExpiringAt(4'000'000'000);
  std::unique_ptr<test_support::LoopbackNginx> nginx_;
  int clusters_ = 0;
};

TEST_F(OidcIssuerTest, ADiscoveryFailureShowsTheStandardStatusTextOverEitherProtocol) {
  struct Case {
    const char* name;
    const char* disable_http2;
    const char* protocol;  // as nginx logs it
  };
  const Case cases[] = {{"HTTP/2", nullptr, "HTTP/2.0"}, {"HTTP/1.1", "1", "HTTP/1.1"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv disable("DISABLE_HTTP2", tc.disable_http2);
    auto provider = Provider("/missing");
    ASSERT_NE(provider, nullptr);
    auto token = provider->idToken();
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().Text(),
              "oidc: failed to query metadata endpoint 404 Not Found: \"no such issuer\"");
    EXPECT_TRUE(
        nginx_->Logged(std::string("GET /missing/.well-known/openid-configuration ") + tc.protocol))
        << nginx_->AccessLog();
  }
}

TEST_F(OidcIssuerTest, AMovedDiscoveryDocumentIsFollowedToARefresh) {
  auto provider = Provider("/moved");
  ASSERT_NE(provider, nullptr);
  auto token = provider->idToken();
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(*token, new_id_token_);
  for (const char* line :
       {"GET /moved/.well-known/openid-configuration HTTP/2.0",
        "GET /.well-known/openid-configuration HTTP/2.0", "POST /token HTTP/2.0"}) {
    EXPECT_TRUE(nginx_->Logged(line)) << line << " not in\n" << nginx_->AccessLog();
  }
}

}  // namespace
}  // namespace openstack
