#include "cmd/kubectl-plugins/run_changes.h"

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

platform::Result<Saved> SaveRunChanges(const RunChanges& changes, Env& env) {
  auto locks = kc::LockForWrite(KubeconfigFiles(env), env);
  if (!locks) return platform::Forward(locks);
  Config config;
  if (auto loaded = ReadKubeConfig(env)) {
    config = std::move(*loaded);
  } else if (!loaded.error().Is(platform::ErrorKind::kNotFound)) {
    if (changes.configure) return platform::Forward(loaded);
    return Saved::kEntryChanged;
  }
  auto applied = ApplyRunChanges(config, changes);
  if (!applied) return platform::Forward(applied);
  if (!*applied) return Saved::kEntryChanged;
  if (auto written = WriteKubeConfig(config, env); !written) return platform::Forward(written);
  return Saved::kWritten;
}

}  // namespace kubectl_plugins
