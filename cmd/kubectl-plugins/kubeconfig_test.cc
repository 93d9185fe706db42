/*
 * Checks the plugin's settings on user entries built in memory, and loading and saving on
 * kubeconfig files below a temporary directory. The settings tests need no environment; the file
 * tests share a fixture that points HOME into that directory through a fake environment. The last
 * test joins both halves: it loads two files, configures the plugin, stores a token, saves, and
 * decodes the home file to compare it with what was in memory.
 */
#include "cmd/kubectl-plugins/kubeconfig.h"

#include <gtest/gtest.h>

#include "cmd/kubectl-plugins/kubectl_veltra.h"
#include "platform/env/testing/fake_env.h"
#include "platform/kubeconfig/decode.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kubectl_plugins {
namespace {

namespace kc = platform::kubeconfig;
using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteFile;

// Builds a user entry whose env list is present even when env is empty. Tests that need an entry
// with no list at all reset it afterwards, since the two cases give different errors.
AuthInfo PluginUser(std::string_view command, std::vector<kc::ExecEnvVar> env) {
  AuthInfo user;
  user.exec.emplace().command = command;
  user.exec->env = std::move(env);
  return user;
}

TEST(GetExecEnvVarTest, ReadsTheFirstMatch) {
  const AuthInfo user =
      PluginUser("kubectl-veltra", {{"project", "first"}, {"empty", ""}, {"project", "second"}});
  EXPECT_EQ(GetExecEnvVar("project", &user).value(), "first");
  // A setting stored with an empty value is found, not reported as missing.
  EXPECT_EQ(GetExecEnvVar("empty", &user).value(), "");
  // Names are compared with their letter case, so "Project" matches neither of the "project"
  // entries.
  auto missing = GetExecEnvVar("Project", &user);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "ExecEnvVar \"Project\" not defined\n");
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));
  // The quote and the line feed in the key must come back escaped, which keeps the key readable
  // inside the quoted text.
  auto quoted = GetExecEnvVar("a\"b\n", &user);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().Text(), "ExecEnvVar \"a\\\"b\\n\" not defined\n");
}

// The kind each of the settings' failures is made with: a missing user or
// setting is not found; an entry of another program is input we refuse.
platform::ErrorKind KindOf(std::string_view text) {
  // The prefix is enough for the second text, because the rest of it varies with the key. Call
  // this only with the text of a failure: an empty one would count as invalid input.
  if (text == "User not defined" || text.starts_with("ExecEnvVar")) {
    return platform::ErrorKind::kNotFound;
  }
  return platform::ErrorKind::kInvalidInput;
}

