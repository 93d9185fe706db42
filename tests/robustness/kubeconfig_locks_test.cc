// The kubeconfig shared with kubectl and with other runs: changes that
// kubectl or another run reported done while a run signed in are still in the
// file afterwards; a burst of runs on a rejected token signs in once; runs
// killed at any step leave no lock that keeps kubectl out for good; kubectl's
// own lock is only ever waited for.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cmd/kubectl-plugins/run_changes.h"
#include "platform/env/testing/fake_env.h"
#include "platform/env/testing/faulty_env.h"
#include "platform/kubeconfig/decode.h"
#include "tests/robustness/robust_support.h"
#include "tests/support/files.h"
#include "tests/support/keystone.h"
#include "tests/support/kubectl.h"
#include "tests/support/signed_in.h"

namespace robustness {
namespace {

namespace fs = std::filesystem;
namespace kc = platform::kubeconfig;
using std::chrono::milliseconds;
using test_support::Describe;
using test_support::DirectoryNames;
using test_support::TempHome;
using Clock = std::chrono::steady_clock;

constexpr const char* kDemo = "demo@ondaria.test";
constexpr const char* kBeta = "beta@ondaria.test";
constexpr const char* kRejected = kRejectedToken;
milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

class KubeconfigLocksTest : public FixturePluginTest {
 protected:
  // A home configured by the plugin for project "demo", with a second context
  // for project "beta" that kubectl added, and a token Keystone rejects: the
  // next credential run signs in and writes.
  void SetUp() override {
    FixturePluginTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(ConfigureWithRejectedToken(plugin_, home_.Kubeconfig(), Env()).empty());
    const auto added = Kubectl({"config", "set-context", kBeta, "--cluster=ondaria.test",
                                "--user=openstack", "--namespace=beta"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    base_ = ReadFile(home_.Kubeconfig()).value_or("");
    WriteBase();
  }

  void WriteBase() {
    WriteFile(home_.Kubeconfig(), base_);
    ASSERT_EQ(::chmod(home_.Kubeconfig().c_str(), 0600), 0);
  }

  std::vector<EnvChange> Env() const { return RunEnv(home_, env_.ca_file); }
  ProcessResult Plugin(const std::vector<std::string>& args = {}) {
    return RunPlugin(plugin_, args, Env());
  }
  ProcessResult Kubectl(const std::vector<std::string>& args) {
    return test_support::RunKubectl(home_, args);
  }

  kc::Config Now() {
    auto config = kc::Decode(ReadFile(home_.Kubeconfig()).value_or(""));
    EXPECT_TRUE(config) << config.error().Text();
    return config.value_or(kc::Config{});
  }
  static std::string Setting(const kc::Config& config, std::string_view key) {
    const auto user = config.users.find("openstack");
    if (user == config.users.end() || !user->second.exec || !user->second.exec->env) return "";
    for (const auto& var : *user->second.exec->env) {
      if (var.name == key) return var.value;
    }
    return "";
  }

  // Whether the kubeconfig is the base file, or holds what it holds with
  // only a new token (written in our own layout, not kubectl's).
  bool WholeOldOrNew(const std::string& text) const {
    if (text == base_) return true;
    auto now = kc::Decode(text);
    auto expected = kc::Decode(ReplaceAll(base_, kRejected, StoredToken(text)));
    return now && expected && *now == *expected;
  }

  // The files beside the kubeconfig that hold the password or one of tokens.
  // Only a temporary file named in the instant before it replaces the
  // kubeconfig may: the run that meets the lock its killed writer left
  // removes it with the lock.
  std::vector<std::string> SecretHolders(const std::vector<std::string>& tokens) {
    std::vector<std::string> secrets = tokens;
    secrets.push_back("secret");
    std::vector<std::string> holders;
    const std::string dir = home_.Path() + "/.kube";
    for (const auto& name : DirectoryNames(dir)) {
      if (name == "config") continue;
      const std::string path = dir + "/" + name;
      const std::string content = fs::is_symlink(fs::symlink_status(path))
                                      ? fs::read_symlink(path).string()
                                      : ReadFile(path).value_or("");
      if (!KeepsSecrets(content, secrets)) holders.push_back(name);
    }
    return holders;
  }
  static bool OnlyTemporaries(const std::vector<std::string>& names) {
    return std::ranges::all_of(names, [](const auto& n) { return n.starts_with("config.tmp-"); });
  }

  TempHome home_;
  std::string base_;
};

// kubectl and another run change the file while a credential run signs in.
// Every change reported done is in the file afterwards, and the token stored
// is always one of the project the entry names. Enough rounds that a run
// which rewrites the file it read at its start loses some.
TEST_F(KubeconfigLocksTest, ChangesMadeWhileARunSignsInAreKept) {
  // How long a sign-in run and kubectl take here, to spread the neighbour's
  // start over the run's window between its read and its write.
  const auto plugin_start = Clock::now();
  ASSERT_EQ(Plugin().exit_code, 0);
  const milliseconds plugin_length = Since(plugin_start);
  WriteBase();
  const auto kubectl_start = Clock::now();
  ASSERT_EQ(Kubectl({"config", "use-context", kDemo}).exit_code, 0);
  const milliseconds kubectl_length = Since(kubectl_start);
  std::cout << "a sign-in run takes " << plugin_length.count() << " ms, kubectl "
            << kubectl_length.count() << " ms\n";

  struct Neighbour {
    const char* name;
    std::function<ProcessResult(int)> run;
    std::function<bool(const ProcessResult&)> reported_done;
    std::function<bool(const kc::Config&, int)> kept;
    milliseconds length;
  };
  const auto kubectl_done = [](const ProcessResult& r) { return r.exit_code == 0; };
  const Neighbour neighbours[] = {
      {"kubectl config use-context",
       [&](int) {
         return Kubectl({"config", "use-context", kBeta});
       },
       kubectl_done, [](const kc::Config& c, int) { return c.current_context == kBeta; },
       kubectl_length},
      {"kubectl config set-context --namespace",
       [&](int round) {
         return Kubectl(
             {"config", "set-context", "--current", fmt::format("--namespace=ns-{}", round)});
       },
       kubectl_done,
       [](const kc::Config& c, int round) {
         return c.contexts.at(kDemo).namespace_ == fmt::format("ns-{}", round);
       },
       kubectl_length},
      {"a run configuring project beta", [&](int) { return Plugin(ConfigureArgs("beta")); },
       [](const ProcessResult& r) { return r.out == "kubectl configured correctly\n"; },
       [](const kc::Config& c, int) {
         return c.current_context == kBeta && Setting(c, "project") == "beta";
       },
       plugin_length},
  };

  constexpr int kRounds = 14;
  std::mt19937 random(19);
  int lost = 0, lost_tokens = 0, refused = 0, failed_runs = 0;
  for (const auto& neighbour : neighbours) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("{}, round {}", neighbour.name, round));
      WriteBase();
      // The neighbour starts from its own length before the run up to the
      // run's length after it: its write falls into the run's window often.
      std::uniform_int_distribution<long> offset(-neighbour.length.count(), plugin_length.count());
      const long lead = offset(random);
      auto credential = std::async(std::launch::async, [&] {
        if (lead < 0) std::this_thread::sleep_for(milliseconds(-lead));
        return Plugin();
      });
      if (lead > 0) std::this_thread::sleep_for(milliseconds(lead));
      const ProcessResult other = neighbour.run(round);
      const ProcessResult run = credential.get();

      // A run that read half of kubectl's rewrite in place fails here.
      EXPECT_EQ(run.exit_code, 0) << Describe(run) << run.err;
      failed_runs += run.exit_code != 0;
      EXPECT_TRUE(run.exit_code != 0 || test_support::TokenProject(env_, RecordToken(run.out)))
          << "printed a token Keystone rejects";
      const kc::Config now = Now();
      if (neighbour.reported_done(other)) {
        if (!neighbour.kept(now, round)) ++lost;
        EXPECT_TRUE(neighbour.kept(now, round)) << "a change reported done was lost";
      } else {
        EXPECT_TRUE(Contains(other.err, "file exists"))
            << Describe(other) << other.out << other.err;
        ++refused;
      }
      const auto project = test_support::TokenProject(env_, Setting(now, "token"));
      EXPECT_TRUE(project) << "the stored token is rejected: the new one was lost";
      if (project) {
        EXPECT_EQ(project->name, Setting(now, "project")) << "a token of another project";
      }
      lost_tokens += !project || project->name != Setting(now, "project");
      EXPECT_FALSE(fs::exists(fs::symlink_status(home_.Kubeconfig() + ".lock")));
    }
  }
  std::cout << 3 * kRounds << " rounds: changes reported done but lost " << lost
            << ", stored tokens lost or of another project " << lost_tokens
            << ", refused (kubectl's \"file exists\") " << refused << ", failed runs "
            << failed_runs << "\n";
}

TEST_F(KubeconfigLocksTest, TwentyRunsOnARejectedTokenSignInOnce) {
  constexpr int kRuns = 20;
  const int before = test_support::SignInsLogged(env_);
  std::vector<std::future<ProcessResult>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::async(std::launch::async, [&] { return Plugin(); }));
  }
  std::vector<std::string> printed;
  for (auto& run : runs) {
    const ProcessResult result = run.get();
    EXPECT_EQ(result.exit_code, 0) << Describe(result) << result.err;
    printed.push_back(RecordToken(result.out));
  }
  // nginx logs a request just after its answer has gone out.
  std::this_thread::sleep_for(milliseconds(300));
  const int sign_ins = test_support::SignInsLogged(env_) - before;
  std::cout << kRuns << " runs on a rejected token: " << sign_ins << " sign-ins at Keystone\n";
  EXPECT_EQ(sign_ins, 1);
  for (const auto& token : printed) {
    EXPECT_TRUE(test_support::TokenProject(env_, token)) << "printed a token Keystone rejects";
  }
  EXPECT_EQ(Setting(Now(), "token"), printed.front());
  EXPECT_EQ(DirectoryNames(home_.Path() + "/.kube"), std::vector<std::string>{"config"});
}

