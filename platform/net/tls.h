#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/ssl_handles.h"

namespace platform::net {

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
// file in the directories that SSL_CERT_DIR lists, separated by ':', read
// from the environment at the time of the call; where a variable is unset,
// OpenSSL's own default file and directory (on Debian the system bundle and
// /etc/ssl/certs). An empty string means none.
struct SystemRoots {
  std::string file;
  std::string dir;  // one directory or several, separated by ':'
  static SystemRoots FromEnvironment();
};

// TLS sessions shared between the connections of transports, so that a new
// connection to a server resumes an earlier session (an abbreviated
// handshake) instead of making a full one. Sessions are kept only between
// users with identical TLS settings. Safe for several threads.
class TLSSessionCache {
 public:
  TLSSessionCache();
  ~TLSSessionCache();
  TLSSessionCache(const TLSSessionCache&) = delete;
  TLSSessionCache& operator=(const TLSSessionCache&) = delete;

  // The session kept under `key` (null: none), and keeping one. The key
  // names the server and the trust settings.
  SslSessionPtr Find(const std::string& key) const;
  void Keep(const std::string& key, SslSessionPtr session);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct DialOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::seconds keep_alive{30};
  // "host:port:address" entries that take the place of a name lookup (tests).
  std::vector<std::string> resolve;
};

// Connects directly (never through a proxy) to `address` ("host:port"),
// completes a TLS handshake with server name `host`, verifies the chain and the
// host name under `config`, and returns the certificates the server presented,
// leaf first, as PEM. The connection is closed before returning.
Result<std::vector<std::string>> DialTLS(std::string_view address, const TLSConfig& config,
                                         const DialOptions& options = {});

}  // namespace platform::net
