// Loading, configuring and writing a large kubeconfig, against kubectl reading
// the same file. Prints the median of each and their ratio (target: ours below
// half of kubectl's).
//
//   kubeconfig_bench [ENTRIES] [ROUNDS]     defaults: 2000 entries, 15 rounds

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cmd/kubectl-plugins/kubeconfig.h"
#include "cmd/kubectl-plugins/kubectl_veltra.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace kc = platform::kubeconfig;
using Clock = std::chrono::steady_clock;

// Entries shaped like real ones: a CA bundle per cluster, a token or an exec
// plugin with settings per user, a namespace per context.
std::string BigKubeconfig(int entries) {
  const std::string ca(1400, 'Q');  // about the size of a base64 PEM certificate
  std::string out = "apiVersion: v1\nkind: Config\nclusters:\n";
  for (int i = 0; i < entries; ++i) {
    out += fmt::format(
        "- name: cluster-{0}\n  cluster:\n    server: https://api-{0}.example.com:6443\n"
        "    certificate-authority-data: {1}\n",
        i, ca);
  }
  out += "users:\n";
  for (int i = 0; i < entries; ++i) {
    if (i % 2 == 0) {
      out += fmt::format("- name: user-{0}\n  user:\n    token: token-{0}-abcdefghijklmnop\n", i);
    } else {
      out += fmt::format(
          "- name: user-{0}\n  user:\n    exec:\n      apiVersion: "
          "client.authentication.k8s.io/v1beta1\n      command: kubectl-veltra\n      env:\n"
          "      - {{name: username, value: u{0}}}\n      - {{name: project, value: p{0}}}\n",
          i);
    }
  }
  out += "contexts:\n";
  for (int i = 0; i < entries; ++i) {
    out += fmt::format(
        "- name: ctx-{0}\n  context: {{cluster: cluster-{0}, user: user-{0}, namespace: ns-{0}}}\n",
        i);
  }
  out += "current-context: ctx-0\n";
  return out;
}

double Seconds(const std::function<bool()>& run) {
  const auto start = Clock::now();
  if (!run()) {
    std::fputs("a measured run failed\n", stderr);
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool Ours() {
  // The process's own variables, which the kubectl it is compared with reads too.
  auto& env = platform::env::Env::Default();
  auto config = kubectl_plugins::ReadKubeConfig(env);
  if (!config) return false;
  if (!kubectl_plugins::makeKubeConfig(&*config, "https://keystone.example/v3", "alice", "pw",
                                       "project", false)) {
    return false;
  }
  return kubectl_plugins::WriteKubeConfig(*config, env).has_value();
}

// `kubectl config view --raw` with stdout to /dev/null, HOME and KUBECONFIG as set.
bool Kubectl() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char kubectl[] = "kubectl", config[] = "config", view[] = "view", raw[] = "--raw";
  char* argv[] = {kubectl, config, view, raw, nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "kubectl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double Median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  test_support::TempDir dir;
  const std::string input = dir / "input/config";
  test_support::WriteFile(input, BigKubeconfig(entries));
  test_support::WriteFile(dir / "empty/config", "");
  // Both read the input through KUBECONFIG; ours writes to HOME, so every
  // round reads the same file.
  test_support::ScopedEnv home("HOME", dir / "home");

  std::vector<double> ours, theirs, kubectl_start;
  for (int i = 0; i < rounds; ++i) {
    {
      test_support::ScopedEnv kubeconfig("KUBECONFIG", input);
      ours.push_back(Seconds(Ours));
      theirs.push_back(Seconds(Kubectl));
    }
    test_support::ScopedEnv kubeconfig("KUBECONFIG", dir / "empty/config");
    kubectl_start.push_back(Seconds(Kubectl));
  }
  const double ours_ms = Median(ours) * 1e3;
  const double theirs_ms = Median(theirs) * 1e3;
  fmt::print("kubeconfig with {} clusters, users and contexts ({} KiB), {} rounds\n", entries,
             test_support::ReadText(input).size() / 1024, rounds);
  fmt::print("ours   ReadKubeConfig+makeKubeConfig+WriteKubeConfig  median {:8.2f} ms\n", ours_ms);
  fmt::print("kubectl config view --raw                          median {:8.2f} ms\n", theirs_ms);
  fmt::print("kubectl config view --raw on an empty file         median {:8.2f} ms\n",
             Median(kubectl_start) * 1e3);
  fmt::print("ratio ours/kubectl {:.3f} (target < 0.5)\n", ours_ms / theirs_ms);
  return 0;
}