// Reads and then updates the same entry in each case, so the read sees the entry as built. The
// functions part ways on two rows: with no env list the read says the plugin is not configured and
// with an empty list that the key is missing, yet the update succeeds on both.
TEST(ExecEnvVarTest, OnlyThePluginsEntryIsAccepted) {
  struct Case {
    std::string_view name;
    std::optional<AuthInfo> user;
    std::string_view get_error, update_error;  // empty: succeeds
  };
  AuthInfo no_exec;
  AuthInfo no_env = PluginUser("kubectl-veltra", {});
  no_env.exec->env.reset();
  const Case cases[] = {
      {"no user", std::nullopt, "User not defined", "User not defined"},
      {"no exec", no_exec, "kubectl plugin not configured", "kubectl-veltra plugin not configured"},
      {"no env list", no_env, "kubectl plugin not configured", ""},
      {"empty env list", PluginUser("kubectl-veltra", {}), "ExecEnvVar \"k\" not defined\n", ""},
      {"kubectl-tamsel", PluginUser("kubectl-tamsel", {{"k", "v"}}), "", ""},
      {"other case", PluginUser("Kubectl-Veltra", {{"k", "v"}}), "kubectl plugin not configured",
       "kubectl-veltra plugin not configured"},
      {"full path", PluginUser("/usr/bin/kubectl-veltra", {{"k", "v"}}),
       "kubectl plugin not configured", "kubectl-veltra plugin not configured"},
      {"other program", PluginUser("kubelogin", {{"k", "v"}}), "kubectl plugin not configured",
       "kubectl-veltra plugin not configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the cases are const and the update changes the entry. It has to outlive
    // pointer, which points into it.
    std::optional<AuthInfo> user = c.user;
    AuthInfo* pointer = user ? &*user : nullptr;
    auto got = GetExecEnvVar("k", pointer);
    // Success is turned into an empty text, so one comparison checks both whether the call failed
    // and what it said.
    EXPECT_EQ(got ? "" : got.error().Text(), c.get_error);
    if (!got) {
      EXPECT_TRUE(got.error().Is(KindOf(c.get_error)));
    }
    auto updated = UpdateExecEnvVar("k", "new", pointer);
    EXPECT_EQ(updated ? "" : updated.error().Text(), c.update_error);
    if (!updated) {
      EXPECT_TRUE(updated.error().Is(KindOf(c.update_error)));
    }
    // Reads the setting back, which also shows that an entry without a list has become one the
    // read accepts.
    if (updated) {
      EXPECT_EQ(GetExecEnvVar("k", pointer).value(), "new");
    }
  }
}

// The three updates run in turn on one entry. Both "project" entries, at positions 1 and 3, take
// the new value and keep their places around "token", and "cluster", which is absent, lands at the
// end as the fifth.
TEST(UpdateExecEnvVarTest, ReplacesEveryMatchInPlaceOrAppends) {
  AuthInfo user = PluginUser("kubectl-veltra",
                             {{"a", "1"}, {"project", "p1"}, {"token", "t"}, {"project", "p2"}});
  ASSERT_TRUE(UpdateExecEnvVar("project", "new", &user));
  ASSERT_TRUE(UpdateExecEnvVar("token", "t2", &user));
  ASSERT_TRUE(UpdateExecEnvVar("cluster", "c", &user));
  const std::vector<kc::ExecEnvVar> want = {
      {"a", "1"}, {"project", "new"}, {"token", "t2"}, {"project", "new"}, {"cluster", "c"}};
  EXPECT_EQ(*user.exec->env, want);

  // With no list to start from, the update creates one that holds just the new setting.
  AuthInfo no_env = PluginUser("kubectl-veltra", {});
  no_env.exec->env.reset();
  ASSERT_TRUE(UpdateExecEnvVar("token", "t", &no_env));
  EXPECT_EQ(*no_env.exec->env, (std::vector<kc::ExecEnvVar>{{"token", "t"}}));
}

// Points HOME at a directory that it does not create, so a test can tell from the directory's
// existence whether anything was written. KUBECONFIG is left to the tests that need it.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest() { env_.Set("HOME", dir_ / "home"); }
  std::string HomeFile() const { return dir_ / "home/.kube/config"; }

  TempDir dir_;
  platform::env::testing::FakeEnv env_;
};

TEST_F(HomeTest, NothingToLoadIsKubeconfigNotFound) {
  for (std::string_view text : {"", "apiVersion: v1\nkind: Config\npreferences: {}\n"}) {
    SCOPED_TRACE(text);
    // The first round leaves the home file absent; the second writes one that names only its
    // layout and an empty preferences map. Both must end in the same error. The order matters, as
    // the file stays once written.
    if (!text.empty()) WriteFile(HomeFile(), text);
    auto config = ReadKubeConfig(env_);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Text(), "kubeconfig file not found in " + HomeFile());
    EXPECT_TRUE(config.error().Is(platform::ErrorKind::kNotFound));
  }
}