// The write of a credential run (locks, reload, write, unlock) killed at each
// of its steps in turn, through the file system seam: the file is the old one
// or the new one, whole; nothing beside it holds a secret; after the next run
// kubectl can change the file again, and no lock is left.
TEST_F(KubeconfigLocksTest, AWriteKilledAtEveryStepLeavesNoTrap) {
  auto issued = test_support::IssueToken(env_, "demo", "secret", "demo");
  ASSERT_TRUE(issued);
  auto base = kc::Decode(base_);
  ASSERT_TRUE(base);
  const auto changes = test_support::SignedIn(*base, *issued);

  // The child: the write with the process killing itself at step `kill_at`
  // (0: never). Returns how it ended and the steps it took.
  const auto write = [&](int kill_at) {
    int steps[2];
    EXPECT_EQ(::pipe(steps), 0);
    const pid_t child = fork();
    if (child == 0) {
      ::close(steps[0]);
      platform::env::testing::FaultyEnv faulty;
      faulty.KillAt(kill_at);
      platform::env::testing::FakeEnv env(faulty);
      env.Set("HOME", home_.Path());
      const bool saved = kubectl_plugins::SaveRunChanges(changes, env).has_value();
      const int taken = static_cast<int>(faulty.Steps().size());
      (void)!::write(steps[1], &taken, sizeof taken);
      _exit(saved ? 0 : 1);
    }
    ::close(steps[1]);
    int taken = 0;
    (void)!::read(steps[0], &taken, sizeof taken);
    ::close(steps[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::pair(status, taken);
  };

  const auto [clean, step_count] = write(0);
  ASSERT_TRUE(WIFEXITED(clean) && WEXITSTATUS(clean) == 0);
  const std::string written = ReadFile(home_.Kubeconfig()).value_or("");
  ASSERT_EQ(StoredToken(written), *issued);
  std::cout << "the write takes " << step_count << " steps\n";
  ASSERT_GT(step_count, 10);

  int named_copies = 0;
  for (int step = 1; step <= step_count; ++step) {
    SCOPED_TRACE(fmt::format("killed at step {} of {}", step, step_count));
    WriteBase();
    const auto [status, taken] = write(step);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const std::string text = ReadFile(home_.Kubeconfig()).value_or("");
    EXPECT_TRUE(text == base_ || text == written) << "a damaged kubeconfig:\n" << text;
    const auto holders = SecretHolders({*issued});
    EXPECT_TRUE(OnlyTemporaries(holders)) << ::testing::PrintToString(holders);
    named_copies += !holders.empty();

    const auto next = Plugin();
    ASSERT_EQ(next.exit_code, 0) << Describe(next) << next.err;
    EXPECT_TRUE(test_support::TokenProject(env_, RecordToken(next.out)));
    const auto kubectl = Kubectl({"config", "use-context", kBeta});
    EXPECT_EQ(kubectl.exit_code, 0) << kubectl.err;
    EXPECT_EQ(DirectoryNames(home_.Path() + "/.kube"), std::vector<std::string>{"config"});
    for (const auto& name : DirectoryNames(home_.Path() + "/.kube")) {
      if (name != "config") fs::remove(home_.Path() + "/.kube/" + name);
    }
  }
  std::cout << "kills that left the named copy, removed by the next run: " << named_copies << "\n";
}

// Real runs killed at random moments of a sign-in and its write: the same.
TEST_F(KubeconfigLocksTest, RunsKilledAtRandomMomentsLeaveNoTrap) {
  const auto start = Clock::now();
  ASSERT_EQ(Plugin().exit_code, 0);
  const milliseconds window = Since(start) + Since(start) / 4;
  constexpr int kKills = 30;
  std::mt19937 random(1919);
  std::uniform_int_distribution<long> delay(0, window.count());
  int left_locks = 0;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(fmt::format("kill {}", i));
    WriteBase();
    auto run = std::async(std::launch::async, [&] {
      test_support::ProcessOptions options;
      options.env = Env();
      options.timeout = milliseconds(delay(random));
      return test_support::RunProcess({plugin_}, options);
    });
    ASSERT_TRUE(run.get());
    const std::string text = ReadFile(home_.Kubeconfig()).value_or("");
    EXPECT_TRUE(WholeOldOrNew(text)) << "a damaged kubeconfig:\n" << text;
    const auto holders = SecretHolders({StoredToken(text)});
    EXPECT_TRUE(OnlyTemporaries(holders)) << ::testing::PrintToString(holders);
    left_locks += fs::exists(fs::symlink_status(home_.Kubeconfig() + ".lock"));

    ASSERT_EQ(Plugin().exit_code, 0);
    const auto kubectl = Kubectl({"config", "use-context", kBeta});
    EXPECT_EQ(kubectl.exit_code, 0) << kubectl.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_.Kubeconfig() + ".lock")));
    EXPECT_TRUE(SecretHolders({StoredToken(text)}).empty());
  }
  std::cout << kKills << " kills within " << window.count()
            << " ms; killed holding the lock: " << left_locks << "\n";
}

