// Whole credential runs of the command in this test's own process, against
// the Keystone fixture, with the run's files, environment variables and time
// in the test's hand (FakeEnv over FaultyEnv): what the run prints, what the
// kubeconfig holds afterwards, and that nothing else was written.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cmd/kubectl-plugins/command.h"
#include "cmd/kubectl-plugins/kubeconfig.h"
#include "cmd/kubectl-plugins/kubectl_veltra.h"
#include "cmd/kubectl-plugins/run_changes.h"
#include "platform/env/testing/fake_env.h"
#include "platform/env/testing/faulty_env.h"
#include "platform/kubeconfig/encode.h"
#include "platform/kubeconfig/lock_holder.h"
#include "platform/kubeconfig/turn_lock.h"
#include "tests/support/exec_record.h"
#include "tests/support/files.h"
#include "tests/support/fixture_env.h"
#include "tests/support/keystone.h"
#include "tests/support/process.h"
#include "tests/support/signed_in.h"
#include "tests/support/temp_dir.h"

namespace kubectl_plugins {
namespace {

namespace kc = platform::kubeconfig;
using platform::env::testing::FakeEnv;
using platform::env::testing::FaultyEnv;
using platform::env::testing::FileStep;
using platform::env::testing::StepName;
using test_support::DirectoryNames;
using test_support::ReadText;
using test_support::RecordLine;

struct Ran {
  platform::Result<int> status;
  std::string out;
  std::string err;
};

// A run with no arguments, as kubectl starts it, with its standard output
// and error captured.
Ran CredentialRun(platform::env::Env& env) {
  char program[] = "kubectl-veltra";
  char* argv[] = {program, nullptr};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto status = Main(1, argv, env);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return Ran{std::move(status), std::move(out), std::move(err)};
}

// The steps that change the file system.
bool Changes(FileStep step) {
  using enum FileStep;
  switch (step) {
    case kMakeDirectory:
    case kCreateUnnamed:
    case kCreateTemporary:
    case kOpenForRewrite:
    case kWrite:
    case kTruncate:
    case kChangeOwner:
    case kChangeMode:
    case kNameBeside:
    case kCreateSymlink:
    case kRename:
    case kRemove:
    case kOpenToLock:  // may make the file it opens
      return true;
    default:
      return false;
  }
}

// The names the run changed something under, in order.
std::vector<std::string> Changed(const FaultyEnv& files) {
  const auto steps = files.Steps();
  const auto names = files.Names();
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (Changes(steps[i])) changed.push_back(names[i]);
  }
  return changed;
}

// What a run does when one step of its write fails.
enum class Outcome {
  kNotSaved,    // the record; the file as it was; the step's error on standard error
  kWrites,      // the step is not needed, or has another way: the record and the new file
  kLeavesLock,  // the record and the new file; our lock stays, for the next run to remove
  kLeavesTurn,  // the record and the new file; the turn's empty file stays
};

// One step of the write of a run that signed in, and what its failure does.
struct WriteStep {
  const char* label;
  FileStep step;
  std::string_view name;  // under ~/.kube ("" for ~/.kube itself), or absolute
  int nth;                // the nth call of step on that name in the whole run
  Outcome outcome;
  // kNotSaved: the error the line names, with {0} for the step's name; the
  // system's reason follows it.
  const char* said = "";
};

void PrintTo(const WriteStep& step, std::ostream* out) { *out << step.label; }

using enum FileStep;
using enum Outcome;

// Every step of the write, in order (ARejectedTokenSignsIn... checks that the
// run takes exactly these).
const WriteStep kWritePath[] = {
    // kubectl's locks: the record of who holds them (read the second time: the
    // turn is signed with it first), the directory, the lock.
    {"HolderStat", kReadFile, "/proc/self/stat", 2, kWrites},
    {"HolderBootId", kReadFile, "/proc/sys/kernel/random/boot_id", 2, kWrites},
    {"HolderHost", kReadFile, "/proc/sys/kernel/hostname", 2, kWrites},
    {"HolderPidNamespace", kReadLink, "/proc/self/ns/pid", 2, kWrites},
    {"LockDirectory", kStat, "", 1, kWrites},
    {"LockKey", kStat, "", 2, kWrites},
    {"Lock", kCreateSymlink, "config.lock", 1, kNotSaved, "symlink {0}"},
    // The configuration loaded again under them.
    {"ReloadMigrationCheck", kStat, "config", 9, kNotSaved, "stat {0}"},
    {"ReloadExists", kStat, "config", 10, kWrites},
    {"ReloadOwnLockBefore", kStat, "", 3, kWrites},
    {"ReloadStatBefore", kStat, "config", 11, kWrites},
    {"ReloadRead", kReadFile, "config", 3, kNotSaved,
     "error loading config file \"{0}\": read {0}"},
    {"ReloadStatAfter", kStat, "config", 12, kWrites},
    {"ReloadOwnLockAfter", kStat, "", 4, kWrites},
    // The safe write.
    {"WriteResolveLinks", kReadLink, "config", 2, kNotSaved, "readlink {0}"},
    {"WriteDirectory", kStat, "", 5, kWrites},
    {"WriteResolveLinksAgain", kReadLink, "config", 3, kNotSaved, "readlink {0}"},
    {"WriteOldOwner", kStat, "config", 13, kNotSaved, "stat {0}"},
    {"WriteUnnamedFile", kCreateUnnamed, "config", 1, kWrites},
    {"WriteOwner", kChangeOwner, "config", 1, kNotSaved, "chown {0}"},
    {"WriteMode", kChangeMode, "config", 1, kNotSaved, "chmod {0}"},
    {"WriteData", kWrite, "config", 1, kNotSaved, "write {0}"},
    {"WriteSync", kSync, "config", 1, kNotSaved, "sync {0}"},
    {"WriteName", kNameBeside, "config", 1, kWrites},
    {"WriteRename", kRename, "config", 1, kNotSaved, "rename {0}"},
    {"WriteSyncDirectory", kSyncDirectory, "", 1, kWrites},
    // Letting go.
    {"Unlock", kRemove, "config.lock", 1, kLeavesLock},
    {"EndTurn", kRemove, "config.veltra-signin", 1, kLeavesTurn},
};

class CredentialRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = test_support::LoadFixtureEnv();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    fixture_ = *loaded;
    env_.Set("HOME", home_.path());
  }

  // The kubeconfig as configure mode leaves it for user "demo" and project
  // "demo", with `token` stored.
  void Configure(const std::string& token) {
    ASSERT_TRUE(
        makeKubeConfig(&configured_, fixture_.keystone_url, "demo", "secret", "demo", false));
    ASSERT_TRUE(UpdateExecEnvVar("token", token, &configured_.users.at("openstack")));
    before_ = kc::Encode(configured_);
    test_support::WriteFile(Kubeconfig(), before_);
  }

  // The file a run that signed in with `token` writes: only the token changed.
  std::string After(const std::string& token) const {
    Config after = configured_;
    EXPECT_TRUE(UpdateExecEnvVar("token", token, &after.users.at("openstack")));
    return kc::Encode(after);
  }

  // The token of the record the run printed, which Keystone must take for
  // project "demo".
  std::string PrintedToken(const Ran& run) const {
    const std::string token = test_support::RecordToken(run.out);
    EXPECT_FALSE(token.empty()) << "not a record: " << run.out;
    const auto project = test_support::TokenProject(fixture_, token);
    EXPECT_TRUE(project) << "Keystone rejects the printed token: " << project.error().Text();
    if (project) {
      EXPECT_EQ(project->name, "demo");
    }
    return token;
  }

  std::string Path(std::string_view name) const {
    if (name.empty()) return KubeDir();
    return name.starts_with('/') ? std::string(name) : KubeDir() + "/" + std::string(name);
  }
  std::string KubeDir() const { return home_ / ".kube"; }
  std::string Kubeconfig() const { return home_ / ".kube/config"; }

  // Every step the run took, as "<step> <name> #<nth call of it on that name>".
  std::vector<std::string> Taken() const {
    const auto steps = files_.Steps();
    const auto names = files_.Names();
    std::map<std::pair<FileStep, std::string>, int> calls;
    std::vector<std::string> taken;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const int nth = ++calls[{steps[i], names[i]}];
      taken.push_back(fmt::format("{} {} #{}", StepName(steps[i]), names[i], nth));
    }
    return taken;
  }

  test_support::FixtureEnv fixture_;
  test_support::TempDir home_;
  FaultyEnv files_;
  FakeEnv env_{files_};
  Config configured_;
  std::string before_;
};

