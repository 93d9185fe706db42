// Whole runs of kubectl-veltra, side by side with what they are measured
// against, in one program run:
//   - credential mode with a cached token that validates, against one curl
//     process that validates the same token (one TLS handshake, one GET);
//   - a run with no network work (no kubeconfig: "Clusters not defined"),
//     between the network runs and back to back, beside /bin/true;
//   - peak resident memory of every run.
// Usage: command_bench PLUGIN KEYSTONE_URL CA_FILE [ROUNDS]
// The plugin must be built with KEYSTONE_URL as its built-in value, and the
// Keystone behind it must know user "demo" with password "secret".
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct RunFigures {
  double wall_ms = 0;
  double cpu_ms = 0;  // user + system: less sensitive to a busy machine than wall time
  long max_rss_kb = 0;
  int status = -1;
};

// Runs argv with the given extra environment, output discarded.
RunFigures Run(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
  // The extra settings replace the inherited ones of the same name.
  std::vector<std::string> env_text = env_extra;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    const bool replaced = std::any_of(env_extra.begin(), env_extra.end(),
                                      [&](const std::string& x) { return x.starts_with(name); });
    if (!replaced) env_text.push_back(entry);
  }
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  RunFigures figures;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return figures;
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  figures.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  figures.max_rss_kb = usage.ru_maxrss;
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  figures.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return figures;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::string StoredToken(const std::string& kubeconfig) {
  try {
    for (const auto& user : YAML::LoadFile(kubeconfig)["users"]) {
      for (const auto& entry : user["user"]["exec"]["env"]) {
        if (entry["name"].as<std::string>() == "token") return entry["value"].as<std::string>();
      }
    }
  } catch (const YAML::Exception&) {
  }
  return "";
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: command_bench PLUGIN KEYSTONE_URL CA_FILE [ROUNDS]\n", stderr);
    return 2;
  }
  const std::string plugin = argv[1], keystone_url = argv[2], ca_file = argv[3];
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 30;

  const auto home = std::filesystem::temp_directory_path() /
                    fmt::format("veltra-bench-{}", static_cast<long>(getpid()));
  const auto empty_home = home / "empty";
  std::filesystem::create_directories(empty_home);
  const std::vector<std::string> env = {"HOME=" + home.string(), "SSL_CERT_FILE=" + ca_file};
  const std::vector<std::string> empty_env = {"HOME=" + empty_home.string()};

  const auto configured =
      Run({plugin, "-user", "demo", "-password", "secret", "-project", "demo"}, env);
  const std::string token = StoredToken((home / ".kube/config").string());
  if (configured.status != 0 || token.empty()) {
    std::fputs("command_bench: configure mode failed; is the Keystone fixture up?\n", stderr);
    return 1;
  }
  const std::vector<std::string> curl = {"curl",
                                         "-sf",
                                         "-o",
                                         "/dev/null",
                                         "--cacert",
                                         ca_file,
                                         "-H",
                                         "X-Auth-Token: " + token,
                                         "-H",
                                         "X-Subject-Token: " + token,
                                         keystone_url + "/auth/tokens"};

  std::vector<double> plugin_ms, curl_ms, offline_ms, plugin_cpu, curl_cpu, offline_cpu;
  long max_rss_kb = configured.max_rss_kb;
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto p = Run({plugin}, env);
    const auto c = Run(curl, {});
    const auto o = Run({plugin}, empty_env);
    failures += (p.status != 0) + (c.status != 0);
    plugin_ms.push_back(p.wall_ms);
    curl_ms.push_back(c.wall_ms);
    offline_ms.push_back(o.wall_ms);
    plugin_cpu.push_back(p.cpu_ms);
    curl_cpu.push_back(c.cpu_ms);
    offline_cpu.push_back(o.cpu_ms);
    max_rss_kb = std::max({max_rss_kb, p.max_rss_kb, o.max_rss_kb});
  }
  // The same run back to back, as a user's repeated calls meet it, and the
  // machine's floor: a process that does nothing.
  std::vector<double> offline_row_ms, floor_ms;
  for (int i = 0; i < rounds; ++i) offline_row_ms.push_back(Run({plugin}, empty_env).wall_ms);
  for (int i = 0; i < rounds; ++i) floor_ms.push_back(Run({"/bin/true"}, {}).wall_ms);
  std::filesystem::remove_all(home);

  const double plugin_median = Median(plugin_ms), curl_median = Median(curl_ms);
  fmt::print("rounds: {} (failed runs: {})\n", rounds, failures);
  fmt::print("load average at the end: {}\n", LoadAverage());
  fmt::print("credential mode, cached token: median {:.2f} ms (cpu {:.2f} ms)\n", plugin_median,
             Median(plugin_cpu));
  fmt::print("curl validating the same token: median {:.2f} ms (cpu {:.2f} ms)\n", curl_median,
             Median(curl_cpu));
  fmt::print("ratio plugin/curl: {:.2f} (target <= 1.00)\n", plugin_median / curl_median);
  fmt::print(
      "no network work (Clusters not defined), between network runs: median {:.2f} ms (cpu {:.2f} "
      "ms)\n",
      Median(offline_ms), Median(offline_cpu));
  fmt::print("no network work, back to back: median {:.2f} ms (target < 3 ms)\n",
             Median(offline_row_ms));
  fmt::print("floor, /bin/true: median {:.2f} ms\n", Median(floor_ms));
  fmt::print("peak resident memory of any plugin run: {:.1f} MB (target < 10 MB)\n",
             static_cast<double>(max_rss_kb) / 1024.0);
  return failures == 0 ? 0 : 1;
}
