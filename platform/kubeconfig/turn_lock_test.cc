#include "platform/kubeconfig/turn_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/env/testing/fake_env.h"
#include "platform/env/testing/faulty_env.h"
#include "platform/kubeconfig/lock_holder.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace platform::kubeconfig {
namespace {

namespace fs = std::filesystem;
using env::testing::FaultyEnv;
using env::testing::FileStep;
using std::chrono::milliseconds;
using test_support::DirectoryNames;
using test_support::TempDir;
using Outcome = TurnLock::Outcome;

TEST(TurnLockTest, OneAtATimeAndNothingLeftAfter) {
  TempDir dir;
  const std::string path = dir / "turn";
  auto first = TurnLock::Take(path, milliseconds(100), env::Env::Default());
  EXPECT_EQ(first.outcome(), Outcome::kTaken);
  EXPECT_TRUE(fs::exists(path));

  // While it is held, a second one waits; past its bound it gets nothing and
  // leaves the holder's file alone.
  auto refused = TurnLock::Take(path, milliseconds(100), env::Env::Default());
  EXPECT_EQ(refused.outcome(), Outcome::kNotTaken);
  EXPECT_FALSE(refused.Held());
  EXPECT_TRUE(fs::exists(path));

  auto waiter = std::async(std::launch::async, [&] {
    auto turn = TurnLock::Take(path, milliseconds(5000), env::Env::Default());
    const bool at_path = fs::exists(path);
    return std::pair(turn.outcome(), at_path);
  });
  std::this_thread::sleep_for(milliseconds(100));
  first.Release();
  const auto [outcome, at_path] = waiter.get();
  EXPECT_EQ(outcome, Outcome::kTakenAfterWaiting);
  EXPECT_TRUE(at_path) << "the waiter's turn is on the file at the path, not the removed one";
  EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{});
}

TEST(TurnLockTest, AFileLeftByAKilledHolderIsUsedAndRemoved) {
  TempDir dir;
  const std::string path = dir / "turn";
  test_support::WriteFile(path, "");
  {
    auto turn = TurnLock::Take(path, milliseconds(100), env::Env::Default());
    EXPECT_EQ(turn.outcome(), Outcome::kTaken);
  }
  EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{});
}

// Where no turn can be had, the caller goes alone at once.
TEST(TurnLockTest, NoTurnWhereFlockFailsOrNoFileCanBeMade) {
  TempDir dir;
  for (const auto& [step, error] :
       {std::pair(FileStep::kTryLock, ENOLCK), std::pair(FileStep::kOpenToLock, EACCES)}) {
    SCOPED_TRACE(env::testing::StepName(step));
    FaultyEnv faulty;
    faulty.Fail(step, error, FaultyEnv::kEveryCall);
    const auto start = std::chrono::steady_clock::now();
    auto turn = TurnLock::Take(dir / "turn", milliseconds(5000), faulty);
    EXPECT_EQ(turn.outcome(), Outcome::kNotTaken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
  }
}

// The holder signs its turn, so that waiters can tell what it is doing: a
// stopped holder (Ctrl-Z on a kubectl command) is not waited for, nor is any
// holder once the caller gives up; a holder at work is, up to the bound.
TEST(TurnLockTest, AStoppedHolderIsNotWaitedFor) {
  TempDir dir;
  const std::string path = dir / "turn";
  {
    auto mine = TurnLock::Take(path, milliseconds(100), env::Env::Default());
    const auto record = ParseHolder(test_support::ReadText(path));
    ASSERT_TRUE(record) << test_support::ReadText(path);
    EXPECT_EQ(record->pid, getpid());
  }

  test_support::StoppedChild holder([&] {
    auto turn = TurnLock::Take(path, milliseconds(100), env::Env::Default());
    if (turn.outcome() != Outcome::kTaken) _exit(3);
    test_support::StopHere();
  });
  ASSERT_TRUE(holder.stopped());
  env::testing::FakeEnv timed;
  auto skipped = TurnLock::Take(path, milliseconds(10'000), timed);
  EXPECT_EQ(skipped.outcome(), Outcome::kSkipped);
  EXPECT_FALSE(skipped.Held());
  EXPECT_EQ(timed.Slept(), std::chrono::nanoseconds(0));
  EXPECT_EQ(holder.Continue(), 0);
  EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{}) << "its turn ended whole";

  // A holder at work (this process, through another open file) is waited
  // for, unless the caller gives up.
  auto working = TurnLock::Take(path, milliseconds(100), env::Env::Default());
  int asked = 0;
  auto given_up = TurnLock::Take(path, milliseconds(10'000), timed, [&] { return ++asked == 3; });
  EXPECT_EQ(given_up.outcome(), Outcome::kSkipped);
  EXPECT_EQ(asked, 3);
  EXPECT_LT(timed.Slept(), milliseconds(100));
}

}  // namespace
}  // namespace platform::kubeconfig
