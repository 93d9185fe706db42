#include "platform/trust/config.h"

#include <openssl/x509.h>

#include <cstdlib>

namespace platform::net {

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

}  // namespace

SystemRoots SystemRoots::FromEnvironment() {
  return {EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

}  // namespace platform::net
