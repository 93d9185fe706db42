#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/http.h"
#include "platform/net/proxy.h"
#include "platform/net/tls.h"

namespace platform::net {

using std::chrono::milliseconds;

// A silent server must not hang a caller forever: once a request is on the
// wire, a response that sends nothing for this long fails the request.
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
  TLSConfig tls;
  ProxyFunc proxy;                      // empty: always direct
  milliseconds connect_timeout{30000};  // TCP connect
  milliseconds tls_handshake_timeout{10000};
  milliseconds idle_conn_timeout{90000};  // idle pooled connections are closed after it
  std::chrono::seconds keep_alive{30};    // TCP keep-alive probe interval
  milliseconds response_timeout = kDefaultResponseTimeout;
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
// Writes the notices about them to the log.
TransportOptions TransportOptionsFromEnvironment();

// An HTTP/1.1 and HTTP/2 client transport over libcurl. It keeps connections
// alive for reuse, sends no redirect by itself (a 3xx is a response) and is
// safe to use from several threads.
class CurlTransport : public RoundTripper {
 public:
  static Result<std::shared_ptr<CurlTransport>> New(TransportOptions options);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Result<Response> RoundTrip(const Request& request) override;

  const TransportOptions& options() const { return options_; }

 private:
  explicit CurlTransport(TransportOptions options, std::shared_ptr<void> pinned_roots);

  void* TakeHandle();
  void ReturnHandle(void* handle);

  TransportOptions options_;
  std::shared_ptr<void> pinned_roots_;  // X509_STORE of tls.root_pems, or null
  std::mutex mu_;
  std::vector<void*> idle_handles_;  // Guarded by mu_.
};

}  // namespace platform::net
