// The factory registered under "openstack": its checks, the cache it fills,
// and the issuer client it builds from the CA settings.

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "pkg/openstack/kubectl_veltra_plugin.h"
#include "pkg/openstack/plugin_testing.h"
#include "pkg/openstack/refresh_testing.h"
#include "pkg/openstack/test_issuer.h"
#include "platform/log/log.h"

namespace openstack {
namespace {

using testing::JWTExpiringAt;
using testing::RecordingPersister;
using testing::StdBase64;
using testing::TestIssuer;
using testing::ThrowawayCert;

// Each test asks for its own cluster address: the cache is process-wide and
// only grows.
std::string Cluster(const std::string& name) { return "https://" + name + ".k8s.test:6443"; }

using ProviderResult = platform::Result<std::shared_ptr<platform::auth::AuthProvider>>;

// Each call brings its own persister, so when two calls return the same provider, the persister
// had no part in the choice.
ProviderResult Factory(const std::string& cluster, const ConfigMap& cfg) {
  return newOpenstackAuthProvider(cluster, cfg, std::make_shared<RecordingPersister>());
}

// The issuer of these tests serves TLS with a throwaway CA certificate.
class FactoryTest : public ::testing::Test {
 protected:
  // A configuration that refreshes at once through `issuer_`.
  ConfigMap Refreshing(ConfigMap extra = {}) {
    // The stored token expired one second after the Unix epoch, so idToken() cannot return it and
    // has to go through discovery and the refresh grant.
    ConfigMap cfg{{"idp-issuer-url", issuer_.Url()},
                  {"client-id", "kubectl"},
                  {"refresh-token", "r1"},
                  {"id-token", JWTExpiringAt(1)}};
    // merge moves in only the keys that `extra` lacks, so a test's own value wins over the default
    // here. An "id-token" in `extra`, for example, would stay.
    extra.merge(cfg);
    return extra;
  }
  // Runs the token step of a provider the factory returned.
  platform::Result<std::string> TokenOf(const ProviderResult& provider) {
    // The provider must hold a value, so callers assert has_value() first. The cast to a reference
    // throws std::bad_cast if the factory ever returns another type.
    return dynamic_cast<openstackAuthProvider&>(**provider).idToken();
  }

  // Must stay declared before issuer_, which takes its address: members are built in this order
  // and destroyed in reverse, so the certificate outlives the server.
  ThrowawayCert cert_;
  TestIssuer issuer_{&cert_};
  void SetUp() override {
    // The new token expires at 4'000'000'000 seconds, in the year 2096, so it counts as good under
    // the real clock. The answer carries an access_token too, because a refresh without one fails.
    issuer_.token.body =
        R"({"access_token":"at","id_token":")" + JWTExpiringAt(4'000'000'000) + R"("})";
  }
};

// With both settings missing the issuer is the one reported, which fixes the order of the checks.
// An empty value gets the same message as a missing key.
TEST(FactoryChecksTest, IssuerFirstThenClientID) {
  struct Case {
    const char* name;
    ConfigMap cfg;
    const char* want;
  };
  const Case cases[] = {
      {"both missing", {}, "Must provide idp-issuer-url"},
      {"issuer missing", {{"client-id", "kubectl"}}, "Must provide idp-issuer-url"},
      {"issuer empty",
       {{"idp-issuer-url", ""}, {"client-id", "kubectl"}},
       "Must provide idp-issuer-url"},
      {"client-id missing", {{"idp-issuer-url", "https://idp"}}, "Must provide client-id"},
      {"client-id empty",
       {{"idp-issuer-url", "https://idp"}, {"client-id", ""}},
       "Must provide client-id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto provider = Factory(Cluster("checks"), tc.cfg);
    // Asserted, not just expected, because error() below may only be read on a failed result.
    ASSERT_FALSE(provider.has_value());
    EXPECT_EQ(provider.error().Text(), tc.want);
    EXPECT_TRUE(provider.error().Is(platform::ErrorKind::kInvalidInput));
  }
}

TEST_F(FactoryTest, SameKeyGivesTheFirstProviderWhateverTheMapHolds) {
  const auto cfg = Refreshing({{"idp-certificate-authority-data", StdBase64(cert_.CertPem())}});
  auto first = Factory(Cluster("same"), cfg);
  ASSERT_TRUE(first.has_value()) << first.error().Text();

  auto other_map = cfg;
  // This value would fail to decode if it were read (see BadCASettingsFailAndCacheNothing). The
  // call still succeeds, so the cache lookup comes before any work on the CA settings.
  other_map["idp-certificate-authority-data"] = "!!! not base64";
  other_map["id-token"] = "x.y.z";
  other_map["extra-scopes"] = "groups";
  auto second = Factory(Cluster("same"), other_map);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  // Compares pointers: the second call returns the very same object. The check below shows that
  // the later map did not replace or merge into the first one.
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(dynamic_cast<openstackAuthProvider&>(**first).cfg, cfg);

  auto elsewhere = Factory(Cluster("same-other"), cfg);
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_NE(*elsewhere, *first);

  auto slash = cfg;
  // The issuer URL is part of the key exactly as written. One more slash makes another key,
  // although discovery drops a trailing slash and would ask for the same path.
  slash["idp-issuer-url"] += "/";
  auto with_slash = Factory(Cluster("same"), slash);
  ASSERT_TRUE(with_slash.has_value());
  EXPECT_NE(*with_slash, *first);
}

TEST(FactoryConcurrencyTest, OverlappingCallsForOneKeyShareTheFirstStoredProvider) {
  // Called directly, not through the registry, so the calls really overlap.
  const ConfigMap cfg{{"idp-issuer-url", "https://idp.test"}, {"client-id", "kubectl"}};
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes only its own slot and needs no lock. A
  // failed call leaves its slot null, which the comparison after the join reports.
  std::vector<std::shared_ptr<platform::auth::AuthProvider>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // `i` is captured by value because the loop goes on changing it. The references stay valid
    // because all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      auto provider = Factory(Cluster("overlap"), cfg);
      if (provider) got[static_cast<std::size_t>(i)] = *provider;
    });
  }
  for (auto& t : threads) t.join();
  auto [cached, found] = cache->getClient(Cluster("overlap"), "https://idp.test", "kubectl");
  ASSERT_TRUE(found);
  for (const auto& provider : got) EXPECT_EQ(provider, cached);
}

