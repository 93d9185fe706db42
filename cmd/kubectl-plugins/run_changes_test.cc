// A run's changes applied to the kubeconfig as it is when the run writes:
// what others changed since the run read it stays, and a run whose user
// entry changed under it writes nothing.
#include "cmd/kubectl-plugins/run_changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "cmd/kubectl-plugins/kubeconfig.h"
#include "cmd/kubectl-plugins/kubectl_veltra.h"
#include "platform/env/testing/fake_env.h"
#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/encode.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace kubectl_plugins {
namespace {

namespace kc = platform::kubeconfig;
using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteFile;

constexpr const char* kURL = "https://keystone.test/v3";

// A kubeconfig as configure mode leaves it for project "demo", with a second
// context for project "beta" on cluster "c2".
Config Configured() {
  Config config;
  EXPECT_TRUE(makeKubeConfig(&config, kURL, "demo", "secret", "beta", false));
  EXPECT_TRUE(makeKubeConfig(&config, kURL, "demo", "secret", "demo", false));
  config.contexts["beta@c2"] = config.contexts.at(contextName("beta"));
  config.contexts["beta@c2"].cluster = "c2";
  config.clusters["c2"].server = "https://c2";
  AuthInfo& user = config.users.at("openstack");
  EXPECT_TRUE(UpdateExecEnvVar("token", "old-token", &user));
  EXPECT_TRUE(UpdateExecEnvVar("cluster", "ondaria.test", &user));
  return config;
}

// What a credential run that read `config` changes: no project switch, or
// the switch to beta@c2.
RunChanges CredentialRun(const Config& config, bool switched) {
  RunChanges changes;
  changes.user_entry = "openstack";
  changes.read = *SettingsOf(&config.users.at("openstack"));
  if (switched) changes.switched = RunChanges::Switch{"beta", "c2"};
  changes.token = "new-token";
  changes.cluster = switched ? "c2" : "ondaria.test";
  return changes;
}

std::string Setting(const Config& config, std::string_view key) {
  return GetExecEnvVar(key, &config.users.at("openstack")).value_or("<none>");
}

void Set(Config& config, std::string_view key, std::string_view value) {
  ASSERT_TRUE(UpdateExecEnvVar(key, value, &config.users.at("openstack")));
}

TEST(ApplyRunChangesTest, CredentialRunAppliesOnlyWhileItsSettingsStand) {
  struct Case {
    const char* name;
    bool switched;                           // the run switched to project beta
    std::function<void(Config&)> meanwhile;  // what others did since the run read the file
    bool applied;
    std::string project = "";  // the project stored afterwards, when applied
  };
  const Case cases[] = {
      {"nothing changed", false, [](Config&) {}, true, "demo"},
      {"kubectl chose another context", false, [](Config& c) { c.current_context = "beta@c2"; },
       true, "demo"},
      {"kubectl set a namespace", false,
       [](Config& c) { c.contexts.at(c.current_context).namespace_ = "mine"; }, true, "demo"},
      {"switching run, file as read", true, [](Config&) {}, true, "beta"},
      {"switching run, another run switched already", true,
       [](Config& c) {
         Set(c, "project", "beta");
         Set(c, "token", "their-token");
       },
       true, "beta"},
      {"another project configured", false, [](Config& c) { Set(c, "project", "gamma"); }, false},
      {"switching run, another project configured", true,
       [](Config& c) { Set(c, "project", "gamma"); }, false},
      {"another password", false, [](Config& c) { Set(c, "password", "new"); }, false},
      {"another user", false, [](Config& c) { Set(c, "username", "other"); }, false},
      {"another Keystone", false, [](Config& c) { Set(c, "keystone-url", "https://k2/v3"); },
       false},
      {"another domain", false, [](Config& c) { Set(c, "domain", "Other"); }, false},
      {"the plugin under its other name", false,
       [](Config& c) { c.users.at("openstack").exec->command = "kubectl-tamsel"; }, false},
      {"user entry gone", false, [](Config& c) { c.users.clear(); }, false},
      {"exec configuration gone", false, [](Config& c) { c.users.at("openstack").exec.reset(); },
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Config read = Configured();
    const RunChanges changes = CredentialRun(read, tc.switched);
    Config now = read;
    tc.meanwhile(now);
    const Config before = now;

    auto applied = ApplyRunChanges(now, changes);

    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, tc.applied);
    if (!tc.applied) {
      EXPECT_EQ(now, before);
      continue;
    }
    EXPECT_EQ(Setting(now, "token"), "new-token");
    EXPECT_EQ(Setting(now, "project"), tc.project);
    EXPECT_EQ(Setting(now, "cluster"), tc.switched ? "c2" : "ondaria.test");
    // Only the plugin's entry changed: what kubectl did stays.
    Config others = now;
    others.users = before.users;
    EXPECT_EQ(others, before);
  }
}

TEST(ApplyRunChangesTest, StoredTokenIsOnlyOneForTheRunsSettings) {
  const Config read = Configured();
  struct Case {
    const char* name;
    bool switched;
    std::function<void(Config&)> meanwhile;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"as read", false, [](Config&) {}, "old-token"},
      {"another run stored one", false, [](Config& c) { Set(c, "token", "fresh"); }, "fresh"},
      {"for the project switched to", true,
       [](Config& c) {
         Set(c, "project", "beta");
         Set(c, "token", "fresh");
       },
       "fresh"},
      {"still the old project's", true, [](Config&) {}, std::nullopt},
      {"another password", false, [](Config& c) { Set(c, "password", "new"); }, std::nullopt},
      {"empty", false, [](Config& c) { Set(c, "token", ""); }, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config now = read;
    tc.meanwhile(now);
    EXPECT_EQ(StoredTokenFor(now, CredentialRun(read, tc.switched)), tc.token);
  }
}

TEST(ApplyRunChangesTest, ConfigureRunLaysTheEntriesDownAgain) {
  RunChanges changes;
  changes.configure = RunChanges::Configure{kURL, "demo", "secret", "gamma", false};
  changes.token = "new-token";

  Config now = Configured();
  now.current_context = "beta@c2";
  auto applied = ApplyRunChanges(now, changes);
  ASSERT_TRUE(applied && *applied);
  EXPECT_EQ(now.current_context, contextName("gamma"));
  EXPECT_EQ(Setting(now, "project"), "gamma");
  EXPECT_EQ(Setting(now, "token"), "new-token");
  EXPECT_EQ(now.contexts.count("beta@c2"), 1u) << "what others made stays";

  // Meanwhile someone made the context for another user: makeKubeConfig's
  // refusal ends the run.
  Config taken = Configured();
  taken.contexts[contextName("gamma")].user = "admin";
  const Config before = taken;
  auto refused = ApplyRunChanges(taken, changes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "The context " + contextName("gamma") +
                " already exists but it is associated to a different user 'admin'. Please use "
                "--force to overwrite the configuration.");
}

// A run that races with nothing writes exactly what it wrote when it wrote
// its own copy of the file.
TEST(SaveRunChangesTest, WritesWhatTheRunAloneWouldHaveWritten) {
  TempDir dir;
  platform::env::testing::FakeEnv env;
  env.Set("HOME", dir.path());
  WriteFile(dir / ".kube/config", kc::Encode(Configured()));
  auto read = ReadKubeConfig(env);
  ASSERT_TRUE(read);
  const RunChanges changes = CredentialRun(*read, false);
  Config alone = *read;
  Set(alone, "token", changes.token);
  Set(alone, "cluster", changes.cluster);

  auto saved = SaveRunChanges(changes, env);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->outcome, Saved::Outcome::kWritten);
  EXPECT_EQ(ReadText(dir / ".kube/config"), kc::Encode(alone));
  EXPECT_EQ(test_support::DirectoryNames(dir / ".kube"), std::vector<std::string>{"config"});

