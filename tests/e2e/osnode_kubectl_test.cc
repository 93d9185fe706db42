// The real kubectl reads and echoes OpenStackNode JSON written by our types:
// a list served by the API stand-in comes back through `kubectl get` intact,
// and a node file comes back unchanged from a client-side dry-run create.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/apis/osnode/v1/json.h"
#include "pkg/apis/osnode/v1/test_records.h"
#include "pkg/apis/osnode/v1/types.h"
#include "tests/support/fixture_env.h"
#include "tests/support/keystone.h"
#include "tests/support/kubectl.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace test_support {
namespace {

using nlohmann::json;
namespace am = platform::apimachinery;

using v1::testing::kMay1At10;

// A node with every field set, as the stand-in's group names it, with the
// metadata a server would have added and text that needs JSON escaping.
v1::OpenStackNode Node(const std::string& group, const std::string& name) {
  v1::OpenStackNode node = v1::testing::FullNode(name);
  node.APIVersion = group + "/v1";
  node.UID = "6f1c1e0e-0000-4000-8000-" + std::string(12 - name.size(), '0') + name;
  node.ResourceVersion = "5";
  node.Generation = 2;
  node.CreationTimestamp = am::Time::Unix(kMay1At10);
  node.Spec.UserData = "#cloud-config\nruncmd: [\"echo <hi> & bye\"]\n";
  node.Status.NodeID = "id-" + name;
  node.Status.Server->ID = "srv-" + name;
  node.Status.Server->Name = name;
  return node;
}

// Nodes that cover the null/[] and omitted/written cases of the JSON form.
v1::OpenStackNodeList List(const std::string& group) {
  v1::OpenStackNode no_groups = Node(group, "node-b");
  no_groups.Spec.SecurityGroups.reset();            // written as null
  no_groups.Spec.Tags.reset();                      // left out
  no_groups.Status.Server = v1::OpenStackServer{};  // zero times written as null
  no_groups.Status.Created = am::Time();
  v1::OpenStackNode empty_groups = Node(group, "node-c");
  empty_groups.Spec.SecurityGroups.emplace();  // written as []
  empty_groups.Spec.Networks.reset();
  empty_groups.Status.Server.reset();  // no "server" key

  v1::OpenStackNodeList list;
  list.Kind = "OpenStackNodeList";
  list.APIVersion = group + "/v1";
  list.ResourceVersion = "9";
  list.Items = std::vector<v1::OpenStackNode>{Node(group, "node-a"), no_groups, empty_groups};
  return list;
}

class OsnodeKubectlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = LoadFixtureEnv();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    env_ = *loaded;
    auto token = IssueToken(env_, "demo", "secret", "demo");
    ASSERT_TRUE(token) << token.error().Text();
    WriteStaticTokenKubeconfig(home_, env_.api_url, *token);
  }

  void TearDown() override { std::filesystem::remove(env_.NodesFile()); }

  ProcessResult Kubectl(std::vector<std::string> args) {
    return RunKubectl(home_, std::move(args));
  }

  FixtureEnv env_;
  TempHome home_;
};

TEST_F(OsnodeKubectlTest, GetReturnsTheServedListIntact) {
  const v1::OpenStackNodeList list = List(env_.api_group);
  const std::string written = v1::Marshal(list);
  ASSERT_TRUE(static_cast<bool>(std::ofstream(env_.NodesFile()) << written));

  auto run = Kubectl({"get", "openstacknodes", "-A", "-o", "json"});
  ASSERT_EQ(run.exit_code, 0) << Describe(run) << "\n" << run.err;
  const json printed = json::parse(run.out);
  // kubectl prints the items of a list it fetched inside a generic "List".
  ASSERT_TRUE(printed.contains("items")) << run.out;
  EXPECT_EQ(printed["items"], json::parse(written)["items"]) << run.out;

  v1::OpenStackNodeList read;
  auto st = v1::Unmarshal(json{{"items", printed["items"]}}.dump(), read);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(read.Items, list.Items);
}

TEST_F(OsnodeKubectlTest, ClientDryRunCreateEchoesTheNodeUnchanged) {
  const v1::OpenStackNodeList list = List(env_.api_group);
  for (const v1::OpenStackNode& node : *list.Items) {
    SCOPED_TRACE(node.Name);
    const std::string written = v1::Marshal(node);
    const std::string file = home_.Path() + "/node.json";
    ASSERT_TRUE(static_cast<bool>(std::ofstream(file) << written));

    // Without --validate=false kubectl first downloads the server's OpenAPI
    // schema, which the stand-in does not serve ("failed to download openapi").
    auto run =
        Kubectl({"create", "--dry-run=client", "--validate=false", "-o", "json", "-f", file});
    ASSERT_EQ(run.exit_code, 0) << Describe(run) << "\n" << run.err;
    EXPECT_EQ(json::parse(run.out), json::parse(written)) << run.out;

    v1::OpenStackNode read;
    auto st = v1::Unmarshal(run.out, read);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(read, node);
  }
}

}  // namespace
}  // namespace test_support
