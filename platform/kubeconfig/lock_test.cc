// kubectl's lock protocol as our writers follow it: the set of locks, all or
// none and in order; the record in each lock and when it counts as left
// behind; the guard around removing one; the in-process record of held
// locks; and a directory that takes no lock files.
#include "platform/kubeconfig/lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "platform/env/testing/fake_env.h"
#include "platform/env/testing/faulty_env.h"
#include "platform/kubeconfig/lock_holder.h"
#include "platform/kubeconfig/turn_lock.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace platform::kubeconfig {
namespace {

namespace fs = std::filesystem;
using env::testing::FakeEnv;
using env::testing::FaultyEnv;
using env::testing::FileStep;
using std::chrono::milliseconds;
using test_support::TempDir;
using test_support::WriteFile;

constexpr LockTiming kShortWait{.write_wait = milliseconds(300)};
// Tests that wait for a lock to time out wait on a FakeEnv's clock, which
// makes the wait instant.

LockHolder Self() {
  auto self = ThisProcess(env::Env::Default());
  EXPECT_TRUE(self.has_value()) << "/proc cannot describe this process";
  return self.value_or(LockHolder{});
}

// A PID whose process has ended and been reaped.
long DeadPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  return child;
}

bool IsLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }
bool Exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

TEST(LockHolderTest, RecordRoundTripsAndOnlyOursParse) {
  const LockHolder holder{"host with blanks", "0b1c-boot", "pid:[4026531836]", 4242, 987654};
  EXPECT_EQ(ParseHolder(EncodeHolder(holder)), holder);
  for (const char* text : {"", "kubectl-veltra", "kubectl-veltra pid=1 start=2 pidns=n boot=b",
                           "kubectl-veltra pid=x start=2 pidns=n boot=b host=h",
                           "kubectl-veltra pid=0 start=2 pidns=n boot=b host=h",
                           "other pid=1 start=2 pidns=n boot=b host=h",
                           "kubectl-veltra start=2 pid=1 pidns=n boot=b host=h"}) {
    EXPECT_EQ(ParseHolder(text), std::nullopt) << text;
  }
}

// A process that is stopped (Ctrl-Z) until the test ends.
std::unique_ptr<test_support::StoppedChild> StoppedProcess() {
  auto child = std::make_unique<test_support::StoppedChild>([] { test_support::StopHere(); });
  EXPECT_TRUE(child->stopped());
  return child;
}

// The record of a process of this machine other than this one.
LockHolder HolderOf(long pid) {
  LockHolder holder = Self();
  holder.pid = pid;
  const std::string stat = test_support::ReadText(fmt::format("/proc/{}/stat", pid));
  // Field 22, counted from the command name's closing parenthesis.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  holder.start_time = std::stoull(field);
  return holder;
}

