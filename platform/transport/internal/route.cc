/*
 * Works out how a request reaches its server and opens the connection for it. RouteTo asks the
 * proxy chooser, fills in the port and builds the key; OpenPath takes that Route and dials, adds
 * TLS to an https proxy and sets up a tunnel, each step on the connection the one before left. The
 * first step that fails ends the attempt.
 */
#include "platform/transport/internal/route.h"

#include <fmt/format.h>

#include "platform/transport/internal/socks.h"
#include "platform/transport/internal/tunnel.h"

namespace platform::transport::internal {

namespace {

// A byte with its length precedes each name: 2 for h2, 8 for http/1.1. ALPN lists run in order of
// preference, so h2 comes first.
constexpr std::string_view kAlpnH2 = "\x02h2\x08http/1.1";
constexpr std::string_view kAlpnHttp1 = "\x08http/1.1";

// host:port with the scheme's default port filled in.
HostPort Origin(const nethttp::URL& url) {
  std::string port = url.Port();
  if (port.empty()) port = nethttp::DefaultPort(url.scheme);
  return {url.Hostname(), port};
}

Result<std::optional<nethttp::URL>> ChooseProxy(const ProxyFunc& choose, const nethttp::URL& url) {
  if (!choose) return std::nullopt;
  auto chosen = choose(url);
  if (!chosen) return Forward(chosen);
  if (!*chosen) return std::nullopt;
  auto proxy = nethttp::ParseURL(**chosen);
  if (!proxy) return Forward(proxy);
  if (proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5" &&
      proxy->scheme != "socks5h") {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("proxyconnect: unsupported proxy scheme \"{}\"", proxy->scheme));
  }
  return proxy;
}

}  // namespace

std::string_view AlpnOffer(const TransportOptions& options) {
  return options.disable_http2 ? kAlpnHttp1 : kAlpnH2;
}

Result<Route> RouteTo(const nethttp::URL& url, const ProxyFunc& choose) {
  auto proxy = ChooseProxy(choose, url);
  if (!proxy) return Forward(proxy);
  Route route{url, Origin(url), std::move(*proxy), ""};
  // The port is already filled in, so a URL that spells out its scheme's default port shares a key
  // with one that omits it. Adding the proxy keeps direct and proxied connections apart.
  route.key = fmt::format("{}://{}:{}", url.scheme, route.origin.host, route.origin.port);
  if (route.proxy) route.key += " via " + route.proxy->String();
  return route;
}

Result<std::unique_ptr<Conn>> OpenPath(const Route& route, const TransportOptions& options,
                                       SSL_CTX* ctx, const Deadlines& deadlines) {
  const HostPort first_hop = route.proxy ? Origin(*route.proxy) : route.origin;
  // Dial takes a duration: with a connect timeout of 30 s and 10 s left overall, Left gives 10 s.
  auto conn = Conn::Dial(
      first_hop, {deadlines.Left(options.connect_timeout), options.keep_alive, options.resolve});
  if (!conn) return Forward(conn);
  if (route.tls_to_proxy()) {
    // The proxy speaks HTTP/1.1 CONNECT whatever the server will speak.
    const TlsPeer proxy_peer{route.proxy->Hostname(), nullptr, kAlpnHttp1};
    if (auto st = (*conn)->StartTLS(
            ctx, proxy_peer, deadlines.Within(options.tls_handshake_timeout), kHandshakeTimeout);
        !st) {
      return Forward(st);
    }
  }
  if (route.via_socks()) {
    if (auto st = OpenSocksTunnel(**conn, *route.proxy, route.origin,
                                  deadlines.Within(options.connect_timeout));
        !st) {
      return Forward(st);
    }
  } else if (route.proxy && route.https()) {
    // Only https needs CONNECT; a plain http request goes to an HTTP proxy without a tunnel.
    if (auto st = OpenTunnel(**conn, *route.proxy, route.origin,
                             deadlines.Within(options.connect_timeout));
        !st) {
      return Forward(st);
    }
  }
  return conn;
}

}  // namespace platform::transport::internal
