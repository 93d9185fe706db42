/*
 * Loads and saves kubeconfigs through the platform's loader, and reads and changes the settings
 * kept as env entries in a user's exec configuration. Loading follows the loading rules and may
 * merge several files, while saving goes to the home file alone. The two setting functions pass
 * the same command check and work on a user entry in memory, so a changed setting reaches the disk
 * only once its configuration is given to WriteKubeConfig.
 */
#include "cmd/kubectl-plugins/kubeconfig.h"

#include "cmd/kubectl-plugins/kubeconfig_messages.h"
#include "platform/kubeconfig/file.h"
#include "platform/kubeconfig/loader.h"

namespace kubectl_plugins {

namespace {

namespace kc = platform::kubeconfig;

// Only the plugin's own entry (under either of its names) is read or changed;
// a path or another letter case means some other program.
bool IsAcceptedCommand(std::string_view command) {
  return command == "kubectl-veltra" || command == "kubectl-tamsel";
}

}  // namespace

platform::Result<Config> ReadKubeConfig(Env& env) {
  auto config = kc::Load(kc::DefaultLoadingRules(env), env);
  if (!config) return config;
  // Tested after the loader's own failure has been returned, so a file that cannot be parsed is
  // not reported as a missing one.
  if (kc::IsConfigEmpty(*config)) {
    return platform::Fail(platform::ErrorKind::kNotFound,
                          messages::KubeConfigNotFound(kc::RecommendedHomeFile(env)));
  }
  return config;
}

platform::Status WriteKubeConfig(const Config& config, Env& env) {
  if (kc::IsConfigEmpty(config)) return {};
  return kc::WriteToFile(config, kc::RecommendedHomeFile(env), env);
}

platform::Result<std::string> GetExecEnvVar(std::string_view key, const AuthInfo* auth_info) {
  if (auth_info == nullptr) {
    return platform::Fail(platform::ErrorKind::kNotFound, std::string(messages::kUserNotDefined));
  }
  const auto& exec = auth_info->exec;
  // A missing env list counts as not configured here, while UpdateExecEnvVar accepts it and
  // creates the list. exec is tested first, as the later tests look inside it.
  if (!exec || !exec->env || !IsAcceptedCommand(exec->command)) {
    return platform::Fail(platform::ErrorKind::kInvalidInput,
                          std::string(messages::kPluginNotConfigured));
  }
  for (const kc::ExecEnvVar& var : *exec->env) {
    // An entry with an empty value is a match and succeeds, so callers that need a non-empty value
    // test for that themselves.
    if (var.name == key) return var.value;
  }
  return platform::Fail(platform::ErrorKind::kNotFound, messages::ExecEnvVarNotDefined(key));
}

platform::Status UpdateExecEnvVar(std::string_view key, std::string_view value,
                                  AuthInfo* auth_info) {
  if (auth_info == nullptr) {
    return platform::Fail(platform::ErrorKind::kNotFound, std::string(messages::kUserNotDefined));
  }
  auto& exec = auth_info->exec;
  if (!exec || !IsAcceptedCommand(exec->command)) {
    return platform::Fail(platform::ErrorKind::kInvalidInput,
                          std::string(messages::kVeltraPluginNotConfigured));
  }
  std::vector<kc::ExecEnvVar> new_env_var;
  bool found = false;
  // A missing list is treated as an empty one. value_or returns a copy, so the entry keeps its old
  // list until the finished one is moved in below.
  for (const kc::ExecEnvVar& var : exec->env.value_or(std::vector<kc::ExecEnvVar>{})) {
    if (var.name == key) {
      new_env_var.push_back(kc::ExecEnvVar{std::string(key), std::string(value)});
      found = true;
    } else {
      new_env_var.push_back(var);
    }
  }
  if (!found) new_env_var.push_back(kc::ExecEnvVar{std::string(key), std::string(value)});
  exec->env = std::move(new_env_var);
  return {};
}

}  // namespace kubectl_plugins