TEST(LockHolderTest, StateOnlyWhereThisMachineCanTell) {
  const LockHolder self = Self();
  const long dead = DeadPid();
  // A process that has ended but is not reaped yet holds no more locks.
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  for (int i = 0;
       i < 200 && test_support::ReadText(fmt::format("/proc/{}/stat", zombie)).find(") Z ") ==
                      std::string::npos;
       ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto stopped = StoppedProcess();
  const LockHolder stopped_holder = HolderOf(stopped->pid());
  using enum HolderState;
  struct Case {
    const char* name;
    std::function<void(LockHolder&)> change;
    HolderState state;
  };
  const Case cases[] = {
      {"this very process", [](LockHolder&) {}, kRunning},
      {"ended process", [&](LockHolder& h) { h.pid = dead; }, kGone},
      {"zombie", [&](LockHolder& h) { h.pid = zombie; }, kGone},
      {"PID reused by a later process", [](LockHolder& h) { h.start_time += 1; }, kGone},
      {"stopped process", [&](LockHolder& h) { h = stopped_holder; }, kStopped},
      {"stopped PID reused", [&](LockHolder& h) { h = stopped_holder, h.start_time += 1; }, kGone},
      {"another host", [&](LockHolder& h) { h.pid = dead, h.host += "-b"; }, kUnknown},
      {"another boot", [&](LockHolder& h) { h.pid = dead, h.boot_id = "x"; }, kUnknown},
      {"another PID namespace", [&](LockHolder& h) { h.pid = dead, h.pid_namespace = "pid:[1]"; },
       kUnknown},
      {"stopped, seen from another machine",
       [&](LockHolder& h) { h = stopped_holder, h.host += "-b"; }, kUnknown},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LockHolder holder = self;
    tc.change(holder);
    EXPECT_EQ(StateOf(holder, self, env::Env::Default()), tc.state);
  }
  waitpid(zombie, nullptr, 0);
}

TEST(LockForWriteTest, TakesTheSetInSortedOrderAndRemovesItAfter) {
  TempDir dir;
  FaultyEnv faulty;
  const std::string missing_dir = dir / "new/config";
  {
    auto locks = LockForWrite({dir / "b", dir / "a", "", dir / "b", missing_dir}, faulty);
    ASSERT_TRUE(locks) << locks.error().Text();
    std::vector<std::string> made;
    for (std::size_t i = 0; i < faulty.Steps().size(); ++i) {
      if (faulty.Steps()[i] == FileStep::kCreateSymlink) made.push_back(faulty.Names()[i]);
    }
    EXPECT_EQ(made,
              (std::vector<std::string>{dir / "a.lock", dir / "b.lock", missing_dir + ".lock"}));
    // Each is our record, and kubectl cannot take it meanwhile.
    for (const auto& lock : made) {
      ASSERT_TRUE(IsLink(lock)) << lock;
      const auto holder = ParseHolder(fs::read_symlink(lock).string());
      ASSERT_TRUE(holder) << lock;
      EXPECT_EQ(holder->pid, getpid());
      EXPECT_LT(::open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0), 0);
      EXPECT_EQ(errno, EEXIST);
    }
    // The missing directory is made as kubectl makes it.
    EXPECT_EQ(test_support::FileMode(dir / "new") & 0700, 0700);
  }
  EXPECT_EQ(test_support::DirectoryNames(dir.path()), (std::vector<std::string>{"new"}));
  EXPECT_EQ(test_support::DirectoryNames(dir / "new"), std::vector<std::string>{});
}

// Every lock that is not ours, and ours while its holder lives, is only ever
// waited for; ours of a dead holder is removed and the set taken.
TEST(LockForWriteTest, WaitsForOthersLocksAndRemovesOnlyOursLeftBehind) {
  const LockHolder self = Self();
  const long dead = DeadPid();
  const auto record = [&](std::function<void(LockHolder&)> change) {
    LockHolder holder = self;
    change(holder);
    return EncodeHolder(holder);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& lock)> make;
    bool taken;
  };
  const auto link = [](std::string text) {
    return [text](const std::string& lock) { fs::create_symlink(text, lock); };
  };
  const Case cases[] = {
      {"kubectl's empty lock",
       [](const std::string& lock) { ASSERT_TRUE(test_support::MakeKubectlLock(lock)); }, false},
      {"a record of a live process", link(record([](LockHolder&) {})), false},
      {"another machine's record", link(record([&](LockHolder& h) { h.pid = dead, h.host = "b"; })),
       false},
      {"some other link", link("elsewhere"), false},
      {"ours, left behind by a dead run", link(record([&](LockHolder& h) { h.pid = dead; })), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string lock = dir / "config.lock";
    tc.make(lock);
    const std::string before = IsLink(lock) ? fs::read_symlink(lock).string() : "";

    FakeEnv timed;
    auto locks = LockForWrite({dir / "config"}, timed, kShortWait);

    if (tc.taken) {
      ASSERT_TRUE(locks) << locks.error().Text();
      EXPECT_EQ(ParseHolder(fs::read_symlink(lock).string())->pid, getpid());
      locks->Release();
      EXPECT_FALSE(Exists(lock));
    } else {
      ASSERT_FALSE(locks);
      EXPECT_TRUE(locks.error().Is(ErrorKind::kTimeout));
      EXPECT_EQ(locks.error().Text(),
                "could not lock the kubeconfig: " + lock +
                    " has been in place for over 0.3 s; remove it if no kubectl is running");
      ASSERT_TRUE(Exists(lock)) << "someone else's lock was removed";
      EXPECT_EQ(IsLink(lock) ? fs::read_symlink(lock).string() : "", before);
    }
  }
}

