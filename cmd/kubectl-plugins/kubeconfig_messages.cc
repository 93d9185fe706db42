/*
 * Builds the error texts that carry a value of the run: file, context and user names go in as they
 * are, while a setting's key is quoted.
 */
#include "cmd/kubectl-plugins/kubeconfig_messages.h"

#include <fmt/format.h>

#include "platform/base/quote.h"

namespace kubectl_plugins::messages {

std::string KubeConfigNotFound(std::string_view home_file) {
  return fmt::format("{}{}", kKubeConfigNotFoundPrefix, home_file);
}

std::string ContextOfOtherUser(std::string_view context, std::string_view user) {
  return fmt::format(
      "The context {} already exists but it is associated to a different user '{}'. Please use "
      "--force to overwrite the configuration.",
      context, user);
}

std::string ExecEnvVarNotDefined(std::string_view key) {
  // Quoting also escapes, so a line feed in the key shows as \n; the one that ends the text is
  // real and part of it.
  return fmt::format("ExecEnvVar {} not defined\n", platform::Quote(key));
}

}  // namespace kubectl_plugins::messages
