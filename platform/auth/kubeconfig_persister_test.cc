#include "platform/auth/kubeconfig_persister.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/file.h"
#include "tests/support/temp_dir.h"

namespace platform::auth {
namespace {

using test_support::TempDir;

constexpr const char* kFile = R"(apiVersion: v1
kind: Config
clusters:
- name: ondaria
  cluster:
    server: https://k8s.test:6443
    certificate-authority: relative/ca.pem
contexts:
- name: dev
  context:
    cluster: ondaria
    user: oidc
current-context: dev
users:
- name: oidc
  user:
    auth-provider:
      name: openstack
      config:
        client-id: kubectl
        id-token: old
        refresh-token: r1
- name: other
  user:
    token: keep-me
)";

kubeconfig::Config Read(const std::string& path) {
  return kubeconfig::Decode(kubeconfig::ReadFileBytes(path).value()).value();
}

TEST(KubeconfigPersisterTest, ReplacesOnlyThatUsersConfigOwnerOnly) {
  TempDir dir;
  const auto path = dir / "config";
  std::ofstream(path) << kFile;
  chmod(path.c_str(), 0644);
  const auto before = Read(path);

  const ConfigMap saved{{"client-id", "kubectl"}, {"id-token", "new"}, {"refresh-token", "r2"}};
  ASSERT_TRUE(KubeconfigPersister(path, "oidc").Persist(saved).has_value());

  auto after = Read(path);
  EXPECT_EQ(after.users.at("oidc").auth_provider->config, saved);
  EXPECT_EQ(after.users.at("oidc").auth_provider->name, "openstack");
  // Everything else comes back as it was, relative paths included.
  after.users.at("oidc").auth_provider->config = before.users.at("oidc").auth_provider->config;
  EXPECT_EQ(after, before);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KubeconfigPersisterTest, Failures) {
  TempDir dir;
  const auto path = dir / "config";
  std::ofstream(path) << kFile;
  struct Case {
    const char* name;
    std::string path;
    std::string user;
    std::string want;  // a part of the error
  };
  const Case cases[] = {
      {"unknown user", path, "nobody", "user \"nobody\" not found in " + path},
      {"user without auth-provider", path, "other",
       "user \"other\" in " + path + " has no auth-provider"},
      {"missing file", dir / "absent", "oidc", dir / "absent"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto saved = KubeconfigPersister(tc.path, tc.user).Persist({{"id-token", "x"}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().Text().find(tc.want), std::string::npos) << saved.error().Text();
  }
  EXPECT_EQ(kubeconfig::ReadFileBytes(path).value(), kFile) << "a failed save writes nothing";
}

}  // namespace
}  // namespace platform::auth