// A lock that nobody uses (kubectl's or ours, left long ago; ours, held by a
// stopped run) is not waited for: a write fails at once, saying how long it
// has stood or who holds it, and a read does not wait for it; nothing is
// removed. Locks in use are waited for as before.
TEST(LockForWriteTest, ALockThatNobodyUsesIsNotWaitedFor) {
  const auto stopped = StoppedProcess();
  struct Case {
    const char* name;
    std::function<void(const std::string& lock)> make;
    std::string said;  // the write's error after the lock's name, a pattern; "" for a lock in use
  };
  const auto link = [](const LockHolder& holder, std::chrono::seconds age) {
    return [holder, age](const std::string& lock) {
      fs::create_symlink(EncodeHolder(holder), lock);
      ASSERT_TRUE(test_support::SetAge(lock, age));
    };
  };
  const auto kubectls = [](std::chrono::seconds age) {
    return [age](const std::string& lock) {
      ASSERT_TRUE(test_support::MakeKubectlLock(lock));
      ASSERT_TRUE(test_support::SetAge(lock, age));
    };
  };
  using std::chrono::seconds;
  LockHolder other_host = Self();
  other_host.host += "-b";
  const Case cases[] = {
      // A second or two may pass while the test runs.
      {"kubectl's, left 5 minutes ago", kubectls(seconds(300)),
       "has been in place for 5 min [0-2] s; remove it if no kubectl is running"},
      {"kubectl's, left 2 days ago", kubectls(seconds(2 * 86400 + 3 * 3600)),
       "has been in place for 2 d 3 h; remove it if no kubectl is running"},
      {"kubectl's, just made", kubectls(seconds(0)), ""},
      {"kubectl's, 9 s old", kubectls(seconds(9)), ""},
      {"ours, of a stopped run", link(HolderOf(stopped->pid()), seconds(0)),
       fmt::format("is held by process {0}, which is stopped; let it go on \\(fg, or kill "
                   "-CONT {0}\\) or end it",
                   stopped->pid())},
      {"another machine's, an hour ago", link(other_host, seconds(3600)),
       "has been in place for 1 h 0 min; remove it if no kubectl is running"},
      {"another machine's, just made", link(other_host, seconds(0)), ""},
      // A run of ours at work is waited for, however long it has held it.
      {"ours, of a live run an hour ago", link(Self(), seconds(3600)), ""},
      {"ours, of a live run", link(Self(), seconds(0)), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string lock = dir / "config.lock";
    WriteFile(dir / "config", "current-context: x\n");
    tc.make(lock);
    const auto before = fs::symlink_status(lock);

    FakeEnv timed;
    const auto nobody = LockNobodyUses({dir / "other", dir / "config"}, timed);
    bool hook_ran = false;
    auto locks = LockForWrite({dir / "config"}, timed, kShortWait, [&] { hook_ran = true; });
    ASSERT_FALSE(locks);
    ASSERT_TRUE(Exists(lock)) << "someone else's lock was removed";
    EXPECT_EQ(fs::symlink_status(lock).type(), before.type());
    if (tc.said.empty()) {
      EXPECT_EQ(nobody, std::nullopt);
      EXPECT_TRUE(locks.error().Is(ErrorKind::kTimeout)) << locks.error().Text();
      EXPECT_TRUE(hook_ran) << "the caller was not told before the wait";
      continue;
    }
    // The fake clock moves on only by sleeps: none was asked for.
    EXPECT_EQ(timed.Slept(), std::chrono::nanoseconds(0));
    EXPECT_FALSE(hook_ran);
    EXPECT_TRUE(locks.error().Is(ErrorKind::kBusy));
    EXPECT_THAT(locks.error().Text(),
                ::testing::MatchesRegex("could not lock the kubeconfig: " + lock + " " + tc.said));
    ASSERT_TRUE(nobody.has_value());
    EXPECT_EQ(*nobody, locks.error());
    auto read = ReadSettled(dir / "config", timed);
    EXPECT_EQ(read, "current-context: x\n");
    EXPECT_EQ(timed.Slept(), std::chrono::nanoseconds(0)) << "a read waited for it";
  }
}

// The lock is judged by what stood there both before and after its record
// was read: one removed and made anew in between (another run took the place
// of an old one) is someone's fresh lock, at work.
TEST(LockForWriteTest, ALockMadeAnewWhileItIsLookedAtIsAtWork) {
  LockHolder other_host = Self();
  other_host.host += "-b";
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "made anew meanwhile" : "as it was");
    TempDir dir;
    const std::string lock = dir / "config.lock";
    fs::create_symlink(EncodeHolder(other_host), lock);
    ASSERT_TRUE(test_support::SetAge(lock, std::chrono::seconds(3600)));
    FaultyEnv faulty;
    if (swapped) {
      faulty.Before(FileStep::kReadLink, 1, [&] {
        fs::remove(lock);
        fs::create_symlink(EncodeHolder(other_host), lock);
      });
    }
    EXPECT_EQ(LockNobodyUses({dir / "config"}, faulty).has_value(), !swapped);
  }
}

