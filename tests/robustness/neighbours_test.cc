// kubectl commands beside neighbours that crash, sleep or keep their own
// files: the real kubectl runs the plugin against the Kubernetes API stand-in
// while a lock that nobody uses stands, while a run is stopped in the middle
// of what it holds, and with KUBECONFIG lists; every command gets a token
// Keystone takes, and no file loses what it held.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kubectl-plugins/run_changes.h"
#include "platform/env/testing/fake_env.h"
#include "platform/env/testing/faulty_env.h"
#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/turn_lock.h"
#include "tests/robustness/robust_support.h"
#include "tests/support/files.h"
#include "tests/support/keystone.h"
#include "tests/support/signed_in.h"

namespace robustness {
namespace {

namespace fs = std::filesystem;
namespace kc = platform::kubeconfig;
using test_support::Describe;
using test_support::DirectoryNames;
using test_support::TempHome;

const std::string kNotSaved(test_support::kTokenNotSaved);

class NeighboursTest : public FixturePluginTest {
 protected:
  // The plugin's kubeconfig for project "demo", as configure mode writes it,
  // with a token Keystone rejects: the next credential run signs in.
  void SetUp() override {
    FixturePluginTest::SetUp();
    if (HasFatalFailure()) return;
    plugin_config_ = ConfigureWithRejectedToken(plugin_, home_.Kubeconfig(), Env());
  }

  // HOME, the plugin on PATH (as kubectl finds it), and KUBECONFIG if given.
  std::vector<EnvChange> Env(const std::optional<std::string>& kubeconfig = std::nullopt) const {
    auto env = home_.Env();
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", env_.plugin_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    if (kubeconfig) env.emplace_back("KUBECONFIG", *kubeconfig);
    return env;
  }

