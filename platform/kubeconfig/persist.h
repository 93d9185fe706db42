#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/kubeconfig/loader.h"

namespace platform::kubeconfig {

// Saves a refreshed auth-provider configuration for the user entry `user`:
// the file of the rules that defines the entry (the first one, as loading
// picks it) gets the entry's auth-provider `config` replaced and is written
// back safely (see WriteFileAtomically). Nothing else in that file changes,
// relative paths included. A user that no file defines, or that has no
// auth-provider, leaves every file alone. Fails when the files do not load.
Status PersistAuthProviderConfig(const LoadingRules& rules, std::string_view user,
                                 const std::map<std::string, std::string>& config);

}  // namespace platform::kubeconfig