// All or none: with one lock held by kubectl, the others are let go of
// before each pause, never held while waiting.
TEST(LockForWriteTest, NeverWaitsHoldingPartOfTheSet) {
  TempDir dir;
  ASSERT_TRUE(test_support::MakeKubectlLock(dir / "c.lock"));
  FaultyEnv faulty;
  FakeEnv timed(faulty);
  auto locks = LockForWrite({dir / "a", dir / "b", dir / "c"}, timed, kShortWait);
  ASSERT_FALSE(locks);
  EXPECT_NE(locks.error().Text().find(dir / "c.lock"), std::string::npos);
  int made_a = 0, removed_a = 0, removed_b = 0;
  for (std::size_t i = 0; i < faulty.Steps().size(); ++i) {
    const bool on_a = faulty.Names()[i] == dir / "a.lock";
    made_a += faulty.Steps()[i] == FileStep::kCreateSymlink && on_a;
    removed_a += faulty.Steps()[i] == FileStep::kRemove && on_a;
    removed_b += faulty.Steps()[i] == FileStep::kRemove && faulty.Names()[i] == dir / "b.lock";
  }
  EXPECT_GT(made_a, 2) << "tried again after pauses";
  EXPECT_EQ(removed_a, made_a);
  EXPECT_EQ(removed_b, made_a);
  EXPECT_EQ(test_support::DirectoryNames(dir.path()), std::vector<std::string>{"c.lock"});

  // Once kubectl is done, the whole set is taken.
  auto waiting = std::async(std::launch::async, [&] {
    return LockForWrite({dir / "a", dir / "b", dir / "c"}, env::Env::Default(),
                        LockTiming{.write_wait = milliseconds(5000)});
  });
  std::this_thread::sleep_for(milliseconds(100));
  fs::remove(dir / "c.lock");
  auto taken = waiting.get();
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(test_support::DirectoryNames(dir.path()),
            (std::vector<std::string>{"a.lock", "b.lock", "c.lock"}));
}

