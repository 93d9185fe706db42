/*
 * Tests saving an auth-provider's config into a real kubeconfig file in a temporary directory.
 * Single saves are checked for what they change, what they leave alone and how they fail. The last
 * two tests are about locking: two processes saving for different users of one file, and a save
 * made while this process already holds the file's lock. In both, the proof is that no user's
 * token is lost.
 */
#include "platform/auth/kubeconfig_persister.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/lock.h"
#include "tests/support/temp_dir.h"

namespace platform::auth {
namespace {

using test_support::TempDir;

// Two users have an auth-provider and one has only a token, which gives the failure cases a user
// to trip over. The relative certificate path is there to show that a save does not rewrite paths.
constexpr const char* kFile = R"(apiVersion: v1
kind: Config
clusters:
- name: ondaria
  cluster:
    server: https://k8s.test:6443
    certificate-authority: relative/ca.pem
contexts:
- name: dev
  context:
    cluster: ondaria
    user: oidc
current-context: dev
users:
- name: oidc
  user:
    auth-provider:
      name: openstack
      config:
        client-id: kubectl
        id-token: old
        refresh-token: r1
- name: other
  user:
    token: keep-me
- name: second
  user:
    auth-provider:
      name: openstack
      config:
        id-token: old
)";

kubeconfig::Config Read(const std::string& path) {
  return kubeconfig::Decode(env::Env::Default().ReadFile(path).value()).value();
}

TEST(KubeconfigPersisterTest, ReplacesOnlyThatUsersConfigOwnerOnly) {
  TempDir dir;
  const auto path = dir / "config";
  std::ofstream(path) << kFile;
  // Starts readable by everyone, so the 0600 check at the end proves that the save narrowed the
  // mode.
  chmod(path.c_str(), 0644);
  const auto before = Read(path);

  // Two values change and client-id stays, since the map given is the whole new config.
  const ConfigMap saved{{"client-id", "kubectl"}, {"id-token", "new"}, {"refresh-token", "r2"}};
  ASSERT_TRUE(KubeconfigPersister(path, "oidc", env::Env::Default()).Persist(saved).has_value());

  auto after = Read(path);
  EXPECT_EQ(after.users.at("oidc").auth_provider->config, saved);
  EXPECT_EQ(after.users.at("oidc").auth_provider->name, "openstack");
  // Everything else comes back as it was, relative paths included.
  after.users.at("oidc").auth_provider->config = before.users.at("oidc").auth_provider->config;
  // With the old config put back into the result, a difference anywhere else in the decoded file
  // fails this check.
  EXPECT_EQ(after, before);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(KubeconfigPersisterTest, Failures) {
  TempDir dir;
  const auto path = dir / "config";
  std::ofstream(path) << kFile;
  struct Case {
    const char* name;
    std::string path;
    std::string user;
    std::string want;  // a part of the error
  };
  // The first two cases fail at the user lookups, after the file was decoded; the last two fail
  // before any user is looked up.
  const Case cases[] = {
      {"unknown user", path, "nobody", "user \"nobody\" not found in " + path},
      {"user without auth-provider", path, "other",
       "user \"other\" in " + path + " has no auth-provider"},
      {"missing file", dir / "absent", "oidc", dir / "absent"},
      {"a file that does not decode", dir / "bad", "oidc", "users"},
  };
  // Here users is a mapping where kFile has a list, and the error must name that key.
  std::ofstream(dir / "bad") << "users: {oops: 1}\n";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto saved =
        KubeconfigPersister(tc.path, tc.user, env::Env::Default()).Persist({{"id-token", "x"}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().Text().find(tc.want), std::string::npos) << saved.error().Text();
  }
  EXPECT_EQ(env::Env::Default().ReadFile(path).value(), kFile) << "a failed save writes nothing";
  EXPECT_EQ(env::Env::Default().ReadFile(dir / "bad").value(), "users: {oops: 1}\n");
}

std::string IdToken(const std::string& path, const std::string& user) {
  return Read(path).users.at(user).auth_provider->config.at("id-token");
}

// Two programs whose providers refresh tokens for two users of one file:
// each save reads the file again under kubectl's lock, so neither puts the
// other's old token back. Each checks before every save that its last one is
// still in the file.
TEST(KubeconfigPersisterTest, TwoProcessesSavingForTwoUsersKeepBoth) {
  TempDir dir;
  const auto path = dir / "config";
  std::ofstream(path) << kFile;
  // Many rounds give the two children a chance to overlap.
  constexpr int kSaves = 150;
  constexpr int kSaveFailed = 1, kSaveLost = 2;
  std::vector<pid_t> children;
  for (const std::string user : {"oidc", "second"}) {
    // Each child saves for its own user only, while the parent goes on to start the next one and
    // then waits.
    const pid_t child = fork();
    if (child == 0) {
      for (int i = 1; i <= kSaves; ++i) {
        // Before saving "oidc-5", for example, the child expects to find "oidc-4". An older token
        // means that the other process wrote back a stale copy of the file.
        if (i > 1 && IdToken(path, user) != fmt::format("{}-{}", user, i - 1)) _exit(kSaveLost);
        if (!KubeconfigPersister(path, user, env::Env::Default())
                 .Persist({{"id-token", fmt::format("{}-{}", user, i)}})) {
          _exit(kSaveFailed);
        }
      }
      // _exit skips destructors and exit handlers, so a child never runs the parent's checks or
      // cleanup.
      _exit(0);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // False if a signal killed the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), kSaveFailed) << "a save failed";
    EXPECT_NE(WEXITSTATUS(status), kSaveLost) << "a save was lost";
  }
  EXPECT_EQ(IdToken(path, "oidc"), fmt::format("oidc-{}", kSaves));
  EXPECT_EQ(IdToken(path, "second"), fmt::format("second-{}", kSaves));
  // The lock is a file beside the kubeconfig, and both children must have removed it.
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

// A save called while this process writes the file (it holds the file's
// lock) does not wait for itself on the same thread; on another thread it
// waits its turn.
TEST(KubeconfigPersisterTest, ASaveDuringThisProcesssOwnWriteDoesNotWaitForItself) {
  TempDir dir;
  const auto path = dir / "config";
  std::ofstream(path) << kFile;
  auto writing = kubeconfig::LockForWrite({path}, env::Env::Default());
  ASSERT_TRUE(writing);

  const auto start = std::chrono::steady_clock::now();
  auto same_thread =
      KubeconfigPersister(path, "oidc", env::Env::Default()).Persist({{"id-token", "same-thread"}});
  ASSERT_TRUE(same_thread) << same_thread.error().Text();
  // The bound leaves room for a slow machine, but not for a long wait on a lock that this same
  // thread holds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  // Atomic because this thread reads it while the other may be writing it.
  std::atomic<bool> saved = false;
  // The async policy forces a new thread. With the default one the save could be put off until
  // get() and run on this thread, which holds the lock.
  auto other_thread = std::async(std::launch::async, [&] {
    auto done = KubeconfigPersister(path, "second", env::Env::Default())
                    .Persist({{"id-token", "other-thread"}});
    saved = true;
    return done.has_value();
  });
  // Gives the other thread time to reach the lock. If it starts late, the check below still passes
  // and merely proves less.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(saved) << "saved while this process's write held the file";
  // Must come before get(), which would otherwise wait for a thread that is itself waiting for
  // this lock.
  writing->Release();
  EXPECT_TRUE(other_thread.get());
  // Both tokens are there because the second save read the file only after the first had been
  // written.
  EXPECT_EQ(IdToken(path, "oidc"), "same-thread");
  EXPECT_EQ(IdToken(path, "second"), "other-thread");
}

}  // namespace
}  // namespace platform::auth
