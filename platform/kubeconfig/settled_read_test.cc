// Reads that never act on half a file: kubectl rewrites a kubeconfig in place
// (truncate, then write) under its lock, so a read in the middle would see a
// shorter file that may still parse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/env/testing/faulty_env.h"
#include "platform/kubeconfig/loader.h"
#include "platform/kubeconfig/lock.h"
#include "platform/kubeconfig/lock_holder.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace platform::kubeconfig {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using env::testing::FaultyEnv;
using env::testing::FileStep;
using std::chrono::milliseconds;
using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteFile;

constexpr std::string_view kWhole =
    "current-context: chosen\n"
    "contexts:\n"
    "- {name: chosen, context: {cluster: c, user: u, namespace: team}}\n"
    "- {name: other, context: {cluster: c, user: u}}\n";
// What a read in the middle of kubectl's rewrite may see: it still parses.
constexpr std::string_view kHalf = "current-context: chosen\ncontexts:\n";

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST(ReadSettledTest, WaitsWhileKubectlRewritesTheFile) {
  TempDir dir;
  const std::string path = dir / "config";
  ASSERT_TRUE(test_support::MakeKubectlLock(path + ".lock"));
  WriteFile(path, kHalf);
  auto kubectl = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(150));
    WriteFile(path, kWhole);
    fs::remove(path + ".lock");
  });
  auto read = ReadSettled(path, env::Env::Default());
  kubectl.get();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, kWhole);
}

// No lock (our own rewrite in place in a read-only directory, or a writer that
// takes none): the file changing across the read is enough to read again.
TEST(ReadSettledTest, AFileThatChangesDuringTheReadIsReadAgain) {
  TempDir dir;
  const std::string path = dir / "config";
  WriteFile(path, "current-context: before\n");
  FaultyEnv faulty;
  faulty.Before(FileStep::kReadFile, 1, [&] { WriteFile(path, kHalf); });
  faulty.Before(FileStep::kReadFile, 2, [&] { WriteFile(path, kWhole); });
  auto config = Load(LoadingRules{{path}, "", ""}, faulty);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->contexts.size(), 2u) << "acted on half a file";
  EXPECT_EQ(config->contexts.at("chosen").namespace_, "team");

  FaultyEnv restless;
  for (int i = 1; i < 1000; ++i) {
    restless.Before(FileStep::kReadFile, i,
                    [&, i] { WriteFile(path, std::string(static_cast<std::size_t>(i), '#')); });
  }
  auto never = ReadSettled(path, restless, LockTiming{.read_wait = milliseconds(100)});
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().Is(ErrorKind::kTimeout));
  EXPECT_NE(never.error().Text().find(path + " kept changing while it was read"), std::string::npos)
      << never.error().Text();
}

// A lock that never goes away (kubectl killed while it held it) costs a read
// at most the wait bound, and nothing once it is old; one that a killed run of
// ours left is removed by the read.
TEST(ReadSettledTest, LocksThatStayBehindCostLittle) {
  TempDir dir;
  const std::string path = dir / "config";
  WriteFile(path, kWhole);
  const LockTiming timing{.read_wait = milliseconds(400)};
  {
    SCOPED_TRACE("kubectl's fresh lock");
    ASSERT_TRUE(test_support::MakeKubectlLock(path + ".lock"));
    const auto start = Clock::now();
    auto read = ReadSettled(path, env::Env::Default(), timing);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, kWhole);
    EXPECT_GE(Since(start), timing.read_wait);
    EXPECT_TRUE(fs::exists(path + ".lock")) << "kubectl's lock is never removed";
  }
  {
    SCOPED_TRACE("kubectl's lock, a minute old");
    const timespec old[2] = {{.tv_sec = time(nullptr) - 60, .tv_nsec = 0},
                             {.tv_sec = time(nullptr) - 60, .tv_nsec = 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".lock").c_str(), old, 0), 0);
    const auto start = Clock::now();
    auto read = ReadSettled(path, env::Env::Default(), LockTiming{.read_wait = milliseconds(5000)});
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, kWhole);
    EXPECT_LT(Since(start), milliseconds(2500));
    fs::remove(path + ".lock");
  }
  {
    SCOPED_TRACE("ours, left by a run that was killed");
    auto left = ThisProcess(env::Env::Default());
    ASSERT_TRUE(left);
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    left->pid = child;
    fs::create_symlink(EncodeHolder(*left), path + ".lock");
    const auto start = Clock::now();
    auto read = ReadSettled(path, env::Env::Default(), LockTiming{.read_wait = milliseconds(5000)});
    ASSERT_TRUE(read);
    EXPECT_LT(Since(start), milliseconds(2500));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".lock")));
  }
}

}  // namespace
}  // namespace platform::kubeconfig
