/*
 * Lays the plugin's cluster, context and user entries into a kubeconfig held in memory; saving it
 * is the caller's task. makeKubeConfig drives the rest: it checks the arguments, adds the cluster
 * if absent, picks or replaces the project's context, then rebuilds the user's exec configuration
 * from that context and makes it current. The context's cluster decides the "cluster" setting, so
 * the context must be settled before the user entry.
 */
#include "cmd/kubectl-plugins/kubectl_veltra.h"

#include <fmt/format.h>

#include "cmd/kubectl-plugins/build_values.h"
#include "cmd/kubectl-plugins/kubeconfig_messages.h"
#include "platform/base/lower_case.h"

namespace kubectl_plugins {

namespace {

namespace kc = platform::kubeconfig;

// All projects share this one user entry, so it holds the settings of the project configured last.
constexpr std::string_view kPluginUser = "openstack";
constexpr std::string_view kPluginCommand = "kubectl-veltra";
constexpr std::string_view kExecAPIVersion = "client.authentication.k8s.io/v1beta1";
constexpr std::string_view kInteractiveMode = "Never";
constexpr std::string_view kDomain = "Default";

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // replaced again and the loop ends. from must not be empty, as an empty text is found at every
  // position.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Starts from an empty exec configuration and sets no "token", so assigning the result over an old
// one drops the token stored for the earlier settings.
kc::ExecConfig PluginExec(std::string_view keystone_url, std::string_view username,
                          std::string_view password, std::string_view project,
                          std::string_view cluster) {
  kc::ExecConfig exec;
  exec.command = kPluginCommand;
  exec.api_version = kExecAPIVersion;
  exec.interactive_mode = kInteractiveMode;
  exec.env = std::vector<kc::ExecEnvVar>{
      {"domain", std::string(kDomain)},    {"keystone-url", std::string(keystone_url)},
      {"username", std::string(username)}, {"password", std::string(password)},
      {"project", std::string(project)},   {"cluster", std::string(cluster)},
  };
  return exec;
}

// Reports only the first argument that is missing, in the order below. It runs before anything is
// changed, so a failure here leaves the configuration as it was.
platform::Status CheckArguments(const kc::Config* config, std::string_view username,
                                std::string_view password, std::string_view project) {
  const auto invalid = [](std::string_view text) {
    return platform::Fail(platform::ErrorKind::kInvalidInput, std::string(text));
  };
  if (config == nullptr) return invalid(messages::kConfigNotDefined);
  if (username.empty()) return invalid(messages::kUserArgNotDefined);
  if (password.empty()) return invalid(messages::kPasswordNotDefined);
  if (project.empty()) return invalid(messages::kProjectNotDefined);
  return {};
}

}  // namespace

std::string contextName(std::string_view project) {
  return fmt::format("{}@{}", project, kClusterName);
}

std::string NamespaceForProject(std::string_view project) {
  // "@" must go first, because its replacement brings in underscores that the next step turns into
  // dashes: "a_b@Lab" becomes "a_b_at_Lab", then "a-b-at-Lab", and lower case comes last.
  std::string ns = ReplaceAll(std::string(project), "@", "_at_");
  ns = ReplaceAll(std::move(ns), "_", "-");
  ns = ReplaceAll(std::move(ns), " ", "-");
  return platform::ToLowerUTF8(ns);
}

platform::Status makeKubeConfig(kc::Config* config, std::string_view keystone_url,
                                std::string_view username, std::string_view password,
                                std::string_view project, bool force) {
  if (auto ok = CheckArguments(config, username, password, project); !ok) return ok;
  // try_emplace keeps an entry that exists, with whatever server it names. This step comes before
  // the check of the context's user, so a refusal there still leaves a newly added cluster in
  // config.
  config->clusters.try_emplace(std::string(kClusterName),
                               kc::Cluster{.server = std::string(kAPIServer)});
  const std::string context_name = contextName(project);
  auto context = config->contexts.find(context_name);
  if (context == config->contexts.end() || force) {
    kc::Context fresh{.cluster = std::string(kClusterName),
                      .user = std::string(kPluginUser),
                      .namespace_ = NamespaceForProject(project)};
    // Replaces the whole context, not single fields, and yields the stored entry, so the code
    // below treats new and reused contexts alike.
    context = config->contexts.insert_or_assign(context_name, std::move(fresh)).first;
  }
  const kc::Context& in_use = context->second;
  // Only a reused context can fail here, as a fresh one always gets the plugin's user.
  if (in_use.user != kPluginUser) {
    return platform::Fail(platform::ErrorKind::kInvalidInput,
                          messages::ContextOfOtherUser(context_name, in_use.user));
  }
  // Creates the user if absent. Otherwise only exec is replaced, and the entry's other fields
  // stay.
  kc::AuthInfo& user = config->users[in_use.user];
  // Passes the context's own cluster, not kClusterName, since a reused context may point to
  // another one.
  user.exec = PluginExec(keystone_url, username, password, project, in_use.cluster);
  config->current_context = context_name;
  return {};
}

}  // namespace kubectl_plugins
