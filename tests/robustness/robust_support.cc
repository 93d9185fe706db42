/*
 * Builds plugin runs for the robustness tests and inspects what they leave behind. RunEnv and
 * PluginKubeconfig prepare the environment and the file, RunPlugin starts the process, and
 * StoredToken and KeepsSecrets examine text taken from the file or the output.
 * ConfigureWithRejectedToken chains these: a configure run, then a rewrite of the kubeconfig it
 * stored. The helpers share no state, so each test passes its own home, environment and paths.
 */
#include "tests/robustness/robust_support.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

namespace robustness {

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string PluginKubeconfig(const std::string& keystone_url, const std::string& token) {
  // The two placeholders take the URL, then the token. The token's quotes keep an empty one a YAML
  // string, which StoredToken reads back as "".
  return fmt::format(
      "apiVersion: v1\nkind: Config\n"
      "clusters:\n- name: ondaria.test\n  cluster:\n    server: https://localhost:1\n"
      "contexts:\n- name: demo@ondaria.test\n  context:\n    cluster: ondaria.test\n"
      "    namespace: demo\n    user: openstack\n"
      "current-context: demo@ondaria.test\n"
      "users:\n- name: openstack\n  user:\n    exec:\n      command: kubectl-veltra\n"
      "      apiVersion: client.authentication.k8s.io/v1beta1\n"
      "      interactiveMode: Never\n"
      "      env:\n"
      "      - name: domain\n        value: Default\n"
      "      - name: keystone-url\n        value: {}\n"
      "      - name: username\n        value: demo\n"
      "      - name: password\n        value: secret\n"
      "      - name: project\n        value: demo\n"
      "      - name: cluster\n        value: ondaria.test\n"
      "      - name: token\n        value: \"{}\"\n",
      keystone_url, token);
}

std::vector<EnvChange> RunEnv(const test_support::TempHome& home, const std::string& ca_file) {
  auto env = home.Env();
  env.emplace_back("SSL_CERT_FILE", ca_file);
  // The most the logger says: none of it may carry a secret.
  env.emplace_back("VELTRA_LOG_V", "10");
  return env;
}

ProcessResult RunPlugin(const std::string& binary, const std::vector<std::string>& args,
                        const std::vector<EnvChange>& env, const std::vector<std::string>& prefix,
                        std::chrono::milliseconds timeout) {
  // The prefix comes first, so a wrapper sees the binary as its next argument: after {"sh", "-c",
  // script} it becomes $0 and args become "$@".
  std::vector<std::string> argv = prefix;
  argv.push_back(binary);
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::ProcessOptions options;
  options.env = env;
  options.timeout = timeout;
  auto run = test_support::RunProcess(argv, options);
  EXPECT_TRUE(run) << run.error().Text();
  // A process that could not be run yields a default result, so the caller still gets a value
  // after the failure recorded above.
  return run ? *run : ProcessResult{};
}

std::vector<std::string> AsNobody() {
  // The last "--" ends setpriv's own options; what RunPlugin appends is the command.
  return {"setpriv", fmt::format("--reuid={}", kNobody), fmt::format("--regid={}", kNobody),
          "--clear-groups", "--"};
}

namespace {

// lchown changes a symbolic link itself, not its target.
bool TryGiveToNobody(const char* path) { return ::lchown(path, kNobody, kNobody) == 0; }

}  // namespace

// An entry that cannot be given away stays root's; the test that needs it
// then fails on its own assertions, which say more than a failed lchown.
void GiveToNobody(const std::string& path) {
  // The iterator visits what lies below path but not path itself, hence the separate call after
  // the loop.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    (void)TryGiveToNobody(entry.path().c_str());
  }
  (void)TryGiveToNobody(path.c_str());
}

std::string StoredToken(std::string_view kubeconfig) {
  const auto at = kubeconfig.find("name: token");
  if (at == std::string_view::npos) return "";
  // Searching from the name skips the values of earlier entries, so "value:" must follow "name:
  // token".
  const auto value = kubeconfig.find("value:", at);
  if (value == std::string_view::npos) return "";
  auto start = value + 6;
  const auto end = kubeconfig.find('\n', start);
  // Without a final newline, end is npos and substr stops at the end of the text.
  std::string_view text = kubeconfig.substr(start, end - start);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')) {
    text = text.substr(1, text.size() - 2);
  }
  return std::string(text);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so it is not replaced again: "a" to "aa" turns
  // "aba" into "aabaa".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

::testing::AssertionResult KeepsSecrets(std::string_view text,
                                        const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty string is found in any text, so an empty secret would always fail.
    if (!secret.empty() && Contains(text, secret)) {
      return ::testing::AssertionFailure() << "a secret (" << secret.size() << " bytes, starting "
                                           << secret.substr(0, 4) << "...) appears in:\n"
                                           << text;
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> ConfigureArgs(const std::string& project) {
  return {"-user", "demo", "-password", "secret", "-project", project};
}

std::string ConfigureWithRejectedToken(const std::string& plugin, const std::string& kubeconfig,
                                       const std::vector<EnvChange>& env) {
  const auto configured = RunPlugin(plugin, ConfigureArgs(), env);
  EXPECT_EQ(configured.exit_code, 0) << configured.out << configured.err;
  if (configured.exit_code != 0) return "";
  const std::string text = ReadFile(kubeconfig).value_or("");
  const std::string rejected = ReplaceAll(text, StoredToken(text), kRejectedToken);
  WriteFile(kubeconfig, rejected);
  return rejected;
}

}  // namespace robustness
