/*
 * Runs WriteToFile on real temporary directories and checks what it leaves on disk: text, modes,
 * owner, links and the names in a directory. Tests that need the new contents read them back
 * through Decode. The directory listings would show a lock or temporary file left behind, after
 * success or failure. The umask and the file-size limit belong to the whole process, so the tests
 * that change them restore them before asserting.
 */
#include "platform/kubeconfig/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/kubeconfig/decode.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace platform::kubeconfig {
namespace {

using test_support::DirectoryNames;
using test_support::FileMode;
using test_support::ReadText;
using test_support::TempDir;
using test_support::WriteFile;

// operator[] makes the entry "c" on first use. The server is the one value that varies, so a test
// can tell the new text from the old.
Config SmallConfig(std::string_view server) {
  Config config;
  config.clusters["c"].server = server;
  config.current_context = "ctx";
  return config;
}

TEST(WriteToFileTest, CreatesDirectoriesAndAnOwnerOnlyFile) {
  TempDir dir;
  // With umask 022 new directories come out as 0755, whatever umask the test run began with. It
  // goes back before the first ASSERT, which would leave the test early.
  const mode_t old_umask = umask(022);
  const std::string path = dir / "a/b/.kube/config";
  auto written = WriteToFile(SmallConfig("https://s"), path, env::Env::Default());
  umask(old_umask);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(FileMode(dir / "a"), 0755);
  EXPECT_EQ(FileMode(dir / "a/b/.kube"), 0755);
  EXPECT_EQ(FileMode(path), 0600);
  auto read = Decode(ReadText(path));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->clusters.at("c").server, "https://s");
  EXPECT_EQ(DirectoryNames(dir / "a/b/.kube"), std::vector<std::string>{"config"});
}

TEST(WriteToFileTest, WiderModeOfAnExistingFileBecomesOwnerOnly) {
  TempDir dir;
  const std::string path = dir / "config";
  WriteFile(path, "old");
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteToFile(SmallConfig("https://s"), path, env::Env::Default()));
  EXPECT_EQ(FileMode(path), 0600);
}

// Root rewriting a user's kubeconfig (`sudo -E kubectl ...`) leaves it the
// user's, owner-only, whatever mode it had.
TEST(WriteToFileTest, KeepsTheOwnerAndGroupOfTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // User and group differ, so that swapping the two or setting just one would show.
  constexpr uid_t kUid = 65534;
  constexpr gid_t kGid = 65533;
  for (const unsigned old_mode : {0600u, 0644u}) {
    SCOPED_TRACE(old_mode);
    TempDir dir;
    const std::string path = dir / "config";
    WriteFile(path, "old");
    ASSERT_EQ(chown(path.c_str(), kUid, kGid), 0);
    ASSERT_EQ(chmod(path.c_str(), old_mode), 0);

    ASSERT_TRUE(WriteToFile(SmallConfig("https://s"), path, env::Env::Default()));

    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUid);
    EXPECT_EQ(st.st_gid, kGid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(ReadText(path), "old");
  }
}

TEST(WriteToFileTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  TempDir dir;
  WriteFile(dir / "real/config", "old");
  std::filesystem::create_directories(dir / ".kube");
  // The link's text is resolved from the link's own directory: .kube/../real/config is
  // real/config.
  std::filesystem::create_symlink("../real/config", dir / ".kube/config");
  ASSERT_TRUE(WriteToFile(SmallConfig("https://new"), dir / ".kube/config", env::Env::Default()));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / ".kube/config"));
  auto read = Decode(ReadText(dir / "real/config"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->clusters.at("c").server, "https://new");
  EXPECT_EQ(DirectoryNames(dir / "real"), std::vector<std::string>{"config"});
  EXPECT_EQ(DirectoryNames(dir / ".kube"), std::vector<std::string>{"config"});
}

TEST(WriteToFileTest, DanglingLinkCreatesItsTarget) {
  TempDir dir;
  std::filesystem::create_symlink(dir / "elsewhere/config", dir / "config");
  ASSERT_TRUE(WriteToFile(SmallConfig("https://new"), dir / "config", env::Env::Default()));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config"));
  EXPECT_EQ(FileMode(dir / "elsewhere/config"), 0600);
}

// A file-size limit makes the disk "full" for real: the write fails part way.
class FileSizeLimit {
 public:
  // Writing past the limit raises SIGXFSZ, which by default ends the process, so the signal is
  // ignored before the limit drops and the write returns an error instead. Just the soft limit is
  // lowered, since an unprivileged process could not raise the hard one again.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // The limit is restored before the handler, so the low limit is not in force while the signal
  // could end the process.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST(WriteToFileTest, FailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "config";
  const std::string old_text = "current-context: old\n";
  WriteFile(path, old_text);
  // The server alone is 65536 bytes against a limit of 4096, so the new text cannot fit, while the
  // short old file is well below it.
  Config big = SmallConfig(std::string(64 * 1024, 'x'));
  Status written;
  {
    FileSizeLimit limit(4096);
    written = WriteToFile(big, path, env::Env::Default());
  }
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Text().find("write "), std::string::npos) << written.error().Text();
  EXPECT_EQ(ReadText(path), old_text);
  EXPECT_EQ(DirectoryNames(dir.path()), std::vector<std::string>{"config"});
}

TEST(WriteToFileTest, DirectoryThatCannotBeMadeIsAnError) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  auto written =
      WriteToFile(SmallConfig("https://s"), dir / "file/.kube/config", env::Env::Default());
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Text().find("mkdir " + dir / "file"), std::string::npos)
      << written.error().Text();
}

}  // namespace
}  // namespace platform::kubeconfig