// A lock kubectl holds is never removed. A write waits for it (at most 5 s):
// configure mode then fails naming it, with nothing written; a credential
// run hands its new token to kubectl all the same and says why it kept it
// from the file. A run with a good token reads the file anyway and prints it.
TEST_F(KubeconfigLocksTest, KubectlsLockIsOnlyWaitedFor) {
  const std::string lock = home_.Kubeconfig() + ".lock";
  const std::string said = "could not lock the kubeconfig: " + lock +
                           " has been in place for over 5 s; remove it if no kubectl is running\n";
  for (const bool configure : {false, true}) {
    SCOPED_TRACE(configure ? "configure mode" : "credential mode");
    // Made anew: one 10 s old would be a lock that nobody uses.
    fs::remove(lock);
    ASSERT_TRUE(test_support::MakeKubectlLock(lock));
    const auto run = configure ? Plugin(ConfigureArgs("beta")) : Plugin();
    if (configure) {
      EXPECT_EQ(run.exit_code, 1) << Describe(run);
      EXPECT_EQ(run.out, said);
    } else {
      EXPECT_EQ(run.exit_code, 0) << Describe(run);
      EXPECT_TRUE(test_support::TokenProject(env_, RecordToken(run.out)));
      EXPECT_EQ(run.err, std::string(test_support::kTokenNotSaved) + said);
    }
    EXPECT_EQ(ReadFile(home_.Kubeconfig()), base_);
    EXPECT_TRUE(fs::exists(lock));
  }

  auto issued = test_support::IssueToken(env_, "demo", "secret", "demo");
  ASSERT_TRUE(issued);
  WriteFile(home_.Kubeconfig(), ReplaceAll(base_, kRejected, *issued));
  const auto good = Plugin();
  EXPECT_EQ(good.exit_code, 0) << good.err;
  EXPECT_EQ(RecordToken(good.out), *issued);
  EXPECT_TRUE(fs::exists(lock));
}

