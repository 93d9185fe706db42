#pragma once

// The TLS sessions a TLSSessionCache keeps. Internal to platform/transport.

#include <map>
#include <mutex>
#include <string>

#include "platform/transport/tls.h"
#include "platform/trust/ssl_handles.h"

namespace platform::transport {

struct TLSSessionCache::Impl {
  // The session kept under `key` (null: none), and keeping one. The key
  // names the server and the trust settings.
  trust::SslSessionPtr Find(const std::string& key);
  void Keep(const std::string& key, trust::SslSessionPtr session);

  std::mutex mu;
  std::map<std::string, trust::SslSessionPtr> sessions;  // Guarded by mu.
};

}  // namespace platform::transport