// Two runs that find the same lock left behind must not remove each other's
// fresh lock: the removal happens under the guard, and only if the lock still
// holds the record that was judged.
TEST(LockForWriteTest, ALockLeftBehindIsRemovedOnlyUnderTheGuardAndUnchanged) {
  LockHolder left = Self();
  left.pid = DeadPid();
  const LockHolder fresh = Self();  // alive: this process
  {
    SCOPED_TRACE("another run removes it and takes its own in between");
    TempDir dir;
    fs::create_symlink(EncodeHolder(left), dir / "config.lock");
    FaultyEnv faulty;
    // Just before the guard is taken, the other run has replaced the lock.
    faulty.Before(FileStep::kOpenToLock, 1, [&] {
      fs::remove(dir / "config.lock");
      fs::create_symlink(EncodeHolder(fresh), dir / "config.lock");
    });
    FakeEnv timed(faulty);
    auto locks = LockForWrite({dir / "config"}, timed, kShortWait);
    EXPECT_FALSE(locks);
    ASSERT_TRUE(IsLink(dir / "config.lock"));
    EXPECT_EQ(fs::read_symlink(dir / "config.lock").string(), EncodeHolder(fresh));
  }
  {
    SCOPED_TRACE("another remover holds the guard");
    TempDir dir;
    fs::create_symlink(EncodeHolder(left), dir / "config.lock");
    const int guard = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(guard, LOCK_EX), 0);
    FakeEnv timed;
    auto locks = LockForWrite({dir / "config"}, timed, kShortWait);
    EXPECT_FALSE(locks);
    EXPECT_EQ(fs::read_symlink(dir / "config.lock").string(), EncodeHolder(left));
    ::close(guard);
    auto after = LockForWrite({dir / "config"}, env::Env::Default(), kShortWait);
    EXPECT_TRUE(after) << "removed once the guard is free";
  }
}

// A run killed between naming its new file and renaming it over the
// kubeconfig leaves a copy that holds the credentials; it goes with the lock
// the run left, and nothing of anyone else's goes with it.
TEST(LockForWriteTest, ALockLeftBehindTakesItsTemporaryWithIt) {
  TempDir dir;
  LockHolder left = Self();
  left.pid = DeadPid();
  const std::string path = dir / "config";
  fs::create_symlink(EncodeHolder(left), path + ".lock");
  WriteFile(env::TemporaryPrefix(path, left.pid) + "0", "password: secret\n");
  WriteFile(env::TemporaryPrefix(path, left.pid) + "Ab12Cd", "password: secret\n");
  WriteFile(env::TemporaryPrefix(path, left.pid + 1) + "0", "someone else's\n");
  WriteFile(env::TemporaryPrefix(dir / "other", left.pid) + "0", "another file's\n");

  auto locks = LockForWrite({path}, env::Env::Default(), kShortWait);
  ASSERT_TRUE(locks) << locks.error().Text();
  locks->Release();
  EXPECT_EQ(test_support::DirectoryNames(dir.path()),
            (std::vector<std::string>{fmt::format("config.tmp-{}-0", left.pid + 1),
                                      fmt::format("other.tmp-{}-0", left.pid)}));
}

