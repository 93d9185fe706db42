// The safe write with each of its steps failing in turn: the old file stays
// whole (or the new one is complete), and no other file is left holding the
// password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env/testing/faulty_env.h"
#include "platform/kubeconfig/file.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace platform::kubeconfig {
namespace {

using env::testing::FaultyEnv;
using env::testing::FileStep;
using test_support::DirectoryNames;
using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteFile;

constexpr std::string_view kOld = "current-context: old\npassword: old-secret\n";
constexpr std::string_view kNew = "current-context: new\npassword: new-secret\n";

// How the write goes: through an unnamed file (where the file system has
// them), a named temporary beside the file, or in place when the directory
// refuses new files.
enum class Route { kUnnamed, kNamed, kInPlace };

const char* RouteName(Route route) {
  switch (route) {
    case Route::kUnnamed:
      return "unnamed temporary";
    case Route::kNamed:
      return "named temporary";
    case Route::kInPlace:
      return "in place";
  }
  return "?";
}

void TakeRoute(FaultyEnv& fs, Route route) {
  if (route == Route::kNamed) fs.Fail(FileStep::kCreateUnnamed, EOPNOTSUPP);
  if (route == Route::kInPlace) {
    fs.Fail(FileStep::kCreateUnnamed, EACCES);
    fs.Fail(FileStep::kCreateTemporary, EACCES);
  }
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

struct Case {
  Route route;
  FileStep step;                  // the step that fails
  int error;                      // with this errno
  std::optional<ErrorKind> kind;  // the write fails with this kind; nullopt: it succeeds
};

TEST(SafeWriteFaultsTest, EveryStepThatFailsLeavesTheOldFileWholeAndNoCopy) {
  using enum FileStep;
  const Case cases[] = {
      {Route::kUnnamed, kReadLink, EIO, ErrorKind::kIO},
      {Route::kUnnamed, kStat, EACCES, ErrorKind::kPermission},
      {Route::kUnnamed, kCreateUnnamed, EOPNOTSUPP, std::nullopt},  // a named temporary instead
      {Route::kUnnamed, kChangeOwner, EPERM, std::nullopt},  // may not set it: the writer's own
      {Route::kUnnamed, kChangeOwner, EIO, ErrorKind::kIO},
      {Route::kUnnamed, kChangeMode, EIO, ErrorKind::kIO},
      {Route::kUnnamed, kWrite, ENOSPC, ErrorKind::kIO},
      {Route::kUnnamed, kWrite, EFBIG, ErrorKind::kTooLarge},
      {Route::kUnnamed, kSync, EIO, ErrorKind::kIO},
      {Route::kUnnamed, kNameBeside, ENOENT, std::nullopt},  // no /proc: a named temporary
      {Route::kUnnamed, kRename, EIO, ErrorKind::kIO},
      {Route::kUnnamed, kSyncDirectory, EIO, std::nullopt},  // the file is already in place
      {Route::kNamed, kCreateTemporary, ENOSPC, ErrorKind::kIO},
      {Route::kNamed, kChangeOwner, EIO, ErrorKind::kIO},
      {Route::kNamed, kChangeMode, EIO, ErrorKind::kIO},
      {Route::kNamed, kWrite, ENOSPC, ErrorKind::kIO},
      {Route::kNamed, kSync, EIO, ErrorKind::kIO},
      {Route::kNamed, kRename, EXDEV, ErrorKind::kIO},
      {Route::kInPlace, kReadFile, EIO, ErrorKind::kIO},
      {Route::kInPlace, kOpenForRewrite, EACCES, ErrorKind::kPermission},
      {Route::kInPlace, kChangeMode, EPERM, ErrorKind::kPermission},
      {Route::kInPlace, kTruncate, EIO, ErrorKind::kIO},
      {Route::kInPlace, kWrite, ENOSPC, ErrorKind::kIO},
      {Route::kInPlace, kSync, EIO, ErrorKind::kIO},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(RouteName(tc.route)) + ", " + env::testing::StepName(tc.step) +
                 " fails: " + std::strerror(tc.error));
    TempDir dir;
    const std::string path = dir / "config";
    WriteFile(path, kOld);
    FaultyEnv fs;
    TakeRoute(fs, tc.route);
    fs.Fail(tc.step, tc.error);

    const Status written = WriteFileAtomically(path, kNew, fs);

    const bool took_step = std::ranges::count(fs.Steps(), tc.step) > 0;
    EXPECT_TRUE(took_step) << "the write never took that step";
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"config"});
    if (tc.kind) {
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().Is(*tc.kind)) << written.error().Text();
      EXPECT_EQ(ReadText(path), kOld);
    } else {
      ASSERT_TRUE(written) << written.error().Text();
      EXPECT_EQ(ReadText(path), kNew);
    }
  }
}

TEST(SafeWriteFaultsTest, EachRouteWritesTheWholeFileOwnerOnly) {
  for (const Route route : {Route::kUnnamed, Route::kNamed, Route::kInPlace}) {
    SCOPED_TRACE(RouteName(route));
    TempDir dir;
    const std::string path = dir / "config";
    WriteFile(path, kOld);
    chmod(path.c_str(), 0644);
    const ino_t old_inode = Inode(path);
    FaultyEnv fs;
    TakeRoute(fs, route);

    ASSERT_TRUE(WriteFileAtomically(path, kNew, fs));

    EXPECT_EQ(ReadText(path), kNew);
    EXPECT_EQ(test_support::FileMode(path), 0600);
    EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"config"});
    // Only the rewrite in place keeps the file itself; the others replace it.
    EXPECT_EQ(Inode(path) == old_inode, route == Route::kInPlace);
  }
}

// A directory that refuses new files and a file that refuses writing: the
// error names the user's file, never a temporary the user has never seen.
TEST(SafeWriteFaultsTest, RefusedEverywhereNamesTheFileItself) {
  TempDir dir;
  const std::string path = dir / "config";
  WriteFile(path, kOld);
  FaultyEnv fs;
  TakeRoute(fs, Route::kInPlace);
  fs.Fail(FileStep::kOpenForRewrite, EACCES);

  const Status written = WriteFileAtomically(path, kNew, fs);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "open " + path + ": Permission denied");
  EXPECT_EQ(ReadText(path), kOld);
}

}  // namespace
}  // namespace platform::kubeconfig
