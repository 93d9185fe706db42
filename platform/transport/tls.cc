#include "platform/transport/tls.h"

#include <openssl/ssl.h>

#include "platform/transport/internal/session_cache.h"

namespace platform::transport {

TLSSessionCache::TLSSessionCache() : impl_(std::make_unique<Impl>()) {}

TLSSessionCache::~TLSSessionCache() = default;

trust::SslSessionPtr TLSSessionCache::Impl::Find(const std::string& key) {
  std::lock_guard lock(mu);
  const auto it = sessions.find(key);
  if (it == sessions.end()) return nullptr;
  SSL_SESSION_up_ref(it->second.get());
  return trust::SslSessionPtr(it->second.get());
}

void TLSSessionCache::Impl::Keep(const std::string& key, trust::SslSessionPtr session) {
  std::lock_guard lock(mu);
  sessions[key] = std::move(session);
}

}  // namespace platform::transport
