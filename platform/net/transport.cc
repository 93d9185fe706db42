/*
 * Sends a request over a kept or new connection and returns the answer. RoundTrip() works out the
 * route and its key, then Exchange() takes a lease from Acquire(), speaks HTTP/2 or HTTP/1.1 over
 * it and hands a reusable connection back through Release(). Acquire() looks in the pool by key
 * and otherwise calls Open(), which dials, tunnels and does the TLS handshakes. A leased
 * connection is out of the pool, so two requests never use it at once. The pool's mutex covers
 * lookups and returns, not dialing or exchanges.
 */
#include "platform/net/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

#include "platform/net/conn.h"
#include "platform/net/gzip.h"
#include "platform/net/outgoing.h"
#include "platform/net/socks.h"
#include "platform/net/tunnel.h"
#include "platform/net/url.h"
#include "platform/net/wire.h"

namespace platform::net {

namespace {

constexpr const char* kHandshakeTimeout = "net/http: TLS handshake timeout";
// In ALPN wire format a length byte precedes each name: 2 for "h2", 8 for "http/1.1". The order is
// the client's preference.
constexpr std::string_view kAlpnH2 = "\x02h2\x08http/1.1";
constexpr std::string_view kAlpnHttp1 = "\x08http/1.1";
// Kept HTTP/1.1 connections per origin; more are closed after their request.
constexpr long kMaxIdlePerOrigin = 2;

// host:port with the scheme's default port filled in.
HostPort Origin(const URL& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  return {url.Hostname(), port};
}

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts keep negative char values away from tolower, where they are undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty optional means a direct connection, which is also the result when no chooser is set; an
// error means that the request must not go out.
Result<std::optional<URL>> ChooseProxy(const ProxyFunc& choose, const URL& url) {
  if (!choose) return std::nullopt;
  auto chosen = choose(url);
  if (!chosen) return Forward(chosen);
  if (!*chosen) return std::nullopt;
  auto proxy = ParseURL(**chosen);
  if (!proxy) return Forward(proxy);
  // Route depends on this check: it treats each proxy whose scheme does not start with "socks" as
  // an HTTP proxy.
  if (proxy->scheme != "http" && proxy->scheme != "https" && proxy->scheme != "socks5" &&
      proxy->scheme != "socks5h") {
    return Fail(ErrorKind::kInvalidInput,
                fmt::format("proxyconnect: unsupported proxy scheme \"{}\"", proxy->scheme));
  }
  return proxy;
}

}  // namespace

// Where a request goes: its URL's origin, directly or through a proxy. The
// key names the connections that can carry it.
struct Transport::Route {
  URL url;
  HostPort origin;
  std::optional<URL> proxy;
  std::string key;
  bool https() const { return url.scheme == "https"; }
  bool via_socks() const { return proxy && proxy->scheme.starts_with("socks"); }
  bool via_http_proxy() const { return proxy && !via_socks(); }
};

// The time limits of one request: each step's own limit, all within the
// request's overall bound.
struct Transport::Deadlines {
  // max() stands for no overall bound.
  ConnClock::time_point overall = ConnClock::time_point::max();

  ConnClock::time_point Within(milliseconds limit) const {
    // With a limit of 10 s and 4 s left overall, the step's deadline is 4 s from now.
    return std::min(ConnClock::now() + limit, overall);
  }
  // The same bound as a duration, for the dial: a limit of 30000 ms with 4000 ms left gives 4000,
  // and a bound already passed gives 0 rather than a negative time.
  milliseconds Left(milliseconds limit) const {
    if (overall == ConnClock::time_point::max()) return limit;
    const auto left = std::chrono::duration_cast<milliseconds>(overall - ConnClock::now());
    return std::max(milliseconds(0), std::min(limit, left));
  }
};

// One of conn and h2 is set, and the HTTP/2 session owns its connection. Destroying a lease
// without Release() drops the connection instead of pooling it.
struct Transport::Lease {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<wire::Http2Session> h2;
  bool reused = false;
};

struct Transport::Pool {
  struct Idle {
    std::string key;
    std::unique_ptr<Conn> conn;
    ConnClock::time_point since;
  };
  struct IdleH2 {
    std::unique_ptr<wire::Http2Session> session;
    ConnClock::time_point since;
  };

