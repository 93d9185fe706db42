#include "cmd/kubectl-plugins/run_changes.h"

#include <variant>

#include "cmd/kubectl-plugins/home_file.h"
#include "cmd/kubectl-plugins/kubeconfig.h"
#include "cmd/kubectl-plugins/kubectl_veltra.h"
#include "platform/kubeconfig/loader.h"
#include "platform/kubeconfig/lock.h"

namespace kubectl_plugins {

namespace {

namespace kc = platform::kubeconfig;

AuthInfo* UserEntry(Config& config, const std::string& name) {
  const auto it = config.users.find(name);
  return it == config.users.end() ? nullptr : &it->second;
}

// Whether user holds the settings the run signs in with, but for the
// project, which the caller judges.
bool SameButProject(const SignInSettings& now, SignInSettings read) {
  read.project = now.project;
  return now == read;
}

// Sets the run's settings in a user entry that holds the plugin's exec
// configuration, so none of the updates can fail.
void Store(std::string_view key, std::string_view value, AuthInfo* user) {
  (void)UpdateExecEnvVar(key, value, user);
}

bool ApplyToEntry(Config& config, const RunChanges& changes) {
  AuthInfo* user = UserEntry(config, changes.user_entry);
  const auto now = SettingsOf(user);
  if (!now || !SameButProject(*now, changes.read)) return false;
  const bool as_read = now->project == changes.read.project;
  if (!as_read && (!changes.switched || now->project != changes.switched->project)) return false;
  if (changes.switched && as_read) {
    Store("project", changes.switched->project, user);
    Store("cluster", changes.switched->cluster, user);
    Store("token", "", user);
  }
  Store("token", changes.token, user);
  Store("cluster", changes.cluster, user);
  return true;
}

platform::Status ApplyConfigure(Config& config, const RunChanges& changes) {
  const auto& args = *changes.configure;
  auto made = makeKubeConfig(&config, args.keystone_url, args.username, args.password, args.project,
                             args.force);
  if (!made) return made;
  // makeKubeConfig made this context current, with a user entry of the plugin.
  const auto& context = config.contexts.at(config.current_context);
  AuthInfo* user = UserEntry(config, context.user);
  Store("token", changes.token, user);
  Store("cluster", context.cluster, user);
  return {};
}

// The home file's new content, or none to write, and what the save did.
struct HomeWrite {
  std::optional<Config> config;
  Saved saved;
};

bool HoldsUser(const Config& config, const std::string& name) {
  return config.users.contains(name);
}

// What the home file holds before the run's changes, or why a credential
// run writes nothing: its own content, and in configure mode every entry it
// lacks from what kubectl sees; in credential mode the run's user entry (from
// what kubectl sees, when the home file has none), and only where kubectl
// reads the token back from the home file.
std::variant<Config, Saved> HomeBefore(const HomeFiles& files, const RunChanges& changes) {
  Config home = files.own;
  if (changes.configure) {
    kc::MergeLower(home, files.Merged());
    return home;
  }
  const auto* first = files.FirstBeforeHome(
      [&](const Config& config) { return HoldsUser(config, changes.user_entry); });
  if (!files.home_rank && first == nullptr) return Saved::Because(Saved::Outcome::kEntryChanged);
  if (!files.home_rank || first != nullptr) {
    Saved saved = Saved::Because(Saved::Outcome::kNotReadBack);
    saved.read_instead = first->path;
    saved.home_read = files.home_rank.has_value();
    return saved;
  }
  if (!HoldsUser(home, changes.user_entry)) {
    const Config merged = files.Merged();
    if (const auto it = merged.users.find(changes.user_entry); it != merged.users.end()) {
      home.users.insert(*it);
    }
  }
  return home;
}

// The file listed before the home file that overrides what configure mode
// wrote there: it sets the current context, or holds the context or its
// user; "" when there is none (or the home file is not read at all).
std::string OverriddenBy(const HomeFiles& files, const Config& home) {
  if (!files.home_rank) return "";
  const std::string& context = home.current_context;
  const std::string& user = home.contexts.at(context).user;
  const auto* first = files.FirstBeforeHome([&](const Config& config) {
    return !config.current_context.empty() || config.contexts.contains(context) ||
           HoldsUser(config, user);
  });
  return first != nullptr ? first->path : "";
}

// The home file's new content: what it held with the run's changes applied.
platform::Result<HomeWrite> ComposeHome(const HomeFiles& files, const RunChanges& changes) {
  auto before = HomeBefore(files, changes);
  HomeWrite write;
  if (const Saved* nothing = std::get_if<Saved>(&before)) {
    write.saved = *nothing;
    return write;
  }
  Config home = std::move(std::get<Config>(before));
  auto applied = ApplyRunChanges(home, changes);
  if (!applied) return platform::Forward(applied);
  if (!*applied) {
    write.saved = Saved::Because(Saved::Outcome::kEntryChanged);
    return write;
  }
  write.saved.home_read = files.home_rank.has_value();
  if (changes.configure) write.saved.read_instead = OverriddenBy(files, home);
  write.config = std::move(home);
  return write;
}

// The files, loaded again; the home file's own content also where a
// configure run writes it though KUBECONFIG does not name it.
platform::Result<HomeFiles> Reload(const RunChanges& changes, Env& env) {
  return LoadHomeFiles(env, changes.configure.has_value());
}

}  // namespace

std::optional<SignInSettings> SettingsOf(const AuthInfo* user) {
  auto username = GetExecEnvVar("username", user);
  auto password = GetExecEnvVar("password", user);
  auto project = GetExecEnvVar("project", user);
  auto keystone_url = GetExecEnvVar("keystone-url", user);
  if (!username || !password || !project || !keystone_url) return std::nullopt;
  auto domain = GetExecEnvVar("domain", user);
  return SignInSettings{.command = user->exec->command,
                        .username = std::move(*username),
                        .password = std::move(*password),
                        .project = std::move(*project),
                        .keystone_url = std::move(*keystone_url),
                        .domain = domain ? std::optional(std::move(*domain)) : std::nullopt};
}

std::optional<std::string> StoredTokenFor(const Config& config, const RunChanges& changes) {
  const auto user = config.users.find(changes.user_entry);
  if (user == config.users.end()) return std::nullopt;
  const auto now = SettingsOf(&user->second);
  if (!now || !SameButProject(*now, changes.read) || now->project != changes.SignInProject()) {
    return std::nullopt;
  }
  auto token = GetExecEnvVar("token", &user->second);
  if (!token || token->empty()) return std::nullopt;
  return std::move(*token);
}

platform::Result<bool> ApplyRunChanges(Config& config, const RunChanges& changes) {
  if (changes.configure) {
    if (auto applied = ApplyConfigure(config, changes); !applied) return platform::Forward(applied);
    return true;
  }
  return ApplyToEntry(config, changes);
}

std::vector<std::string> KubeconfigFiles(Env& env) {
  std::vector<std::string> files = kc::DefaultLoadingRules(env).precedence;
  files.push_back(kc::RecommendedHomeFile(env));
  return files;
}

platform::Status CheckRunChanges(const RunChanges& changes, Env& env) {
  auto files = Reload(changes, env);
  if (!files) return platform::Forward(files);
  if (auto home = ComposeHome(*files, changes); !home) return platform::Forward(home);
  return {};
}

platform::Result<Saved> SaveRunChanges(const RunChanges& changes, Env& env,
                                       const std::function<void()>& before_waiting) {
  auto locks = kc::LockForWrite(KubeconfigFiles(env), env, {}, before_waiting);
  if (!locks) return platform::Forward(locks);
  auto files = Reload(changes, env);
  if (!files) return platform::Forward(files);
  auto home = ComposeHome(*files, changes);
  if (!home) return platform::Forward(home);
  if (home->config) {
    if (auto written = WriteKubeConfig(*home->config, env); !written) {
      return platform::Forward(written);
    }
  }
  return home->saved;
}

}  // namespace kubectl_plugins
