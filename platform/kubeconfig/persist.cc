/*
 * Replaces one user's auth-provider config on disk. The Load result serves only as a check; the
 * edit is made on a single file decoded by itself, so nothing from the other files ends up in it.
 */
#include "platform/kubeconfig/persist.h"

#include <fmt/format.h>

#include "platform/kubeconfig/decode.h"
#include "platform/kubeconfig/encode.h"
#include "platform/kubeconfig/file.h"

namespace platform::kubeconfig {

Status PersistAuthProviderConfig(const LoadingRules& rules, std::string_view user,
                                 const std::map<std::string, std::string>& config) {
  // Loading first refuses what a client refuses, before any file is touched.
  if (auto loaded = Load(rules); !loaded) return Forward(loaded);
  for (const std::string& path : rules.precedence) {
    if (path.empty()) continue;
    auto data = ReadFileBytes(path);
    if (!data) continue;  // missing: loading skipped it too
    auto file = Decode(*data);
    if (!file) {
      return std::unexpected(LoadError(path, file.error()));
    }
    auto entry = file->users.find(std::string(user));
    if (entry == file->users.end()) continue;
    // The first file defining the user settles the outcome, so a later entry of the same name is
    // not tried.
    if (!entry->second.auth_provider) return {};
    entry->second.auth_provider->config = config;
    return WriteFileAtomically(path, Encode(*file));
  }
  return {};
}

}  // namespace platform::kubeconfig
