// The "openstack" auth-provider against a real OpenID Connect provider
// (LemonLDAP::NG on loopback): a client built from a kubeconfig whose stored
// ID token has expired refreshes it at the provider, sends the new one to the
// cluster, and saves it into the kubeconfig file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/openstack/kubectl_veltra_plugin.h"
#include "pkg/openstack/plugin_testing.h"
#include "platform/auth/client.h"
#include "platform/kubeconfig/loader.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_issuer.h"

namespace {

using test_support::ReadText;
using test_support::RunningServer;
using test_support::TestPki;

// Treats an unset variable like an empty one; a std::string must not be built from the null
// pointer that getenv returns for an unset name.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : value;
}

// The cluster side: a TLS server that keeps the Authorization of each request.
class ApiServer {
 public:
  // The server presents a leaf from the same TestPki whose CA file WriteKubeconfig names, so a
  // client built from that kubeconfig can verify it. The handler is registered before Start, so no
  // request can arrive without it.
  explicit ApiServer(const TestPki& pki) : server_(pki.Leaf()) {
    server_.server().Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's own threads while the test reads the list, so both sides take
      // the lock.
      std::lock_guard lock(mu_);
      authorizations_.push_back(req.get_header_value("Authorization"));
      res.set_content(R"({"kind":"NamespaceList","items":[]})", "application/json");
    });
    // One request per connection: the server closes it after the answer, and no idle connection
    // keeps a server thread waiting when the test ends.
    server_.server().set_keep_alive_max_count(1);
    server_.Start();
  }
  // Stops the server before the state its handler uses goes away.
  ~ApiServer() { server_.Stop(); }
  std::string Url() const { return server_.Url("127.0.0.1"); }
  std::vector<std::string> Authorizations() {
    std::lock_guard lock(mu_);
    return authorizations_;
  }

 private:
  // Being declared first, the server is destroyed last, after the mutex and the list; the
  // destructor therefore has to stop it explicitly.
  RunningServer server_;
  std::mutex mu_;
  std::vector<std::string> authorizations_;
};

class OidcRefreshTest : public ::testing::Test {
 protected:
  // Runs the helper once per test, so each test starts with a refresh token fetched for it. The
  // variables are checked first, so that a run outside ctest names the missing one and does not
  // fail later inside the helper.
  void SetUp() override {
    for (const char* name :
         {"VELTRA_TEST_OIDC_ISSUER", "VELTRA_TEST_OIDC_CLIENT_ID", "VELTRA_TEST_OIDC_SECRET_FILE",
          "VELTRA_TEST_OIDC_CA_FILE", "VELTRA_TEST_OIDC_TOKEN_HELPER"}) {
      ASSERT_FALSE(Env(name).empty()) << name << " is not set: run this test through ctest";
    }
    auto tokens = test_support::RunProcess({"python3", "-B", Env("VELTRA_TEST_OIDC_TOKEN_HELPER")});
    ASSERT_TRUE(tokens.has_value()) << tokens.error().Text();
    // A result with a value shows just that the process ran; a failure of the helper itself shows
    // in its exit code, with its stderr as the message.
    ASSERT_EQ(tokens->exit_code, 0) << tokens->err;
    const auto json = nlohmann::json::parse(tokens->out);
    refresh_token_ = json.at("refresh_token").get<std::string>();
    ASSERT_FALSE(refresh_token_.empty());
  }

  // A kubeconfig with one context whose user refreshes at the provider; its
  // stored ID token expired a minute ago.
  void WriteKubeconfig(const std::string& server, const std::string& refresh_token) {
    // The current time in Unix seconds minus 60: at 1000000 the token carries the expiry 999940,
    // so it has already run out when the client reads it.
    const auto expired =
        openstack::testing::JWTExpiringAt(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count() -
                                          60);
    expired_ = expired;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before anything loads it. The quotes around the secret keep YAML from reading an all-digit
    // value as a number. The x-carried entry is there to show that a save keeps config keys that
    // the refresh does not change.
    std::ofstream(path_) << "apiVersion: v1\nkind: Config\n"
                         << "clusters:\n- name: lemon\n  cluster:\n"
                         << "    server: " << server << "\n"
                         << "    certificate-authority: " << pki_.CaFile() << "\n"
                         << "contexts:\n- name: lemon\n  context:\n    cluster: lemon\n"
                         << "    user: alice\ncurrent-context: lemon\n"
                         << "users:\n- name: alice\n  user:\n    auth-provider:\n"
                         << "      name: openstack\n      config:\n"
                         << "        idp-issuer-url: " << Env("VELTRA_TEST_OIDC_ISSUER") << "\n"
                         << "        client-id: " << Env("VELTRA_TEST_OIDC_CLIENT_ID") << "\n"
                         << "        client-secret: '"
                         << ReadText(Env("VELTRA_TEST_OIDC_SECRET_FILE")) << "'\n"
                         << "        idp-certificate-authority: " << Env("VELTRA_TEST_OIDC_CA_FILE")
                         << "\n"
                         << "        id-token: " << expired << "\n"
                         << "        refresh-token: " << refresh_token << "\n"
                         << "        x-carried: along\n";
  }

