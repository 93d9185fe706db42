#pragma once

// The "openstack" auth-provider of the Kubernetes client: it puts an OpenID
// Connect ID token on every request of a client built for a kubeconfig user
// whose auth-provider is named "openstack", and refreshes that token through
// the issuer's token endpoint when it is about to expire. The factory
// registers itself when the process starts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/auth/provider.h"
#include "platform/auth/wrapped.h"
#include "platform/base/error.h"
#include "platform/nethttp/client.h"
#include "platform/nethttp/http.h"

namespace openstack {

using ConfigMap = platform::auth::ConfigMap;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// A stored ID token is used only while it is good for longer than this.
inline constexpr std::chrono::seconds expiryDelta{10};

// Bound on each discovery and each token request, so that an issuer that never
// answers cannot hold a provider's lock, and with it every request of that
// provider, forever.
inline constexpr std::chrono::seconds kIssuerRequestTimeout{30};

// A point in time whose JSON form is Unix seconds.
struct jsonTime {
  // 0001-01-01 00:00:00 UTC, the time before any "exp" has been read.
  static constexpr std::chrono::sys_seconds kZero{std::chrono::seconds{-62135596800}};

  // Reads a JSON number, a JSON string holding a number, or null (which
  // fails as an empty number); a fraction or exponent is truncated toward zero.
  platform::Status UnmarshalJSON(std::string_view data);
  // Whole Unix seconds as a JSON integer.
  std::string MarshalJSON() const;

  std::chrono::sys_seconds time = kZero;
};

class openstackAuthProvider;

// The transport wrapper: adds the provider's bearer token to each request that
// has no Authorization of its own.
class roundTripper : public platform::nethttp::RoundTripper,
                     public platform::auth::RoundTripperWrapper {
 public:
  roundTripper(std::shared_ptr<openstackAuthProvider> provider_in,
               std::shared_ptr<platform::nethttp::RoundTripper> wrapped_in)
      : provider(std::move(provider_in)), wrapped(std::move(wrapped_in)) {}

  platform::Result<platform::nethttp::Response> RoundTrip(
      const platform::nethttp::Request& req) override;
  std::shared_ptr<platform::nethttp::RoundTripper> WrappedRoundTripper() const override;

  // Shared with the cache and every other wrapper of the same provider.
  const std::shared_ptr<openstackAuthProvider> provider;
  const std::shared_ptr<platform::nethttp::RoundTripper> wrapped;
};

// One provider per cluster address, issuer and client ID. Make it with
// std::make_shared: its wrappers share it.
class openstackAuthProvider : public platform::auth::AuthProvider,
                              public std::enable_shared_from_this<openstackAuthProvider> {
 public:
  openstackAuthProvider(std::shared_ptr<platform::nethttp::Client> client_in, Clock now_in,
                        ConfigMap cfg_in,
                        std::shared_ptr<platform::auth::AuthProviderConfigPersister> persister_in)
      : client(std::move(client_in)),
        now(std::move(now_in)),
        cfg(std::move(cfg_in)),
        persister(std::move(persister_in)) {}

  // Always fails with "not yet implemented".
  platform::Status Login() override;
  std::shared_ptr<platform::nethttp::RoundTripper> WrapTransport(
      std::shared_ptr<platform::nethttp::RoundTripper> rt) override;

  // The token step: the stored ID token while it is valid, else a refreshed
  // one, saved through the persister before it is used. Holds mu throughout,
  // network requests and the save included, so one provider refreshes at most
  // once at a time and waiting callers find the new token.
  platform::Result<std::string> idToken();

  // Talks to the issuer, following redirects: discovery and token requests.
  const std::shared_ptr<platform::nethttp::Client> client;
  // The clock of the expiry test.
  const Clock now;
  std::mutex mu;
  // The configuration in force; replaced whole by each successful refresh.
  ConfigMap cfg;  // Guarded by mu.
  const std::shared_ptr<platform::auth::AuthProviderConfigPersister> persister;

 private:
  // The expiry read from the last ID token that parsed, so that a request
  // with a still-valid token does not decode the same JWT again.
  std::string checked_token_;  // Guarded by mu.
  jsonTime checked_expiry_;    // Guarded by mu.
};

struct cacheKey {
  std::string clusterAddress;
  std::string issuerURL;
  std::string clientID;

  auto operator<=>(const cacheKey&) const = default;
};

// The process-wide providers by key. Entries are only ever added, and the
// first provider stored for a key stays.
class clientCache {
 public:
  std::pair<std::shared_ptr<openstackAuthProvider>, bool> getClient(
      const std::string& clusterAddress, const std::string& issuer, const std::string& clientID);
  // Returns the provider the cache holds for the key afterwards.
  std::shared_ptr<openstackAuthProvider> setClient(const std::string& clusterAddress,
                                                   const std::string& issuer,
                                                   const std::string& clientID,
                                                   std::shared_ptr<openstackAuthProvider> client);

 private:
  std::shared_mutex mu;
  std::map<cacheKey, std::shared_ptr<openstackAuthProvider>> cache;  // Guarded by mu.
};

std::unique_ptr<clientCache> newClientCache();

// Created when the process starts, before the factory is registered.
extern std::unique_ptr<clientCache> cache;

// The factory registered under "openstack".
platform::Result<std::shared_ptr<platform::auth::AuthProvider>> newOpenstackAuthProvider(
    const std::string& clusterAddress, const ConfigMap& cfg,
    std::shared_ptr<platform::auth::AuthProviderConfigPersister> persister);

// The issuer's token URL from its discovery document.
platform::Result<std::string> tokenEndpoint(const platform::nethttp::Client& client,
                                            const std::string& issuer);

// True while the token can still be used: now() + expiryDelta is before its
// "exp". False once it has expired or expires within expiryDelta.
platform::Result<bool> idTokenExpired(const Clock& now, const std::string& idToken);

// The start-up work: create the cache, then register the factory; a refusal
// is fatal (status 255). Runs once before main.
void RegisterOpenstackAuthProvider();

}  // namespace openstack
