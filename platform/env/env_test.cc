// The machine's Env where it does more than pass a call on (files that must
// never block a run, directory entries, variables), and the fakes that tests
// of every folder stand on.
#include "platform/env/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/env/testing/fake_env.h"
#include "platform/env/testing/faulty_env.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace platform::env {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test_support::TempDir;
using test_support::WriteFile;

Result<std::string> ReadWhole(Env& env, const std::string& path) {
  auto found = env.FindRegularFile(path);
  if (!found) return Forward(found);
  auto file = env.OpenFound(*found);
  if (!file) return Forward(file);
  std::string text;
  char buffer[3];  // small, so that the file takes several reads
  for (;;) {
    auto n = env.Read(*file, buffer);
    if (!n) return Forward(n);
    if (*n == 0) return text;
    text.append(buffer, *n);
  }
}

// Only a regular file is ever opened: a FIFO or a device named where a
// certificate is expected is refused before anything waits on it.
TEST(EnvTest, FindsOnlyRegularFilesAndOpensNothingElse) {
  TempDir dir;
  WriteFile(dir / "ca.pem", "certificate\n");
  fs::create_symlink("ca.pem", dir / "0a1b2c3d.0");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "fifo", dir / "fifo-link");
  fs::create_directory(dir / "sub");
  struct Case {
    std::string path;
    std::optional<ErrorKind> fails;
  };
  const Case cases[] = {
      {dir / "ca.pem", std::nullopt},           {dir / "0a1b2c3d.0", std::nullopt},  // a link to it
      {dir / "fifo", ErrorKind::kInvalidInput}, {dir / "fifo-link", ErrorKind::kInvalidInput},
      {dir / "sub", ErrorKind::kInvalidInput},  {"/dev/zero", ErrorKind::kInvalidInput},
      {dir / "missing", ErrorKind::kNotFound},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto read = ReadWhole(Env::Default(), tc.path);
    if (tc.fails) {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().Is(*tc.fails)) << read.error().Text();
      EXPECT_NE(read.error().Text().find(tc.path), std::string::npos) << read.error().Text();
    } else {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, "certificate\n");
    }
  }
}

// What is opened is the file that was found, whatever was renamed over its
// name in between; and it reads at an offset exactly or not at all.
TEST(EnvTest, OpensTheFileFoundAndReadsAtOffsetsExactly) {
  TempDir dir;
  WriteFile(dir / "ca.pem", "0123456789");
  Env& env = Env::Default();
  auto found = env.FindRegularFile(dir / "ca.pem");
  ASSERT_TRUE(found) << found.error().Text();
  WriteFile(dir / "other", "replacement");
  fs::rename(dir / "other", dir / "ca.pem");

  auto file = env.OpenFound(*found);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_NE(fcntl(file->fd.Get(), F_GETFL) & O_NONBLOCK, 0);
  std::string part(4, '\0');
  ASSERT_TRUE(env.ReadAt(*file, 3, part));
  EXPECT_EQ(part, "3456");
  std::string past_end(4, '\0');
  const Status short_read = env.ReadAt(*file, 8, past_end);
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(short_read.error().Is(ErrorKind::kIO)) << short_read.error().Text();
}

TEST(EnvTest, ListsEntriesAndSaysWhichMayBeLinks) {
  TempDir dir;
  WriteFile(dir / "plain", "");
  fs::create_symlink("plain", dir / "link");
  fs::create_directory(dir / "sub");
  auto entries = Env::Default().ListDirectory(dir.path());
  ASSERT_TRUE(entries) << entries.error().Text();
  std::map<std::string, bool> seen;
  for (const auto& entry : *entries) seen[entry.name] = entry.maybe_link;
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"link", true}, {"plain", false}, {"sub", false}}));

  auto missing = Env::Default().ListDirectory(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST(EnvTest, AnEmptyVariableIsSetAnUnsetOneIsNot) {
  test_support::ScopedEnv empty("VELTRA_ENV_TEST_EMPTY", "");
  test_support::ScopedEnv unset("VELTRA_ENV_TEST_UNSET", nullptr);
  EXPECT_EQ(Env::Default().LookupEnv("VELTRA_ENV_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(Env::Default().LookupEnv("VELTRA_ENV_TEST_UNSET"), std::nullopt);
}

// A fake's variables are its own, its sleeps pass at once and move both
// clocks on, and its files are those of the Env beneath, faults included.
TEST(FakeEnvTest, OwnVariablesInstantSleepsAndTheFilesBeneath) {
  test_support::ScopedEnv home("HOME", "/home/of-the-process");
  TempDir dir;
  testing::FaultyEnv faulty;
  testing::FakeEnv env(faulty);
  EXPECT_EQ(env.LookupEnv("HOME"), std::nullopt) << "the process's variables show through";
  env.Set("HOME", dir.path());
  EXPECT_EQ(env.LookupEnv("HOME"), dir.path());

  const auto wall = env.WallTime();
  const auto steady = env.SteadyTime();
  const auto real_start = SteadyClock::now();
  env.SleepFor(std::chrono::hours(1));
  env.SleepFor(milliseconds(-5));
  EXPECT_LT(SteadyClock::now() - real_start, milliseconds(500)) << "a fake sleep slept";
  EXPECT_GE(env.SteadyTime() - steady, std::chrono::hours(1));
  EXPECT_GE(env.WallTime() - wall, std::chrono::hours(1));
  EXPECT_EQ(env.Slept(), std::chrono::hours(1));

  faulty.Fail(testing::FileStep::kMakeDirectory, ENOSPC);
  const Status made = env.MakeDirectory(dir / "sub", 0700);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "mkdir " + dir / "sub" + ": No space left on device");
  EXPECT_EQ(faulty.Steps(), std::vector<testing::FileStep>{testing::FileStep::kMakeDirectory});
  EXPECT_TRUE(env.MakeDirectory(dir / "sub", 0700)) << "only the first call was to fail";
  EXPECT_TRUE(fs::is_directory(dir / "sub"));
}

}  // namespace
}  // namespace platform::env
