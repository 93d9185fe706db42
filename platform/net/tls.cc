#include "platform/net/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/net/curl_util.h"
#include "platform/net/dial.h"
#include "platform/net/openssl_loader.h"
#include "platform/net/roots.h"

namespace platform::net {

namespace {

using dial::Clock;

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string(fallback);
}

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// "host:port" or "[v6]:port" with a non-empty port.
std::optional<HostPort> SplitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  const auto close = address.rfind(']');
  if (close != std::string_view::npos && close > colon) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of host:port; a "host:port:address" override wins.
Result<AddrList> Lookup(const HostPort& target, const std::vector<std::string>& overrides) {
  std::string name = target.host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string prefix = target.host + ":" + target.port + ":";
  for (const auto& entry : overrides) {
    if (!entry.starts_with(prefix)) continue;
    name = entry.substr(prefix.size());
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    hints.ai_flags = AI_NUMERICHOST;
    break;
  }
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), target.port.c_str(), &hints, &found);
  if (rc != 0) {
    return Fail(fmt::format("dial tcp: lookup {}: {}", target.host,
                            rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  return AddrList(found);
}

// The first address that accepts, tried in the resolver's order.
Result<int> ConnectAny(const addrinfo* list, const DialOptions& options) {
  const auto deadline = Clock::now() + options.connect_timeout;
  Result<int> last = Fail("dial tcp: no address");
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    last = dial::Connect(a->ai_addr, a->ai_addrlen, a->ai_socktype, a->ai_protocol, deadline,
                         options.keep_alive);
    if (last) return last;
  }
  return last;
}

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A client context that verifies the chain: against the pinned roots when the
// configuration names some, else against the system's.
Result<std::unique_ptr<SSL_CTX, CtxFree>> NewContext(const TLSConfig& config, X509_STORE* pinned) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (config.root_pems) {
    if (pinned == nullptr) return Fail("tls: no trusted certificates");
    roots::UsePinnedStore(ctx.get(), pinned);
    return ctx;
  }
  // A missing file or directory trusts nothing from it; verification says so.
  const SystemRoots system = SystemRoots::FromEnvironment();
  if (!system.file.empty()) SSL_CTX_load_verify_file(ctx.get(), system.file.c_str());
  if (!system.dir.empty()) SSL_CTX_load_verify_dir(ctx.get(), system.dir.c_str());
  ERR_clear_error();
  return ctx;
}

// Why a handshake failed, in the words of its first cause.
std::string HandshakeError(SSL* ssl, int rc, int saved_errno, const std::string& host) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return fmt::format(
        "tls: failed to verify certificate: certificate is not valid for target host name '{}'",
        host);
  }
  if (verify != X509_V_OK) {
    return fmt::format("tls: failed to verify certificate: {}",
                       X509_verify_cert_error_string(verify));
  }
  if (const unsigned long e = ERR_get_error(); e != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(e, text.data(), text.size());
    return fmt::format("tls: handshake failed: {}", text.data());
  }
  if (SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL && saved_errno != 0) {
    return fmt::format("tls: handshake failed: {}", std::strerror(saved_errno));
  }
  return "tls: handshake failed: the server closed the connection";
}

// Runs the handshake on a non-blocking socket until done or the deadline.
Status Handshake(SSL* ssl, int fd, Clock::time_point deadline, const std::string& host) {
  for (;;) {
    errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) return {};
    const int saved_errno = errno;
    const int why = SSL_get_error(ssl, rc);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      return Fail(HandshakeError(ssl, rc, saved_errno, host));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Fail("tls: handshake timeout");
    pollfd p{fd, static_cast<short>(why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      return Fail(fmt::format("tls: handshake failed: {}", std::strerror(errno)));
    }
  }
}

// The certificates the server presented, leaf first, as PEM.
std::vector<std::string> PresentedChain(SSL* ssl) {
  std::vector<std::string> chain;
  STACK_OF(X509)* certs = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) break;
    char* data = nullptr;
    if (PEM_write_bio_X509(bio, sk_X509_value(certs, i)) == 1) {
      const long size = BIO_get_mem_data(bio, &data);
      chain.emplace_back(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
  }
  return chain;
}

// A connected socket, closed when it goes out of scope.
struct Socket {
  int fd;
  ~Socket() { close(fd); }
};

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
  const auto target = SplitHostPort(address);
  if (!target) return Fail(fmt::format("dial tcp: address {}: missing port in address", address));
  // Name lookup and TCP connect need no OpenSSL, which may still be loading.
  auto addresses = Lookup(*target, options.resolve);
  if (!addresses) return std::unexpected(addresses.error());
  auto fd = ConnectAny(addresses->get(), options);
  if (!fd) return std::unexpected(fd.error());
  const Socket socket{*fd};

  if (!openssl::Load()) return Fail("tls: libssl.so.3 could not be loaded");
  std::shared_ptr<X509_STORE> pinned;
  if (config.root_pems && !config.root_pems->empty()) {
    auto store = roots::PinnedStore(*config.root_pems);
    if (!store) return std::unexpected(store.error());
    pinned = std::move(*store);
  }
  auto ctx = NewContext(config, pinned.get());
  if (!ctx) return std::unexpected(ctx.error());

  const auto deadline = Clock::now() + options.handshake_timeout;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx->get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.fd) != 1) return Fail("tls: cannot create a connection");
  // The name is sent (SNI) and checked; an address is only checked.
  if (IsIPLiteral(target->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), target->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), target->host.c_str());
    SSL_set1_host(ssl.get(), target->host.c_str());
  }
  if (auto st = Handshake(ssl.get(), socket.fd, deadline, target->host); !st) {
    return std::unexpected(st.error());
  }
  auto chain = PresentedChain(ssl.get());
  SSL_shutdown(ssl.get());  // a courtesy close_notify; the socket is non-blocking
  if (chain.empty()) return Fail("tls: the server presented no certificate");
  return chain;
}

}  // namespace platform::net