// KUBECONFIG names two files and not the home file: the configuration loaded
// from both is written into the home file, and both files are locked for it.
TEST_F(KubeconfigLocksTest, TwoKubeconfigFilesAndTheHomeFileAreLockedTogether) {
  fs::remove(home_.Kubeconfig());
  const std::string a = home_.Path() + "/a.yaml", b = home_.Path() + "/b.yaml";
  const std::string a_text =
      "apiVersion: v1\nkind: Config\nclusters:\n- name: from-a\n  cluster:\n    server: "
      "https://a.test\ncurrent-context: ''\n";
  const std::string b_text =
      "apiVersion: v1\nkind: Config\nclusters:\n- name: from-b\n  cluster:\n    server: "
      "https://b.test\n";
  WriteFile(a, a_text);
  WriteFile(b, b_text);
  auto env = Env();
  env.emplace_back("KUBECONFIG", a + ":" + b);

  ASSERT_TRUE(test_support::MakeKubectlLock(a + ".lock"));
  const auto blocked = RunPlugin(plugin_, ConfigureArgs(), env);
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_TRUE(Contains(blocked.out, a + ".lock")) << blocked.out;
  EXPECT_FALSE(fs::exists(home_.Kubeconfig()));
  fs::remove(a + ".lock");

  const auto run = RunPlugin(plugin_, ConfigureArgs(), env);
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const kc::Config home = Now();
  EXPECT_EQ(home.clusters.count("from-a"), 1u);
  EXPECT_EQ(home.clusters.count("from-b"), 1u);
  EXPECT_EQ(home.current_context, kDemo);
  EXPECT_EQ(ReadFile(a), a_text);
  EXPECT_EQ(ReadFile(b), b_text);
  EXPECT_EQ(DirectoryNames(home_.Path()), (std::vector<std::string>{".kube", "a.yaml", "b.yaml"}));
}

