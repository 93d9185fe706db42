// Our kubeconfig loader and writer against the real kubectl: for each input,
// kubectl's own view of the files must equal kubectl's view of the single file
// we write from what we loaded. Needs kubectl on PATH and no servers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cmd/kubectl-plugins/kubeconfig.h"
#include "cmd/kubectl-plugins/kubectl_veltra.h"
#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/file.h"
#include "platform/kubeconfig/loader.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace kc = platform::kubeconfig;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::WriteFile;

// The process's own environment, which the kubectl these tests start reads too.
platform::env::Env& Process() { return platform::env::Env::Default(); }

// What one kubectl command left behind. The status stays -1 when the process could not be run, so
// a check for 0 fails in that case too.
struct KubectlRun {
  int status = -1;
  std::string out;
};

// A directory that holds kubectl (as found on this process's PATH) and
// nothing else. kubectl may run the current context's exec plugin even for a
// `config` command (a kubectl that dispatches to the version matching the
// server asks the server first), and would run whatever kubectl-veltra its
// PATH finds, an installed one too; with this PATH it finds none.
const std::string& KubectlOnlyPath() {
  // Both statics are set up once, on the first call, and dir has to come first because the
  // initialiser of path puts the link into it.
  static const TempDir dir;
  static const std::string path = [] {
    const char* search = std::getenv("PATH");
    std::string_view rest = search != nullptr ? search : "";
    while (!rest.empty()) {
      // Without a further colon, find returns npos and min turns that into the length, so the last
      // entry needs no case of its own. For "/a:/b" the first round tries /a/kubectl and leaves
      // "/b"; the second tries /b/kubectl, removes min(3, 2) = 2 characters and ends the loop. An
      // empty entry gives plain "kubectl", the current directory, as PATH lookup does.
      const std::size_t colon = std::min(rest.find(':'), rest.size());
      const std::filesystem::path candidate =
          std::filesystem::path(rest.substr(0, colon)) / "kubectl";
      rest.remove_prefix(std::min(colon + 1, rest.size()));
      if (::access(candidate.c_str(), X_OK) == 0) {
        // The link's target has to be absolute: a relative one would be resolved against the
        // temporary directory that holds the link. The search stops at the first match, so the
        // tests use the kubectl that a shell would run.
        std::filesystem::create_symlink(std::filesystem::absolute(candidate), dir / "kubectl");
        break;
      }
    }
    return dir.path();
  }();
  return path;
}

// Runs kubectl with the current HOME and KUBECONFIG; stderr follows stdout.
KubectlRun Kubectl(std::string_view args) {
  std::vector<std::string> argv = {"kubectl"};
  // Splits at each single space, without any quoting: "config view" gives "config" with start
  // moving to 7, then "view" with start at 12, past the end. An argument that itself contains a
  // space cannot be passed this way, and two spaces in a row would add an empty argument.
  for (std::size_t start = 0; start < args.size();) {
    const std::size_t end = std::min(args.find(' ', start), args.size());
    argv.emplace_back(args.substr(start, end - start));
    start = end + 1;
  }
  KubectlRun run;
  test_support::ProcessOptions options;
  options.env = {{"PATH", KubectlOnlyPath()}};
  auto process = test_support::RunProcess(argv, options);
  if (!process) return run;
  run.status = process->exit_code;
  run.out = process->out + process->err;
  return run;
}

// kubectl's view lists "users": null where a file has no users, adds
// "preferences": {} and may leave out empty lists. Both sides are brought to
// one form: object members that are null, {} or [] are dropped, recursively.
// Items of lists stay as they are.
json Normalise(const json& value) {
  // Items are normalised themselves but none is removed, even if it ends up empty, so list lengths
  // and positions still count in the comparison.
  if (value.is_array()) {
    json out = json::array();
    for (const json& item : value) out.push_back(Normalise(item));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [key, member] : value.items()) {
    // The member is normalised before the test for emptiness, so emptiness travels upwards: in
    // {"a": {"b": null}} b is dropped, a becomes {} and is dropped as well. False, 0 and "" are
    // values and stay, so a difference in those is still reported.
    json normal = Normalise(member);
    if (normal.is_null() || (normal.is_object() && normal.empty()) ||
        (normal.is_array() && normal.empty())) {
      continue;
    }
    out[key] = std::move(normal);
  }
  return out;
}