// A thread of this process never waits on a lock file the process made
// itself: the same thread takes it again, another one waits for it here.
TEST(LockForWriteTest, TheProcessKnowsTheLocksItHolds) {
  TempDir dir;
  const std::string lock = dir / "config.lock";
  auto outer = LockForWrite({dir / "config"}, env::Env::Default(), kShortWait);
  ASSERT_TRUE(outer);
  {
    // Another spelling of the same directory names the same lock.
    auto inner = LockForWrite({dir / "./config"}, env::Env::Default(), kShortWait);
    ASSERT_TRUE(inner) << inner.error().Text();
    // Nor does a read of this thread wait for the write it is part of.
    WriteFile(dir / "config", "current-context: x\n");
    const auto start = std::chrono::steady_clock::now();
    auto read = ReadSettled(dir / "config", env::Env::Default(),
                            LockTiming{.read_wait = milliseconds(3000)});
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "current-context: x\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1500));
  }
  EXPECT_TRUE(IsLink(lock)) << "the inner share does not end the outer";

  std::atomic<bool> done = false;
  auto other = std::async(std::launch::async, [&] {
    auto locks = LockForWrite({dir / "config"}, env::Env::Default(), LockTiming{});
    done = true;
    return locks.has_value();
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(done) << "another thread took a lock this process holds";
  outer->Release();
  EXPECT_TRUE(other.get());
  EXPECT_FALSE(Exists(lock));

  // Shares ended out of order: the lock goes with the last one.
  auto first = LockForWrite({dir / "config"}, env::Env::Default(), kShortWait);
  auto second = LockForWrite({dir / "config"}, env::Env::Default(), kShortWait);
  ASSERT_TRUE(first && second);
  first->Release();
  EXPECT_TRUE(IsLink(lock));
  second->Release();
  EXPECT_FALSE(Exists(lock));
}

// A directory that takes no lock files (read-only, for kubectl too): the file
// itself is locked for the rewrite in place that such a directory leaves.
TEST(LockForWriteTest, WhereNoLockFileCanBeMadeTheFileItselfIsLocked) {
  TempDir dir;
  WriteFile(dir / "config", "current-context: x\n");
  const auto other_flock = [&] {
    const int fd = ::open((dir / "config").c_str(), O_RDONLY | O_CLOEXEC);
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    FaultyEnv faulty;
    faulty.Fail(FileStep::kCreateSymlink, EACCES, FaultyEnv::kEveryCall);
    auto locks = LockForWrite({dir / "config"}, faulty, kShortWait);
    ASSERT_TRUE(locks) << locks.error().Text();
    EXPECT_FALSE(Exists(dir / "config.lock"));
    EXPECT_FALSE(other_flock());
  }
  EXPECT_TRUE(other_flock()) << "unlocked with the set";

  const int holder = ::open((dir / "config").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  FaultyEnv faulty;
  faulty.Fail(FileStep::kCreateSymlink, EROFS, FaultyEnv::kEveryCall);
  FakeEnv timed(faulty);
  auto locks = LockForWrite({dir / "config"}, timed, kShortWait);
  ASSERT_FALSE(locks);
  EXPECT_EQ(locks.error().Text(), "could not lock the kubeconfig: " + dir / "config" +
                                      " has been locked by another program for over 0.3 s");
  ::close(holder);
}

// Every wait of the locks is measured and slept on the Env's clock: on a fake
// one, whose sleeps pass at once, each ends at its bound without a pause.
TEST(LockWaitsTest, AreMeasuredAndSleptOnTheEnvsClock) {
  TempDir dir;
  WriteFile(dir / "config", "current-context: x\n");
  ASSERT_TRUE(test_support::MakeKubectlLock(dir / "config.lock"));  // kubectl at work
  WriteFile(dir / "turn", "");
  const int turn_holder = ::open((dir / "turn").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(turn_holder, LOCK_EX), 0);
  struct Case {
    const char* name;
    milliseconds bound;
    std::function<bool(env::Env&)> wait;  // true when it ended as it must
  };
  const Case cases[] = {
      {"a write gives up on kubectl's lock", LockTiming{}.write_wait,
       [&](env::Env& env) {
         auto locks = LockForWrite({dir / "config"}, env);
         return !locks && locks.error().Is(ErrorKind::kTimeout);
       }},
      {"a read stops waiting for kubectl and reads", LockTiming{}.read_wait,
       [&](env::Env& env) { return ReadSettled(dir / "config", env) == "current-context: x\n"; }},
      {"a turn is not had while another process holds it", milliseconds(3000),
       [&](env::Env& env) {
         return TurnLock::Take(dir / "turn", milliseconds(3000), env).outcome() ==
                TurnLock::Outcome::kNotTaken;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeEnv env;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(tc.wait(env));
    const auto real = std::chrono::steady_clock::now() - start;
    // The fake clock reached the bound (it runs on from the real one) mostly
    // through the sleeps asked of it, and no more than one pause (at most
    // 50 ms) past it.
    EXPECT_GE(env.Slept() + real, tc.bound);
    EXPECT_GE(env.Slept(), tc.bound / 2) << "it slept on another clock";
    EXPECT_LE(env.Slept(), tc.bound + milliseconds(50)) << "it timed the wait on another clock";
  }
  ::close(turn_holder);
}

}  // namespace
}  // namespace platform::kubeconfig
