#pragma once

// The TLS sessions a TLSSessionCache keeps. Internal to platform/transport.

#include <map>
#include <mutex>
#include <string>

#include "platform/transport/tls.h"
#include "platform/trust/ssl_handles.h"

namespace platform::net {

struct TLSSessionCache::Impl {
  // The session kept under `key` (null: none), and keeping one. The key
  // names the server and the trust settings.
  SslSessionPtr Find(const std::string& key);
  void Keep(const std::string& key, SslSessionPtr session);

  std::mutex mu;
  std::map<std::string, SslSessionPtr> sessions;  // Guarded by mu.
};

}  // namespace platform::net
