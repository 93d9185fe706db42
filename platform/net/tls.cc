#include "platform/net/tls.h"

#include <fmt/format.h>
#include <poll.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "platform/net/curl_util.h"

namespace platform::net {

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

// "host:port" or "[v6]:port" with a non-empty port.
bool HasPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return false;
  const auto close = address.rfind(']');
  return close == std::string_view::npos || close < colon;
}

struct ProbeState {
  curl::ConnectState connect;
  std::chrono::milliseconds handshake_timeout{};
  CURL* handle = nullptr;
  bool handshake_timed_out = false;
};

int ProbeProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<ProbeState*>(clientp);
  if (curl::HandshakeOverdue(state->handle, state->connect, state->handshake_timeout)) {
    state->handshake_timed_out = true;
    return 1;
  }
  return 0;
}

// The certificates of a finished handshake, leaf first, as PEM.
std::vector<std::string> PresentedChain(CURL* handle) {
  std::vector<std::string> chain;
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr) {
    return chain;
  }
  for (int i = 0; i < info->num_of_certs; ++i) {
    for (curl_slist* field = info->certinfo[i]; field != nullptr; field = field->next) {
      std::string_view text = field->data;
      if (text.starts_with("Cert:")) chain.emplace_back(text.substr(5));
    }
  }
  return chain;
}

// With TLS 1.3 the server sends its session tickets after the handshake; read
// the connection until the session can be resumed, for at most `wait`. A
// server that sends no ticket costs the whole wait, so it is kept short.
void AwaitSessionTicket(CURL* handle, std::chrono::milliseconds wait) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &fd);
  if (fd == CURL_SOCKET_BAD) return;
  const auto deadline = curl::Clock::now() + wait;
  for (;;) {
    // No application data is expected: reading lets OpenSSL take in the
    // tickets, which curl then stores in the shared cache. The first read also
    // attaches the connection to the handle again, which makes the SSL
    // object reachable.
    char buf[256];
    std::size_t n = 0;
    const CURLcode rc = curl_easy_recv(handle, buf, sizeof buf, &n);
    if (rc != CURLE_OK && rc != CURLE_AGAIN) return;
    SSL* ssl = curl::ConnectionSSL(handle);
    // Before TLS 1.3 the session is complete with the handshake.
    if (ssl == nullptr || SSL_version(ssl) < TLS1_3_VERSION) return;
    if (SSL_SESSION_is_resumable(SSL_get0_session(ssl)) == 1) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - curl::Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
  }
}

}  // namespace

struct TLSSessionCache::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userptr) {
    static_cast<Impl*>(userptr)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userptr) {
    static_cast<Impl*>(userptr)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

TLSSessionCache::TLSSessionCache() : impl_(std::make_unique<Impl>()) {
  curl::GlobalInit();
  impl_->share = curl_share_init();
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, static_cast<void*>(impl_.get()));
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
}

TLSSessionCache::~TLSSessionCache() { curl_share_cleanup(impl_->share); }

void* TLSSessionCache::curl_share() const { return impl_->share; }

SystemRoots SystemRoots::FromEnvironment() {
  return {EnvOr("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"),
          EnvOr("SSL_CERT_DIR", "/etc/ssl/certs")};
}

Result<std::vector<std::string>> DialTLS(std::string_view address, const TLSConfig& config,
                                         const DialOptions& options) {
  if (!HasPort(address)) {
    return Fail(fmt::format("dial tcp: address {}: missing port in address", address));
  }
  curl::GlobalInit();
  curl::Easy handle(curl_easy_init());
  if (!handle) return Fail("tls: cannot create a connection handle");
  ProbeState state;
  state.connect.connect_timeout = options.connect_timeout;
  state.handshake_timeout = options.handshake_timeout;
  state.handle = handle.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  const std::string url = fmt::format("https://{}/", address);

  curl::Options opts(handle.get());
  opts.Set(CURLOPT_URL, url.c_str())
      .Set(CURLOPT_CONNECT_ONLY, 1L)
      .Set(CURLOPT_CERTINFO, 1L)
      // The probe speaks no application protocol: it offers none by ALPN, so
      // that the connection stays plain TLS (h2 would need its own framing
      // while the probe reads the session tickets).
      .Set(CURLOPT_SSL_ENABLE_ALPN, 0L)
      // An empty proxy keeps curl from taking one from the environment.
      .Set(CURLOPT_PROXY, "")
      .Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_ERRORBUFFER, errbuf)
      .Set(CURLOPT_CONNECTTIMEOUT_MS,
           static_cast<long>((options.connect_timeout + options.handshake_timeout).count()))
      .Set(CURLOPT_NOPROGRESS, 0L)
      .Set(CURLOPT_XFERINFOFUNCTION, &ProbeProgress)
      .Set(CURLOPT_XFERINFODATA, static_cast<void*>(&state));
  curl::UseOwnConnect(opts, &state.connect);
  const curl::Slist resolve = curl::SetResolve(opts, options.resolve);
  if (options.session_cache) opts.Set(CURLOPT_SHARE, curl::ShareOf(*options.session_cache));
  std::shared_ptr<X509_STORE> pinned;
  if (config.root_pems && !config.root_pems->empty()) {
    auto store = curl::PinnedStore(*config.root_pems);
    if (!store) return std::unexpected(store.error());
    pinned = std::move(*store);
  }
  if (auto st = curl::SetTrustedRoots(opts, config, pinned.get()); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = opts.Done(); !st) return std::unexpected(st.error());

  const CURLcode rc = curl_easy_perform(handle.get());
  if (state.handshake_timed_out) return Fail("tls: handshake timeout");
  if (rc != CURLE_OK) return Fail(curl::TransferError(rc, errbuf, state.connect));
  if (options.session_cache) AwaitSessionTicket(handle.get(), options.ticket_wait);
  auto chain = PresentedChain(handle.get());
  if (chain.empty()) return Fail("tls: the server presented no certificate");
  return chain;
}

}  // namespace platform::net
