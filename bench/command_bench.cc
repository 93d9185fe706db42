// Whole runs of kubectl-veltra, side by side with what they are measured
// against, in one program run:
//   - credential mode with a cached token that validates, against one curl
//     process that validates the same token (one TLS handshake, one GET),
//     both trusting the system's bundle plus the fixture's CA in one file;
//     on loopback, then through a relay that holds every byte 10 ms and
//     25 ms each way, with the round trips each run waited for;
//   - a run with no network work (no kubeconfig: "Clusters not defined"),
//     between the network runs and back to back, beside /bin/true;
//   - a run on a token that Keystone rejects, which signs in, beside the
//     slowest of 20 such runs started together, and beside the slowest of 10
//     started together next to a kubectl lock left behind;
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

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/kubeconfig/file.h"
#include "platform/kubeconfig/loader.h"
#include "platform/kubeconfig/model.h"
#include "tests/support/files.h"
#include "tests/support/relay.h"

extern char** environ;

namespace {

using platform::kubeconfig::Config;
using platform::kubeconfig::ExecEnvVar;

struct RunFigures {
  double wall_ms = 0;
  double cpu_ms = 0;  // user + system: less sensitive to a busy machine than wall time
  long max_rss_kb = 0;
  int status = -1;
};

// A process started with its output discarded, to be waited for.
struct Started {
  pid_t pid = -1;
  std::chrono::steady_clock::time_point start;
};

// Starts argv with the given extra environment, which replaces the inherited
// settings of the same name.
Started Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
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
  Started started;
  started.start = std::chrono::steady_clock::now();
  if (posix_spawnp(&started.pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
    started.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return started;
}

RunFigures Wait(const Started& started) {
  RunFigures figures;
  if (started.pid < 0) return figures;
  int status = 0;
  struct rusage usage {};
  wait4(started.pid, &status, 0, &usage);
  figures.wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started.start)
          .count();
  figures.max_rss_kb = usage.ru_maxrss;
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  figures.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return figures;
}

// Runs argv with the given extra environment, output discarded.
RunFigures Run(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
  return Wait(Spawn(argv, env_extra));
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The env entries of every user's exec configuration in `config`.
std::vector<ExecEnvVar*> ExecEnv(Config& config) {
  std::vector<ExecEnvVar*> entries;
  for (auto& [name, user] : config.users) {
    if (!user.exec || !user.exec->env) continue;
    for (auto& entry : *user.exec->env) entries.push_back(&entry);
  }
  return entries;
}

std::string StoredToken(const std::string& kubeconfig) {
  auto config = platform::kubeconfig::LoadFromFile(kubeconfig, platform::env::Env::Default());
  if (!config) return "";
  for (const ExecEnvVar* entry : ExecEnv(*config)) {
    if (entry->name == "token") return entry->value;
  }
  return "";
}

// Plugin runs beside curl runs under the same conditions.
struct Compared {
  std::vector<double> plugin_ms, curl_ms, plugin_cpu, curl_cpu;
  void Add(const RunFigures& plugin, const RunFigures& curl) {
    plugin_ms.push_back(plugin.wall_ms);
    curl_ms.push_back(curl.wall_ms);
    plugin_cpu.push_back(plugin.cpu_ms);
    curl_cpu.push_back(curl.cpu_ms);
  }
  // `target`: the most the ratio may be; 0 for none.
  void Print(const std::string& where, double target) const {
    const double p = Median(plugin_ms), c = Median(curl_ms);
    fmt::print(
        "{}: credential mode, cached token: median {:.2f} ms (cpu {:.2f} ms); curl "
        "validating the same token: median {:.2f} ms (cpu {:.2f} ms)\n",
        where, p, Median(plugin_cpu), c, Median(curl_cpu));
    if (target > 0) {
      fmt::print("  ratio plugin/curl: {:.2f} (target <= {:.1f})\n", p / c, target);
    } else {
      fmt::print("  ratio plugin/curl: {:.2f}\n", p / c);
    }
  }
};

int KeystonePort(const std::string& url) {
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? 443 : std::atoi(url.c_str() + colon + 1);
}

int CountRoots(const std::string& bundle) {
  std::ifstream in(bundle);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) n += line.starts_with("-----BEGIN CERTIFICATE-----");
  return n;
}

// The kubeconfig with the plugin's Keystone URL replaced.
bool WriteWithKeystone(const std::string& from, const std::string& to, const std::string& url) {
  auto config = platform::kubeconfig::LoadFromFile(from, platform::env::Env::Default());
  if (!config) return false;
  for (ExecEnvVar* entry : ExecEnv(*config)) {
    if (entry->name == "keystone-url") entry->value = url;
  }
  return platform::kubeconfig::WriteToFile(*config, to, platform::env::Env::Default()).has_value();
}

// The kubeconfig with the stored token replaced.
bool WriteWithToken(const std::string& path, const std::string& token) {
  auto config = platform::kubeconfig::LoadFromFile(path, platform::env::Env::Default());
  if (!config) return false;
  for (ExecEnvVar* entry : ExecEnv(*config)) {
    if (entry->name == "token") entry->value = token;
  }
  return platform::kubeconfig::WriteToFile(*config, path, platform::env::Env::Default())
      .has_value();
}

// The system's roots and the fixture's CA in one file, as a user whose
// Keystone has a private CA would trust it.
bool WriteBundle(const std::string& ca_file, const std::string& to) {
  std::ifstream system("/etc/ssl/certs/ca-certificates.crt"), ca(ca_file);
  if (!system || !ca) return false;
  std::ofstream out(to);
  out << system.rdbuf() << "\n" << ca.rdbuf();
  return static_cast<bool>(out);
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
  const std::vector<std::string> empty_env = {"HOME=" + empty_home.string()};

  const auto configured = Run({plugin, "-user", "demo", "-password", "secret", "-project", "demo"},
                              {"HOME=" + home.string(), "SSL_CERT_FILE=" + ca_file});
  const std::string token = StoredToken((home / ".kube/config").string());
  if (configured.status != 0 || token.empty()) {
    std::fputs("command_bench: configure mode failed; is the Keystone fixture up?\n", stderr);
    return 1;
  }
  long max_rss_kb = configured.max_rss_kb;
  const std::string bundle = (home / "bundle.pem").string();
  if (!WriteBundle(ca_file, bundle)) {
    std::fputs("command_bench: cannot write the bundle of system roots and the CA\n", stderr);
    return 1;
  }
  const std::vector<std::string> env = {"HOME=" + home.string(), "SSL_CERT_FILE=" + bundle};
  const auto curl = [&](const std::string& url) {
    return std::vector<std::string>{"curl",
                                    "-sf",
                                    "-o",
                                    "/dev/null",
                                    "--cacert",
                                    bundle,
                                    "-H",
                                    "X-Auth-Token: " + token,
                                    "-H",
                                    "X-Subject-Token: " + token,
                                    url + "/auth/tokens"};
  };

  int failures = 0;
  long plugin_rss_kb = 0, curl_rss_kb = 0;
  Compared loopback;
  std::vector<double> offline_ms, offline_cpu;
  for (int i = 0; i < rounds; ++i) {
    const auto p = Run({plugin}, env);
    const auto c = Run(curl(keystone_url), env);
    const auto o = Run({plugin}, empty_env);
    failures += (p.status != 0) + (c.status != 0);
    loopback.Add(p, c);
    offline_ms.push_back(o.wall_ms);
    offline_cpu.push_back(o.cpu_ms);
    max_rss_kb = std::max({max_rss_kb, p.max_rss_kb, o.max_rss_kb});
    plugin_rss_kb = std::max(plugin_rss_kb, p.max_rss_kb);
    curl_rss_kb = std::max(curl_rss_kb, c.max_rss_kb);
  }

  // The same through a relay that puts Keystone at a distance.
  struct Distance {
    int one_way_ms;
    Compared runs;
    std::vector<double> plugin_trips, curl_trips;
  };
  std::vector<Distance> distances = {{10, {}, {}, {}}, {25, {}, {}, {}}};
  const int port = KeystonePort(keystone_url);
  for (auto& d : distances) {
    test_support::DelayRelay relay(port, std::chrono::milliseconds(d.one_way_ms));
    const std::string url = fmt::format("https://localhost:{}/v3", relay.port());
    const auto far_home = home / fmt::format("far{}", d.one_way_ms);
    if (!WriteWithKeystone((home / ".kube/config").string(), (far_home / ".kube/config").string(),
                           url)) {
      std::fputs("command_bench: cannot rewrite the kubeconfig\n", stderr);
      return 1;
    }
    const std::vector<std::string> far_env = {"HOME=" + far_home.string(),
                                              "SSL_CERT_FILE=" + bundle};
    for (int i = 0; i < std::max(1, rounds / 2); ++i) {
      relay.Reset();
      const auto p = Run({plugin}, far_env);
      d.plugin_trips.push_back(relay.RoundTrips());
      relay.Reset();
      const auto c = Run(curl(url), far_env);
      d.curl_trips.push_back(relay.RoundTrips());
      failures += (p.status != 0) + (c.status != 0);
      d.runs.Add(p, c);
    }
  }
  // Runs on a token that Keystone rejects: one alone, and a burst of them
  // started together, as a burst of kubectl commands starts them after the
  // token expired. The runs of a burst take turns: one signs in, the others
  // wait for it and validate the token it stored.
  constexpr int kBurst = 20;
  const auto burst_home = home / "burst";
  const std::string burst_config = (burst_home / ".kube/config").string();
  if (!WriteWithKeystone((home / ".kube/config").string(), burst_config, keystone_url)) {
    std::fputs("command_bench: cannot copy the kubeconfig\n", stderr);
    return 1;
  }
  const std::vector<std::string> burst_env = {"HOME=" + burst_home.string(),
                                              "SSL_CERT_FILE=" + bundle};
  // The slowest of `count` runs started together.
  const auto slowest_of = [&](int count) {
    std::vector<Started> burst;
    for (int run = 0; run < count; ++run) burst.push_back(Spawn({plugin}, burst_env));
    double slowest = 0;
    for (const auto& started : burst) {
      const auto figures = Wait(started);
      failures += figures.status != 0;
      slowest = std::max(slowest, figures.wall_ms);
    }
    return slowest;
  };
  // And beside kubectl's lock, left behind five minutes ago (kubectl was
  // killed while it held it): no run can save its token, so each signs in,
  // and none may wait for the lock or for another run's turn.
  constexpr int kLeftBehindBurst = 10;
  const std::string lock = burst_config + ".lock";
  std::vector<double> alone_ms, burst_slowest_ms, left_behind_slowest_ms;
  for (int i = 0; i < std::max(3, rounds / 3); ++i) {
    if (!WriteWithToken(burst_config, "rejected-token")) return 1;
    const auto alone = Run({plugin}, burst_env);
    failures += alone.status != 0;
    alone_ms.push_back(alone.wall_ms);
    if (!WriteWithToken(burst_config, "rejected-token")) return 1;
    burst_slowest_ms.push_back(slowest_of(kBurst));
    if (!WriteWithToken(burst_config, "rejected-token") || !test_support::MakeKubectlLock(lock) ||
        !test_support::SetAge(lock, std::chrono::seconds(300))) {
      std::fputs("command_bench: cannot leave a kubectl lock behind\n", stderr);
      return 1;
    }
    left_behind_slowest_ms.push_back(slowest_of(kLeftBehindBurst));
    std::filesystem::remove(lock);
  }

  // The same run back to back, as a user's repeated calls meet it, and the
  // machine's floor: a process that does nothing.
  std::vector<double> offline_row_ms, floor_ms;
  for (int i = 0; i < rounds; ++i) offline_row_ms.push_back(Run({plugin}, empty_env).wall_ms);
  for (int i = 0; i < rounds; ++i) floor_ms.push_back(Run({"/bin/true"}, {}).wall_ms);
  const int roots = CountRoots(bundle);
  std::filesystem::remove_all(home);

  fmt::print("rounds: {} on loopback, {} at each distance (failed runs: {})\n", rounds,
             std::max(1, rounds / 2), failures);
  fmt::print("load average at the end: {}\n", LoadAverage());
  fmt::print("trust: system bundle + fixture CA in one file ({} roots)\n", roots);
  loopback.Print("loopback", 0.6);
  for (const auto& d : distances) {
    d.runs.Print(fmt::format("{} ms one way", d.one_way_ms), d.one_way_ms == 10 ? 1.0 : 0.0);
    fmt::print(
        "  round trips waited for (counted by the relay; median, most): plugin {} ({}), curl {} "
        "({})\n",
        Median(d.plugin_trips), *std::max_element(d.plugin_trips.begin(), d.plugin_trips.end()),
        Median(d.curl_trips), *std::max_element(d.curl_trips.begin(), d.curl_trips.end()));
    const double rtt = 2.0 * d.one_way_ms;
    fmt::print(
        "  round trips from wall time ((median - loopback median) / RTT): plugin {:.1f}, "
        "curl {:.1f}\n",
        (Median(d.runs.plugin_ms) - Median(loopback.plugin_ms)) / rtt,
        (Median(d.runs.curl_ms) - Median(loopback.curl_ms)) / rtt);
  }
  fmt::print(
      "rejected token, loopback ({} rounds): one run that signs in: median {:.2f} ms; slowest "
      "of {} runs started together: median {:.2f} ms, most {:.2f} ms\n",
      alone_ms.size(), Median(alone_ms), kBurst, Median(burst_slowest_ms),
      *std::max_element(burst_slowest_ms.begin(), burst_slowest_ms.end()));
  fmt::print(
      "rejected token beside a kubectl lock left 5 min ago: slowest of {} runs started together: "
      "median {:.2f} ms, most {:.2f} ms (one run without the lock: median {:.2f} ms)\n",
      kLeftBehindBurst, Median(left_behind_slowest_ms),
      *std::max_element(left_behind_slowest_ms.begin(), left_behind_slowest_ms.end()),
      Median(alone_ms));
  fmt::print(
      "peak resident memory: plugin credential run {:.1f} MB (target < 8 MB), curl {:.1f} MB\n",
      static_cast<double>(plugin_rss_kb) / 1024.0, static_cast<double>(curl_rss_kb) / 1024.0);
  fmt::print(
      "no network work (Clusters not defined), between network runs: median {:.2f} ms (cpu {:.2f} "
      "ms)\n",
      Median(offline_ms), Median(offline_cpu));
  fmt::print("no network work, back to back: median {:.2f} ms (target < 3 ms)\n",
             Median(offline_row_ms));
  fmt::print("floor, /bin/true: median {:.2f} ms\n", Median(floor_ms));
  fmt::print("peak resident memory of any plugin run: {:.1f} MB\n",
             static_cast<double>(max_rss_kb) / 1024.0);
  return failures == 0 ? 0 : 1;
}