TEST_F(CredentialRunTest, ACachedTokenThatValidatesIsPrintedAndNothingIsWritten) {
  const auto token = test_support::IssueToken(fixture_, "demo", "secret", "demo");
  ASSERT_TRUE(token) << token.error().Text();
  Configure(*token);

  const Ran run = CredentialRun(env_);

  ASSERT_TRUE(run.status) << run.status.error().Text();
  EXPECT_EQ(*run.status, 0);
  EXPECT_EQ(run.out, RecordLine(*token));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadText(Kubeconfig()), before_);
  EXPECT_EQ(Changed(files_), std::vector<std::string>{});
  EXPECT_EQ(DirectoryNames(KubeDir()), std::vector<std::string>{"config"});
}

TEST_F(CredentialRunTest, ARejectedTokenSignsInAndOnlyTheTokenChanges) {
  Configure("rejected-token");

  const Ran run = CredentialRun(env_);

  ASSERT_TRUE(run.status) << run.status.error().Text();
  EXPECT_EQ(*run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string token = PrintedToken(run);
  EXPECT_EQ(ReadText(Kubeconfig()), After(token));
  EXPECT_EQ(test_support::FileMode(Kubeconfig()), 0600);
  for (const std::string& name : Changed(files_)) {
    EXPECT_TRUE(name.starts_with(KubeDir() + "/")) << "changed outside ~/.kube: " << name;
  }
  EXPECT_EQ(DirectoryNames(KubeDir()), std::vector<std::string>{"config"});

  // Its write is the one whose every step the next tests make fail.
  std::vector<std::string> write;
  for (const WriteStep& at : kWritePath) {
    write.push_back(fmt::format("{} {} #{}", StepName(at.step), Path(at.name), at.nth));
  }
  const auto taken = Taken();
  const auto first = std::ranges::find(taken, write.front());
  ASSERT_NE(first, taken.end()) << ::testing::PrintToString(taken);
  EXPECT_EQ(std::vector<std::string>(first, taken.end()), write);
}

class CredentialRunWriteTest : public CredentialRunTest,
                               public ::testing::WithParamInterface<WriteStep> {};

// The kubeconfig is the old one or the new one, whole; the run prints a
// token Keystone takes whatever became of the write, and says on standard
// error why it was not saved; nothing but what the outcome names is left
// beside the file.
TEST_P(CredentialRunWriteTest, AWriteThatFailsAtOneStep) {
  const WriteStep& at = GetParam();
  Configure("rejected-token");
  files_.Fail(at.step, EIO, at.nth, Path(at.name));

  const Ran run = CredentialRun(env_);

  const std::string failed = fmt::format("{} {} #{}", StepName(at.step), Path(at.name), at.nth);
  ASSERT_TRUE(std::ranges::count(Taken(), failed) == 1) << "the run never took " << failed;
  ASSERT_TRUE(run.status) << run.status.error().Text();
  EXPECT_EQ(*run.status, 0);
  const std::string token = PrintedToken(run);
  if (at.outcome == kNotSaved) {
    EXPECT_EQ(run.err, std::string(test_support::kTokenNotSaved) +
                           fmt::format(fmt::runtime(at.said), Path(at.name)) +
                           ": Input/output error\n");
    EXPECT_EQ(ReadText(Kubeconfig()), before_);
    EXPECT_EQ(DirectoryNames(KubeDir()), std::vector<std::string>{"config"});
    return;
  }
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(ReadText(Kubeconfig()), After(token));
  std::vector<std::string> left{"config"};
  if (at.outcome == kLeavesLock) {
    // Ours, naming this process, so that the run after it removes it.
    left.push_back("config.lock");
    const auto holder =
        kc::ParseHolder(std::filesystem::read_symlink(Path("config.lock")).string());
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, getpid());
  }
  if (at.outcome == kLeavesTurn) {
    // Signed by this run, which holds it no more.
    left.push_back("config.veltra-signin");
    const auto holder = kc::ParseHolder(ReadText(Path("config.veltra-signin")));
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, getpid());
  }
  EXPECT_EQ(DirectoryNames(KubeDir()), left);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CredentialRunWriteTest, ::testing::ValuesIn(kWritePath),
                         [](const auto& step) { return std::string(step.param.label); });