// Returns null when kubectl fails; the EXPECT records the failure, since an ASSERT cannot be used
// in a function that returns a value. The --raw flag matters because kubectl otherwise hides
// secrets and certificate data, and differences there would go unseen.
json KubectlView() {
  const KubectlRun run = Kubectl("config view --raw -o json");
  EXPECT_EQ(run.status, 0) << run.out;
  if (run.status != 0) return json();
  return Normalise(json::parse(run.out));
}

struct InputFile {
  std::string name;  // relative to the case directory
  std::string text;
};

// One row of the parity table. It holds no expected result: kubectl's reading of the same files is
// the expectation, apart from the paths listed in resolved.
struct Case {
  std::string name;
  std::vector<InputFile> files;
  std::string kubeconfig;  // ":"-joined names; empty: the home file alone
  // kubectl's config commands show file paths as written, while loading for a
  // client (and for us) makes them absolute against the defining file. These
  // members of kubectl's view are set to that absolute path (under the case
  // directory) before comparing.
  std::vector<std::pair<std::string, std::string>> resolved = {};
};

class KubectlParityTest : public ::testing::Test {
 protected:
  // Puts the case directory before each name, so "a:b" becomes "<dir>/a:<dir>/b". The loop runs
  // while start <= size, so an empty list would still run once and give the directory itself;
  // Views therefore calls this just for a list that is not empty.
  std::string KubeconfigValue(const Case& c) const {
    std::string value;
    std::size_t start = 0;
    while (start <= c.kubeconfig.size()) {
      std::size_t end = c.kubeconfig.find(':', start);
      if (end == std::string::npos) end = c.kubeconfig.size();
      if (!value.empty()) value += ':';
      value += dir_ / c.kubeconfig.substr(start, end - start);
      start = end + 1;
    }
    return value;
  }

  // kubectl's view of the inputs, and kubectl's view of our written file.
  std::pair<json, json> Views(const Case& c) {
    // The cases of one test share dir_, so files from earlier cases are still there. A name that
    // is meant to be missing must not be used as a file by any case before it.
    for (const InputFile& f : c.files) WriteFile(dir_ / f.name, f.text);
    // An empty optional stands for no KUBECONFIG at all, which sends both kubectl and our loader
    // to the file under the test's HOME.
    ScopedEnv kubeconfig("KUBECONFIG",
                         c.kubeconfig.empty() ? std::optional<std::string>() : KubeconfigValue(c));
    // Has to run before KUBECONFIG is pointed at our own file below; otherwise kubectl would be
    // compared with itself.
    json theirs = KubectlView();
    for (const auto& [pointer, path] : c.resolved) {
      // Replaces the path that kubectl shows as written with the absolute one. The pointers go by
      // position in the merged lists, which kubectl orders by name: the clusters abs, only-second,
      // rel, shared put rel at index 2. Adding or renaming an entry in those inputs shifts the
      // numbers.
      theirs[json::json_pointer(pointer)] = dir_ / path;
    }
    auto loaded = kc::Load(kc::DefaultLoadingRules(Process()), Process());
    EXPECT_TRUE(loaded) << loaded.error().Text();
    if (!loaded) return {theirs, json()};
    const std::string ours_path = dir_ / "ours/written";
    EXPECT_TRUE(kc::WriteToFile(*loaded, ours_path, Process()));
    // Covers the outer setting until the function returns. The two are undone in reverse order, so
    // the value from before the call comes back last.
    ScopedEnv only_ours("KUBECONFIG", ours_path);
    return {theirs, KubectlView()};
  }

  TempDir dir_;
  // Has to follow dir_, because its initialiser uses it. It keeps the user's real kubeconfig out
  // of the tests and makes home/.kube/config the default file.
  ScopedEnv home_{"HOME", dir_ / "home"};
};

