/*
 * Looks at typed fields only, so a config whose sole content is unknown keys in `extra` counts as
 * empty.
 */
#include "platform/kubeconfig/model.h"

namespace platform::kubeconfig {

bool IsConfigEmpty(const Config& config) {
  return config.users.empty() && config.clusters.empty() && config.contexts.empty() &&
         config.current_context.empty() && config.preferences.extensions.empty() &&
         !config.preferences.colors && config.extensions.empty();
}

}  // namespace platform::kubeconfig
