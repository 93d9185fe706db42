/*
 * Keeps one process-wide map from plugin name to factory, guarded by one mutex. Registration adds
 * to the map and lookup calls the factory it finds, both under that mutex, so a factory must not
 * call back into either function.
 */
#include <fmt/format.h>

#include <mutex>

#include "platform/auth/provider.h"
#include "platform/base/quote.h"

namespace platform::auth {

namespace {

class NoopPersister : public AuthProviderConfigPersister {
 public:
  Status Persist(const ConfigMap&) override { return {}; }
};

struct Registry {
  std::mutex mu;
  std::map<std::string, Factory> factories;  // Guarded by mu.
};

// Plugins register from static initialisers in other translation units, so the
// registry must exist on first use rather than at its own initialisation.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

std::shared_ptr<AuthProviderConfigPersister> NewNoopPersister() {
  return std::make_shared<NoopPersister>();
}

Status RegisterAuthProviderPlugin(const std::string& name, Factory factory) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  // emplace alone would keep the first factory and drop the second without a word.
  if (registry.factories.contains(name)) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("auth provider plugin {} was registered twice", Quote(name)));
  }
  registry.factories.emplace(name, std::move(factory));
  return {};
}

Result<std::shared_ptr<AuthProvider>> GetAuthProvider(
    const std::string& cluster_address, const std::string& name, const ConfigMap& config,
    std::shared_ptr<AuthProviderConfigPersister> persister) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  const auto it = registry.factories.find(name);
  if (it == registry.factories.end()) {
    return Fail(ErrorKind::kNotFound,
                fmt::format("no auth provider found for name {}", Quote(name)));
  }
  // Factories can thus call Persist without a null check.
  if (persister == nullptr) persister = NewNoopPersister();
  // The lock is held until the factory returns, so a slow factory delays other lookups and
  // registrations. Its result, error included, goes back as it is.
  return it->second(cluster_address, config, std::move(persister));
}

}  // namespace platform::auth
