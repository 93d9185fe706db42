#include "platform/net/tls.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/net/conn.h"
#include "platform/net/curl_util.h"
#include "platform/net/openssl_loader.h"
#include "platform/net/roots.h"

namespace platform::net {

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

}  // namespace

struct TLSSessionCache::Impl {
  std::once_flag share_made;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex sessions_mu;
  std::map<std::string, SSL_SESSION*> sessions;  // Guarded by sessions_mu.

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->locks[static_cast<std::size_t>(data)].unlock();
  }

  void MakeShare() {
    curl::GlobalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(this));
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
};

TLSSessionCache::TLSSessionCache() : impl_(std::make_unique<Impl>()) {}

TLSSessionCache::~TLSSessionCache() {
  if (impl_->share != nullptr) curl_share_cleanup(impl_->share);
  for (auto& [key, session] : impl_->sessions) SSL_SESSION_free(session);
}

void* TLSSessionCache::curl_share() const {
  std::call_once(impl_->share_made, [this] { impl_->MakeShare(); });
  return impl_->share;
}

SSL_SESSION* TLSSessionCache::Find(const std::string& key) const {
  std::lock_guard lock(impl_->sessions_mu);
  const auto it = impl_->sessions.find(key);
  if (it == impl_->sessions.end()) return nullptr;
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

void TLSSessionCache::Keep(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(impl_->sessions_mu);
  auto& slot = impl_->sessions[key];
  if (slot != nullptr) SSL_SESSION_free(slot);
  slot = session;
}

SystemRoots SystemRoots::FromEnvironment() {
  return {EnvOr("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"),
          EnvOr("SSL_CERT_DIR", "/etc/ssl/certs")};
}

Result<std::vector<std::string>> DialTLS(std::string_view address, const TLSConfig& config,
                                         const DialOptions& options) {
  const auto target = SplitHostPort(address);
  if (!target) return Fail(fmt::format("dial tcp: address {}: missing port in address", address));
  // Name lookup and TCP connect need no OpenSSL, which may still be loading.
  auto conn = Conn::Dial(*target, {options.connect_timeout, options.keep_alive, options.resolve});
  if (!conn) return std::unexpected(conn.error());

  if (!openssl::Load()) return Fail("tls: libssl.so.3 could not be loaded");
  std::shared_ptr<X509_STORE> pinned;
  if (config.root_pems && !config.root_pems->empty()) {
    auto store = roots::PinnedStore(*config.root_pems);
    if (!store) return std::unexpected(store.error());
    pinned = std::move(*store);
  }
  // The probe speaks no application protocol, so it offers none by ALPN.
  auto ctx = NewClientContext(config, pinned.get(), "");
  if (!ctx) return std::unexpected(ctx.error());
  const auto deadline = ConnClock::now() + options.handshake_timeout;
  if (auto st =
          (*conn)->StartTLS(ctx->get(), target->host, nullptr, deadline, "tls: handshake timeout");
      !st) {
    return std::unexpected(st.error());
  }
  auto chain = (*conn)->PresentedChain();
  if (chain.empty()) return Fail("tls: the server presented no certificate");
  return chain;
}

}  // namespace platform::net
