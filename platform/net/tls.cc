#include "platform/net/tls.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/net/conn.h"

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
  SSL_SESSION_up_ref(it->second.get());
  return SslSessionPtr(it->second.get());
}

void TLSSessionCache::Keep(const std::string& key, SslSessionPtr session) {
  std::lock_guard lock(impl_->mu);
  impl_->sessions[key] = std::move(session);
}

SystemRoots SystemRoots::FromEnvironment() {
  return {EnvOr("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"),
          EnvOr("SSL_CERT_DIR", "/etc/ssl/certs")};
}

Result<std::vector<std::string>> DialTLS(std::string_view address, const TLSConfig& config,
                                         const DialOptions& options) {
  const auto target = SplitHostPort(address);
  if (!target) {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("dial tcp: address {}: missing port in address", address));
  }
  auto conn = Conn::Dial(*target, {options.connect_timeout, options.keep_alive, options.resolve});
  if (!conn) return Forward(conn);
  // The probe speaks no application protocol, so it offers none by ALPN.
  auto ctx = NewClientContext(config, "");
  if (!ctx) return Forward(ctx);
  const auto deadline = ConnClock::now() + options.handshake_timeout;
  if (auto st = (*conn)->StartTLS(ctx->get(), TlsPeer{target->host, nullptr, {}}, deadline,
                                  "tls: handshake timeout");
      !st) {
    return Forward(st);
  }
  auto chain = (*conn)->PresentedChain();
  if (chain.empty()) return Fail(ErrorKind::kTLS, "tls: the server presented no certificate");
  return chain;
}

}  // namespace platform::net