// Neighbours that crash or sleep cost a run no wait and no token: beside a
// kubectl lock left long ago, a turn held by a stopped run, or a stopped run
// inside its write, the run signs in and prints a token Keystone takes
// without sleeping once (on the fake clock); what it could not save it says.
TEST_F(CredentialRunTest, NeighboursThatCrashOrSleepCostNoWait) {
  const std::string lock = Kubeconfig() + ".lock";
  const std::string turn = Kubeconfig() + ".veltra-signin";
  const auto issued = test_support::IssueToken(fixture_, "demo", "secret", "demo");
  ASSERT_TRUE(issued) << issued.error().Text();
  struct Case {
    const char* name;
    // What stands beside the kubeconfig while the run goes; a stopped child
    // when there is one.
    std::function<std::unique_ptr<test_support::StoppedChild>()> make;
    const char* err;  // a pattern
    bool saved;
  };
  const Case cases[] = {
      {"kubectl's lock, left 5 minutes ago",
       [&] {
         EXPECT_TRUE(test_support::MakeKubectlLock(lock));
         EXPECT_TRUE(test_support::SetAge(lock, std::chrono::seconds(300)));
         return nullptr;
       },
       "has been in place for 5 min [0-2] s; remove it if no kubectl is running", false},
      {"a turn held by a stopped run",
       [&] {
         return std::make_unique<test_support::StoppedChild>([&] {
           auto held =
               kc::TurnLock::Take(turn, std::chrono::seconds(1), platform::env::Env::Default());
           if (held.outcome() != kc::TurnLock::Outcome::kTaken) _exit(3);
           test_support::StopHere();
         });
       },
       "", true},
      {"a run stopped inside its write, holding the turn and the lock",
       [&] {
         const auto theirs = test_support::SignedIn(configured_, *issued);
         return std::make_unique<test_support::StoppedChild>([&] {
           FaultyEnv stops;
           stops.Before(kRename, 1, [] { test_support::StopHere(); });
           FakeEnv env(stops);
           env.Set("HOME", home_.path());
           bool saved = false;
           {
             auto held = kc::TurnLock::Take(turn, std::chrono::seconds(1), env);
             saved = SaveRunChanges(theirs, env).has_value();
           }
           _exit(saved ? 0 : 4);
         });
       },
       "is held by process [0-9]+, which is stopped; let it go on \\(fg, or kill -CONT "
       "[0-9]+\\) or end it",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Configure("rejected-token");
    const auto neighbour = tc.make();
    if (neighbour) {
      ASSERT_TRUE(neighbour->stopped());
    }
    const auto beside = DirectoryNames(KubeDir());
    FaultyEnv files;
    FakeEnv env(files);
    env.Set("HOME", home_.path());

    const Ran run = CredentialRun(env);

    ASSERT_TRUE(run.status) << run.status.error().Text();
    EXPECT_EQ(*run.status, 0);
    PrintedToken(run);
    EXPECT_EQ(env.Slept(), std::chrono::nanoseconds(0)) << "it waited for a neighbour";
    if (tc.saved) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_THAT(run.err, ::testing::MatchesRegex(std::string(test_support::kTokenNotSaved) +
                                                   "could not lock the kubeconfig: " + lock + " " +
                                                   tc.err + "\n"));
      EXPECT_EQ(ReadText(Kubeconfig()), before_);
      EXPECT_EQ(DirectoryNames(KubeDir()), beside) << "a neighbour's lock or turn was touched";
    }
    if (neighbour) {
      // Once it goes on, it ends its turn and its write whole.
      EXPECT_EQ(neighbour->Continue(), 0);
      EXPECT_EQ(DirectoryNames(KubeDir()), std::vector<std::string>{"config"});
      auto now = ReadKubeConfig(env);
      ASSERT_TRUE(now) << now.error().Text();
      const std::string stored = GetExecEnvVar("token", &now->users.at("openstack")).value_or("");
      EXPECT_TRUE(test_support::TokenProject(fixture_, stored)) << "the file holds no valid token";
    }
    std::filesystem::remove(lock);
  }
}

// A turn whose holder is at work but never lets go is waited for only up to
// its bound, 10 s on the fake clock; then the run signs in alone.
TEST_F(CredentialRunTest, ATurnHeldTooLongIsWaitedForTenSeconds) {
  Configure("rejected-token");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    auto held = kc::TurnLock::Take(Kubeconfig() + ".veltra-signin", std::chrono::seconds(1),
                                   platform::env::Env::Default());
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);

  const Ran run = CredentialRun(env_);

  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(run.status) << run.status.error().Text();
  EXPECT_EQ(*run.status, 0);
  const std::string token = PrintedToken(run);
  EXPECT_EQ(ReadText(Kubeconfig()), After(token));
  EXPECT_GE(env_.Slept(), std::chrono::seconds(9));
  EXPECT_LE(env_.Slept(), std::chrono::milliseconds(10'050));
}

}  // namespace
}  // namespace kubectl_plugins
