/*
 * Turns a kubeconfig context into a server URL and a transport for reaching it. The context leads
 * to a cluster, whose certificate settings shape the base transport, and to a user, whose
 * auth-provider, if there is one, wraps it. A missing context or cluster is an error, while a user
 * that is missing or has no auth-provider leaves the base transport as it is.
 */
#include "platform/auth/client.h"

#include <fmt/format.h>

#include "platform/auth/kubeconfig_persister.h"
#include "platform/auth/provider.h"
#include "platform/auth/transport.h"
#include "platform/base/quote.h"
#include "platform/encoding/base64.h"

namespace platform::auth {

namespace {

// A missing key and a value that is not a string both give the empty string, so callers treat
// either as not set.
std::string StringAt(const kubeconfig::Node& mapping, std::string_view key) {
  const auto* value = mapping.Find(key);
  return value != nullptr && value->kind == kubeconfig::Node::Kind::kString ? value->text
                                                                            : std::string();
}

Result<TransportConfig> ClusterTLS(const kubeconfig::Cluster& cluster) {
  TransportConfig tls;
  tls.ca_file = StringAt(cluster.extra, "certificate-authority");
  // The inline form is base64 and is decoded here. If both a file and inline data are given, both
  // are passed on, and the choice between them is not made here.
  if (const auto data = StringAt(cluster.extra, "certificate-authority-data"); !data.empty()) {
    auto pem = encoding::DecodeStdBase64(data);
    if (!pem) return std::unexpected(pem.error());
    tls.ca_data = std::move(*pem);
  }
  return tls;
}

}  // namespace

Result<ClusterClient> NewClusterClient(const kubeconfig::Config& config, std::string context_name,
                                       const std::string& path) {
  // The name is taken by value so that it can be replaced here; the error below then shows the
  // name really looked up.
  if (context_name.empty()) context_name = config.current_context;
  const auto context = config.contexts.find(context_name);
  if (context == config.contexts.end()) {
    return Fail(ErrorKind::kNotFound, fmt::format("context {} not found", Quote(context_name)));
  }
  const auto cluster = config.clusters.find(context->second.cluster);
  if (cluster == config.clusters.end()) {
    return Fail(ErrorKind::kNotFound,
                fmt::format("cluster {} not found", Quote(context->second.cluster)));
  }
  auto tls = ClusterTLS(cluster->second);
  if (!tls) return std::unexpected(tls.error());
  auto transport = NewTransport(*tls);
  if (!transport) return std::unexpected(transport.error());
  ClusterClient client{cluster->second.server, std::move(*transport)};

  const auto user = config.users.find(context->second.user);
  if (user == config.users.end() || !user->second.auth_provider) return client;
  const auto& ap = *user->second.auth_provider;
  // The provider may be kept in the process-wide cache of providers, so its
  // persister saves through the process's own Env, which lives as long.
  auto provider = GetAuthProvider(
      client.server, ap.name, ap.config,
      std::make_shared<KubeconfigPersister>(path, user->first, env::Env::Default()));
  if (!provider) return std::unexpected(provider.error());
  // The base transport is moved into the wrapper, which then takes its place in the client.
  client.transport = (*provider)->WrapTransport(std::move(client.transport));
  return client;
}

}  // namespace platform::auth