  // An entry changed meanwhile: nothing is written.
  Config other = alone;
  Set(other, "project", "gamma");
  WriteFile(dir / ".kube/config", kc::Encode(other));
  auto skipped = SaveRunChanges(changes, env);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->outcome, Saved::Outcome::kEntryChanged);
  EXPECT_EQ(ReadText(dir / ".kube/config"), kc::Encode(other));
}

// With KUBECONFIG a list, the home file is written, and keeps what it held:
// configure mode adds what it lacks of what kubectl sees, then its entries;
// credential mode changes only the run's user entry, and only where kubectl
// reads the token back from the home file. The listed files are never written.
TEST(SaveRunChangesTest, TheHomeFileKeepsItsOwnEntries) {
  // The home file's own entries, one of them named as one of a.yaml's.
  Config own;
  own.clusters["home-c"].server = "https://home";
  own.clusters["shared"].server = "https://home-shared";
  own.users["home-u"];
  own.contexts["home-ctx"].cluster = "home-c";
  own.contexts["home-ctx"].user = "home-u";
  own.current_context = "home-ctx";
  own.preferences.colors = true;
  Config a;
  a.clusters["a-c"].server = "https://a";
  a.clusters["shared"].server = "https://a-shared";
  a.contexts["a-ctx"].cluster = "a-c";
  a.contexts["a-ctx"].user = "home-u";
  a.current_context = "a-ctx";
  const Config b = Configured();  // the plugin's user entry, and its contexts

  enum class Mode { kConfigure, kCredential };
  struct Case {
    const char* name;
    Mode mode;
    const char* kubeconfig;  // $A, $B, $HOME for the files, $D for their directory,
                             // in which "linked" links to .kube
    bool home_exists;
    Saved::Outcome outcome;
    bool home_read;
    const char* read_instead;  // "", "a" or "b"
  };
  using enum Mode;
  using enum Saved::Outcome;
  const Case cases[] = {
      {"configure, home not listed", kConfigure, "$A:$B", true, kWritten, false, ""},
      {"configure, home after a", kConfigure, "$A:$HOME:$B", true, kWritten, true, "a"},
      {"configure, home first", kConfigure, "$HOME:$A:$B", true, kWritten, true, ""},
      {"configure, home listed but missing", kConfigure, "$A:$HOME", false, kWritten, true, "a"},
      {"credential, entry before home", kCredential, "$B:$HOME", true, kNotReadBack, true, "b"},
      {"credential, home not listed", kCredential, "$A:$B", true, kNotReadBack, false, "b"},
      {"credential, entry after home", kCredential, "$HOME:$A:$B", true, kWritten, true, ""},
      {"credential, home spelled another way", kCredential, "$D/.kube/../.kube/config:$B", true,
       kWritten, true, ""},
      {"credential, missing home spelled another way", kCredential, "$D/./.kube//config:$B", false,
       kWritten, true, ""},
      {"credential, missing home through a linked directory", kCredential, "$D/linked/config:$B",
       false, kWritten, true, ""},
      {"credential, the entry gone from every file", kCredential, "$A", true, kEntryChanged, true,
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string home = dir / ".kube/config", a_path = dir / "a.yaml", b_path = dir / "b.yaml";
    WriteFile(a_path, kc::Encode(a));
    WriteFile(b_path, kc::Encode(b));
    std::filesystem::create_directories(dir / ".kube");
    std::filesystem::create_directory_symlink(dir / ".kube", dir / "linked");
    if (tc.home_exists) WriteFile(home, kc::Encode(own));
    const std::string own_text = tc.home_exists ? kc::Encode(own) : "";
    std::string list = tc.kubeconfig;
    list = std::regex_replace(list, std::regex("\\$A"), a_path);
    list = std::regex_replace(list, std::regex("\\$B"), b_path);
    list = std::regex_replace(list, std::regex("\\$HOME"), home);
    list = std::regex_replace(list, std::regex("\\$D"), dir.path());
    platform::env::testing::FakeEnv env;
    env.Set("HOME", dir.path());
    env.Set("KUBECONFIG", list);

    RunChanges changes = CredentialRun(b, false);
    if (tc.mode == kConfigure) {
      changes = RunChanges{};
      changes.configure = RunChanges::Configure{kURL, "demo", "secret", "gamma", false};
      changes.token = "new-token";
    }
    auto saved = SaveRunChanges(changes, env);

    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(saved->outcome, tc.outcome);
    EXPECT_EQ(saved->home_read, tc.home_read);
    const std::string instead = std::string(tc.read_instead).empty()  ? ""
                                : tc.read_instead == std::string("a") ? a_path
                                                                      : b_path;
    EXPECT_EQ(saved->read_instead, instead);
    EXPECT_EQ(ReadText(a_path), kc::Encode(a));
    EXPECT_EQ(ReadText(b_path), kc::Encode(b));
    if (tc.outcome != kWritten) {
      EXPECT_EQ(test_support::ReadFile(home).value_or(""), own_text);
      continue;
    }
    auto written = kc::Decode(ReadText(home));
    ASSERT_TRUE(written) << written.error().Text();
    // Every entry the home file held is there as it was.
    for (const auto& [name, cluster] : tc.home_exists ? own.clusters : decltype(own.clusters){}) {
      EXPECT_EQ(written->clusters.at(name), cluster) << name;
    }
    if (tc.home_exists) {
      EXPECT_EQ(written->users.at("home-u"), own.users.at("home-u"));
      EXPECT_EQ(written->contexts.at("home-ctx"), own.contexts.at("home-ctx"));
      EXPECT_TRUE(written->preferences.colors);
    }
    EXPECT_EQ(Setting(*written, "token"), "new-token");
    if (tc.mode == kConfigure) {
      // It also holds what kubectl saw and it lacked, and the new context.
      EXPECT_EQ(written->clusters.at("a-c"), a.clusters.at("a-c"));
      EXPECT_EQ(written->contexts.count(contextName("demo")),
                list.find(b_path) != std::string::npos ? 1u : 0u);
      EXPECT_EQ(written->current_context, contextName("gamma"));
      EXPECT_EQ(Setting(*written, "project"), "gamma");
      continue;
    }
    // Credential mode: only the user entry, with its new token, is added.
    Config expected = tc.home_exists ? own : Config{};
    expected.kind = written->kind;
    expected.api_version = written->api_version;
    expected.users["openstack"] = written->users.at("openstack");
    EXPECT_EQ(*written, expected);
    Config entry = b;
    Set(entry, "token", "new-token");
    EXPECT_EQ(written->users.at("openstack"), entry.users.at("openstack"));
  }
}

// What a configure run would do to the home file is tried before it signs
// in: a context that the home file holds for another user refuses it then,
// though the file kubectl reads first names the plugin's user.
TEST(CheckRunChangesTest, RefusesBeforeTheSignInWhatTheSaveWouldRefuse) {
  TempDir dir;
  Config a;
  a.contexts[contextName("gamma")].user = "openstack";
  Config own;
  own.contexts[contextName("gamma")].user = "admin";
  WriteFile(dir / "a.yaml", kc::Encode(a));
  WriteFile(dir / ".kube/config", kc::Encode(own));
  platform::env::testing::FakeEnv env;
  env.Set("HOME", dir.path());
  RunChanges changes;
  changes.configure = RunChanges::Configure{kURL, "demo", "secret", "gamma", false};

  // Listed after a.yaml, or not at all: the home file is what is written.
  for (const std::string& list : {dir / "a.yaml" + ":" + dir / ".kube/config", dir / "a.yaml"}) {
    SCOPED_TRACE(list);
    env.Set("KUBECONFIG", list);
    auto refused = CheckRunChanges(changes, env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "The context " + contextName("gamma") +
                  " already exists but it is associated to a different user 'admin'. Please use "
                  "--force to overwrite the configuration.");
    EXPECT_EQ(ReadText(dir / ".kube/config"), kc::Encode(own)) << "it writes nothing";
  }
  changes.configure->force = true;
  EXPECT_TRUE(CheckRunChanges(changes, env));
}

}  // namespace
}  // namespace kubectl_plugins
