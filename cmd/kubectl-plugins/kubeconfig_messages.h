#pragma once

#include <string>
#include <string_view>

// The texts the command's kubeconfig operations fail with. Part of the
// command's interface: users read them, so they stay exactly as they are,
// spelling included. Code decides on the errors' kinds, never on these.
namespace kubectl_plugins::messages {

inline constexpr std::string_view kKubeConfigNotFoundPrefix = "kubeconfig file not found in ";
inline constexpr std::string_view kConfigNotDefined = "Config not defined";
inline constexpr std::string_view kUserArgNotDefined = "user not defined";
inline constexpr std::string_view kPasswordNotDefined = "password not defined";
inline constexpr std::string_view kProjectNotDefined = "project not defined";
inline constexpr std::string_view kUserNotDefined = "User not defined";
inline constexpr std::string_view kPluginNotConfigured = "kubectl plugin not configured";
inline constexpr std::string_view kVeltraPluginNotConfigured =
    "kubectl-veltra plugin not configured";

std::string KubeConfigNotFound(std::string_view home_file);
std::string ContextOfOtherUser(std::string_view context, std::string_view user);
std::string ExecEnvVarNotDefined(std::string_view key);

}  // namespace kubectl_plugins::messages
