/*
 * Writes a kubeconfig that holds a fixed token into a temporary home, and runs kubectl with it.
 */
#include "tests/support/kubectl.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace test_support {

void WriteStaticTokenKubeconfig(const TempHome& home, const std::string& server,
                                const std::string& token) {
  std::filesystem::create_directories(home.Path() + "/.kube");
  std::ofstream(home.Kubeconfig()) << fmt::format(
      "apiVersion: v1\nkind: Config\n"
      "clusters:\n- name: standin\n  cluster:\n    server: {}\n"
      "users:\n- name: static\n  user:\n    token: {}\n"
      "contexts:\n- name: test\n  context:\n    cluster: standin\n    user: static\n"
      "current-context: test\n",
      server, token);
}

ProcessResult RunKubectl(const TempHome& home, std::vector<std::string> args) {
  // An explicit --kubeconfig takes precedence over the KUBECONFIG variable and the default path.
  args.insert(args.begin(), {"kubectl", "--kubeconfig", home.Kubeconfig()});
  ProcessOptions options;
  options.env = home.Env();
  auto run = RunProcess(args, options);
  // The message is evaluated only on failure, so error() is not called after a successful run. The
  // test continues either way, with a default ProcessResult on failure.
  EXPECT_TRUE(run) << run.error().Text();
  return run ? *run : ProcessResult{};
}

}  // namespace test_support
