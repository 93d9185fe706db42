#include "platform/transport/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

namespace platform::net {

struct TLSSessionCache::Impl {
  std::mutex mu;
  std::map<std::string, SslSessionPtr> sessions;  // Guarded by mu.
};

TLSSessionCache::TLSSessionCache() : impl_(std::make_unique<Impl>()) {}

TLSSessionCache::~TLSSessionCache() = default;

SslSessionPtr TLSSessionCache::Find(const std::string& key) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->sessions.find(key);
  if (it == impl_->sessions.end()) return nullptr;
  SSL_SESSION_up_ref(it->second.get());
  return SslSessionPtr(it->second.get());
}

void TLSSessionCache::Keep(const std::string& key, SslSessionPtr session) {
  std::lock_guard lock(impl_->mu);
  impl_->sessions[key] = std::move(session);
}

}  // namespace platform::net
