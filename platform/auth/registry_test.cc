/*
 * Exercises the plugin registry through its public functions with small lambda factories. The
 * registry lasts as long as the process and has no removal, so each test registers under a name of
 * its own, and "nobody" must stay unregistered. Factories that record what they see do so through
 * captured locals of their test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/auth/provider.h"

namespace platform::auth {
namespace {

// The least a factory can return: login succeeds at once and the transport passes through
// unwrapped.
class NamedProvider : public AuthProvider {
 public:
  explicit NamedProvider(std::string cluster) : cluster_(std::move(cluster)) {}
  Status Login() override { return {}; }
  std::shared_ptr<nethttp::RoundTripper> WrapTransport(
      std::shared_ptr<nethttp::RoundTripper> rt) override {
    return rt;
  }
  const std::string cluster_;
};

TEST(RegistryTest, RefusesASecondRegistrationOfAName) {
  auto factory =
      [](const std::string& cluster, const ConfigMap&,
         std::shared_ptr<AuthProviderConfigPersister>) -> Result<std::shared_ptr<AuthProvider>> {
    return std::make_shared<NamedProvider>(cluster);
  };
  ASSERT_TRUE(RegisterAuthProviderPlugin("twice", factory).has_value());
  // The same factory again: the name alone decides, not whether the callable differs.
  auto again = RegisterAuthProviderPlugin("twice", factory);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "auth provider plugin \"twice\" was registered twice");
}

TEST(RegistryTest, UnknownNameFails) {
  auto provider = GetAuthProvider("https://c", "nobody", {}, nullptr);
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().Text(), "no auth provider found for name \"nobody\"");
}

TEST(RegistryTest, HandsTheFactoryItsArgumentsAndAPersister) {
  std::string seen_cluster;
  ConfigMap seen_config;
  std::shared_ptr<AuthProviderConfigPersister> seen_persister;
  // The lambda holds references to this test's locals and stays registered after the test ends, so
  // "args" must not be looked up from another test.
  ASSERT_TRUE(RegisterAuthProviderPlugin("args",
                                         [&](const std::string& cluster, const ConfigMap& config,
                                             std::shared_ptr<AuthProviderConfigPersister> persister)
                                             -> Result<std::shared_ptr<AuthProvider>> {
                                           seen_cluster = cluster;
                                           seen_config = config;
                                           seen_persister = persister;
                                           return std::make_shared<NamedProvider>(cluster);
                                         })
                  .has_value());
  auto provider = GetAuthProvider("https://c:6443", "args", {{"k", "v"}}, nullptr);
  ASSERT_TRUE(provider.has_value());
  EXPECT_EQ(seen_cluster, "https://c:6443");
  EXPECT_EQ(seen_config, (ConfigMap{{"k", "v"}}));
  // The call passed nullptr, so what the factory saw is the substitute from NewNoopPersister,
  // which reports success for whatever it is given.
  ASSERT_NE(seen_persister, nullptr);
  EXPECT_TRUE(seen_persister->Persist({{"x", "y"}}).has_value());
}

// GetAuthProvider adds no prefix of its own to a factory's error, so the text can be compared
// whole.
TEST(RegistryTest, FactoryErrorsComeBackUnchanged) {
  ASSERT_TRUE(
      RegisterAuthProviderPlugin(
          "failing",
          [](const std::string&, const ConfigMap&, std::shared_ptr<AuthProviderConfigPersister>)
              -> Result<std::shared_ptr<AuthProvider>> {
            return Fail(ErrorKind::kInvalidInput, "Must provide idp-issuer-url");
          })
          .has_value());
  auto provider = GetAuthProvider("c", "failing", {}, nullptr);
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().Text(), "Must provide idp-issuer-url");
}

TEST(RegistryTest, RunsFactoryCallsOneAtATime) {
  // `inside` counts the factory calls under way and `most` keeps the highest count seen.
  // Serialised calls go 0, 1, 0 each time, leaving `most` at 1; two overlapping calls could raise
  // it to 2.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  ASSERT_TRUE(RegisterAuthProviderPlugin("serial",
                                         [&](const std::string& cluster, const ConfigMap&,
                                             std::shared_ptr<AuthProviderConfigPersister>)
                                             -> Result<std::shared_ptr<AuthProvider>> {
                                           const int now = ++inside;
                                           most = std::max(most.load(), now);
                                           // Staying inside for a while gives the other threads
                                           // time to arrive, so that missing serialisation would
                                           // show as an overlap.
                                           std::this_thread::sleep_for(
                                               std::chrono::milliseconds(2));
                                           --inside;
                                           return std::make_shared<NamedProvider>(cluster);
                                         })
                  .has_value());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] { ASSERT_TRUE(GetAuthProvider("c", "serial", {}, nullptr)); });
  }
  // The joins come before the check so that all eight calls have finished, and before the counters
  // go out of scope while a factory still refers to them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
}

}  // namespace
}  // namespace platform::auth
