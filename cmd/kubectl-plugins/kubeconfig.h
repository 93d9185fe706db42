#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/kubeconfig/model.h"

namespace kubectl_plugins {

using platform::env::Env;
using platform::kubeconfig::AuthInfo;
using platform::kubeconfig::Config;

// Loads the merged kubeconfig by kubectl's rules (KUBECONFIG, else the home
// file), as env has them. Fails with the loader's error for a file that
// cannot be read or parsed, and, when what loads holds nothing, with
// "kubeconfig file not found in <home file>" of kind ErrorKind::kNotFound:
// nothing to load.
platform::Result<Config> ReadKubeConfig(Env& env);

// Writes the whole configuration to the home file $HOME/.kube/config, whichever
// files it came from. An empty configuration writes nothing. The caller holds
// the kubeconfig's locks (SaveRunChanges in run_changes.h).
platform::Status WriteKubeConfig(const Config& config, Env& env);

// The value of the first env entry of the plugin's exec configuration named
// key. auth_info may be null.
platform::Result<std::string> GetExecEnvVar(std::string_view key, const AuthInfo* auth_info);

// Sets every env entry named key to value in place, or appends one at the end.
platform::Status UpdateExecEnvVar(std::string_view key, std::string_view value,
                                  AuthInfo* auth_info);

}  // namespace kubectl_plugins