TEST_F(FactoryTest, CADataIsTrustedAndTheFileNeverOpened) {
  auto provider =
      Factory(Cluster("ca-data"),
              Refreshing({{"idp-certificate-authority-data", StdBase64(cert_.CertPem())},
                          {"idp-certificate-authority", "/nonexistent/ca.pem"}}));
  // An unreadable CA file makes the factory fail, as the next test shows, so success here means
  // that the path was passed over once data was present.
  ASSERT_TRUE(provider.has_value()) << provider.error().Text();
  auto token = TokenOf(provider);
  EXPECT_TRUE(token.has_value()) << token.error().Text();
  // One grant reached the issuer, so the TLS handshake accepted the certificate given as data.
  EXPECT_EQ(issuer_.token_count, 1);
}

TEST_F(FactoryTest, EmptyCADataCountsAsAbsent) {
  auto with_file =
      Factory(Cluster("ca-empty"), Refreshing({{"idp-certificate-authority-data", ""},
                                               {"idp-certificate-authority", cert_.CertPath()}}));
  ASSERT_TRUE(with_file.has_value()) << with_file.error().Text();
  auto token = TokenOf(with_file);
  EXPECT_TRUE(token.has_value()) << token.error().Text();

  auto missing_file = Factory(Cluster("ca-empty-missing"),
                              Refreshing({{"idp-certificate-authority-data", ""},
                                          {"idp-certificate-authority", "/nonexistent/ca.pem"}}));
  // The same empty data with a path that does not exist fails and names the path. That proves the
  // file is really read, not that both settings were skipped.
  ASSERT_FALSE(missing_file.has_value());
  EXPECT_NE(missing_file.error().Text().find("/nonexistent/ca.pem"), std::string::npos)
      << missing_file.error().Text();
}

TEST_F(FactoryTest, NoCASettingsTrustOnlyTheSystemRoots) {
  auto provider = Factory(Cluster("ca-none"), Refreshing());
  ASSERT_TRUE(provider.has_value()) << provider.error().Text();
  auto token = TokenOf(provider);
  ASSERT_FALSE(token.has_value()) << "a throwaway certificate is in no system store";
  // The factory itself succeeds, since it does not contact the issuer. The token step then fails
  // in the TLS handshake, before a discovery request can arrive.
  EXPECT_EQ(issuer_.discovery_count, 0);
}

