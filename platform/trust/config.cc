#include "platform/trust/config.h"

#include <openssl/x509.h>

namespace platform::trust {

SystemRoots SystemRoots::FromEnvironment(env::Env& env) {
  const auto value_or = [&](const char* name, const char* fallback) {
    return env.LookupEnv(name).value_or(fallback);
  };
  return {value_or(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          value_or(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

}  // namespace platform::trust
