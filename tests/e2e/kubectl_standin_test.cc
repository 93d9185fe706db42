// The real kubectl reaches the Kubernetes API stand-in with a Keystone token,
// and the stand-in admits only tokens that Keystone validates. This is the
// path the plugin's tokens take in the end-to-end tests.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/api_log.h"
#include "tests/support/fixture_env.h"
#include "tests/support/keystone.h"
#include "tests/support/kubectl.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace test_support {
namespace {

class KubectlStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = LoadFixtureEnv();
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty
    // env_.
    ASSERT_TRUE(loaded) << loaded.error().Text();
    env_ = *loaded;
  }

  void WriteKubeconfig(const std::string& token) {
    WriteStaticTokenKubeconfig(home_, env_.api_url, token);
  }

  ProcessResult Kubectl(std::vector<std::string> args) {
    return RunKubectl(home_, std::move(args));
  }

  FixtureEnv env_;
  TempHome home_;
};

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

TEST_F(KubectlStandInTest, ListsNamespacesWithTokenKeystoneValidates) {
  for (const char* project : {"demo", "beta"}) {
    SCOPED_TRACE(project);
    auto token = IssueToken(env_, "demo", "secret", project);
    ASSERT_TRUE(token) << token.error().Text();
    WriteKubeconfig(*token);

    auto run = Kubectl({"get", "namespaces"});
    ASSERT_EQ(run.exit_code, 0) << Describe(run) << "\n" << run.err;
    EXPECT_TRUE(Contains(run.out, "veltra-e2e")) << run.out;
    EXPECT_TRUE(Contains(run.out, "kube-system")) << run.out;

    auto requests = ReadApiRequests(env_);
    ASSERT_TRUE(requests) << requests.error().Text();
    // Matching on the token's hash keeps a request made with the other project's token from
    // satisfying this pass. The prefix test also accepts a path that continues after "namespaces".
    auto seen = std::ranges::find_if(*requests, [&](const ApiRequest& r) {
      return r.token_sha256 == Sha256Hex(*token) && r.path.starts_with("/api/v1/namespaces");
    });
    // Fatal because the checks below dereference seen.
    ASSERT_NE(seen, requests->end()) << "the stand-in logged no namespace list for this token";
    EXPECT_EQ(seen->user, "demo");
    EXPECT_EQ(seen->project_name, project);
    EXPECT_EQ(seen->project_id, TokenProject(env_, *token)->id);
  }
}

TEST_F(KubectlStandInTest, TokenKeystoneRefusesIsUnauthorized) {
  auto revoked = IssueToken(env_, "demo", "secret", "demo");
  ASSERT_TRUE(revoked) << revoked.error().Text();
  // Fatal because a token still valid would make the "revoked" case meaningless.
  ASSERT_TRUE(RevokeToken(env_, *revoked));
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {{"garbage", "not-a-keystone-token"}, {"revoked", *revoked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteKubeconfig(c.token);
    auto run = Kubectl({"get", "namespaces"});
    EXPECT_NE(run.exit_code, 0) << run.out;
    // kubectl's wording for a 401 (its detail depends on whether discovery or
    // the list call met it first).
    EXPECT_TRUE(Contains(run.err, "You must be logged in to the server")) << run.err;
    EXPECT_FALSE(Contains(run.out, "veltra-e2e"));
    auto requests = ReadApiRequests(env_);
    ASSERT_TRUE(requests) << requests.error().Text();
    // Holds only if a refused request leaves no entry with its token's hash; an empty log passes
    // too.
    EXPECT_TRUE(std::ranges::none_of(*requests, [&](const ApiRequest& r) {
      return r.token_sha256 == Sha256Hex(c.token);
    })) << "the stand-in accepted a token that Keystone refuses";
  }
}

TEST_F(KubectlStandInTest, ServesOpenStackNodesFromTheNodesFile) {
  auto token = IssueToken(env_, "demo", "secret", "demo");
  ASSERT_TRUE(token) << token.error().Text();
  WriteKubeconfig(*token);
  const std::string& group = env_.api_group;

  // Must run before the nodes file is written. kubectl reports an empty list on standard error and
  // still exits with 0.
  auto empty = Kubectl({"get", "openstacknodes." + group, "-A"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_TRUE(Contains(empty.err, "No resources found")) << empty.err << empty.out;

  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before kubectl runs. Doubled braces are literal ones for fmt; the three single pairs take the
  // group.
  std::ofstream(env_.NodesFile()) << fmt::format(
      R"({{"kind":"OpenStackNodeList","apiVersion":"{}/v1","metadata":{{}},"items":[)"
      R"({{"kind":"OpenStackNode","apiVersion":"{}/v1","metadata":{{"name":"node-a","namespace":"default"}}}},)"
      R"({{"kind":"OpenStackNode","apiVersion":"{}/v1","metadata":{{"name":"node-b","namespace":"other"}}}}]}})",
      group, group, group);
  auto listed = Kubectl({"get", "openstacknodes", "-n", "default", "-o", "name"});
  // Removed before the assertions, since a fatal one returns early and would leave the file for
  // later tests.
  std::filesystem::remove(env_.NodesFile());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // Exact equality also proves that node-b, in namespace "other", was filtered out.
  EXPECT_EQ(listed.out, "openstacknode." + group + "/node-a\n");
}

TEST_F(KubectlStandInTest, KubectlFindsTheFixtureValuedPlugin) {
  const char* path = std::getenv("PATH");
  ProcessOptions options;
  // kubectl finds plugins by searching PATH, so the fixture's directory goes first.
  options.env = {{"PATH", env_.plugin_dir + ":" + (path ? path : "")}, {"HOME", home_.Path()}};
  auto run = RunProcess({"kubectl", "plugin", "list"}, options);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_TRUE(Contains(run->out, env_.plugin_dir + "/kubectl-veltra")) << run->out << run->err;
}

}  // namespace
}  // namespace test_support