  std::mutex mu;
  SslCtxPtr ctx;                     // Guarded by mu; made on first use.
  // New entries go to the back, so the order runs from the oldest return to the latest.
  std::vector<Idle> idle;            // Guarded by mu.
  std::map<std::string, IdleH2> h2;  // Guarded by mu; not while in use.
};

// A session is resumed only under the trust it was verified with: resuming
// skips the chain check.
std::string Transport::SessionKey(const std::string& key) const {
  std::string trust = "system";
  if (options_.tls.root_pems) {
    trust = "pinned";
    for (const auto& pem : *options_.tls.root_pems) trust += "\n" + pem;
  } else {
    const SystemRoots roots = SystemRoots::FromEnvironment();
    trust += "\n" + roots.file + "\n" + roots.dir;
  }
  // The ALPN choice is part of the key, so a session made while offering h2 is not resumed by a
  // transport with HTTP/2 disabled.
  return fmt::format("{} alpn={}\n{}", key, options_.disable_http2 ? "h1" : "h2", trust);
}

Result<Transport::Lease> Transport::Acquire(const Route& route, const Deadlines& deadlines) {
  // Declared outside the locked block because it must outlive Open(), which gets only a raw
  // pointer and runs without the lock.
  SslSessionPtr resume;
  {
    std::lock_guard lock(pool_->mu);
    const auto now = ConnClock::now();
    const bool tls = route.https() || (route.proxy && route.proxy->scheme == "https");
    if (tls && !pool_->ctx) {
      auto ctx = NewClientContext(options_.tls, options_.disable_http2 ? kAlpnHttp1 : kAlpnH2);
      if (!ctx) return Forward(ctx);
      pool_->ctx = std::move(*ctx);
    }
    if (auto it = pool_->h2.find(route.key); it != pool_->h2.end()) {
      auto idle = std::move(it->second);
      // Taken out of the map before the checks: a usable, recent session moves to the lease, and
      // one that fails them is dropped here.
      pool_->h2.erase(it);
      if (idle.session->Usable() && now - idle.since <= options_.idle_conn_timeout) {
        return Lease{nullptr, std::move(idle.session), true};
      }
    }
    auto& idle = pool_->idle;
    // Sweeps the connections of all origins, not just this route's, so those of an origin no
    // longer asked for are also dropped.
    idle.erase(std::remove_if(idle.begin(), idle.end(),
                              [&](Pool::Idle& c) {
                                return now - c.since > options_.idle_conn_timeout ||
                                       c.conn->ClosedWhileIdle();
                              }),
               idle.end());
    // Walks backwards to take the connection returned last.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->key != route.key) continue;
      Lease lease{std::move(it->conn), nullptr, true};
      // A reverse iterator's base() points one past its element, so next(it).base() is the element
      // itself. The erase invalidates the iterators, hence the immediate return.
      idle.erase(std::next(it).base());
      return lease;
    }
    if (route.https()) resume = options_.session_cache->Find(SessionKey(route.key));
  }
  return Open(route, deadlines, resume.get());
}

