// Runs that overlap or die halfway: the kubeconfig is always whole, either the
// file as it was or the file with a new token, and it ends up holding a token
// that Keystone accepts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/robust_support.h"
#include "tests/support/files.h"
#include "tests/support/keystone.h"

// POSIX leaves it to the program to declare this; Start copies the inherited variables from it.
extern char** environ;

namespace robustness {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::Describe;
using test_support::DirectoryNames;
using test_support::TempHome;
using Clock = std::chrono::steady_clock;

// Each test starts from a configured home whose stored token Keystone has revoked. before_ and
// old_token_ record that state, and the tests measure later kubeconfigs against them.
class InterruptedRunsTest : public FixturePluginTest {
 protected:
  void SetUp() override {
    FixturePluginTest::SetUp();
    if (HasFatalFailure()) return;
    const auto configured = RunPlugin(plugin_, ConfigureArgs(), RunEnv(home_, env_.ca_file));
    ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
    before_ = ReadFile(home_.Kubeconfig()).value_or("");
    old_token_ = StoredToken(before_);
    ASSERT_FALSE(old_token_.empty());
    // From now on every credential-mode run must sign in again and write.
    ASSERT_TRUE(test_support::RevokeToken(env_, old_token_));
  }

  // The token of the kubeconfig as a run left it: `before_` with only the
  // token changed, or "" when the text is anything else.
  std::string NewTokenIn(const std::string& text) const {
    const std::string token = StoredToken(text);
    // Putting the found token into before_ must give the text byte for byte, so a truncated or
    // otherwise changed file yields "". An unchanged file yields old_token_, so callers rule that
    // out themselves.
    if (token.empty() || ReplaceAll(before_, old_token_, token) != text) return "";
    return token;
  }

  // Starts a credential-mode run with its output thrown away.
  pid_t Start() {
    std::vector<std::string> vars = {"HOME=" + home_.Path(), "SSL_CERT_FILE=" + env_.ca_file};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view var(*e);
      // HOME and SSL_CERT_FILE are set above and KUBECONFIG is dropped, so that an inherited value
      // cannot lead the run to a kubeconfig outside home_.
      if (!var.starts_with("HOME=") && !var.starts_with("KUBECONFIG=") &&
          !var.starts_with("SSL_CERT_FILE=")) {
        vars.emplace_back(var);
      }
    }
    std::vector<char*> envp;
    // The pointers lead into the strings of vars, so they are taken only once vars has stopped
    // growing.
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string program = plugin_;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and may leave pid unset on failure, hence the
    // explicit -1 below. The caller must reap a started run with waitpid.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return rc == 0 ? pid : -1;
  }

  TempHome home_;
  std::string before_;
  std::string old_token_;
};

TEST_F(InterruptedRunsTest, TwentyRunsAtOnceAgainstAnExpiredToken) {
  constexpr int kRuns = 20;
  std::vector<std::future<ProcessResult>> runs;
  for (int i = 0; i < kRuns; ++i) {
    // launch::async gives each run its own thread; the default policy could defer them and run
    // them one by one in get().
    runs.push_back(std::async(std::launch::async,
                              [&] { return RunPlugin(plugin_, {}, RunEnv(home_, env_.ca_file)); }));
  }
  int printed = 0;
  // Collecting every result first means that none of these runs is still writing when the file is
  // read below.
  for (auto& future : runs) {
    const ProcessResult run = future.get();
    if (run.exit_code == 0) {
      ++printed;
      const std::string token = RecordToken(run.out);
      ASSERT_FALSE(token.empty()) << run.out;
      EXPECT_TRUE(test_support::TokenProject(env_, token)) << "printed a token Keystone rejects";
    } else {
      EXPECT_EQ(run.exit_code, 1) << Describe(run);
      EXPECT_EQ(run.out, "");
      EXPECT_FALSE(run.err.empty());
    }
  }
  std::cout << printed << " of " << kRuns << " runs printed a token\n";
  EXPECT_GT(printed, 0);

  const auto after = ReadFile(home_.Kubeconfig()).value_or("");
  const std::string stored = NewTokenIn(after);
  ASSERT_FALSE(stored.empty()) << after;
  EXPECT_NE(stored, old_token_);
  EXPECT_TRUE(test_support::TokenProject(env_, stored));
  EXPECT_EQ(FileMode(home_.Kubeconfig()), 0600);
  EXPECT_EQ(DirectoryNames(home_.Path() + "/.kube"), std::vector<std::string>{"config"})
      << "left behind";
  // The next run finds the stored token good and prints it.
  const auto next = RunPlugin(plugin_, {}, RunEnv(home_, env_.ca_file));
  EXPECT_EQ(RecordToken(next.out), stored) << next.out << next.err;
}