// A read-only ~/.kube takes no lock files, kubectl's or ours: the run locks
// the kubeconfig itself for its rewrite in place, so two such writers take
// turns.
TEST_F(KubeconfigLocksTest, InAReadOnlyDirectoryTheFileItselfIsLocked) {
  fs::copy_file(env_.ca_file, home_.Path() + "/ca.pem");
  GiveToNobody(home_.Path());
  fs::permissions(home_.Path() + "/.kube", fs::perms::owner_read | fs::perms::owner_exec);
  const int held = ::open(home_.Kubeconfig().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto run = std::async(std::launch::async, [&] {
    auto result = RunPlugin(plugin_, {}, RunEnv(home_, home_.Path() + "/ca.pem"), AsNobody());
    return std::pair(result, Clock::now());
  });
  std::this_thread::sleep_for(milliseconds(1500));
  const auto released = Clock::now();
  ::close(held);
  const auto [result, ended] = run.get();

  EXPECT_EQ(result.exit_code, 0) << Describe(result) << result.err;
  EXPECT_TRUE(ended > released) << "wrote while another writer held the file";
  EXPECT_TRUE(
      test_support::TokenProject(env_, StoredToken(ReadFile(home_.Kubeconfig()).value_or(""))));
  EXPECT_EQ(DirectoryNames(home_.Path() + "/.kube"), std::vector<std::string>{"config"});
  fs::permissions(home_.Path() + "/.kube", fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace
}  // namespace robustness