  ProcessResult Kubectl(const std::vector<std::string>& args,
                        const std::optional<std::string>& kubeconfig = std::nullopt) const {
    std::vector<std::string> argv{"kubectl"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ProcessOptions options;
    options.env = Env(kubeconfig);
    auto run = test_support::RunProcess(argv, options);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : ProcessResult{};
  }

  // What kubectl sees in one file alone.
  nlohmann::json ViewOf(const std::string& file) const {
    const auto view = Kubectl({"config", "view", "--raw", "-o", "json"}, file);
    EXPECT_EQ(view.exit_code, 0) << view.err;
    return nlohmann::json::parse(view.out, nullptr, false);
  }

  // The token stored in the kubeconfig's plugin entry, which Keystone must take.
  ::testing::AssertionResult StoresAValidToken(const std::string& file) const {
    const std::string token = StoredToken(ReadFile(file).value_or(""));
    if (auto project = test_support::TokenProject(env_, token); !project) {
      return ::testing::AssertionFailure() << "stored token rejected: " << token;
    }
    return ::testing::AssertionSuccess();
  }

  std::string Lock() const { return home_.Kubeconfig() + ".lock"; }

  // What stands beside the kubeconfig, but kubectl's discovery cache.
  std::vector<std::string> Beside() const {
    auto names = DirectoryNames(home_.Path() + "/.kube");
    std::erase(names, "cache");
    return names;
  }

  TempHome home_;
  std::string plugin_config_;
};

// kubectl was killed while it held its lock, five minutes ago. A credential
// run signs in and hands over its token, says it could not save it, and
// leaves the file and the lock as they are; configure mode fails before it
// signs in; ten kubectl commands at once all succeed.
TEST_F(NeighboursTest, AKubectlLockLeftBehindFailsNoCommand) {
  ASSERT_TRUE(test_support::MakeKubectlLock(Lock()));
  ASSERT_TRUE(test_support::SetAge(Lock(), std::chrono::seconds(300)));
  const std::string said = "could not lock the kubeconfig: " + Lock() +
                           " has been in place for 5 min [0-9]+ s; remove it if no kubectl is "
                           "running\n";

  const auto run = RunPlugin(plugin_, {}, Env());
  EXPECT_EQ(run.exit_code, 0) << Describe(run) << run.err;
  EXPECT_TRUE(test_support::TokenProject(env_, RecordToken(run.out)));
  EXPECT_THAT(run.err, ::testing::MatchesRegex(kNotSaved + said));
  EXPECT_EQ(ReadFile(home_.Kubeconfig()), plugin_config_);

  const int sign_ins = test_support::SignInsLogged(env_);
  const auto configure = RunPlugin(plugin_, ConfigureArgs("beta"), Env());
  EXPECT_EQ(configure.exit_code, 1) << Describe(configure);
  EXPECT_THAT(configure.out, ::testing::MatchesRegex(said));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nginx logs after answering
  EXPECT_EQ(test_support::SignInsLogged(env_), sign_ins) << "configure mode signed in";
  EXPECT_EQ(ReadFile(home_.Kubeconfig()), plugin_config_);

  constexpr int kCommands = 10;
  std::vector<std::future<ProcessResult>> commands;
  for (int i = 0; i < kCommands; ++i) {
    commands.push_back(std::async(std::launch::async, [&] {
      return Kubectl({"get", "namespaces"});
    }));
  }
  for (auto& command : commands) {
    const ProcessResult result = command.get();
    EXPECT_EQ(result.exit_code, 0) << Describe(result) << result.err;
    EXPECT_THAT(result.out, ::testing::HasSubstr("veltra-e2e"));
  }
  EXPECT_EQ(ReadFile(home_.Kubeconfig()), plugin_config_);
  EXPECT_EQ(Beside(), (std::vector<std::string>{"config", "config.lock"}));
}

// A run suspended (Ctrl-Z) in the middle of its write holds the sign-in turn
// and kubectl's lock. A kubectl command meanwhile gets its token without
// waiting for it; when the stopped run goes on, it finishes its write whole.
TEST_F(NeighboursTest, ARunStoppedInItsWriteHoldsNobodyUp) {
  const auto issued = test_support::IssueToken(env_, "demo", "secret", "demo");
  ASSERT_TRUE(issued);
  auto read = kc::Decode(plugin_config_);
  ASSERT_TRUE(read);
  const auto theirs = test_support::SignedIn(*read, *issued);
  test_support::StoppedChild stopped([&] {
    platform::env::testing::FaultyEnv stops;
    stops.Before(platform::env::testing::FileStep::kRename, 1, [] { test_support::StopHere(); });
    platform::env::testing::FakeEnv env(stops);
    env.Set("HOME", home_.Path());
    bool saved = false;
    {
      auto turn =
          kc::TurnLock::Take(home_.Kubeconfig() + ".veltra-signin", std::chrono::seconds(1), env);
      saved = kubectl_plugins::SaveRunChanges(theirs, env).has_value();
    }
    std::fflush(nullptr);
    _exit(saved ? 0 : 4);
  });
  ASSERT_TRUE(stopped.stopped());

  const auto command = Kubectl({"get", "namespaces"});
  EXPECT_EQ(command.exit_code, 0) << Describe(command) << command.err;
  EXPECT_THAT(command.err, ::testing::HasSubstr(kNotSaved));
  EXPECT_THAT(command.err, ::testing::HasSubstr("which is stopped"));
  EXPECT_EQ(ReadFile(home_.Kubeconfig()), plugin_config_);

  EXPECT_EQ(stopped.Continue(), 0);
  EXPECT_EQ(StoredToken(ReadFile(home_.Kubeconfig()).value_or("")), *issued);
  EXPECT_EQ(Beside(), std::vector<std::string>{"config"});
  const auto after = Kubectl({"get", "namespaces"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.err, "");
}

// KUBECONFIG lists, through the real kubectl: the home file keeps every entry
// it held (as kubectl shows the home file alone); the listed files are never
// written; what kubectl would not see is said on standard error.
TEST_F(NeighboursTest, KubeconfigListsLoseNothing) {
  const std::string dir = home_.Path();
  const std::string a = dir + "/a.yaml", b = dir + "/b.yaml", home = home_.Kubeconfig();
  // The home file's own entries; "shared" is also a name in a.yaml.
  const std::string own =
      "apiVersion: v1\nkind: Config\n"
      "clusters:\n- name: home-c\n  cluster:\n    server: https://home.test\n"
      "- name: shared\n  cluster:\n    server: https://home-shared.test\n"
      "users:\n- name: home-u\n  user:\n    token: home-token\n"
      "contexts:\n- name: home-ctx\n  context:\n    cluster: home-c\n    user: home-u\n"
      "current-context: home-ctx\n"
      "preferences:\n  colors: true\n";
  const std::string a_text =
      "apiVersion: v1\nkind: Config\n"
      "clusters:\n- name: a-c\n  cluster:\n    server: https://a.test\n"
      "- name: shared\n  cluster:\n    server: https://a-shared.test\n"
      "contexts:\n- name: a-ctx\n  context:\n    cluster: a-c\n    user: home-u\n"
      "current-context: a-ctx\n";

  enum class Run { kConfigure, kKubectlGet };
  struct Case {
    const char* name;
    const char* list;  // a, b, home for the files
    std::string b_text;
    std::string home_text;  // "" for none
    Run run;
    std::string said;  // on standard error, a pattern
  };
  const std::string b_small =
      "apiVersion: v1\nkind: Config\nclusters:\n- name: b-c\n  cluster:\n    server: "
      "https://b.test\n";
  const Case cases[] = {
      {"configure, home not listed", "a:b", b_small, own, Run::kConfigure,
       ".*kubectl-veltra: the configuration is in " + home +
           ", which KUBECONFIG does not name, so kubectl does not read it; to use it: export "
           "KUBECONFIG=" +
           home + ":\\$KUBECONFIG\n"},
      {"configure, home after a", "a:home", b_small, own, Run::kConfigure,
       ".*kubectl-veltra: the configuration is in " + home + ", but " + a +
           " comes before it in KUBECONFIG and overrides it; to use it: export KUBECONFIG=" + home +
           ":\\$KUBECONFIG\n"},
      {"the user entry in b, before home", "b:home", plugin_config_, own, Run::kKubectlGet,
       ".*" + kNotSaved + "the user entry \"openstack\" is read from " + b +
           ", which is never written; keep it in " + home + ", listed first in KUBECONFIG\n"},
      {"the user entry in b, home not listed", "b:a", plugin_config_, own, Run::kKubectlGet,
       ".*" + kNotSaved + "the user entry \"openstack\" is read from " + b +
           ", which is never written; keep it in " + home + ", listed first in KUBECONFIG\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(home);
    if (!tc.home_text.empty()) WriteFile(home, tc.home_text);
    WriteFile(a, a_text);
    WriteFile(b, tc.b_text);
    const auto home_before = tc.home_text.empty() ? nlohmann::json() : ViewOf(home);
    std::string list;
    for (std::size_t at = 0; at < std::string_view(tc.list).size();) {
      const std::string_view rest = std::string_view(tc.list).substr(at);
      const std::string_view name = rest.substr(0, rest.find(':'));
      list += name == "a" ? a : name == "b" ? b : home;
      at += name.size() + 1;
      if (at <= std::string_view(tc.list).size()) list += ':';
    }

    const auto result =
        tc.run == Run::kConfigure
            ? Kubectl({"veltra", "-user", "demo", "-password", "secret", "-project", "demo"}, list)
            : Kubectl({"get", "namespaces"}, list);

    EXPECT_EQ(result.exit_code, 0) << Describe(result) << result.out << result.err;
    EXPECT_THAT(result.err, ::testing::MatchesRegex(tc.said));
    EXPECT_EQ(ReadFile(a), a_text);
    EXPECT_EQ(ReadFile(b), tc.b_text);
    if (tc.run == Run::kKubectlGet) {
      EXPECT_THAT(result.out, ::testing::HasSubstr("veltra-e2e"));
      EXPECT_EQ(ReadFile(home).value_or(""), tc.home_text) << "the home file was written";
      continue;
    }
    EXPECT_EQ(result.out, "kubectl configured correctly\n");
    // Every entry the home file held, as kubectl shows it, is still there.
    const auto home_after = ViewOf(home);
    for (const char* list_key : {"clusters", "users", "contexts"}) {
      for (const auto& entry : home_before[list_key]) {
        const auto now = std::ranges::find_if(
            home_after[list_key], [&](const auto& e) { return e["name"] == entry["name"]; });
        ASSERT_NE(now, home_after[list_key].end()) << entry["name"] << " is gone";
        EXPECT_EQ(*now, entry) << entry["name"] << " changed";
      }
    }
    EXPECT_EQ(home_after["preferences"], home_before["preferences"]);
    EXPECT_EQ(home_after["current-context"], "demo@ondaria.test");
  }
}

}  // namespace
}  // namespace robustness