// Shows through ReadKubeConfig what counts as content. The layout's kind and version do not, nor
// does a preference set to false, but a current context or a single named entry does, even an
// extension nested inside the preferences.
TEST_F(HomeTest, EmptinessTest) {
  struct Case {
    std::string_view text;
    bool empty;
  };
  const Case cases[] = {
      {"kind: Config\napiVersion: v1\n", true},
      {"preferences: {colors: false}\n", true},
      {"preferences: {colors: true}\n", false},
      {"current-context: x\n", false},
      {"clusters: [{name: c}]\n", false},
      {"users: [{name: u}]\n", false},
      {"contexts: [{name: c}]\n", false},
      {"extensions: [{name: e}]\n", false},
      {"preferences: {extensions: [{name: e}]}\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(HomeFile(), c.text);
    auto config = ReadKubeConfig(env_);
    EXPECT_EQ(config.has_value(), !c.empty);
    if (!config) {
      EXPECT_TRUE(config.error().Is(platform::ErrorKind::kNotFound)) << config.error().Text();
    }
  }
}

TEST_F(HomeTest, LoaderErrorNamesTheFileAndNothingIsWritten) {
  const std::string bad = dir_ / "bad";
  // The file holds a map where a list of named clusters belongs, so it is found and read but
  // cannot be decoded.
  WriteFile(bad, "clusters: {a: b}\n");
  env_.Set("KUBECONFIG", bad);
  auto config = ReadKubeConfig(env_);
  ASSERT_FALSE(config);
  // A loader error is told from nothing to load by its kind.
  EXPECT_TRUE(config.error().Is(platform::ErrorKind::kInvalidInput)) << config.error().Text();
  EXPECT_NE(config.error().Text().find("\"" + bad + "\""), std::string::npos);
  // A failed load must neither create the home directory nor alter the file it failed on.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home"));
  EXPECT_EQ(ReadText(bad), "clusters: {a: b}\n");
}

TEST_F(HomeTest, EmptyConfigurationWritesNoFileAndNoDirectory) {
  ASSERT_TRUE(WriteKubeConfig(Config{}, env_));
  // Looks for the directory and not just the file, so a write that made the directories before
  // noticing the empty configuration would fail here.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home"));
}

// A configure run over two KUBECONFIG files writes their merged content and the
// plugin's entries to the home file, and leaves both files as they were.
TEST_F(HomeTest, MergedFilesAreWrittenToTheHomeFileOnly) {
  const std::string a = dir_ / "a";
  const std::string b = dir_ / "b";
  // Each file holds an entry the other lacks, cluster "ca" here and user "ub" in the second, so
  // finding both in the home file proves that both were merged.
  const std::string a_text =
      "current-context: ctx-a\nclusters:\n- {name: ca, cluster: {server: https://a}}\n";
  const std::string b_text = "current-context: ctx-b\nusers:\n- {name: ub, user: {token: tb}}\n";
  WriteFile(a, a_text);
  WriteFile(b, b_text);
  env_.Set("KUBECONFIG", a + ":" + b);
  auto config = ReadKubeConfig(env_);
  ASSERT_TRUE(config) << config.error().Text();
  // The token has to be stored after this call, which replaces the whole exec configuration and
  // would drop it. The call also creates the "openstack" user that the next line looks up with
  // at().
  ASSERT_TRUE(makeKubeConfig(&*config, "https://k/v3", "alice", "pw", "proj", false));
  ASSERT_TRUE(UpdateExecEnvVar("token", "tok", &config->users.at("openstack")));
  ASSERT_TRUE(WriteKubeConfig(*config, env_));

  EXPECT_EQ(ReadText(a), a_text);
  EXPECT_EQ(ReadText(b), b_text);
  // Decodes the home file directly: KUBECONFIG still names the two source files, so ReadKubeConfig
  // would load those instead.
  auto written = kc::Decode(ReadText(HomeFile()));
  ASSERT_TRUE(written) << written.error().Text();
  Config expected = *config;  // the writer always names the layout it writes
  expected.kind = "Config";
  expected.api_version = "v1";
  EXPECT_EQ(*written, expected);
  EXPECT_EQ(written->clusters.count("ca"), 1u);
  EXPECT_EQ(written->users.count("ub"), 1u);
  EXPECT_EQ(written->current_context, "proj@ondaria.test");
  // The file now holds a password and a token, so only its owner may read or write it.
  EXPECT_EQ(test_support::FileMode(HomeFile()), 0600);
  EXPECT_EQ(GetExecEnvVar("token", &written->users.at("openstack")).value(), "tok");
}

}  // namespace
}  // namespace kubectl_plugins
