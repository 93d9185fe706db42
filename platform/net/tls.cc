/*
 * Keeps TLS sessions by key in a map under a mutex, and reads the locations of the trusted roots
 * from the environment, with OpenSSL's defaults for unset variables.
 */
#include "platform/net/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace platform::net {

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

}  // namespace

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
  // The caller's handle needs a reference of its own: Keep() may replace the map's entry while the
  // caller still uses the session.
  SSL_SESSION_up_ref(it->second.get());
  return SslSessionPtr(it->second.get());
}

void TLSSessionCache::Keep(const std::string& key, SslSessionPtr session) {
  std::lock_guard lock(impl_->mu);
  // A newer session replaces the one kept under the same key.
  impl_->sessions[key] = std::move(session);
}

SystemRoots SystemRoots::FromEnvironment() {
  return {EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

}  // namespace platform::net
