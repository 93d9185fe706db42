#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/nethttp/http.h"
#include "platform/transport/proxy.h"
#include "platform/transport/tls.h"

namespace platform::net {

namespace wire {
struct Outgoing;
}  // namespace wire

class Conn;
struct Route;
struct Deadlines;

// A connection opened beside the TLS probe for a transport's first request
// (probe.h); its owner closes it.
class EarlyConnection;
struct EarlyConnectionFree {
  void operator()(EarlyConnection* early) const;
};
using EarlyConnectionPtr = std::unique_ptr<EarlyConnection, EarlyConnectionFree>;

using std::chrono::milliseconds;

// A silent server must not hang a caller forever: once a request is on the
// wire, a response that does not come within this fails the request.
inline constexpr milliseconds kDefaultResponseTimeout{60000};
// Responses are buffered whole; a body beyond this fails the request.
inline constexpr std::size_t kDefaultMaxBodyBytes = 16u << 20;

// HTTP/2 connection health: a connection on which nothing arrives for
// read_idle + ping_timeout is given up and the request fails. A read_idle of
// zero turns the check off.
struct HTTP2Health {
  std::chrono::seconds read_idle{30};
  std::chrono::seconds ping_timeout{15};
};

struct TransportOptions {
  // What the server's certificate is verified against; an https:// proxy's
  // certificate too.
  TLSConfig tls;
  ProxyFunc proxy;                      // empty: always direct
  milliseconds connect_timeout{30000};  // TCP connect
  milliseconds tls_handshake_timeout{10000};
  milliseconds idle_conn_timeout{90000};  // idle pooled connections are closed after it
  std::chrono::seconds keep_alive{30};    // TCP keep-alive probe interval
  milliseconds response_timeout = kDefaultResponseTimeout;
  // Bound on each request as a whole (connect, handshakes, answer); zero
  // sets none beyond the limits above.
  milliseconds request_timeout{0};
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  bool disable_http2 = false;  // offer only http/1.1 through ALPN
  HTTP2Health http2_health;
  // When false, the transport asks for gzip and decompresses transparently
  // (a request that sets Accept-Encoding itself gets the raw body).
  bool disable_compression = false;
  // "host:port:address" entries that take the place of a name lookup (tests).
  std::vector<std::string> resolve;
  // TLS sessions to resume, shared with other transports; empty: a cache of
  // the transport's own.
  std::shared_ptr<TLSSessionCache> session_cache;
};

// The settings a client transport gets from the environment: proxies,
// DISABLE_HTTP2, HTTP2_READ_IDLE_TIMEOUT_SECONDS, HTTP2_PING_TIMEOUT_SECONDS.
// Writes the notices about them to the log, unless `log_notices` is false.
TransportOptions TransportOptionsFromEnvironment(bool log_notices = true);

// The program's HTTP client transport: HTTP/1.1, and HTTP/2 when the server
// takes it through ALPN (with the health check), over TLS whose
// verification is OpenSSL's own. Proxies: an http:// or https:// proxy (TLS
// to the proxy under the same TLS settings) tunnels https requests with
// CONNECT and takes plain-HTTP requests in absolute form; a socks5:// proxy
// tunnels every request. Connections are
// kept for reuse; a request whose body was written is never sent again, an
// idempotent one without a body is, once, when a kept connection turns out
// closed before any byte of its answer. No redirect is followed; gzip is
// asked for and undone. Safe to use from several threads.
class Transport : public RoundTripper {
 public:
  // `early`: a connection opened beside the TLS probe (DialTLSBeside) under
  // these options; the first request along its route takes it, verified
  // against this transport's trust, instead of connecting anew. Should it
  // fail, that request connects as usual.
  static Result<std::shared_ptr<Transport>> New(TransportOptions options,
                                                EarlyConnectionPtr early = nullptr);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<Response> RoundTrip(const Request& request) override;

 private:
  explicit Transport(TransportOptions options);
  struct Pool;
  struct Lease;

  // A connection for one request along its route: a kept one, the early
  // one, or new.
  Result<Lease> Acquire(const Route& route, const Deadlines& deadlines);
  // The early connection, finished and verified, when it goes the route's
  // way; null otherwise.
  std::unique_ptr<Conn> TakeEarly(const Route& route, SSL_CTX* ctx, const Deadlines& deadlines);
  // A lease of a new connection whose handshakes are done: HTTP/2 when the
  // server chose it by ALPN.
  Result<Lease> LeaseOf(std::unique_ptr<Conn> conn);
  Result<Lease> Open(const Route& route, SSL_CTX* ctx, const Deadlines& deadlines,
                     SSL_SESSION* resume);
  // Keeps the connection for the next request, and its TLS session to resume.
  void Release(const Route& route, Lease lease);
  std::string SessionKey(const std::string& key) const;
  // Sends `out` along the route; `may_retry`: the request is idempotent and
  // has no body, so it may go once more on a new connection.
  Result<Response> Exchange(const Route& route, const wire::Outgoing& out, bool may_retry,
                            const Deadlines& deadlines);

  TransportOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace platform::net
