#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/kubeconfig/model.h"
#include "platform/nethttp/http.h"

namespace platform::auth {

// What a client needs to talk to a context's cluster.
struct ClusterClient {
  std::string server;  // the cluster's "server" URL; requests go to paths under it
  std::shared_ptr<nethttp::RoundTripper> transport;
};

// Builds the client for a context of a kubeconfig read from `path` (the empty
// name stands for the current context). The transport trusts the cluster's
// certificate-authority(-data), or the system roots. When the context's user
// names an auth-provider, the provider registered under that name is made for
// the cluster's server, the user's config map and a persister that saves into
// `path`, and it wraps the transport.
Result<ClusterClient> NewClusterClient(const kubeconfig::Config& config, std::string context_name,
                                       const std::string& path);

}  // namespace platform::auth