TEST_F(InterruptedRunsTest, RunsKilledDuringARefreshLeaveTheOldOrTheNewFile) {
  constexpr int kKills = 200;
  // Spread the kills over a whole sign-in and write, as long as one takes here.
  const auto start = Clock::now();
  const auto timed = RunPlugin(plugin_, {}, RunEnv(home_, env_.ca_file));
  const auto run_length = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  ASSERT_EQ(timed.exit_code, 0) << timed.err;
  // A quarter more than one run, at most 300 ms: a run of 120 ms gives a window of 150 ms, while
  // 280 ms would give 350 and is cut to 300.
  const milliseconds window = std::min(milliseconds(300), run_length + run_length / 4);
  std::cout << "a refresh takes " << run_length.count() << " ms; kills within " << window.count()
            << " ms\n";

  std::mt19937 random(20261216);
  std::uniform_int_distribution<long> delay(0, window.count());
  int kept_old = 0;
  int got_new = 0;
  int finished_first = 0;
  int temporaries_left = 0;
  std::set<std::string> tokens;
  for (int i = 0; i < kKills; ++i) {
    // The revoked token goes back in each time, so every run has to sign in and write again.
    WriteFile(home_.Kubeconfig(), before_);
    ASSERT_EQ(::chmod(home_.Kubeconfig().c_str(), 0600), 0);
    const pid_t pid = Start();
    // Also guards the kill below: a pid of -1 would send SIGKILL to every process this user may
    // signal.
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(milliseconds(delay(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Once reaped, the run can no longer touch the file. Until then its pid cannot be reused, so a
    // kill that comes after the exit hits no other process.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFSIGNALED(status)) ++finished_first;

    const auto text = ReadFile(home_.Kubeconfig());
    ASSERT_TRUE(text) << "kill " << i << " left no kubeconfig";
    if (*text == before_) {
      ++kept_old;
    } else {
      const std::string token = NewTokenIn(*text);
      ASSERT_FALSE(token.empty()) << "kill " << i << " left a damaged kubeconfig:\n" << *text;
      tokens.insert(token);
      ++got_new;
    }
    ASSERT_EQ(FileMode(home_.Kubeconfig()), 0600);
    // SIGKILL leaves a run no chance to clean up, so leftovers are counted rather than failed, and
    // removed to give the next round a clean directory.
    for (const auto& entry : fs::directory_iterator(home_.Path() + "/.kube")) {
      if (entry.path().filename() != "config") {
        ++temporaries_left;
        fs::remove(entry.path());
      }
    }
  }
  std::cout << kKills << " kills: old file " << kept_old << ", new file " << got_new
            << ", finished before the kill " << finished_first << ", temporaries left "
            << temporaries_left << "\n";
  // The set holds each new token once. Keystone is asked only after the last kill, so a token
  // written in an early round must still be good after all later sign-ins.
  for (const auto& token : tokens) {
    EXPECT_TRUE(test_support::TokenProject(env_, token)) << "a stored token Keystone rejects";
  }
}

}  // namespace
}  // namespace robustness
