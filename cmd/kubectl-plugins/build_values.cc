/*
 * Defines the constants from build macros; the header's extern declarations give them external
 * linkage.
 */
#include "cmd/kubectl-plugins/build_values.h"

namespace kubectl_plugins {

const std::string_view kClusterName = VELTRA_CLUSTER_NAME;
const std::string_view kAPIServer = VELTRA_API_SERVER;
const std::string_view kKeystoneURL = VELTRA_KEYSTONE_URL;

}  // namespace kubectl_plugins
