#pragma once

#include <memory>
#include <string>

#include "platform/auth/provider.h"

namespace platform::auth {

// Saves an auth-provider's configuration into the kubeconfig file it came
// from: reads the file, replaces the `config` map of that user's
// auth-provider, and writes the file back the safe way (temporary file and
// rename, owner-only). The rest of the file is written back as it was read.
class KubeconfigPersister : public AuthProviderConfigPersister {
 public:
  KubeconfigPersister(std::string path, std::string user)
      : path_(std::move(path)), user_(std::move(user)) {}

  Status Persist(const ConfigMap& config) override;

 private:
  std::string path_;
  std::string user_;
};

}  // namespace platform::auth
