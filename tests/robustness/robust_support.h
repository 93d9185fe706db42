#pragma once

// What the robustness tests share: files, kubeconfigs and plugin runs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/exec_record.h"
#include "tests/support/files.h"
#include "tests/support/fixture_env.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace robustness {

using test_support::EnvChange;
using test_support::FixtureEnv;
using test_support::ProcessResult;

// The uid and gid of "nobody", for runs that file modes must stop: the tests
// run as root in CI, and root ignores them.
inline constexpr int kNobody = 65534;

using test_support::FileMode;
using test_support::ReadFile;
using test_support::WriteFile;

bool Contains(std::string_view text, std::string_view part);

// A kubeconfig as configure mode writes it for user "demo" (password
// "secret"), project "demo", with the given Keystone URL and cached token.
std::string PluginKubeconfig(const std::string& keystone_url, const std::string& token);

// The environment of a plugin run in `home`: its HOME, no KUBECONFIG, and
// the given trusted CA file, and the logger at its highest verbosity.
std::vector<EnvChange> RunEnv(const test_support::TempHome& home, const std::string& ca_file);

// Runs `binary` with args; `prefix` goes in front (a wrapper such as setpriv).
ProcessResult RunPlugin(const std::string& binary, const std::vector<std::string>& args,
                        const std::vector<EnvChange>& env,
                        const std::vector<std::string>& prefix = {},
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(60000));

// setpriv ... --: runs the next command as "nobody" with no supplementary groups.
std::vector<std::string> AsNobody();
// Makes a directory tree belong to "nobody".
void GiveToNobody(const std::string& path);

// The "token" setting stored in a kubeconfig text, or "" when there is none.
std::string StoredToken(std::string_view kubeconfig);

using test_support::RecordToken;

// The text with every `from` replaced by `to`.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

// Fails when any of the secrets appears in text.
::testing::AssertionResult KeepsSecrets(std::string_view text,
                                        const std::vector<std::string>& secrets);

// A test against the Keystone fixture with the fixture-built plugin.
class FixturePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = test_support::LoadFixtureEnv();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    env_ = *loaded;
    plugin_ = env_.plugin_dir + "/kubectl-veltra";
  }

  FixtureEnv env_;
  std::string plugin_;
};

// A token Keystone rejects: the next credential run signs in.
inline constexpr const char* kRejectedToken = "rejected-token";

// Configures the kubeconfig at `kubeconfig` (a configure run of `plugin` for
// project "demo", which signs in), then puts kRejectedToken in place of the
// token it stored. Returns the file's new content ("" and a test failure if
// the run failed).
std::string ConfigureWithRejectedToken(const std::string& plugin, const std::string& kubeconfig,
                                       const std::vector<EnvChange>& env);

// The command's arguments for a configure run of user "demo" with the right password.
std::vector<std::string> ConfigureArgs(const std::string& project = "demo");

}  // namespace robustness