// Fills in many kinds of field at once. The quoted "123", "0123" and "1e3" must come back as
// strings, which fails if the writer drops their quotes. The variable project appears twice in the
// exec env, and both entries must survive in order, so that list cannot be kept as a map.
const char kRich[] = R"(apiVersion: v1
kind: Config
preferences:
  colors: true
  extensions:
  - name: pe
    extension: {kind: Pref, spec: {a: 1}}
clusters:
- name: prod
  cluster:
    server: https://prod.example:6443
    certificate-authority-data: bGluZTE=
    insecure-skip-tls-verify: false
    tls-server-name: prod.internal
    proxy-url: socks5://proxy:1080
    disable-compression: true
    extensions:
    - name: ce
      extension: {deep: {list: [1, 2.5, true, "s"]}}
users:
- name: oidc
  user:
    auth-provider:
      name: openstack
      config: {client-id: abc, id-token: "123", idp-issuer-url: "https://issuer"}
    as: admin
    as-groups: [a, b]
    as-user-extra: {scopes: [x, z]}
- name: certs
  user:
    client-certificate-data: Y2VydA==
    client-key-data: a2V5
    username: basic
    password: "0123"
- name: runner
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: kubectl-veltra
      args: [--flag, "0", "true"]
      env:
      - {name: domain, value: Default}
      - {name: project, value: "1e3"}
      - {name: project, value: ""}
      installHint: "run: install it"
      provideClusterInfo: true
      interactiveMode: Never
contexts:
- name: ctx
  context: {cluster: prod, user: oidc, namespace: team-a}
- name: other
  context: {cluster: prod, user: runner}
current-context: ctx
extensions:
- name: top
  extension: {kind: Thing, apiVersion: example/v1, spec: {n: 1, on: yes}}
)";

