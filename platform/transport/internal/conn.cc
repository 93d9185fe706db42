/*
 * Opens client connections and stacks TLS layers on them. Dial looks a host up and tries its
 * addresses in turn, while Adopt wraps a socket that is already connected. StartTLS and BeginTLS
 * each run a new layer over the current outermost one and push it onto tls_, after which reads,
 * writes and the ssl() queries go to the new layer. A context from NewClientContext already holds
 * its trusted roots; one from NewContextWithoutTrust needs a verify store set on each connection
 * before the peer's answer is read.
 */
#include "platform/transport/internal/conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/transport/internal/dial.h"
#include "platform/trust/roots.h"

namespace platform::transport::internal {

namespace {

// freeaddrinfo releases the whole list at once, so the owner must outlive any walk along ai_next.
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
  // The closing colon keeps port 443 from matching an entry for 4430. For example.test:443, the
  // entry "example.test:443:[::1]" gives the address "::1". The first entry that matches is used.
  const std::string prefix = target.host + ":" + target.port + ":";
  for (const auto& entry : overrides) {
    if (!entry.starts_with(prefix)) continue;
    name = entry.substr(prefix.size());
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    // Makes getaddrinfo accept only a literal address, so an override never causes a name query.
    hints.ai_flags = AI_NUMERICHOST;
    break;
  }
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), target.port.c_str(), &hints, &found);
  if (rc != 0) {
    // errno holds the reason only for EAI_SYSTEM; the other codes have their own texts.
    return Fail(ErrorKind::kNetwork,
                fmt::format("dial tcp: lookup {}: {}", target.host,
                            rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  return AddrList(found);
}

}  // namespace

std::optional<HostPort> SplitHostPort(std::string_view address) {
  // The last colon splits, so "[::1]:443" gives "::1" and "443". In "[::1]" that colon lies inside
  // the brackets, before the ']', which means there is no port, and the result is nullopt.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  const auto close = address.rfind(']');
  if (close != std::string_view::npos && close > colon) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

Result<trust::SslCtxPtr> NewContextWithoutTrust(std::string_view alpn) {
  trust::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail(ErrorKind::kTLS, "tls: cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Lets a write return after part of the data, and lets a retry pass the same bytes from a
  // different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A peer that closes without close_notify ends the stream; a body that its
  // framing says is cut short still fails where the framing is read.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Unlike most OpenSSL calls, SSL_CTX_set_alpn_protos returns 0 on success.
  if (!alpn.empty() &&
      SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                              static_cast<unsigned int>(alpn.size())) != 0) {
    return Fail(ErrorKind::kTLS, "tls: cannot offer application protocols");
  }
  return ctx;
}

Result<trust::SslCtxPtr> NewClientContext(const trust::TLSConfig& config, std::string_view alpn,
                                          env::Env& env) {
  auto ctx = NewContextWithoutTrust(alpn);
  if (!ctx) return ctx;
  if (auto st = trust::UseTrustedRoots(ctx->get(), config, env); !st) return Forward(st);
  return ctx;
}

Result<std::unique_ptr<Conn>> Conn::Dial(const HostPort& target, const ConnOptions& options) {
  auto addresses = Lookup(target, options.resolve);
  if (!addresses) return Forward(addresses);
  // One limit for all the addresses together, started after the lookup: if the first uses 20 of 30
  // seconds, the rest have 10 between them.
  const auto deadline = ConnClock::now() + options.connect_timeout;
  // This text is returned only for an empty list; otherwise the error of the last address tried
  // replaces it.
  Result<int> last = Fail(ErrorKind::kNetwork, "dial tcp: no address");
  for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
    last = dial::Connect(a->ai_addr, a->ai_addrlen, a->ai_socktype, a->ai_protocol, deadline,
                         options.keep_alive);
    if (last) return std::unique_ptr<Conn>(new Conn(*last));
  }
  return Forward(last);
}

std::unique_ptr<Conn> Conn::Adopt(int fd) {
  // Waits with a deadline need a descriptor that does not block in read or write; its other flags
  // are kept.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Conn>(new Conn(fd));
}

// Members are destroyed after this body, so socket_ outlives every layer. The loop is explicit
// because std::vector does not promise an order when it destroys its elements.
Conn::~Conn() {
  // Outermost first: each layer may still write through the ones below.
  while (!tls_.empty()) tls_.pop_back();
}

Status Conn::StartTLS(SSL_CTX* ctx, const TlsPeer& peer, ConnClock::time_point deadline,
                      const char* timeout_text) {
  // top() is taken before the push, so the new layer runs over the previous outermost one. On
  // failure tls_ stays as it was.
  auto tls = TlsStream::Handshake(top(), ctx, peer, deadline, timeout_text);
  if (!tls) return Forward(tls);
  tls_.push_back(std::move(*tls));
  return {};
}

Status Conn::BeginTLS(SSL_CTX* ctx, const TlsPeer& peer, ConnClock::time_point deadline,
                      const char* timeout_text) {
  auto tls = TlsStream::Begin(top(), ctx, peer, deadline, timeout_text);
  if (!tls) return Forward(tls);
  // The layer becomes the outermost before its handshake is complete, which is how FinishTLS,
  // AdvanceTLS and PeerState find it through tls_.back().
  tls_.push_back(std::move(*tls));
  return {};
}

bool Conn::ClosedWhileIdle() {
  pollfd p{socket_->fd(), POLLIN, 0};
  // A zero timeout only looks: with nothing waiting on the socket, the connection counts as still
  // open.
  if (poll(&p, 1, 0) <= 0) return false;
  // Session tickets may arrive on an idle TLS connection; reading takes them
  // in. Application data or the end of the stream make it unusable.
  char c;
  std::size_t got = 0;
  std::string error;
  // With the deadline at now, kTimeout means that what arrived held no application data, so the
  // connection can be reused. A byte that is read here is lost, but then the caller must drop the
  // connection anyway.
  return ReadSome(&c, 1, &got, ConnClock::now(), &error) != Read::kTimeout;
}

std::string Conn::Alpn() const {
  if (ssl() == nullptr) return "";
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl(), &protocol, &length);
  if (protocol == nullptr || length == 0) return "";
  // The name is not NUL-terminated and belongs to the SSL object, hence the copy by length.
  return std::string(reinterpret_cast<const char*>(protocol), length);
}

bool Conn::Resumed() const { return ssl() != nullptr && SSL_session_reused(ssl()) == 1; }

std::vector<std::string> Conn::PresentedChain() const {
  std::vector<std::string> chain;
  // The stack is borrowed from the SSL object and must not be freed. On the client side it
  // includes the leaf.
  STACK_OF(X509)* certs = ssl() != nullptr ? SSL_get_peer_cert_chain(ssl()) : nullptr;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    trust::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio) break;
    char* data = nullptr;
    if (PEM_write_bio_X509(bio.get(), sk_X509_value(certs, i)) == 1) {
      // `data` points into the BIO's own memory, so it is copied before the BIO goes at the end of
      // the iteration.
      const long size = BIO_get_mem_data(bio.get(), &data);
      chain.emplace_back(data, static_cast<std::size_t>(size));
    }
  }
  return chain;
}

}  // namespace platform::transport::internal
