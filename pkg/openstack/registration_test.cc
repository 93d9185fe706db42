// Nothing here refers to the provider's own code: like the executable, this
// binary only links the library, and the registry must still know "openstack".

#include <gtest/gtest.h>

#include "platform/auth/provider.h"

namespace {

TEST(LinkedRegistrationTest, OpenstackIsTakenBeforeMain) {
  auto again = platform::auth::RegisterAuthProviderPlugin(
      "openstack",
      [](const std::string&, const platform::auth::ConfigMap&,
         std::shared_ptr<platform::auth::AuthProviderConfigPersister>)
          -> platform::Result<std::shared_ptr<platform::auth::AuthProvider>> {
        return platform::Fail(platform::ErrorKind::kOther, "not this one");
      });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "auth provider plugin \"openstack\" was registered twice");
  auto provider = platform::auth::GetAuthProvider(
      "https://k8s.test", "openstack", {{"idp-issuer-url", "https://idp.test"}}, nullptr);
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().Text(), "Must provide client-id");
}

}  // namespace
