/*
 * Runs PersistAuthProviderConfig on real files in a temporary directory and inspects them
 * afterwards. The first test leads the search past a file without the user and a missing one,
 * decodes the rewritten file, then repeats the call for users that must cause no write. The second
 * checks that a load failure leaves a good file as it was.
 */
#include "platform/kubeconfig/persist.h"

#include <gtest/gtest.h>

#include "platform/kubeconfig/decode.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace platform::kubeconfig {
namespace {

using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteFile;

TEST(PersistAuthProviderConfigTest, RewritesOnlyTheDefiningFile) {
  TempDir dir;
  const std::string first = "current-context: a\nusers:\n- {name: other, user: {token: t}}\n";
  const std::string second = R"(users:
- name: oidc
  user:
    client-certificate: rel/cert.pem
    auth-provider:
      name: openstack
      config: {id-token: old, client-id: c}
    future: {kept: true}
- {name: plain, user: {token: t}}
)";
  WriteFile(dir / "first", first);
  WriteFile(dir / "second", second);
  const LoadingRules rules{{dir / "first", dir / "missing", dir / "second"}, "", ""};
  // Leaves out client-id, so the equality check below shows that the old config is replaced whole,
  // not merged.
  const std::map<std::string, std::string> fresh = {{"id-token", "new"}, {"refresh-token", "r"}};

  ASSERT_TRUE(PersistAuthProviderConfig(rules, "oidc", fresh));
  // Compared as raw text, so even a rewrite with the same meaning but other formatting would fail.
  EXPECT_EQ(ReadText(dir / "first"), first);
  auto written = Decode(ReadText(dir / "second"));
  ASSERT_TRUE(written) << written.error().Text();
  const AuthInfo& oidc = written->users.at("oidc");
  EXPECT_EQ(oidc.auth_provider->name, "openstack");
  EXPECT_EQ(oidc.auth_provider->config, fresh);
  // Still relative: the path was not resolved against the directory of the file.
  EXPECT_EQ(oidc.extra.Find("client-certificate")->text, "rel/cert.pem");
  EXPECT_TRUE(oidc.extra.Find("future")->Find("kept")->BoolValue());
  EXPECT_EQ(written->users.count("plain"), 1u);
  EXPECT_EQ(test_support::FileMode(dir / "second"), 0600);

  // No auth-provider, or no such user: nothing is written.
  const std::string after = ReadText(dir / "second");
  ASSERT_TRUE(PersistAuthProviderConfig(rules, "plain", fresh));
  ASSERT_TRUE(PersistAuthProviderConfig(rules, "nobody", fresh));
  EXPECT_EQ(ReadText(dir / "second"), after);
  EXPECT_EQ(ReadText(dir / "first"), first);
}

TEST(PersistAuthProviderConfigTest, FilesThatDoNotLoadAreLeftAlone) {
  TempDir dir;
  const std::string good =
      "users:\n- name: oidc\n  user:\n    auth-provider: {name: openstack, config: {a: b}}\n";
  WriteFile(dir / "good", good);
  // A mapping where `users` needs a list makes this file fail. It comes after the good one, which
  // defines the user, so only the load done before the search can stop the write.
  WriteFile(dir / "bad", "users: {oops: 1}\n");
  auto persisted =
      PersistAuthProviderConfig(LoadingRules{{dir / "good", dir / "bad"}, "", ""}, "oidc", {});
  ASSERT_FALSE(persisted);
  EXPECT_NE(persisted.error().Text().find(dir / "bad"), std::string::npos);
  EXPECT_EQ(ReadText(dir / "good"), good);
}

}  // namespace
}  // namespace platform::kubeconfig
