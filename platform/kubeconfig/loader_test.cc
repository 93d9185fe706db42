/*
 * Checks the choice, reading and merging of kubeconfig files, with real files in a temporary
 * directory and environment variables held in a FakeEnv. Most tests write a few files, build the
 * rules through the fixture from a KUBECONFIG value, and look at the merged result of Load. The
 * rules are built by DefaultLoadingRules, so splitting the list and the home-file fallback are
 * covered on the way. The last test covers CleanPath alone and needs no fixture.
 */
#include "platform/kubeconfig/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/env/testing/fake_env.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace platform::kubeconfig {
namespace {

using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteFile;

class LoaderTest : public ::testing::Test {
 protected:
  // HOME points into the temporary directory, so the developer's own kubeconfig is neither read
  // nor migrated. The home directory does not exist until a test writes a file there.
  LoaderTest() { env_.Set("HOME", dir_ / "home"); }

  // The rules with KUBECONFIG set to `kubeconfig`, or unset.
  LoadingRules Rules(std::optional<std::string> kubeconfig = std::nullopt) {
    // The variable is set or removed on each call because env_ keeps its value between calls, and
    // some tests ask for rules more than once.
    if (kubeconfig) {
      env_.Set("KUBECONFIG", *kubeconfig);
    } else {
      env_.Unset("KUBECONFIG");
    }
    return DefaultLoadingRules(env_);
  }

