// A kubeconfig that cannot be read, cannot be replaced, or is a link, and a
// run that dies while writing: every run either ends with a message and
// status 1 (or dies) and leaves the file as it was with nothing beside it, or
// updates the file the link points to and keeps the link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/robustness/robust_support.h"
#include "tests/support/files.h"
#include "tests/support/keystone.h"
#include "tests/support/kubectl.h"

namespace robustness {
namespace {

namespace fs = std::filesystem;
using test_support::Describe;
using test_support::DirectoryNames;
using test_support::TempHome;

class KubeconfigFaultsTest : public FixturePluginTest {
 protected:
  // A home configured for project "demo" by the plugin itself, whose cached
  // token Keystone has since revoked, so that the next run signs in and writes.
  // The CA is copied in, so that a run as "nobody" can read it.
  void PrepareHome(const TempHome& home) {
    const auto configured = RunPlugin(plugin_, ConfigureArgs(), RunEnv(home, env_.ca_file));
    ASSERT_EQ(configured.exit_code, 0) << configured.out << configured.err;
    const auto text = ReadFile(home.Kubeconfig());
    ASSERT_TRUE(text);
    ASSERT_TRUE(test_support::RevokeToken(env_, StoredToken(*text)));
    fs::copy_file(env_.ca_file, home.Path() + "/ca.pem");
  }
};

TEST_F(KubeconfigFaultsTest, AFileThatCannotBeReadOrReplacedStaysAsItWas) {
  // Runs "nobody" cannot escape file modes; root would ignore them.
  const std::vector<std::string> full_disk = {"sh", "-c",
                                              "trap '' XFSZ; ulimit -f 0 && exec \"$0\" \"$@\""};
  struct Case {
    const char* name;
    std::function<void(const TempHome&)> setup;
    std::vector<std::string> prefix;
    const char* message;
    // The file can be read, so a run signs in, and only the write fails: a
    // credential run hands over its token all the same.
    bool signs_in = false;
  };
  const Case cases[] = {
      {"unreadable file",
       [](const TempHome& home) {
         GiveToNobody(home.Path());
         fs::permissions(home.Kubeconfig(), fs::perms::none);
       },
       AsNobody(), "permission denied"},
      {"a directory where the file should be",
       [](const TempHome& home) {
         fs::rename(home.Kubeconfig(), home.Path() + "/saved");
         fs::create_directory(home.Kubeconfig());
         fs::rename(home.Path() + "/saved", home.Kubeconfig() + "/config");
       },
       {},
       "is a directory"},
      {"read-only directory and file",
       [](const TempHome& home) {
         GiveToNobody(home.Path());
         fs::permissions(home.Path() + "/.kube", fs::perms::owner_read | fs::perms::owner_exec);
         fs::permissions(home.Kubeconfig(), fs::perms::owner_read);
       },
       AsNobody(), "permission denied", true},
      {"full file system", [](const TempHome&) {}, full_disk, "file too large", true},
  };
  const std::vector<std::vector<std::string>> modes = {{}, ConfigureArgs()};
  for (const auto& tc : cases) {
    for (const auto& args : modes) {
      SCOPED_TRACE(std::string(tc.name) +
                   (args.empty() ? ", credential mode" : ", configure mode"));
      TempHome home;
      PrepareHome(home);
      const auto before = ReadFile(home.Kubeconfig());
      tc.setup(home);
      const bool is_dir = fs::is_directory(home.Kubeconfig());
      const std::string kube_dir = is_dir ? home.Kubeconfig() : home.Path() + "/.kube";
      const auto entries = DirectoryNames(kube_dir);
      const int mode = FileMode(home.Kubeconfig());

      const auto run = RunPlugin(plugin_, args, RunEnv(home, home.Path() + "/ca.pem"), tc.prefix);

      const bool hands_over = args.empty() && tc.signs_in;
      EXPECT_EQ(run.exit_code, hands_over ? 0 : 1)
          << Describe(run) << "\nout: " << run.out << "\nerr: " << run.err;
      std::string said = args.empty() ? run.err : run.out;
      std::transform(said.begin(), said.end(), said.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_TRUE(Contains(said, tc.message)) << "out: " << run.out << "\nerr: " << run.err;
      if (hands_over) {
        EXPECT_TRUE(run.err.starts_with(test_support::kTokenNotSaved)) << run.err;
        EXPECT_TRUE(test_support::TokenProject(env_, RecordToken(run.out))) << run.out;
      } else if (args.empty()) {
        EXPECT_EQ(run.out, "");
      }
      EXPECT_TRUE(KeepsSecrets(run.out + run.err, {"secret", StoredToken(before.value_or(""))}));
      // The file, its mode and its directory are untouched: no temporary is left behind.
      EXPECT_EQ(fs::is_directory(home.Kubeconfig()), is_dir);
      EXPECT_EQ(FileMode(home.Kubeconfig()), mode);
      EXPECT_EQ(DirectoryNames(kube_dir), entries);
      EXPECT_EQ(ReadFile(is_dir ? home.Kubeconfig() + "/config" : home.Kubeconfig()), before);
      // Give the directory back so that the home can be removed.
      fs::permissions(home.Path() + "/.kube", fs::perms::owner_all, fs::perm_options::add);
    }
  }
}

// A directory that refuses new files while the file itself may be written:
// the sign-in is kept by rewriting the file in place, still owner-only, with
// nothing left beside it.
TEST_F(KubeconfigFaultsTest, AReadOnlyDirectoryWithAWritableFileIsRewrittenInPlace) {
  for (const bool configure : {false, true}) {
    SCOPED_TRACE(configure ? "configure mode" : "credential mode");
    TempHome home;
    PrepareHome(home);
    const std::string old_token = StoredToken(ReadFile(home.Kubeconfig()).value_or(""));
    GiveToNobody(home.Path());
    fs::permissions(home.Path() + "/.kube", fs::perms::owner_read | fs::perms::owner_exec);

    const auto run = RunPlugin(plugin_, configure ? ConfigureArgs() : std::vector<std::string>{},
                               RunEnv(home, home.Path() + "/ca.pem"), AsNobody());

    EXPECT_EQ(run.exit_code, 0) << Describe(run) << "\nout: " << run.out << "\nerr: " << run.err;
    EXPECT_FALSE(Contains(run.out + run.err, ".tmp")) << run.out << run.err;
    EXPECT_EQ(DirectoryNames(home.Path() + "/.kube"), std::vector<std::string>{"config"});
    const std::string token = StoredToken(ReadFile(home.Kubeconfig()).value_or(""));
    EXPECT_NE(token, old_token);
    EXPECT_TRUE(test_support::TokenProject(env_, token));
    EXPECT_EQ(FileMode(home.Kubeconfig()), 0600);
    fs::permissions(home.Path() + "/.kube", fs::perms::owner_all, fs::perm_options::add);
  }
}

// A run that dies while it writes the new file (here: at its first byte, by
// the signal a file-size limit sends) leaves the old file and no half-written
// copy holding the password. It dies holding kubectl's lock and its turn to
// sign in, which hold no secret; the next run removes both, and kubectl can
// change the file again.
TEST_F(KubeconfigFaultsTest, ARunThatDiesWhileWritingLeavesNoCopyBehind) {
  const std::vector<std::string> dies_writing = {
      "sh", "-c", "ulimit -c 0 && ulimit -f 0 && exec \"$0\" \"$@\""};
  for (const bool configure : {false, true}) {
    SCOPED_TRACE(configure ? "configure mode" : "credential mode");
    TempHome home;
    PrepareHome(home);
    const auto before = ReadFile(home.Kubeconfig());
    const std::string kube = home.Path() + "/.kube";

    const auto run = RunPlugin(plugin_, configure ? ConfigureArgs() : std::vector<std::string>{},
                               RunEnv(home, env_.ca_file), dies_writing);

    EXPECT_EQ(run.signal, SIGXFSZ) << Describe(run) << run.out << run.err;
    EXPECT_EQ(ReadFile(home.Kubeconfig()), before);
    for (const auto& name : DirectoryNames(kube)) {
      if (name == "config") continue;
      EXPECT_TRUE(name == "config.lock" || name == "config.veltra-signin") << name;
      const std::string path = kube + "/" + name;
      const std::string content =
          fs::is_symlink(path) ? fs::read_symlink(path).string() : ReadFile(path).value_or("");
      EXPECT_TRUE(KeepsSecrets(content, {"secret", StoredToken(before.value_or(""))}));
    }

    const auto next = RunPlugin(plugin_, {}, RunEnv(home, env_.ca_file));
    EXPECT_EQ(next.exit_code, 0) << Describe(next) << next.err;
    EXPECT_EQ(DirectoryNames(kube), std::vector<std::string>{"config"});
    const auto kubectl =
        test_support::RunKubectl(home, {"config", "use-context", "demo@ondaria.test"});
    EXPECT_EQ(kubectl.exit_code, 0) << kubectl.err;
  }
}

TEST_F(KubeconfigFaultsTest, ALinkedKubeconfigIsWrittenThroughAndStaysALink) {
  for (const bool configure : {false, true}) {
    SCOPED_TRACE(configure ? "configure mode" : "credential mode");
    TempHome home;
    PrepareHome(home);
    const std::string target = home.Path() + "/dotfiles/kubeconfig";
    fs::create_directories(home.Path() + "/dotfiles");
    fs::rename(home.Kubeconfig(), target);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    fs::create_symlink("../dotfiles/kubeconfig", home.Kubeconfig());
    const std::string old_token = StoredToken(*ReadFile(target));

    const auto run = RunPlugin(plugin_, configure ? ConfigureArgs() : std::vector<std::string>{},
                               RunEnv(home, env_.ca_file));

    ASSERT_EQ(run.exit_code, 0) << Describe(run) << run.out << run.err;
    EXPECT_TRUE(fs::is_symlink(home.Kubeconfig()));
    EXPECT_EQ(fs::read_symlink(home.Kubeconfig()), "../dotfiles/kubeconfig");
    EXPECT_EQ(DirectoryNames(home.Path() + "/.kube"), std::vector<std::string>{"config"});
    EXPECT_EQ(DirectoryNames(home.Path() + "/dotfiles"), std::vector<std::string>{"kubeconfig"});
    // The new token went into the file behind the link, now owner-only.
    const std::string token = StoredToken(ReadFile(target).value_or(""));
    EXPECT_NE(token, old_token);
    EXPECT_TRUE(test_support::TokenProject(env_, token));
    EXPECT_EQ(FileMode(target), 0600);
  }
}

}  // namespace
}  // namespace robustness
