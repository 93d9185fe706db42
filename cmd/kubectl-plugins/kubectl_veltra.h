#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/kubeconfig/model.h"

namespace kubectl_plugins {

// The context of a project on the service's cluster: "<project>@<cluster name>".
std::string contextName(std::string_view project);

// The namespace of a new context: "@" becomes "_at_", "_" and " " become "-",
// then every letter is lower-cased (Unicode simple mapping). "a_b@Lab" gives
// "a-b-at-lab".
std::string NamespaceForProject(std::string_view project);

// Lays down the service's cluster entry, the project's context and the user
// entry "openstack" whose exec configuration runs this plugin with the given
// settings, and makes the context current. An existing cluster entry is never
// touched; an existing context is reused unless force is set, and must then
// belong to "openstack". config may be null ("Config not defined").
platform::Status makeKubeConfig(platform::kubeconfig::Config* config, std::string_view keystone_url,
                                std::string_view username, std::string_view password,
                                std::string_view project, bool force);

}  // namespace kubectl_plugins
