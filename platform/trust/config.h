#pragma once

// What a TLS client trusts: pinned certificates, or the system's roots.

#include <optional>
#include <string>
#include <vector>

#include "platform/env/env.h"

namespace platform::trust {

// Which certificates a TLS client trusts. The chain and the host name are
// always verified.
struct TLSConfig {
  // Absent: the system's trusted roots (SystemRoots). Present: exactly these
  // PEM certificates; a chain that reaches any of them passes, also when the
  // certificate is an intermediate or the server's own (a partial chain). An
  // empty list trusts nothing.
  std::optional<std::vector<std::string>> root_pems;
};

// The system's trusted roots: the certificates of SSL_CERT_FILE and of every
// file in the directories that SSL_CERT_DIR lists, separated by ':', as the
// variables stand at the time of the call; where one variable is unset,
// OpenSSL's own default file or directory (on Debian the system bundle and
// /etc/ssl/certs). Where both are unset and neither of OpenSSL's defaults
// exists (a libcrypto built for another system's paths), the first bundle and
// the first directory that exist of those the distributions use
// (/etc/pki/tls/certs/ca-bundle.crt, /etc/ssl/ca-bundle.pem, ...). An empty
// string means none.
struct SystemRoots {
  std::string file;
  std::string dir;  // one directory or several, separated by ':'
  static SystemRoots FromEnvironment(env::Env& env);
};

}  // namespace platform::trust