  // Reads the file and builds a new client on each call, as a separate kubectl run would. The path
  // is passed along with the config, and the first test expects the refreshed tokens in that same
  // file.
  platform::Result<platform::nethttp::Response> Get(const std::string& server) {
    auto config = platform::kubeconfig::LoadFromFile(path_, platform::env::Env::Default());
    if (!config) return platform::Forward(config);
    auto client = platform::auth::NewClusterClient(*config, "", path_);
    if (!client) return platform::Forward(client);
    platform::nethttp::Request req;
    req.url = *platform::nethttp::ParseURL(server + "/api/v1/namespaces");
    return client->transport->RoundTrip(req);
  }

  test_support::TempDir dir_;
  const std::string path_ = dir_ / "config";
  TestPki pki_;
  std::string refresh_token_;
  std::string expired_;
};

TEST_F(OidcRefreshTest, ExpiredTokenIsRefreshedSentAndSaved) {
  ApiServer api(pki_);
  WriteKubeconfig(api.Url(), refresh_token_);

  auto response = Get(api.Url());
  ASSERT_TRUE(response.has_value()) << response.error().Text();
  EXPECT_EQ(response->status_code, 200);

  // Loads from disk again, so the checks below see what was saved and not what a client holds in
  // memory.
  auto saved = platform::kubeconfig::LoadFromFile(path_, platform::env::Env::Default());
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  const auto& cfg = saved->users.at("alice").auth_provider->config;
  const auto new_token = cfg.at("id-token");
  EXPECT_NE(new_token, expired_);
  // Read the result with care: despite the function's name, true here means that the token is
  // still good. A token that cannot be judged gives an error, which the next line rules out first.
  auto valid =
      openstack::idTokenExpired([] { return std::chrono::system_clock::now(); }, new_token);
  ASSERT_TRUE(valid.has_value()) << valid.error().Text();
  EXPECT_TRUE(*valid) << "the provider's new ID token is good for more than 10 s";
  EXPECT_FALSE(cfg.at("refresh-token").empty());
  EXPECT_EQ(cfg.at("x-carried"), "along");
  // Comparing the whole list also proves that exactly one request arrived, so the expired token
  // was not tried at the cluster before the refresh.
  EXPECT_EQ(api.Authorizations(), std::vector<std::string>{"Bearer " + new_token});

  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The file now holds usable tokens, so just its owner may read or write it. The mask removes the
  // file type bits from st_mode. A plain ofstream under the common umask 022 would have left 0644,
  // so the save has to set the mode itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The refreshed token is used as it is on the next request.
  ASSERT_TRUE(Get(api.Url()).has_value());
  EXPECT_EQ(api.Authorizations().back(), "Bearer " + new_token);
  // An unchanged config shows that the second request caused no further refresh and save, since
  // the saved ID token was still valid.
  EXPECT_EQ(platform::kubeconfig::LoadFromFile(path_, platform::env::Env::Default())
                ->users.at("alice")
                .auth_provider->config,
            cfg);
}

TEST_F(OidcRefreshTest, WrongRefreshTokenFails) {
  ApiServer api(pki_);
  // Another server address, so another provider than the test above.
  const auto server = api.Url() + "/";
  WriteKubeconfig(server, "not-a-refresh-token");
  // Taken after the file is written and before the request, for the byte comparison at the end.
  const auto before = ReadText(path_);

  auto response = Get(server);
  ASSERT_FALSE(response.has_value());
  // Compares just the beginning, up to the status, because what follows comes from the provider's
  // answer.
  EXPECT_TRUE(response.error().Text().starts_with(
      "failed to refresh token: oauth2: cannot fetch token: 400"))
      << response.error().Text();
  // The failed refresh must stop the request altogether: it reaches the cluster neither with the
  // expired token nor without one.
  EXPECT_TRUE(api.Authorizations().empty());
  // A failed refresh must leave the file byte for byte as it was, so the user's stored settings
  // are not lost.
  EXPECT_EQ(ReadText(path_), before);
}

}  // namespace