// Shares a cluster, a user, a context and an extension name with kSecond, each with different
// contents, so the merged result depends on the order of the files. Which side wins is not written
// down here; kubectl's view decides it. The file also does without kind and apiVersion.
const char kFirst[] = R"(current-context: first-ctx
clusters:
- {name: shared, cluster: {server: https://first}}
- {name: only-first, cluster: {server: https://only-first}}
users:
- {name: shared-user, user: {token: first-token}}
contexts:
- {name: first-ctx, context: {cluster: shared, user: shared-user}}
extensions:
- {name: shared-ext, extension: {from: first}}
)";

// The shared names carry other fields than in kFirst, such as a user name and password against a
// token, so a merge that mixes entries differently from kubectl shows up in the comparison.
const char kSecond[] = R"(kind: Config
apiVersion: v1
current-context: second-ctx
preferences: {colors: true}
clusters:
- {name: shared, cluster: {server: https://second, insecure-skip-tls-verify: true}}
- {name: only-second, cluster: {server: https://only-second}}
users:
- {name: shared-user, user: {username: second, password: pw}}
- {name: only-second-user, user: {token: t2}}
contexts:
- {name: first-ctx, context: {cluster: only-second, user: x, namespace: n2}}
- {name: second-ctx, context: {cluster: only-second, user: only-second-user}}
extensions:
- {name: shared-ext, extension: {from: second}}
- {name: second-ext, extension: {from: second}}
)";

// Has an unknown key at each level: the top, beside an entry's name, and inside a cluster, a user,
// an exec block and a context. The parity test checks that they do not disturb what kubectl sees;
// the test for unknown keys checks that they are still in the written file.
const char kUnknown[] = R"(apiVersion: v1
kind: Config
not-a-kubeconfig-key: {x: [1, 2]}
clusters:
- name: c
  note-beside-name: 5
  cluster:
    server: https://c
    future-field: {enabled: true}
users:
- name: u
  user:
    token: t
    new-credential-kind: {a: b}
    exec:
      command: kubectl-veltra
      future-exec-field: 3
contexts:
- name: x
  context: {cluster: c, user: u, weird: ~}
current-context: x
)";

// Covers the forms a path can take. From dir/sub/config, "../keys/u.key" leads to dir/keys/u.key,
// and bin/plugin is resolved because it contains a slash. The absolute path and the bare command
// kubectl-veltra have to stay as written, so the resolved list does not name them. The current
// context names no context of the file.
const char kRelative[] = R"(clusters:
- {name: rel, cluster: {server: https://r, certificate-authority: certs/ca.crt}}
- {name: abs, cluster: {server: https://a, certificate-authority: /etc/ssl/ca.crt}}
users:
- name: rel
  user:
    client-certificate: ./u.crt
    client-key: ../keys/u.key
    tokenFile: tok
- {name: path-exec, user: {exec: {command: bin/plugin}}}
- {name: bare-exec, user: {exec: {command: kubectl-veltra}}}
current-context: none
)";

// Strings that a writer must quote or escape: without quotes, names such as "0123", "yes" and
// "null" could be read back as a number, a boolean or nothing. The doubled backslashes leave the
// escapes to the YAML parser, so \\x1b reaches it as \x1b and becomes a control character that our
// writer has to put out again in a readable form.
const char kTricky[] =
    "clusters:\n"
    "- name: \"0123\"\n"
    "  cluster: {server: \"true\"}\n"
    "- name: \"yes\"\n"
    "  cluster: {server: \"1e3\", tls-server-name: \".inf\"}\n"
    "- name: \"null\"\n"
    "  cluster: {server: \"\", proxy-url: \"~\"}\n"
    "users:\n"
    "- name: \"on\"\n"
    "  user:\n"
    "    token: \"line1\\nline2\\r\\n\\ttabbed\"\n"
    "    password: \"ctl\\x01\\x7f\\x1b[0m \\\"q\\\" \\\\ caf\\u00e9 \\u2028\"\n"
    "    username: \" lead and tail \"\n"
    "    as: \"a: b #c\"\n"
    "- name: \"- dash\"\n"
    "  user:\n"
    "    token: |\n"
    "      block\n"
    "      literal\n"
    "    username: '[not, a, list]'\n"
    "current-context: \"2001-12-14\"\n";

TEST_F(KubectlParityTest, KubectlSeesTheSameConfigurationInOurFile) {
  // The two files come in both orders, and once with b repeated after a missing path, so neither a
  // lost order nor a second reading of the same file can pass unnoticed.
  const std::vector<Case> cases = {
      {"one rich home file", {{"home/.kube/config", kRich}}, ""},
      {"two files, overlapping names", {{"a", kFirst}, {"b", kSecond}}, "a:b"},
      {"two files, other order", {{"a", kFirst}, {"b", kSecond}}, "b:a"},
      {"repeated and missing paths", {{"a", kFirst}, {"b", kSecond}}, "missing:b:a:b"},
      {"unknown keys and extensions", {{"u/config", kUnknown}}, "u/config"},
      {"relative paths",
       {{"dir/sub/config", kRelative}, {"b", kSecond}},
       "dir/sub/config:b",
       {{"/clusters/2/cluster/certificate-authority", "dir/sub/certs/ca.crt"},
        {"/users/2/user/exec/command", "dir/sub/bin/plugin"},
        {"/users/3/user/client-certificate", "dir/sub/u.crt"},
        {"/users/3/user/client-key", "dir/keys/u.key"},
        {"/users/3/user/tokenFile", "dir/sub/tok"}}},
      {"tricky scalars", {{"t", kTricky}}, "t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [theirs, ours] = Views(c);
    // Null means that kubectl could not show the inputs, so there is nothing to compare with; the
    // test ends here and leaves the remaining cases out.
    ASSERT_FALSE(theirs.is_null());
    EXPECT_EQ(ours, theirs) << "ours:\n" << ours.dump(2) << "\nkubectl:\n" << theirs.dump(2);
  }
}

// The inputs of the rich case are not all kubectl shows: the unknown keys are
// ours to keep. They must survive in the file we write.
TEST_F(KubectlParityTest, UnknownKeysSurviveInTheWrittenFile) {
  WriteFile(dir_ / "u", kUnknown);
  ScopedEnv kubeconfig("KUBECONFIG", dir_ / "u");
  auto loaded = kc::Load(kc::DefaultLoadingRules(Process()), Process());
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(kc::WriteToFile(*loaded, dir_ / "w", Process()));
  // Reads the written file as a plain YAML tree and not through the config loader, so the checks
  // look at the keys in the file itself.
  auto tree = kc::ParseYAML(test_support::ReadText(dir_ / "w"));
  ASSERT_TRUE(tree);
  EXPECT_NE(tree->Find("not-a-kubeconfig-key"), nullptr);
  const kc::Node& cluster = tree->Find("clusters")->items.at(0);
  // The tree keeps a scalar as its text, so the number is compared as "5".
  EXPECT_EQ(cluster.Find("note-beside-name")->text, "5");
  EXPECT_TRUE(cluster.Find("cluster")->Find("future-field")->Find("enabled")->BoolValue());
  const kc::Node& user = *tree->Find("users")->items.at(0).Find("user");
  EXPECT_EQ(user.Find("new-credential-kind")->Find("a")->text, "b");
  EXPECT_EQ(user.Find("exec")->Find("future-exec-field")->text, "3");
}

// What kubectl refuses we refuse, and what it reads we read.
TEST_F(KubectlParityTest, AcceptsAndRefusesTheSameFiles) {
  // The rows name the peculiarity of each input, not whether it is valid: that is left to the
  // kubectl on the machine. Two rows that look alike may end differently, so a new row needs no
  // verdict either.
  const std::pair<std::string_view, std::string_view> inputs[] = {
      {"number for string", "clusters:\n- name: a\n  cluster: {server: 123}\n"},
      {"octal-looking token", "users:\n- name: a\n  user: {token: 0123}\n"},
      {"y for string", "clusters:\n- name: a\n  cluster: {server: y}\n"},
      {"float for string", "current-context: 1e3\n"},
      {"clusters as map", "clusters:\n  a: {server: x}\n"},
      {"duplicate name", "clusters:\n- {name: a}\n- {name: a}\n"},
      {"duplicate extension name",
       "preferences:\n  extensions:\n  - {name: e, extension: {a: 1}}\n  - {name: e}\n"},
      {"repeat over an empty extension",
       "clusters:\n- name: c\n  cluster:\n    extensions:\n    - {name: e}\n    - {name: e}\n"},
      {"auth-provider config number",
       "users:\n- name: u\n  user:\n    auth-provider: {name: x, config: {b: 1}}\n"},
      {"bad base64", "clusters:\n- name: a\n  cluster: {certificate-authority-data: \"!!\"}\n"},
      {"string for bool", "preferences: {colors: \"true\"}\n"},
      {"yes for bool", "preferences: {colors: yes}\n"},
      {"env value number", "users:\n- name: a\n  user: {exec: {env: [{name: a, value: 1}]}}\n"},
      {"syntax error", "clusters: [a\n"},
      {"tab indentation", "clusters:\n\t- name: a\n"},
      {"merge key", "b: &b {server: x}\nclusters:\n- name: a\n  cluster: {<<: *b}\n"},
      {"unknown alias", "clusters:\n- name: a\n  cluster: {server: *nope}\n"},
      {"second document ignored", "current-context: a\n---\nclusters: 5\n"},
      {"scalar file", "just text\n"},
      {"timestamp-like", "current-context: 2001-12-14\n"},
      {"entry without name", "clusters:\n- cluster: {server: x}\n"},
      {"nulls", "clusters: null\nusers:\n- {name: u, user: null}\ncurrent-context: ~\n"},
  };
  for (const auto& [name, text] : inputs) {
    SCOPED_TRACE(name);
    WriteFile(dir_ / "f", text);
    ScopedEnv kubeconfig("KUBECONFIG", dir_ / "f");
    // Runs while KUBECONFIG names this round's file, which replaces that of the round before; our
    // loader then reads the same path.
    const KubectlRun run = Kubectl("config view --raw -o json");
    auto loaded = kc::Load(kc::DefaultLoadingRules(Process()), Process());
    // Compares acceptance alone, not content: both must load the file or both must refuse it. On a
    // mismatch the message shows kubectl's output beside our error.
    EXPECT_EQ(loaded.has_value(), run.status == 0)
        << "kubectl: " << run.out << "\nours: " << (loaded ? "" : loaded.error().Text());
  }
}

// A configure run on top of an existing file: kubectl reads our file and
// shows the new cluster, user and current context.
TEST_F(KubectlParityTest, KubectlReadsTheConfiguredFile) {
  WriteFile(dir_ / "home/.kube/config", kRich);
  auto config = kubectl_plugins::ReadKubeConfig(Process());
  ASSERT_TRUE(config) << config.error().Text();
  // Changes the loaded config in place, so the entries of the rich file stay in it beside the new
  // ones. The password "true" is chosen because it would turn into a boolean if it were written
  // without quotes.
  ASSERT_TRUE(kubectl_plugins::makeKubeConfig(&*config, "https://keystone.ondaria.test/v3", "alice",
                                              "true", "My Project", false));
  // Has to follow makeKubeConfig, which adds the user openstack; before that, at() would throw.
  // The variable is new to that user, so it is expected at the end of the env list below.
  ASSERT_TRUE(kubectl_plugins::UpdateExecEnvVar("token", "0123", &config->users.at("openstack")));
  ASSERT_TRUE(kubectl_plugins::WriteKubeConfig(*config, Process()));

  const KubectlRun current = Kubectl("config current-context");
  EXPECT_EQ(current.status, 0);
  // The name joins the project, "@" and the Keystone host without its first label:
  // keystone.ondaria.test gives ondaria.test. The cluster entry takes the same short name, and its
  // server is that name with api in front.
  EXPECT_EQ(current.out, "My Project@ondaria.test\n");

  const KubectlRun contexts = Kubectl("config get-contexts -o name");
  EXPECT_EQ(contexts.status, 0) << contexts.out;
  // kubectl sorts the names by byte value, so the capital M comes before the lower-case ctx and
  // other.
  EXPECT_EQ(contexts.out, "My Project@ondaria.test\nctx\nother\n");

  const json view = KubectlView();
  // The entries are found by name, so their place in the lists does not matter. One that is not
  // found stays null and fails its comparison below.
  json cluster, user, context;
  for (const json& c : view["clusters"]) {
    if (c["name"] == "ondaria.test") cluster = c["cluster"];
  }
  for (const json& u : view["users"]) {
    if (u["name"] == "openstack") user = u["user"];
  }
  for (const json& c : view["contexts"]) {
    if (c["name"] == "My Project@ondaria.test") context = c["context"];
  }
  EXPECT_EQ(cluster, json({{"server", "https://api.ondaria.test"}}));
  // The namespace is derived from the project: "My Project" becomes "my-project", since Kubernetes
  // namespace names allow neither capitals nor spaces.
  EXPECT_EQ(
      context,
      json({{"cluster", "ondaria.test"}, {"user", "openstack"}, {"namespace", "my-project"}}));
  // Each inner pair of pairs becomes a JSON object, because nlohmann reads a list of two-element
  // lists that start with a string as one. The outer array is compared in order, so the position
  // of each variable counts as well as its value.
  const json env = json::array({
      {{"name", "domain"}, {"value", "Default"}},
      {{"name", "keystone-url"}, {"value", "https://keystone.ondaria.test/v3"}},
      {{"name", "username"}, {"value", "alice"}},
      {{"name", "password"}, {"value", "true"}},
      {{"name", "project"}, {"value", "My Project"}},
      {{"name", "cluster"}, {"value", "ondaria.test"}},
      {{"name", "token"}, {"value", "0123"}},
  });
  EXPECT_EQ(user["exec"]["command"], "kubectl-veltra");
  EXPECT_EQ(user["exec"]["apiVersion"], "client.authentication.k8s.io/v1beta1");
  EXPECT_EQ(user["exec"]["interactiveMode"], "Never");
  EXPECT_EQ(user["exec"]["env"], env);
  EXPECT_EQ(view["current-context"], "My Project@ondaria.test");
  // Everything of the old file is still there.
  EXPECT_EQ(view["clusters"].size(), 2u);
  // Three users from the rich file plus openstack.
  EXPECT_EQ(view["users"].size(), 4u);
}

}  // namespace