  TempDir dir_;
  env::testing::FakeEnv env_;
};

TEST_F(LoaderTest, FirstFileThatNamesAnEntryWinsItWhole) {
  WriteFile(dir_ / "a", R"(current-context: from-a
clusters:
- {name: shared, cluster: {server: https://a}}
- {name: only-a, cluster: {server: https://only-a}}
users:
- {name: u, user: {token: a-token}}
extensions:
- {name: e, extension: {from: a}}
)");
  WriteFile(dir_ / "b", R"(kind: Config
apiVersion: v1
current-context: from-b
preferences: {colors: true}
clusters:
- {name: shared, cluster: {server: https://b, insecure-skip-tls-verify: true}}
- {name: only-b, cluster: {server: https://only-b}}
users:
- {name: u, user: {username: b-user}}
contexts:
- {name: c, context: {cluster: shared, user: u}}
extensions:
- {name: e, extension: {from: b}}
- {name: f, extension: {from: b}}
)");
  // The first file sets current-context but no kind, so the result takes "from-a" from it and
  // "Config" from the second. The two files name four clusters with "shared" in both, which leaves
  // three. The skip-verify field in the second file's "shared" would show up if entries were
  // merged field by field.
  auto config = Load(Rules(dir_ / "a" + ":" + dir_ / "b"), env_);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->current_context, "from-a");
  EXPECT_EQ(config->kind, "Config");
  EXPECT_TRUE(config->preferences.colors);
  EXPECT_EQ(config->clusters.size(), 3u);
  const Cluster& shared = config->clusters.at("shared");
  EXPECT_EQ(shared.server, "https://a");
  EXPECT_EQ(shared.extra.Find("insecure-skip-tls-verify"), nullptr);  // whole, not field-wise
  EXPECT_EQ(config->users.at("u").extra.Find("username"), nullptr);
  EXPECT_EQ(config->contexts.count("c"), 1u);
  EXPECT_EQ(config->extensions.at("e").Find("extension")->Find("from")->text, "a");
  EXPECT_EQ(config->extensions.at("f").Find("extension")->Find("from")->text, "b");
}

TEST_F(LoaderTest, KubeconfigListIsDedupedAndSkipsEmptyAndMissing) {
  WriteFile(dir_ / "a", "current-context: a\n");
  WriteFile(dir_ / "b", "current-context: b\n");
  // The list splits into two empty paths, missing, b, a and b again. A repeat is dropped and the
  // first place kept, so b stays ahead of a and its current-context wins.
  const LoadingRules rules =
      Rules("::" + dir_ / "missing" + ":" + dir_ / "b" + ":" + dir_ / "a" + ":" + dir_ / "b");
  EXPECT_EQ(rules.precedence,
            (std::vector<std::string>{"", dir_ / "missing", dir_ / "b", dir_ / "a"}));
  auto config = Load(rules, env_);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->current_context, "b");
}

TEST_F(LoaderTest, WithoutKubeconfigOnlyTheHomeFileIsRead) {
  // An unset variable and one set to an empty string must give the same rules.
  for (const auto& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(Rules(unset).precedence, std::vector<std::string>{dir_ / "home/.kube/config"});
  }
  // Neither the home file nor the older one exists yet, and that is an empty configuration, not an
  // error.
  auto none = Load(Rules(), env_);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(IsConfigEmpty(*none));
  WriteFile(dir_ / "home/.kube/config", "current-context: home\n");
  auto config = Load(Rules(), env_);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->current_context, "home");
}

TEST_F(LoaderTest, OlderHomeFileIsCopiedOnlyWhenTheHomeFileIsMissing) {
  WriteFile(dir_ / "home/.kube/.kubeconfig", "current-context: old\n");
  auto config = Load(Rules(), env_);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->current_context, "old");
  EXPECT_EQ(ReadText(dir_ / "home/.kube/config"), "current-context: old\n");
  EXPECT_EQ(test_support::FileMode(dir_ / "home/.kube/config"), 0600);

  // The first Load made the home file, so this change to the older one must go unseen: the second
  // Load still gives "old", not "older".
  WriteFile(dir_ / "home/.kube/.kubeconfig", "current-context: older\n");
  auto again = Load(Rules(), env_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->current_context, "old");
}

TEST_F(LoaderTest, RelativePathsBecomeAbsoluteAgainstTheDefiningFile) {
  const std::string text = R"(clusters:
- {name: c, cluster: {certificate-authority: ca.crt}}
- {name: abs, cluster: {certificate-authority: /etc/ca.crt}}
users:
- name: u
  user:
    client-certificate: certs/../certs/u.crt
    client-key: ./u.key
    tokenFile: tok
- {name: path-exec, user: {exec: {command: bin/plugin}}}
- {name: dot-exec, user: {exec: {command: ./plugin}}}
- {name: bare-exec, user: {exec: {command: kubectl-veltra}}}
- {name: abs-exec, user: {exec: {command: /usr/bin/plugin}}}
)";
  WriteFile(dir_ / "sub/config", text);
  WriteFile(dir_ / "other/config", "users:\n- {name: o, user: {tokenFile: t}}\n");
  // Two files in different directories show that each path is resolved against its own file: "tok"
  // lands under sub and "t" under other. Resolving after the merge could not tell them apart.
  auto config = Load(Rules(dir_ / "sub/config" + ":" + dir_ / "other/config"), env_);
  ASSERT_TRUE(config) << config.error().Text();
  const std::string sub = dir_ / "sub";
  EXPECT_EQ(config->clusters.at("c").extra.Find("certificate-authority")->text, sub + "/ca.crt");
  EXPECT_EQ(config->clusters.at("abs").extra.Find("certificate-authority")->text, "/etc/ca.crt");
  const Node& u = config->users.at("u").extra;
  EXPECT_EQ(u.Find("client-certificate")->text, sub + "/certs/u.crt");
  EXPECT_EQ(u.Find("client-key")->text, sub + "/u.key");
  EXPECT_EQ(u.Find("tokenFile")->text, sub + "/tok");
  EXPECT_EQ(config->users.at("o").extra.Find("tokenFile")->text, dir_ / "other/t");
  EXPECT_EQ(config->users.at("path-exec").exec->command, sub + "/bin/plugin");
  EXPECT_EQ(config->users.at("dot-exec").exec->command, sub + "/plugin");
  EXPECT_EQ(config->users.at("bare-exec").exec->command, "kubectl-veltra");
  EXPECT_EQ(config->users.at("abs-exec").exec->command, "/usr/bin/plugin");
}

TEST_F(LoaderTest, RelativeKubeconfigPathResolvesAgainstTheWorkingDirectory) {
  WriteFile(dir_ / "w/k/config", "clusters:\n- {name: c, cluster: {certificate-authority: ca}}\n");
  // The working directory belongs to the whole process, so it is put back right after Load, before
  // an ASSERT can leave the test.
  const std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_ / "w");
  auto config = Load(Rules("k/config"), env_);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(config) << config.error().Text();
  // getcwd gives a path with its links resolved, so the expected directory has to be made
  // canonical too, in case the temporary directory is reached through a link.
  EXPECT_EQ(config->clusters.at("c").extra.Find("certificate-authority")->text,
            std::filesystem::canonical(dir_ / "w").string() + "/k/ca");
}

TEST_F(LoaderTest, ErrorsNameTheFile) {
  WriteFile(dir_ / "good", "current-context: a\n");
  // Here the YAML is well formed but the server is a number instead of a string, so decoding
  // refuses it; the next file has an unclosed list and does not parse at all.
  WriteFile(dir_ / "bad", "clusters:\n- {name: a, cluster: {server: 123}}\n");
  WriteFile(dir_ / "broken", "clusters: [\n");
  // A directory passes the check for existence, so it is not skipped as missing, and the failure
  // comes from reading it.
  std::filesystem::create_directories(dir_ / "a-dir");
  // A file that does not decode is invalid input; one that cannot be read is
  // an I/O failure. Neither may pass for a file that is not there.
  const std::pair<std::string_view, ErrorKind> cases[] = {
      {"bad", ErrorKind::kInvalidInput},
      {"broken", ErrorKind::kInvalidInput},
      {"a-dir", ErrorKind::kIO},
  };
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir_ / name;
    // The good file comes first, which shows that one bad file fails the whole load instead of
    // leaving a partial result.
    auto config = Load(Rules(dir_ / "good" + ":" + path), env_);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().Text().starts_with("error loading config file \"" + path + "\": "))
        << config.error().Text();
    EXPECT_TRUE(config.error().Is(kind)) << config.error().Text();
  }
}

TEST(CleanPathTest, MatchesGoFilepathClean) {
  // The pairs cover the edges: an empty path and "a/..", where nothing is left, both become ".";
  // ".." is dropped at the root but kept at the start of a relative path; double and trailing
  // slashes and "." parts vanish.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a//b/./c/", "a/b/c"},
      {"/a/b/..", "/a"},
      {"a/..", "."},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CleanPath(in), out);
  }
}

}  // namespace
}  // namespace platform::kubeconfig
