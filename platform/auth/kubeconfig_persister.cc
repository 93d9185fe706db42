/*
 * Replaces one user's auth-provider config in a kubeconfig file. The lock is taken before the file
 * is read and held until the function returns, so other writers that take it cannot slip in
 * between the read and the write. Every error return comes before the write or from it.
 */
#include "platform/auth/kubeconfig_persister.h"

#include <fmt/format.h>

#include "platform/base/quote.h"
#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/encode.h"
#include "platform/kubeconfig/file.h"
#include "platform/kubeconfig/lock.h"

namespace platform::auth {

Status KubeconfigPersister::Persist(const ConfigMap& config) {
  auto locks = kubeconfig::LockForWrite({path_}, env_);
  if (!locks) return Forward(locks);
  auto bytes = kubeconfig::ReadSettled(path_, env_);
  if (!bytes) return Forward(bytes);
  // Decoded without resolving relative paths, so that they are written back
  // as the file had them.
  auto file = kubeconfig::Decode(*bytes);
  if (!file) return Forward(file);
  const auto user = file->users.find(user_);
  if (user == file->users.end()) {
    return Fail(ErrorKind::kNotFound, fmt::format("user {} not found in {}", Quote(user_), path_));
  }
  if (!user->second.auth_provider) {
    return Fail(ErrorKind::kNotFound,
                fmt::format("user {} in {} has no auth-provider", Quote(user_), path_));
  }
  // The map is replaced, not merged: a key missing from config disappears from the file.
  user->second.auth_provider->config = config;
  return kubeconfig::WriteFileAtomically(path_, kubeconfig::Encode(*file), env_);
}

}  // namespace platform::auth
