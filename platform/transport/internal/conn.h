#pragma once

// A client connection: TCP, with TLS layers over it (one to the server, or
// one to an https:// proxy and one to the server inside its tunnel), read and
// written with deadlines. Shared by the TLS probe and the transport.
// Internal to platform/transport.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/transport/internal/stream.h"
#include "platform/transport/tls.h"

namespace platform::transport::internal {

// "host:port" or "[v6]:port" split; the host loses an IPv6 literal's brackets.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view address);

struct ConnOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::seconds keep_alive{30};
  // "host:port:address" entries that take the place of a name lookup (tests).
  std::vector<std::string> resolve;
};

// A client context whose verification is OpenSSL's own: the chain against
// the configuration's trusted roots (pinned certificates, or the system's),
// the peer's name as each connection sets it. It offers `alpn` (wire format;
// empty: no ALPN).
Result<trust::SslCtxPtr> NewClientContext(const trust::TLSConfig& config, std::string_view alpn,
                                          env::Env& env);
// The same with an empty verify store, which trusts nothing: each connection
// is given the store its peer is verified against
// (SSL_set1_verify_cert_store) before the peer's answer is read.
Result<trust::SslCtxPtr> NewContextWithoutTrust(std::string_view alpn);

class Conn {
 public:
  using Read = Stream::Read;

  // Looks the host up and connects to the first address that accepts.
  static Result<std::unique_ptr<Conn>> Dial(const HostPort& target, const ConnOptions& options);
  // Takes over a connected socket (made non-blocking here).
  static std::unique_ptr<Conn> Adopt(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a TLS handshake over what the connection carries now: the socket,
  // or the TLS layer to a proxy whose tunnel the new layer runs in.
  Status StartTLS(SSL_CTX* ctx, const TlsPeer& peer, ConnClock::time_point deadline,
                  const char* timeout_text);
  // The same in steps (TlsStream::Begin, Finish, Advance, PeerState): the
  // handshake's first message goes out now, and the rest is up to the
  // caller, on the outermost layer.
  Status BeginTLS(SSL_CTX* ctx, const TlsPeer& peer, ConnClock::time_point deadline,
                  const char* timeout_text);
  Status FinishTLS(ConnClock::time_point deadline) { return tls_.back()->Finish(deadline); }
  Result<bool> AdvanceTLS() { return tls_.back()->Advance(); }
  TlsStream::Peer PeerState() { return tls_.back()->PeerState(); }

  Status WriteAll(std::string_view data, ConnClock::time_point deadline) {
    return top().WriteAll(data, deadline);
  }
  // Reads what has arrived (at least one byte) into buf. kEnd: the peer closed.
  // On kFailed, `error` says why.
  Read ReadSome(char* buf, std::size_t capacity, std::size_t* got, ConnClock::time_point deadline,
                std::string* error) {
    return top().ReadSome(buf, capacity, got, deadline, error);
  }
  // Whether an idle connection has been closed by the peer (or sent something
  // unasked), so that it must not be used again.
  bool ClosedWhileIdle();

  // The socket under every layer, for waiting on.
  int fd() const { return socket_->fd(); }
  // The outermost TLS connection, or null for plain TCP.
  SSL* ssl() const { return tls_.empty() ? nullptr : tls_.back()->ssl(); }
  std::string Alpn() const;
  bool Resumed() const;
  // The certificates the server presented, leaf first, as PEM.
  std::vector<std::string> PresentedChain() const;

 private:
  explicit Conn(int fd) : socket_(std::make_unique<SocketStream>(fd)) {}
  Stream& top() { return tls_.empty() ? static_cast<Stream&>(*socket_) : *tls_.back(); }

  std::unique_ptr<SocketStream> socket_;
  std::vector<std::unique_ptr<TlsStream>> tls_;  // innermost first
};

}  // namespace platform::transport::internal
