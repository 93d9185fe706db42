#pragma once

// A client connection: TCP with an optional TLS layer, read and written with
// deadlines. Shared by the TLS probe and the native transport. Internal to
// platform/net.

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/tls.h"

namespace platform::net {

using ConnClock = std::chrono::steady_clock;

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

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A client context that verifies the chain (against the pinned store when the
// configuration names roots, else against the system's) and offers `alpn`
// (wire format; empty: no ALPN). Requires OpenSSL to be loaded.
Result<SslCtxPtr> NewClientContext(const TLSConfig& config, X509_STORE* pinned,
                                   std::string_view alpn);

class Conn {
 public:
  enum class Read { kData, kEnd, kTimeout, kFailed };

  // Looks the host up and connects to the first address that accepts.
  static Result<std::unique_ptr<Conn>> Dial(const HostPort& target, const ConnOptions& options);
  // Takes over a connected socket (made non-blocking here).
  static std::unique_ptr<Conn> Adopt(int fd);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a TLS handshake over the connection: the name is sent (SNI) and
  // checked, an IP address only checked. `resume` may be null. Fails with
  // "tls: ..." texts; a handshake past `deadline` fails with `timeout_text`.
  Status StartTLS(SSL_CTX* ctx, const std::string& host, SSL_SESSION* resume,
                  ConnClock::time_point deadline, const char* timeout_text);

  Status WriteAll(std::string_view data, ConnClock::time_point deadline);
  // Reads what has arrived (at least one byte) into buf. kEnd: the peer closed.
  // On kFailed, `error` says why.
  Read ReadSome(char* buf, std::size_t capacity, std::size_t* got, ConnClock::time_point deadline,
                std::string* error);
  // Whether an idle connection has been closed by the peer (or sent something
  // unasked), so that it must not be used again.
  bool ClosedWhileIdle();

  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_; }
  std::string Alpn() const;
  bool Resumed() const;
  // The certificates the server presented, leaf first, as PEM.
  std::vector<std::string> PresentedChain() const;

 private:
  explicit Conn(int fd) : fd_(fd) {}
  int fd_;
  SSL* ssl_ = nullptr;
};

}  // namespace platform::net