// A new connection: TCP to the first hop, TLS to an https:// proxy, a tunnel
// (SOCKS5 for any request, CONNECT for an https request through an HTTP
// proxy), then TLS to the server.
Result<Transport::Lease> Transport::Open(const Route& route, const Deadlines& deadlines,
                                         SSL_SESSION* resume) {
  const HostPort first_hop = route.proxy ? Origin(*route.proxy) : route.origin;
  auto conn = Conn::Dial(
      first_hop, {deadlines.Left(options_.connect_timeout), options_.keep_alive, options_.resolve});
  if (!conn) return Forward(conn);
  // The context is made before a TLS connection is opened and never replaced.
  SSL_CTX* ctx = pool_->ctx.get();
  if (route.proxy && route.proxy->scheme == "https") {
    // The proxy speaks HTTP/1.1 CONNECT whatever the server will speak.
    const TlsPeer proxy_peer{route.proxy->Hostname(), nullptr, kAlpnHttp1};
    if (auto st = (*conn)->StartTLS(
            ctx, proxy_peer, deadlines.Within(options_.tls_handshake_timeout), kHandshakeTimeout);
        !st) {
      return Forward(st);
    }
  }
  if (route.via_socks()) {
    if (auto st = OpenSocksTunnel(**conn, *route.proxy, route.origin,
                                  deadlines.Within(options_.connect_timeout));
        !st) {
      return Forward(st);
    }
  } else if (route.proxy && route.https()) {
    // Only https needs the CONNECT tunnel; a plain http request is addressed to the HTTP proxy
    // itself, through outgoing.http_proxy in RoundTrip().
    if (auto st = OpenTunnel(**conn, *route.proxy, route.origin,
                             deadlines.Within(options_.connect_timeout));
        !st) {
      return Forward(st);
    }
  }
  if (!route.https()) return Lease{std::move(*conn), nullptr, false};
  if (auto st =
          (*conn)->StartTLS(ctx, TlsPeer{route.origin.host, resume, {}},
                            deadlines.Within(options_.tls_handshake_timeout), kHandshakeTimeout);
      !st) {
    return Forward(st);
  }
  // A server that picks http/1.1, or no protocol at all, is spoken to in HTTP/1.1.
  if ((*conn)->Alpn() != "h2") return Lease{std::move(*conn), nullptr, false};
  wire::Http2Health health{options_.http2_health.read_idle, options_.http2_health.ping_timeout};
  auto session = wire::Http2Session::Start(std::move(*conn), health);
  if (!session) return Forward(session);
  return Lease{nullptr, std::move(*session), false};
}

void Transport::Release(const Route& route, Lease lease) {
  Conn& conn = lease.h2 ? lease.h2->conn() : *lease.conn;
  std::lock_guard lock(pool_->mu);
  // For a plain http route the TLS seen here is the proxy's, and its session must not be kept
  // under the server's key.
  if (conn.ssl() != nullptr && route.https()) {
    // Taken after the exchange, not right after the handshake, because a TLS 1.3 server sends its
    // session tickets once the handshake is done. The handle holds its own reference.
    SslSessionPtr session(SSL_get1_session(conn.ssl()));
    if (session && SSL_SESSION_is_resumable(session.get()) == 1) {
      options_.session_cache->Keep(SessionKey(route.key), std::move(session));
    }
  }
  const auto now = ConnClock::now();
  if (lease.h2) {
    // One session is kept per key. If a parallel request has already returned one, this one is
    // dropped with the lease.
    if (lease.h2->Usable() && !pool_->h2.contains(route.key)) {
      pool_->h2[route.key] = Pool::IdleH2{std::move(lease.h2), now};
    }
    return;
  }
  const auto kept = std::count_if(pool_->idle.begin(), pool_->idle.end(),
                                  [&](const Pool::Idle& c) { return c.key == route.key; });
  // With 0 or 1 kept for this key the connection is added; with 2 it goes away with the lease.
  if (kept < kMaxIdlePerOrigin) {
    pool_->idle.push_back(Pool::Idle{route.key, std::move(lease.conn), now});
  }
}

