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

#include "platform/kubeconfig/testing/faulty_file_system.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace platform::kubeconfig {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::DirectoryNames;
using test_support::TempDir;
using testing::FaultyFileSystem;
using testing::FileStep;
using Outcome = TurnLock::Outcome;

TEST(TurnLockTest, OneAtATimeAndNothingLeftAfter) {
  TempDir dir;
  const std::string path = dir / "turn";
  auto first = TurnLock::Take(path, milliseconds(100));
  EXPECT_EQ(first.outcome(), Outcome::kTaken);
  EXPECT_TRUE(fs::exists(path));

  // While it is held, a second one waits; past its bound it gets nothing and
  // leaves the holder's file alone.
  auto refused = TurnLock::Take(path, milliseconds(100));
  EXPECT_EQ(refused.outcome(), Outcome::kNotTaken);
  EXPECT_FALSE(refused.Held());
  EXPECT_TRUE(fs::exists(path));

  auto waiter = std::async(std::launch::async, [&] {
    auto turn = TurnLock::Take(path, milliseconds(5000));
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
    auto turn = TurnLock::Take(path, milliseconds(100));
    EXPECT_EQ(turn.outcome(), Outcome::kTaken);
  }
  EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{});
}

// Where no turn can be had, the caller goes alone at once.
TEST(TurnLockTest, NoTurnWhereFlockFailsOrNoFileCanBeMade) {
  TempDir dir;
  for (const auto& [step, error] :
       {std::pair(FileStep::kTryLock, ENOLCK), std::pair(FileStep::kOpenToLock, EACCES)}) {
    SCOPED_TRACE(testing::StepName(step));
    FaultyFileSystem faulty;
    faulty.Fail(step, error, FaultyFileSystem::kEveryCall);
    const auto start = std::chrono::steady_clock::now();
    auto turn = TurnLock::Take(dir / "turn", milliseconds(5000), faulty);
    EXPECT_EQ(turn.outcome(), Outcome::kNotTaken);
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
  }
}

}  // namespace
}  // namespace platform::kubeconfig
