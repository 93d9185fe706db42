/*
 * Checks the naming rules and makeKubeConfig on configurations held in memory, without files or an
 * environment. The makeKubeConfig tests go from refused arguments, through an empty configuration,
 * to one whose entries already exist, and end with a context that belongs to another user. They
 * write the cluster, context and user names out in full, so a change to one of those constants
 * shows up here.
 */
#include "cmd/kubectl-plugins/kubectl_veltra.h"

#include <gtest/gtest.h>

#include "cmd/kubectl-plugins/build_values.h"

namespace kubectl_plugins {
namespace {

namespace kc = platform::kubeconfig;

TEST(NamespaceForProjectTest, DerivesTheNamespaceInFourSteps) {
  // Names are given as UTF-8 bytes. Some literals are split because a hex escape takes in every
  // hex digit that follows: without the break, "\x84" and "B" would be read as one escape. The
  // last case shows that a byte which is not valid UTF-8 comes out as the replacement character
  // U+FFFD.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"My Project", "my-project"},
      {"a_b@Lab", "a-b-at-lab"},
      {"X Y@Z", "x-y-at-z"},
      {"\xC3\x84"
       "B",
       "\xC3\xA4"
       "b"},  // ÄB -> äb
      {"\xC3\x84"
       "BC \xCE\xA9",
       "\xC3\xA4"
       "bc-\xCF\x89"},                           // ÄBC Ω -> äbc-ω
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},  // ΣΟ -> σο (no final-sigma rule)
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // U+10400 -> U+10428 (four bytes)
      {"\xC4\xB0", "i"},                         // İ -> i (simple mapping)
      {"a  b\tc", "a--b\tc"},                    // only single blanks, tabs stay
      {"A.B/C:D", "a.b/c:d"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
  };
  for (const auto& [project, ns] : cases) {
    SCOPED_TRACE(project);
    EXPECT_EQ(NamespaceForProject(project), ns);
  }
}

TEST(ContextNameTest, IsProjectAtClusterName) {
  // The project goes into the context name unchanged, with its blank and capitals, unlike in the
  // namespace.
  EXPECT_EQ(contextName("My Project"), "My Project@ondaria.test");
  EXPECT_EQ(kClusterName, "ondaria.test");
}

// Several cases lack more than one argument, and the first missing one in the order config, user,
// password, project must name the error. With a password and project but no user, for example, the
// user is reported. force is set throughout, so it does not get past the checks either.
TEST(MakeKubeConfigTest, ChecksArgumentsInOrderAndChangesNothing) {
  struct Case {
    bool has_config;
    std::string_view user, password, project, error;
  };
  const Case cases[] = {
      {false, "", "", "", "Config not defined"},   {true, "", "", "", "user not defined"},
      {true, "u", "", "", "password not defined"}, {true, "", "p", "x", "user not defined"},
      {true, "u", "p", "", "project not defined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    kc::Config config;
    auto made = makeKubeConfig(c.has_config ? &config : nullptr, "https://k/v3", c.user, c.password,
                               c.project, true);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Text(), c.error);
    EXPECT_TRUE(made.error().Is(platform::ErrorKind::kInvalidInput));
    // Even the cluster entry, the first thing makeKubeConfig adds, must be absent, so the checks
    // have to come before it.
    EXPECT_EQ(config, kc::Config{});
  }
}

// The settings expected after a run with the arguments these tests pass. The order counts, because
// the lists are compared element by element, and the cluster is a parameter because it follows the
// context in use.
std::vector<kc::ExecEnvVar> Settings(std::string_view cluster) {
  return {{"domain", "Default"},     {"keystone-url", "https://k/v3"},
          {"username", "alice"},     {"password", "s3cret"},
          {"project", "My Project"}, {"cluster", std::string(cluster)}};
}

TEST(MakeKubeConfigTest, FillsAnEmptyConfiguration) {
  kc::Config config;
  ASSERT_TRUE(makeKubeConfig(&config, "https://k/v3", "alice", "s3cret", "My Project", false));
  ASSERT_EQ(config.clusters.size(), 1u);
  EXPECT_EQ(config.clusters.at("ondaria.test").server, "https://api.ondaria.test");
  const kc::Context& context = config.contexts.at("My Project@ondaria.test");
  EXPECT_EQ(context.cluster, "ondaria.test");
  EXPECT_EQ(context.user, "openstack");
  EXPECT_EQ(context.namespace_, "my-project");
  const kc::ExecConfig& exec = *config.users.at("openstack").exec;
  EXPECT_EQ(exec.command, "kubectl-veltra");
  EXPECT_EQ(exec.api_version, "client.authentication.k8s.io/v1beta1");
  EXPECT_EQ(exec.interactive_mode, "Never");
  // makeKubeConfig leaves these three fields alone, so they must keep their defaults.
  EXPECT_TRUE(exec.args.empty());
  EXPECT_TRUE(exec.install_hint.empty());
  EXPECT_FALSE(exec.provide_cluster_info);
  // Comparing the whole list also shows that no further setting, such as a token, is added.
  EXPECT_EQ(exec.env, Settings("ondaria.test"));
  EXPECT_EQ(config.current_context, "My Project@ondaria.test");
}

// The reuse/replace table: each entry absent, present, present with force.
TEST(MakeKubeConfigTest, ReusesOrReplacesEntries) {
  kc::Config existing;
  // Differs from the server a new entry would get, so the check below can tell a kept entry from a
  // rewritten one.
  existing.clusters["ondaria.test"].server = "https://other";
  existing.contexts["My Project@ondaria.test"] =
      kc::Context{.cluster = "kept-cluster", .user = "openstack", .namespace_ = "kept-ns"};
  kc::AuthInfo& user = existing.users["openstack"];
  // A field outside exec, there to show that the user entry is kept and only its exec
  // configuration replaced.
  user.extra.Set("client-certificate", kc::Node::String("/c.crt"));
  user.exec.emplace().command = "kubectl-veltra";
  user.exec->env = std::vector<kc::ExecEnvVar>{{"token", "cached"}};
  existing.current_context = "elsewhere";

  struct Case {
    std::string_view name;
    bool force;
    std::string_view context_cluster, context_ns;
  };
  const Case cases[] = {
      {"present, no force", false, "kept-cluster", "kept-ns"},
      {"present, force", true, "ondaria.test", "my-project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own copy; otherwise the first run's changes would carry over into
    // the second.
    kc::Config config = existing;
    ASSERT_TRUE(makeKubeConfig(&config, "https://k/v3", "alice", "s3cret", "My Project", c.force));
    // Holds in both cases: force replaces the context but never the cluster entry.
    EXPECT_EQ(config.clusters.at("ondaria.test").server, "https://other");
    const kc::Context& context = config.contexts.at("My Project@ondaria.test");
    EXPECT_EQ(context.cluster, c.context_cluster);
    EXPECT_EQ(context.namespace_, c.context_ns);
    const kc::AuthInfo& openstack = config.users.at("openstack");
    EXPECT_EQ(openstack.extra.Find("client-certificate")->text, "/c.crt");
    // The "cluster" setting follows the context: "kept-cluster" when it is reused, "ondaria.test"
    // when force has replaced it.
    EXPECT_EQ(openstack.exec->env, Settings(c.context_cluster));  // cached token gone
    EXPECT_EQ(config.current_context, "My Project@ondaria.test");
  }
}

TEST(MakeKubeConfigTest, ContextOfAnotherUserNeedsForce) {
  kc::Config config;
  config.contexts["p@ondaria.test"] =
      kc::Context{.cluster = "x", .user = "admin", .namespace_ = ""};
  auto made = makeKubeConfig(&config, "https://k/v3", "alice", "s3cret", "p", false);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(),
            "The context p@ondaria.test already exists but it is associated to a different user "
            "'admin'. Please use --force to overwrite the configuration.");
  EXPECT_EQ(config.clusters.count("ondaria.test"), 1u);  // step 2 already happened
  // The refusal comes before the user entry is created and before the current context is switched,
  // so neither has changed.
  EXPECT_EQ(config.users.count("openstack"), 0u);
  EXPECT_EQ(config.current_context, "");

  // Runs on the same configuration, which still holds the context of "admin", so success here is
  // due to force alone.
  ASSERT_TRUE(makeKubeConfig(&config, "https://k/v3", "alice", "s3cret", "p", true));
  EXPECT_EQ(config.contexts.at("p@ondaria.test").user, "openstack");
}

}  // namespace
}  // namespace kubectl_plugins
