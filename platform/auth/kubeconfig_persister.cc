#include "platform/auth/kubeconfig_persister.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/base/quote.h"
#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/encode.h"
#include "platform/kubeconfig/file.h"

namespace platform::auth {

namespace {

// Providers of several clusters may save into one file at the same time; each
// save is a read-modify-write of the whole file, so they take turns.
std::mutex& FileUpdates() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Status KubeconfigPersister::Persist(const ConfigMap& config) {
  std::lock_guard lock(FileUpdates());
  auto bytes = kubeconfig::ReadFileBytes(path_);
  if (!bytes) return std::unexpected(bytes.error());
  // Decoded without resolving relative paths, so that they are written back
  // as the file had them.
  auto file = kubeconfig::Decode(*bytes);
  if (!file) return std::unexpected(file.error());
  const auto user = file->users.find(user_);
  if (user == file->users.end()) {
    return Fail(ErrorKind::kNotFound, fmt::format("user {} not found in {}", Quote(user_), path_));
  }
  if (!user->second.auth_provider) {
    return Fail(ErrorKind::kNotFound,
                fmt::format("user {} in {} has no auth-provider", Quote(user_), path_));
  }
  user->second.auth_provider->config = config;
  return kubeconfig::WriteFileAtomically(path_, kubeconfig::Encode(*file));
}

}  // namespace platform::auth