// Makes at most two passes. Each takes its own lease, and a failed one is destroyed on leaving the
// pass, so a broken connection does not return to the pool.
Result<Response> Transport::Exchange(const Route& route, const wire::Outgoing& out, bool may_retry,
                                     const Deadlines& deadlines) {
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire(route, deadlines);
    if (!lease) return Forward(lease);
    // The answer's own bound starts when the request goes out on a
    // connection; nothing the server sends moves it.
    wire::Limits limits;
    // Computed again for a second attempt, but still capped by the request's overall bound.
    limits.deadline = deadlines.Within(options_.response_timeout);
    limits.max_body_bytes = options_.max_body_bytes;
    // A kept connection that the server had closed meanwhile fails before
    // any byte of the answer; only then, and only once, may the request go
    // again on a new connection.
    const bool retry_allowed = may_retry && lease->reused && attempt == 0;
    if (lease->h2) {
      auto response = lease->h2->RoundTrip(out, limits);
      if (!response) {
        // A timeout is not retried, nor is a failure after the answer has begun.
        if (retry_allowed && response.error().Is(ErrorKind::kNetwork) &&
            !lease->h2->AnswerStarted()) {
          continue;
        }
        return response;
      }
      // Read before Release() takes the lease away.
      response->tls_resumed = lease->h2->conn().Resumed();
      Release(route, std::move(*lease));
      return response;
    }
    bool nothing_read = false;
    auto result = wire::Http1RoundTrip(*lease->conn, out, limits, &nothing_read);
    if (!result) {
      if (retry_allowed && nothing_read && result.error().Is(ErrorKind::kNetwork)) continue;
      return Forward(result);
    }
    result->response.tls_resumed = lease->conn->Resumed();
    if (result->reusable) Release(route, std::move(*lease));
    return std::move(result->response);
  }
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

Transport::~Transport() = default;

Result<std::shared_ptr<Transport>> Transport::New(TransportOptions options) {
  // Without a cache from the caller, the transport gets its own; passing the same cache to several
  // transports lets them resume each other's sessions.
  if (!options.session_cache) options.session_cache = std::make_shared<TLSSessionCache>();
  return std::shared_ptr<Transport>(new Transport(std::move(options)));
}

Result<Response> Transport::RoundTrip(const Request& request) {
  Deadlines deadlines;
  if (options_.request_timeout.count() > 0) {
    // The clock starts before the proxy is chosen, and the bound covers both attempts. A
    // request_timeout of zero or less leaves the request without an overall bound.
    deadlines.overall = ConnClock::now() + options_.request_timeout;
  }
  auto url = ParseRequestURL(request.url);
  if (!url) return Forward(url);
  auto proxy = ChooseProxy(options_.proxy, *url);
  if (!proxy) return Forward(proxy);
  Route route{*url, Origin(*url), std::move(*proxy), ""};
  route.key = fmt::format("{}://{}:{}", url->scheme, route.origin.host, route.origin.port);
  if (route.proxy) route.key += " via " + route.proxy->String();

  // Decompression is done only if the caller left the encoding to the transport. One who sets
  // Accept-Encoding gets the body as sent, and a Range answer may be a fragment that cannot be
  // unpacked alone.
  const bool decode_gzip = !options_.disable_compression &&
                           !request.header.Has("Accept-Encoding") && !request.header.Has("Range");
  OutgoingOptions outgoing{decode_gzip, nullptr};
  // Points into route, which outlives the call to MakeOutgoing().
  if (route.via_http_proxy() && !route.https()) outgoing.http_proxy = &*route.proxy;
  auto out = MakeOutgoing(request, *url, outgoing);
  if (!out) return Forward(out);
  // Repeating a GET or HEAD without a body is harmless even if the server had acted on the first;
  // other requests are sent once.
  const bool may_retry = (request.method == "GET" || request.method == "HEAD") && !request.body;

  auto response = Exchange(route, *out, may_retry, deadlines);
  if (!response) return response;
  // An empty body, as in the answer to a HEAD, is not valid gzip and is passed on with its headers
  // unchanged.
  if (decode_gzip && !response->body.empty() &&
      EqualFold(response->header.Get("Content-Encoding"), "gzip")) {
    // The body limit is applied again, because a small compressed body can unpack to a far larger
    // one.
    auto plain = Gunzip(response->body, options_.max_body_bytes);
    if (!plain) return Forward(plain);
    response->body = std::move(*plain);
    // The body has been decompressed: its encoding and length no longer apply.
    response->header.Del("Content-Encoding");
    response->header.Del("Content-Length");
  }
  return response;
}

}  // namespace platform::net
