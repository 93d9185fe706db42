// The main flows with the logger at its highest verbosity: nothing the plugin
// or kubectl writes to standard error (nor a configure run's messages) holds
// the password or any token issued on the way, and every write leaves the
// kubeconfig owner-only.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/robustness/robust_support.h"
#include "tests/support/keystone.h"

namespace robustness {
namespace {

using test_support::Describe;
using test_support::TempHome;

class SecretsTest : public FixturePluginTest {
 protected:
  std::vector<test_support::EnvChange> Env() const {
    auto env = RunEnv(home_, env_.ca_file);
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", env_.plugin_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    return env;
  }

  // A plugin run whose standard error (and, outside credential mode, standard
  // output) is kept for the final check. A credential record's token is noted
  // as a secret.
  ProcessResult Plugin(const std::vector<std::string>& args) {
    auto run = RunPlugin(plugin_, args, Env());
    said_ += run.err;
    if (!args.empty()) said_ += run.out;
    if (args.empty() && run.exit_code == 0) tokens_.push_back(run.out);
    NoteStoredToken();
    return run;
  }

  ProcessResult Kubectl(std::vector<std::string> args) {
    auto run = RunPlugin("kubectl", args, Env());
    said_ += run.err;
    NoteStoredToken();
    return run;
  }

  // Every token that reached the kubeconfig is a secret; the file must stay
  // owner-only after every write.
  void NoteStoredToken() {
    const auto text = ReadFile(home_.Kubeconfig());
    if (!text) return;
    tokens_.push_back(StoredToken(*text));
    EXPECT_EQ(FileMode(home_.Kubeconfig()), 0600);
  }

  std::string Stored() { return StoredToken(ReadFile(home_.Kubeconfig()).value_or("")); }

  TempHome home_;
  std::string said_;
  std::vector<std::string> tokens_;
};

TEST_F(SecretsTest, NoFlowShowsThePasswordOrAToken) {
  // Configure, with a wrong password first.
  auto run = Plugin({"-user", "demo", "-password", "wrong!", "-project", "demo"});
  EXPECT_EQ(run.exit_code, 1) << Describe(run);
  run = Plugin(ConfigureArgs());
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  // Credential mode with the cached token, directly and through kubectl.
  EXPECT_EQ(Plugin({}).exit_code, 0);
  EXPECT_EQ(Kubectl({"get", "namespaces"}).exit_code, 0);

  // A revoked token: a fresh sign-in.
  ASSERT_TRUE(test_support::RevokeToken(env_, Stored()));
  EXPECT_EQ(Plugin({}).exit_code, 0);
  ASSERT_TRUE(test_support::RevokeToken(env_, Stored()));
  EXPECT_EQ(Kubectl({"get", "namespaces"}).exit_code, 0);

  // A stored password that Keystone rejects.
  const std::string good = ReadFile(home_.Kubeconfig()).value_or("");
  ASSERT_TRUE(test_support::RevokeToken(env_, Stored()));
  std::string wrong = good;
  const auto at = wrong.find("value: secret");
  ASSERT_NE(at, std::string::npos);
  wrong.replace(at, 13, "value: wrong!");
  WriteFile(home_.Kubeconfig(), wrong);
  EXPECT_EQ(Plugin({}).exit_code, 1);
  EXPECT_NE(Kubectl({"get", "namespaces"}).exit_code, 0);
  WriteFile(home_.Kubeconfig(), good);

  // A project switch through the current context.
  const std::string context = "beta@ondaria.test";
  ASSERT_EQ(Kubectl({"config", "set-context", context, "--cluster", "ondaria.test", "--user",
                     "openstack"})
                .exit_code,
            0);
  ASSERT_EQ(Kubectl({"config", "use-context", context}).exit_code, 0);
  run = Kubectl({"get", "namespaces"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(test_support::TokenProject(env_, Stored()));

  std::vector<std::string> secrets = {"secret", "wrong!"};
  for (const auto& token : tokens_) {
    if (token.empty()) continue;
    // A record line carries its token inside; the token itself is what counts.
    const auto open = token.find("\"token\":\"");
    secrets.push_back(open == std::string::npos
                          ? token
                          : token.substr(open + 9, token.find('"', open + 9) - open - 9));
  }
  EXPECT_GE(secrets.size(), 5u);
  EXPECT_FALSE(said_.empty());
  EXPECT_TRUE(KeepsSecrets(said_, secrets));
}

}  // namespace
}  // namespace robustness
