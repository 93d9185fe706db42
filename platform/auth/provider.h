#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/nethttp/http.h"

namespace platform::auth {

// An auth-provider's "config" map from a kubeconfig user entry.
using ConfigMap = std::map<std::string, std::string>;

// Saves a provider's new configuration, e.g. refreshed tokens, wherever the
// client configuration came from.
class AuthProviderConfigPersister {
 public:
  virtual ~AuthProviderConfigPersister() = default;
  virtual Status Persist(const ConfigMap& config) = 0;
};

// The persister for a client configuration that came from nowhere it could be
// written back to: it saves nothing and reports success.
std::shared_ptr<AuthProviderConfigPersister> NewNoopPersister();

// A plugin that authenticates a client's requests.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual Status Login() = 0;
  // Returns a transport that sends through `rt` what this provider signs.
  virtual std::shared_ptr<nethttp::RoundTripper> WrapTransport(
      std::shared_ptr<nethttp::RoundTripper> rt) = 0;
};

// Builds a provider for one client configuration: the API server address, the
// auth-provider config map and the persister for that map.
using Factory = std::function<Result<std::shared_ptr<AuthProvider>>(
    const std::string& cluster_address, const ConfigMap& config,
    std::shared_ptr<AuthProviderConfigPersister> persister)>;

// Adds a factory to the process-wide registry; fails when the name is taken.
Status RegisterAuthProviderPlugin(const std::string& name, Factory factory);

// Calls the factory registered under `name`. Factory calls run one at a time,
// under the registry's lock. A null persister is replaced by one that saves
// nothing.
Result<std::shared_ptr<AuthProvider>> GetAuthProvider(
    const std::string& cluster_address, const std::string& name, const ConfigMap& config,
    std::shared_ptr<AuthProviderConfigPersister> persister);

}  // namespace platform::auth
