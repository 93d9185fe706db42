#pragma once

#include <memory>
#include <string>

#include "platform/auth/provider.h"
#include "platform/env/env.h"

namespace platform::auth {

// Saves an auth-provider's configuration into the kubeconfig file it came
// from, as kubectl changes a kubeconfig: under the file's lock (lock.h), it
// reads the file again, replaces the `config` map of that user's
// auth-provider, and writes the file back the safe way (temporary file and
// rename, owner-only). Everything else in the file, changes that others made
// since it was loaded included, is written back as it was read. Threads of
// one process take turns; a thread that already holds the file's lock (a
// write in progress) saves at once.
class KubeconfigPersister : public AuthProviderConfigPersister {
 public:
  // env must outlive the persister, which an auth-provider may keep for the
  // life of the process.
  KubeconfigPersister(std::string path, std::string user, env::Env& env)
      : path_(std::move(path)), user_(std::move(user)), env_(env) {}

  Status Persist(const ConfigMap& config) override;

 private:
  std::string path_;
  std::string user_;
  env::Env& env_;
};

}  // namespace platform::auth
