#pragma once

// Where a request goes, and the way there: TCP to the first hop, TLS to an
// https:// proxy, a tunnel. Shared by the transport and the connection opened
// beside the TLS probe. Internal to platform/transport.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/nethttp/url.h"
#include "platform/transport/internal/conn.h"
#include "platform/transport/options.h"

namespace platform::transport::internal {

inline constexpr const char* kHandshakeTimeout = "net/http: TLS handshake timeout";

// The protocols a transport with `options` offers by ALPN, in wire format.
std::string_view AlpnOffer(const TransportOptions& options);

// A request's destination: its URL's origin, directly or through a proxy.
// The key names the connections that can carry it.
struct Route {
  nethttp::URL url;
  HostPort origin;
  std::optional<nethttp::URL> proxy;
  std::string key;
  bool https() const { return url.scheme == "https"; }
  bool via_socks() const { return proxy && proxy->scheme.starts_with("socks"); }
  bool via_http_proxy() const { return proxy && !via_socks(); }
  bool tls_to_proxy() const { return proxy && proxy->scheme == "https"; }
};

// The route to `url`, through the proxy `choose` picks (empty: direct).
Result<Route> RouteTo(const nethttp::URL& url, const ProxyFunc& choose);

// The time limits of one request: each step's own limit, all within the
// request's overall bound.
struct Deadlines {
  ConnClock::time_point overall = ConnClock::time_point::max();

  ConnClock::time_point Within(std::chrono::milliseconds limit) const {
    return std::min(ConnClock::now() + limit, overall);
  }
  std::chrono::milliseconds Left(std::chrono::milliseconds limit) const {
    if (overall == ConnClock::time_point::max()) return limit;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(overall - ConnClock::now());
    return std::max(std::chrono::milliseconds(0), std::min(limit, left));
  }
};

// Opens the way to the route's server: TCP to the first hop, TLS to an
// https:// proxy (under `ctx`), then a tunnel: SOCKS5 for any request,
// CONNECT for an https request through an HTTP proxy. The connection then
// carries what the server itself is sent.
Result<std::unique_ptr<Conn>> OpenPath(const Route& route, const TransportOptions& options,
                                       SSL_CTX* ctx, const Deadlines& deadlines);

}  // namespace platform::transport::internal
