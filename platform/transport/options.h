#pragma once

// The settings of a transport, shared by the transport, the TLS probe and the
// connection opened beside it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/env/env.h"
#include "platform/transport/proxy.h"
#include "platform/trust/config.h"

namespace platform::transport {

class TLSSessionCache;  // tls.h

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
  trust::TLSConfig tls;
  // Where the system's trust files and the variables that name them
  // (SSL_CERT_FILE, SSL_CERT_DIR) are read from; it must outlive the
  // transport.
  env::Env* env = &env::Env::Default();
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

// The settings a client transport gets from `env`'s variables: proxies,
// DISABLE_HTTP2, HTTP2_READ_IDLE_TIMEOUT_SECONDS, HTTP2_PING_TIMEOUT_SECONDS.
// The options keep `env` (TransportOptions::env): the trust files are read
// through the Env whose variables name them, so `env` must outlive every
// transport made with these options. Writes the notices about the settings
// to the log, unless `log_notices` is false.
TransportOptions TransportOptionsFromEnvironment(env::Env& env, bool log_notices = true);

}  // namespace platform::transport
