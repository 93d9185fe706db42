// The command as its users meet it: the fixture-valued kubectl-veltra, the real
// Keystone, the real kubectl and the API stand-in. Every case runs in a fresh
// HOME.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/api_log.h"
#include "tests/support/exec_record.h"
#include "tests/support/fixture_env.h"
#include "tests/support/keystone.h"
#include "tests/support/process.h"
#include "tests/support/temp_home.h"

namespace test_support {
namespace {

constexpr const char* kCluster = "ondaria.test";

// Returns nullopt when the file cannot be opened and an empty string when it is empty, so a test
// can tell the two apart. Binary mode keeps the bytes as they are, which the before-and-after
// comparisons rely on.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Run starts the plugin directly and Kubectl starts it through kubectl, but both go through
// RunWithEnv and so share one HOME. Commands in a test pass state to each other through the
// kubeconfig there. GoogleTest builds a new fixture object for each test, so home_ is not shared
// between tests.
class CommandE2ETest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs with an unset
  // env_.
  void SetUp() override {
    auto loaded = LoadFixtureEnv();
    ASSERT_TRUE(loaded) << loaded.error().Text();
    env_ = *loaded;
  }

  std::vector<EnvChange> Env() const {
    auto env = home_.Env();
    const char* path = std::getenv("PATH");
    // The plugin directory goes first because kubectl looks up an exec command by its bare name in
    // PATH; a kubectl-veltra installed elsewhere on the machine must not win. getenv returns null
    // when PATH is unset, and a null pointer cannot be appended to a string, hence the fallback.
    env.emplace_back("PATH", env_.plugin_dir + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    return env;
  }

  // The plugin is started by its full path, and its usage text repeats that path. With no
  // arguments it acts as kubectl would call it and prints a credential; with arguments it
  // configures.
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), env_.plugin_dir + "/kubectl-veltra");
    return RunWithEnv(args);
  }

  ProcessResult Kubectl(std::vector<std::string> args) {
    args.insert(args.begin(), "kubectl");
    return RunWithEnv(args);
  }

  ProcessResult RunWithEnv(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.env = Env();
    auto run = RunProcess(argv, options);
    // EXPECT is used because ASSERT only compiles in functions returning void. If the process
    // could not be run, the failure is recorded and the caller gets a default ProcessResult to go
    // on with.
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : ProcessResult{};
  }

  // Signs in as the demo user and leaves a kubeconfig for the rest of the test. It returns void so
  // that ASSERT can be used; a failed ASSERT leaves this helper, not the calling test.
  void Configure(const std::string& project) {
    auto run = Run({"-user", "demo", "-password", "secret", "-project", project});
    ASSERT_EQ(run.exit_code, 0) << Describe(run) << run.out << run.err;
    ASSERT_EQ(run.out, "kubectl configured correctly\n");
  }

  // The plugin's settings in the user entry "openstack", in file order.
  std::vector<std::pair<std::string, std::string>> Settings() {
    // Without --raw, kubectl replaces sensitive values with placeholders, and the tests need the
    // real ones.
    auto run = Kubectl({"config", "view", "--raw", "-o", "json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::vector<std::pair<std::string, std::string>> settings;
    // The last argument turns exceptions off, so output that is not JSON gives a discarded value.
    // That is not an object, and the next line then returns an empty list.
    const auto config = nlohmann::json::parse(run.out, nullptr, false);
    if (!config.is_object() || !config.contains("users")) return settings;
    for (const auto& user : config["users"]) {
      if (user.value("name", "") != "openstack") continue;
      // The JSON is const, so [] does not create missing keys: the entry must already hold user,
      // exec and env.
      for (const auto& entry : user["user"]["exec"]["env"]) {
        settings.emplace_back(entry.value("name", ""), entry.value("value", ""));
      }
    }
    return settings;
  }

  // Runs kubectl anew on each call, so it shows the file as it is now; keep the result in a
  // variable to compare across a later command. A setting that is absent and one that is empty
  // both give "".
  std::string Setting(const std::string& name) {
    for (const auto& [key, value] : Settings()) {
      if (key == name) return value;
    }
    return "";
  }

  void WriteKubeconfig(const std::string& text) {
    std::filesystem::create_directories(home_.Path() + "/.kube");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the next command reads the file. Old contents are truncated.
    std::ofstream(home_.Kubeconfig()) << text;
  }

  FixtureEnv env_;
  TempHome home_;
};

TEST_F(CommandE2ETest, ConfigureSignsInAndWritesTheEntries) {
  Configure("demo");
  const auto settings = Settings();
  std::vector<std::string> names;
  for (const auto& [name, value] : settings) names.push_back(name);
  // The comparison covers order as well as names, with the token last.
  EXPECT_EQ(names, (std::vector<std::string>{"domain", "keystone-url", "username", "password",
                                             "project", "cluster", "token"}));
  EXPECT_EQ(Setting("keystone-url"), env_.keystone_url);
  EXPECT_EQ(Setting("cluster"), kCluster);
  auto project = TokenProject(env_, Setting("token"));
  ASSERT_TRUE(project) << project.error().Text();
  EXPECT_EQ(project->name, "demo");

  auto current = Kubectl({"config", "current-context"});
  EXPECT_EQ(current.out, fmt::format("demo@{}\n", kCluster));
  struct stat st {};
  ASSERT_EQ(::stat(home_.Kubeconfig().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file holds a password and a
  // token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CommandE2ETest, KubectlGetsNamespacesWithAKeystoneToken) {
  Configure("demo");
  // Taken before kubectl runs, so the match below proves that the stored token was sent and not
  // one from a new sign-in.
  const std::string token = Setting("token");

  auto run = Kubectl({"get", "namespaces"});
  ASSERT_EQ(run.exit_code, 0) << Describe(run) << run.err;
  EXPECT_TRUE(Contains(run.out, "kube-system")) << run.out;

  auto requests = ReadApiRequests(env_);
  ASSERT_TRUE(requests) << requests.error().Text();
  // One matching request is enough, since kubectl may also send discovery requests. The log
  // carries a hash of the token, so the stored token is hashed before comparing.
  const bool seen = std::ranges::any_of(*requests, [&](const ApiRequest& r) {
    return r.token_sha256 == Sha256Hex(token) && r.project_name == "demo";
  });
  EXPECT_TRUE(seen) << "the stand-in saw no request with the stored token";
}

TEST_F(CommandE2ETest, CachedTokenIsReusedWithoutRewritingTheFile) {
  Configure("demo");
  const auto before = ReadFile(home_.Kubeconfig());
  struct stat st_before {};
  ASSERT_EQ(::stat(home_.Kubeconfig().c_str(), &st_before), 0);

  auto credential = Run({});
  ASSERT_EQ(credential.exit_code, 0) << credential.err;
  EXPECT_EQ(credential.out, test_support::RecordLine(Setting("token")));
  auto run = Kubectl({"get", "namespaces"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  struct stat st_after {};
  ASSERT_EQ(::stat(home_.Kubeconfig().c_str(), &st_after), 0);
  // A file replaced by rename gets a new inode even when its bytes are the same, which the content
  // comparison below would not notice.
  EXPECT_EQ(st_after.st_ino, st_before.st_ino);
  EXPECT_EQ(ReadFile(home_.Kubeconfig()), before);
}

TEST_F(CommandE2ETest, RevokedTokenLeadsToAFreshSignIn) {
  Configure("demo");
  const std::string old_token = Setting("token");
  // The revoked token stays in the kubeconfig, so the plugin has to find out that it no longer
  // works and replace it within the single kubectl call below.
  ASSERT_TRUE(RevokeToken(env_, old_token));

  auto run = Kubectl({"get", "namespaces"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string new_token = Setting("token");
  EXPECT_NE(new_token, old_token);
  auto project = TokenProject(env_, new_token);
  ASSERT_TRUE(project) << project.error().Text();
  EXPECT_EQ(project->name, "demo");
}

TEST_F(CommandE2ETest, SwitchingContextSignsInForTheOtherProject) {
  Configure("demo");
  // The new context uses the same cluster and user entry as the old one, so "beta" appears only in
  // the context's name. The plugin must take the project from there, although the stored project
  // is still "demo".
  const std::string context = fmt::format("beta@{}", kCluster);
  ASSERT_EQ(
      Kubectl({"config", "set-context", context, "--cluster", kCluster, "--user", "openstack"})
          .exit_code,
      0);
  ASSERT_EQ(Kubectl({"config", "use-context", context}).exit_code, 0);

  auto run = Kubectl({"get", "namespaces"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(Setting("project"), "beta");
  EXPECT_EQ(Setting("cluster"), kCluster);
  auto project = TokenProject(env_, Setting("token"));
  ASSERT_TRUE(project) << project.error().Text();
  EXPECT_EQ(project->name, "beta");
}

TEST_F(CommandE2ETest, WrongStoredPasswordFailsAndKeepsTheFile) {
  Configure("demo");
  // With a valid token the plugin would reuse it and never need the password, so the token is
  // revoked first.
  ASSERT_TRUE(RevokeToken(env_, Setting("token")));
  // Replace the stored password in the file as a user editing it would.
  auto text = *ReadFile(home_.Kubeconfig());
  // Finds the first "secret" in the file, so the password must be the first place where that text
  // occurs.
  const auto at = text.find("secret");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 6, "wrong!");
  WriteKubeconfig(text);

  auto run = Kubectl({"get", "namespaces"});
  EXPECT_NE(run.exit_code, 0);
  // kubectl adds its own text around the plugin's message and picks its own exit code, so this
  // part checks loosely. The direct run below pins the exact status and output.
  EXPECT_TRUE(Contains(run.err, "keystone authentication failed")) << run.err;
  EXPECT_EQ(ReadFile(home_.Kubeconfig()), text);

  auto direct = Run({});
  EXPECT_EQ(direct.exit_code, 1);
  EXPECT_EQ(direct.out, "");
  EXPECT_EQ(direct.err, "keystone authentication failed\n");
  EXPECT_EQ(ReadFile(home_.Kubeconfig()), text);
}

// A kubeconfig whose user entry "openstack" runs the plugin with `env`.
std::string PluginConfig(const std::string& current_context, const std::string& user,
                         const std::string& command, const std::string& env) {
  return fmt::format(
      "apiVersion: v1\nkind: Config\n"
      "clusters:\n- name: ondaria.test\n  cluster:\n    server: https://localhost:1\n"
      "contexts:\n- name: demo@ondaria.test\n  context:\n    cluster: ondaria.test\n"
      "    user: {}\n"
      "users:\n- name: openstack\n  user:\n    exec:\n      command: {}\n"
      "      apiVersion: client.authentication.k8s.io/v1beta1\n      env:\n{}"
      "current-context: {}\n",
      user, command, env, current_context);
}

// The indentation places the items under the env key in PluginConfig. Values go between double
// quotes without escaping, so they must not contain quotes or backslashes.
std::string EnvList(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out;
  for (const auto& [name, value] : entries) {
    out += fmt::format("      - name: {}\n        value: \"{}\"\n", name, value);
  }
  return out;
}

// Runs the plugin directly, each case in a TempHome of its own and not in home_, so no case sees
// the files of another.
TEST_F(CommandE2ETest, ConditionsMessagesAndStatuses) {
  const std::string usage_head = "Usage: " + env_.plugin_dir +
                                 "/kubectl-veltra [FLAG] -user <USERNAME> -password <PASSOWRD> "
                                 "-project <PROJECT>\n\nOptions:\n";
  const std::string flags =
      "  -force\n    \toverwrite the existing configuration\n"
      "  -password string\n    \tyour Ondaria password\n"
      "  -project string\n    \tyour Ondaria project\n"
      "  -user string\n    \tyour Ondaria username\n";
  const std::string usage = usage_head + flags;
  const std::string good_env = EnvList({{"domain", "Default"},
                                        {"keystone-url", env_.keystone_url},
                                        {"username", "demo"},
                                        {"password", "secret"},
                                        {"project", "demo"},
                                        {"cluster", "ondaria.test"}});
  // Nothing is expected to listen on port 1, so the connection fails. Domain and cluster are left
  // out here and in bad_url_env, and the expected errors still concern the URL, so their absence
  // is not reported first.
  const std::string no_port_env = EnvList({{"keystone-url", "https://localhost:1/v3"},
                                           {"username", "demo"},
                                           {"password", "secret"},
                                           {"project", "demo"}});
  // "port" is not a number, so the URL fails to parse before any connection is tried.
  const std::string bad_url_env = EnvList({{"keystone-url", "https://localhost:port/v3"},
                                           {"username", "demo"},
                                           {"password", "secret"},
                                           {"project", "demo"}});
  struct Case {
    const char* name;
    std::string kubeconfig;  // empty: no file
    std::vector<std::string> args;
    int status;
    // Configure mode reports its failures on stdout. Credential mode uses stderr, because kubectl
    // reads the credential from stdout. The "~" prefix works here as it does for err.
    std::string out;
    std::string err;  // "~text": err contains text
  };
  // Help exits with 0, flag syntax errors with 2 and other failures with 1. A boolean flag takes
  // no separate value: in "-force false", the word "false" ends flag parsing, the -user after it
  // is not read, and the result is "user not defined".
  const Case cases[] = {
      {"nothing configured", "", {}, 1, "", "Clusters not defined\n"},
      {"help", "", {"-h"}, 0, "", usage},
      {"help long", "", {"--help"}, 0, "", usage},
      {"undefined flag", "", {"-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {"missing value", "", {"-user"}, 2, "", "flag needs an argument: -user\n" + usage},
      {"bad boolean",
       "",
       {"-force=maybe"},
       2,
       "",
       "invalid boolean value \"maybe\" for -force: parse error\n" + usage},
      {"bad syntax", "", {"---x"}, 2, "", "bad flag syntax: ---x\n" + usage},
      {"parsing stops at a word",
       "",
       {"-force", "false", "-user", "u", "-password", "p", "-project", "x"},
       1,
       "user not defined\n",
       ""},
      {"lone word", "", {"word"}, 1, "user not defined\n", ""},
      {"no password", "", {"-user", "u", "-project", "x"}, 1, "password not defined\n", ""},
      {"no project", "", {"-user=u", "--password=p"}, 1, "project not defined\n", ""},
      {"context of another user",
       PluginConfig("x", "admin", "kubectl-veltra", good_env),
       {"-user", "demo", "-password", "secret", "-project", "demo"},
       1,
       "The context demo@ondaria.test already exists but it is associated to a different user "
       "'admin'. Please use --force to overwrite the configuration.\n",
       ""},
      {"wrong password in configure mode",
       "",
       {"-user", "demo", "-password", "nope", "-project", "demo"},
       1,
       "keystone authentication failed\n",
       ""},
      {"empty current context",
       PluginConfig("", "openstack", "kubectl-veltra", good_env),
       {},
       1,
       "",
       "Context \"\" not found\n"},
      {"missing user entry",
       PluginConfig("demo@ondaria.test", "u", "kubectl-veltra", good_env),
       {},
       1,
       "",
       "User \"u\" not found\nUser not defined\n"},
      {"other exec command",
       PluginConfig("demo@ondaria.test", "openstack", "other-plugin", good_env),
       {},
       1,
       "",
       "kubectl plugin not configured\n"},
      {"setting missing",
       PluginConfig("demo@ondaria.test", "openstack", "kubectl-veltra",
                    EnvList({{"password", "secret"}})),
       {},
       1,
       "",
       "ExecEnvVar \"username\" not defined\n\n"},
      {"keystone url not a URL",
       PluginConfig("demo@ondaria.test", "openstack", "kubectl-veltra", bad_url_env),
       {},
       1,
       "",
       "~:port"},
      {"keystone unreachable",
       PluginConfig("demo@ondaria.test", "openstack", "kubectl-veltra", no_port_env),
       {},
       1,
       "",
       "~Error in Dial "},
      {"syntax error in credential mode", "clusters: [\n", {}, 1, "", "~/.kube/config"},
      {"syntax error in configure mode",
       "clusters: [\n",
       {"-user", "demo", "-password", "secret", "-project", "demo"},
       1,
       "~/.kube/config",
       ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempHome home;
    // An empty kubeconfig text means that neither the file nor, from this loop, its directory is
    // made.
    if (!tc.kubeconfig.empty()) {
      std::filesystem::create_directories(home.Path() + "/.kube");
      std::ofstream(home.Kubeconfig()) << tc.kubeconfig;
    }
    std::vector<std::string> argv = {env_.plugin_dir + "/kubectl-veltra"};
    argv.insert(argv.end(), tc.args.begin(), tc.args.end());
    ProcessOptions options;
    options.env = home.Env();
    auto run = RunProcess(argv, options);
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->exit_code, tc.status)
        << Describe(*run) << "\nout: " << run->out << "\nerr: " << run->err;
    // For example, "~:port" passes if ":port" occurs anywhere in the output. Without the prefix
    // the match is exact, so an empty expectation requires an empty stream.
    const auto check = [](const std::string& got, const std::string& want) {
      if (want.starts_with("~")) {
        EXPECT_TRUE(Contains(got, want.substr(1))) << got;
      } else {
        EXPECT_EQ(got, want);
      }
    };
    check(run->out, tc.out);
    check(run->err, tc.err);
    // No failed run writes the kubeconfig.
    EXPECT_EQ(ReadFile(home.Kubeconfig()).value_or(""), tc.kubeconfig);
    // The directory is expected after every case, including help and flag errors, where this loop
    // did not create it.
    EXPECT_TRUE(std::filesystem::is_directory(home.Path() + "/.kube"));
  }
}

}  // namespace
}  // namespace test_support
