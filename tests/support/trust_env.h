#pragma once

// The environment of a client that trusts one CA file and nothing else, and
// that no proxy setting reaches. Header-only.

#include <string>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class TrustOnlyEnv {
 public:
  // SSL_CERT_FILE names `ca_file`; SSL_CERT_DIR an empty directory, since
  // every file of it would be trusted; the proxy variables are unset.
  explicit TrustOnlyEnv(const std::string& ca_file) : file_("SSL_CERT_FILE", ca_file.c_str()) {}

 private:
  ScopedEnv file_;
  TempDir no_cas_;
  ScopedEnv dir_{"SSL_CERT_DIR", no_cas_.path().c_str()};
  ScopedEnv https_proxy_{"HTTPS_PROXY", nullptr};
  ScopedEnv https_proxy_lower_{"https_proxy", nullptr};
  ScopedEnv no_proxy_{"NO_PROXY", nullptr};
  ScopedEnv no_proxy_lower_{"no_proxy", nullptr};
};

}  // namespace test_support