TEST_F(FactoryTest, BadCASettingsFailAndCacheNothing) {
  struct Case {
    const char* name;
    ConfigMap ca;
    std::string want;
  };
  const Case cases[] = {
      {"data not base64",
       {{"idp-certificate-authority-data", "!!!!"}},
       "illegal base64 data at input byte 0"},
      {"data without a certificate",
       {{"idp-certificate-authority-data", StdBase64("hello")}},
       "unable to load root certificates: no PEM certificate found"},
      {"file without a certificate",
       {{"idp-certificate-authority", cert_.KeyPath()}},
       "unable to load root certificates: no PEM certificate found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs its own address: the retry below stores a provider, and a later case with
    // the same key would get that one instead of its error.
    const auto cluster = Cluster(std::string("bad-ca-") + tc.name);
    auto provider = Factory(cluster, Refreshing(tc.ca));
    ASSERT_FALSE(provider.has_value());
    EXPECT_EQ(provider.error().Text(), tc.want);
    EXPECT_FALSE(cache->getClient(cluster, issuer_.Url(), "kubectl").second);
    // The next call for the key starts again and can succeed.
    auto retry = Factory(cluster, Refreshing());
    ASSERT_TRUE(retry.has_value());
    EXPECT_TRUE(cache->getClient(cluster, issuer_.Url(), "kubectl").second);
  }
}

TEST_F(FactoryTest, MissingClientSecretIsAccepted) {
  auto provider =
      Factory(Cluster("public"), Refreshing({{"idp-certificate-authority", cert_.CertPath()}}));
  ASSERT_TRUE(provider.has_value()) << provider.error().Text();
  ASSERT_TRUE(TokenOf(provider).has_value());
  // The field is left out of the form altogether, not sent empty. The token step has to succeed
  // first, or there would be no form to index.
  EXPECT_FALSE(issuer_.TokenForms()[0].contains("client_secret"));
}

// Reads what the logger wrote while `run` ran, at the given verbosity.
std::string LoggedDuring(int verbosity, const std::function<void()>& run) {
  // Verbosity and output belong to the whole process, so both are put back after `run`. A failed
  // ASSERT inside `run` only leaves the lambda, so the restore still happens.
  std::FILE* capture = std::tmpfile();
  const int old_verbosity = platform::log::Verbosity();
  platform::log::SetVerbosity(verbosity);
  std::FILE* old_output = platform::log::SetOutput(capture);
  run();
  // Restored before the file is closed, so the logger does not keep a closed stream.
  platform::log::SetOutput(old_output);
  platform::log::SetVerbosity(old_verbosity);
  std::string text;
  // A stream that was written must be repositioned before it is read.
  std::rewind(capture);
  // `c` is an int so that EOF stays distinct from every byte value.
  for (int c; (c = std::fgetc(capture)) != EOF;) text += static_cast<char>(c);
  std::fclose(capture);
  return text;
}

TEST(FactoryNoticeTest, ExtraScopesOnlyProduceANoticeAtVerbosityTwo) {
  const std::string notice =
      "extra-scopes auth provider field depricated, refresh request don't send scopes";
  struct Case {
    const char* name;
    int verbosity;
    const char* scopes;
    bool logged;
  };
  const Case cases[] = {
      {"set, verbosity 2", 2, "groups", true},
      {"set, verbosity 1", 1, "groups", false},
      {"empty, verbosity 2", 2, "", false},
  };
  // The case name becomes part of the cluster address, so each call is the first for its key. A
  // cached key would log nothing.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ConfigMap cfg{{"idp-issuer-url", "https://idp.test"},
                        {"client-id", "kubectl"},
                        {"extra-scopes", tc.scopes}};
    const auto log = LoggedDuring(tc.verbosity, [&] {
      ASSERT_TRUE(Factory(Cluster(std::string("notice-") + tc.name), cfg).has_value());
    });
    EXPECT_EQ(log.find(notice) != std::string::npos, tc.logged) << log;
    if (tc.logged) {
      EXPECT_EQ(log.front(), 'I') << "info severity";
    }
  }
  // A second call for a cached key logs nothing.
  const ConfigMap cfg{
      {"idp-issuer-url", "https://idp.test"}, {"client-id", "kubectl"}, {"extra-scopes", "groups"}};
  // The address repeats "notice-" plus the first case's name, so the provider stored in the loop
  // is found. Renaming that case without changing this line would make this a first call, which
  // logs the notice.
  EXPECT_EQ(LoggedDuring(2, [&] { ASSERT_TRUE(Factory(Cluster("notice-set, verbosity 2"), cfg)); }),
            "");
}

TEST(RegistrationTest, OpenstackIsRegisteredAtStart) {
  auto again = platform::auth::RegisterAuthProviderPlugin(
      "openstack",
      [](const std::string&, const ConfigMap&,
         std::shared_ptr<platform::auth::AuthProviderConfigPersister>) -> ProviderResult {
        // If this factory had replaced the first one, the lookup below would answer "not this one"
        // instead of the complaint about the issuer.
        return platform::Fail(platform::ErrorKind::kOther, "not this one");
      });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "auth provider plugin \"openstack\" was registered twice");
  // The registered factory is this one: it checks the map.
  auto provider = platform::auth::GetAuthProvider(Cluster("registry"), "openstack", {}, nullptr);
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().Text(), "Must provide idp-issuer-url");
}

TEST(RegistrationDeathTest, RefusalIsFatal) {
  // The plugin is already registered when the test starts, so this call is the second one. It ends
  // the process, which is why it runs in a child whose exit code and stderr are checked.
  EXPECT_EXIT(RegisterOpenstackAuthProvider(), ::testing::ExitedWithCode(255),
              "Failed to register oidc auth plugin: auth provider plugin \"openstack\" was "
              "registered twice");
}

}  // namespace
}  // namespace openstack
