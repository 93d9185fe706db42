#include "platform/transport/transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>

#include "platform/nethttp/url.h"
#include "platform/transport/internal/conn.h"
#include "platform/transport/internal/early.h"
#include "platform/transport/internal/gzip.h"
#include "platform/transport/internal/outgoing.h"
#include "platform/transport/internal/route.h"
#include "platform/transport/internal/session_cache.h"
#include "platform/transport/internal/wire.h"

namespace platform::transport {

namespace {

// Kept HTTP/1.1 connections per origin; more are closed after their request.
constexpr long kMaxIdlePerOrigin = 2;

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Lease {
  std::unique_ptr<internal::Conn> conn;
  std::unique_ptr<internal::wire::Http2Session> h2;
  bool reused = false;
};

struct Pool {
  struct Idle {
    std::string key;
    std::unique_ptr<internal::Conn> conn;
    internal::ConnClock::time_point since;
  };
  struct IdleH2 {
    std::unique_ptr<internal::wire::Http2Session> session;
    internal::ConnClock::time_point since;
  };

  std::mutex mu;
  trust::SslCtxPtr ctx;              // Guarded by mu; made on first use.
  std::vector<Idle> idle;            // Guarded by mu.
  std::map<std::string, IdleH2> h2;  // Guarded by mu; not while in use.
  EarlyConnectionPtr early;          // Guarded by mu; until a request takes it.
};

}  // namespace

struct Transport::Impl {
  explicit Impl(TransportOptions transport_options) : options(std::move(transport_options)) {}

  Result<nethttp::Response> RoundTrip(const nethttp::Request& request);
  // A connection for one request along its route: a kept one, the early
  // one, or new.
  Result<Lease> Acquire(const internal::Route& route, const internal::Deadlines& deadlines);
  // The early connection, finished and verified, when it goes the route's
  // way; null otherwise.
  std::unique_ptr<internal::Conn> TakeEarly(const internal::Route& route, SSL_CTX* ctx,
                                            const internal::Deadlines& deadlines);
  // A lease of a new connection whose handshakes are done: HTTP/2 when the
  // server chose it by ALPN.
  Result<Lease> LeaseOf(std::unique_ptr<internal::Conn> conn);
  Result<Lease> Open(const internal::Route& route, SSL_CTX* ctx,
                     const internal::Deadlines& deadlines, SSL_SESSION* resume);
  // Keeps the connection for the next request, and its TLS session to resume.
  void Release(const internal::Route& route, Lease lease);
  std::string SessionKey(const std::string& key) const;
  // Sends `out` along the route; `may_retry`: the request is idempotent and
  // has no body, so it may go once more on a new connection.
  Result<nethttp::Response> Exchange(const internal::Route& route,
                                     const internal::wire::Outgoing& out, bool may_retry,
                                     const internal::Deadlines& deadlines);

  TransportOptions options;
  Pool pool;
};

// A session is resumed only under the trust it was verified with: resuming
// skips the chain check.
std::string Transport::Impl::SessionKey(const std::string& key) const {
  std::string trust = "system";
  if (options.tls.root_pems) {
    trust = "pinned";
    for (const auto& pem : *options.tls.root_pems) trust += "\n" + pem;
  } else {
    const trust::SystemRoots roots = trust::SystemRoots::FromEnvironment(*options.env);
    trust += "\n" + roots.file + "\n" + roots.dir;
  }
  return fmt::format("{} alpn={}\n{}", key, options.disable_http2 ? "h1" : "h2", trust);
}

Result<Lease> Transport::Impl::Acquire(const internal::Route& route,
                                       const internal::Deadlines& deadlines) {
  trust::SslSessionPtr resume;
  SSL_CTX* ctx = nullptr;  // made before a TLS connection is opened, never replaced
  {
    std::lock_guard lock(pool.mu);
    const auto now = internal::ConnClock::now();
    const bool tls = route.https() || route.tls_to_proxy();
    if (tls && !pool.ctx) {
      auto made =
          internal::NewClientContext(options.tls, internal::AlpnOffer(options), *options.env);
      if (!made) return Forward(made);
      pool.ctx = std::move(*made);
    }
    ctx = pool.ctx.get();
    if (auto it = pool.h2.find(route.key); it != pool.h2.end()) {
      auto idle = std::move(it->second);
      pool.h2.erase(it);
      if (idle.session->Usable() && now - idle.since <= options.idle_conn_timeout) {
        return Lease{nullptr, std::move(idle.session), true};
      }
    }
    auto& idle = pool.idle;
    idle.erase(std::remove_if(idle.begin(), idle.end(),
                              [&](Pool::Idle& c) {
                                return now - c.since > options.idle_conn_timeout ||
                                       c.conn->ClosedWhileIdle();
                              }),
               idle.end());
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->key != route.key) continue;
      Lease lease{std::move(it->conn), nullptr, true};
      idle.erase(std::next(it).base());
      return lease;
    }
    if (route.https()) resume = options.session_cache->impl().Find(SessionKey(route.key));
  }
  if (auto early = TakeEarly(route, ctx, deadlines)) return LeaseOf(std::move(early));
  return Open(route, ctx, deadlines, resume.get());
}

std::unique_ptr<internal::Conn> Transport::Impl::TakeEarly(const internal::Route& route,
                                                           SSL_CTX* ctx,
                                                           const internal::Deadlines& deadlines) {
  EarlyConnectionPtr early;
  {
    std::lock_guard lock(pool.mu);
    if (!pool.early || pool.early->route().key != route.key) return nullptr;
    early = std::move(pool.early);
  }
  // The context is made before a TLS connection is opened and never replaced.
  auto conn =
      early->Finish(SSL_CTX_get_cert_store(ctx), deadlines.Within(options.tls_handshake_timeout));
  // Once open it waited like a kept connection, and is given up like one.
  if (!conn || internal::ConnClock::now() - early->hello_sent() > options.idle_conn_timeout ||
      conn->ClosedWhileIdle()) {
    return nullptr;
  }
  return conn;
}

Result<Lease> Transport::Impl::LeaseOf(std::unique_ptr<internal::Conn> conn) {
  if (conn->Alpn() != "h2") return Lease{std::move(conn), nullptr, false};
  internal::wire::Http2Health health{options.http2_health.read_idle,
                                     options.http2_health.ping_timeout};
  auto session = internal::wire::Http2Session::Start(std::move(conn), health);
  if (!session) return Forward(session);
  return Lease{nullptr, std::move(*session), false};
}

// A new connection: the way to the server (OpenPath), then TLS to it.
Result<Lease> Transport::Impl::Open(const internal::Route& route, SSL_CTX* ctx,
                                    const internal::Deadlines& deadlines, SSL_SESSION* resume) {
  auto conn = internal::OpenPath(route, options, ctx, deadlines);
  if (!conn) return Forward(conn);
  if (!route.https()) return Lease{std::move(*conn), nullptr, false};
  if (auto st = (*conn)->StartTLS(ctx, internal::TlsPeer{route.origin.host, resume, {}},
                                  deadlines.Within(options.tls_handshake_timeout),
                                  internal::kHandshakeTimeout);
      !st) {
    return Forward(st);
  }
  return LeaseOf(std::move(*conn));
}

void Transport::Impl::Release(const internal::Route& route, Lease lease) {
  internal::Conn& conn = lease.h2 ? lease.h2->conn() : *lease.conn;
  std::lock_guard lock(pool.mu);
  if (conn.ssl() != nullptr && route.https()) {
    trust::SslSessionPtr session(SSL_get1_session(conn.ssl()));
    if (session && SSL_SESSION_is_resumable(session.get()) == 1) {
      options.session_cache->impl().Keep(SessionKey(route.key), std::move(session));
    }
  }
  const auto now = internal::ConnClock::now();
  if (lease.h2) {
    if (lease.h2->Usable() && !pool.h2.contains(route.key)) {
      pool.h2[route.key] = Pool::IdleH2{std::move(lease.h2), now};
    }
    return;
  }
  const auto kept = std::count_if(pool.idle.begin(), pool.idle.end(),
                                  [&](const Pool::Idle& c) { return c.key == route.key; });
  if (kept < kMaxIdlePerOrigin) {
    pool.idle.push_back(Pool::Idle{route.key, std::move(lease.conn), now});
  }
}

Result<nethttp::Response> Transport::Impl::Exchange(const internal::Route& route,
                                                    const internal::wire::Outgoing& out,
                                                    bool may_retry,
                                                    const internal::Deadlines& deadlines) {
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire(route, deadlines);
    if (!lease) return Forward(lease);
    // The answer's own bound starts when the request goes out on a
    // connection; nothing the server sends moves it.
    internal::wire::Limits limits;
    limits.deadline = deadlines.Within(options.response_timeout);
    limits.max_body_bytes = options.max_body_bytes;
    // A kept connection that the server had closed meanwhile fails before
    // any byte of the answer; only then, and only once, may the request go
    // again on a new connection.
    const bool retry_allowed = may_retry && lease->reused && attempt == 0;
    if (lease->h2) {
      auto response = lease->h2->RoundTrip(out, limits);
      if (!response) {
        if (retry_allowed && response.error().Is(ErrorKind::kNetwork) &&
            !lease->h2->AnswerStarted()) {
          continue;
        }
        return response;
      }
      response->tls_resumed = lease->h2->conn().Resumed();
      Release(route, std::move(*lease));
      return response;
    }
    bool nothing_read = false;
    auto result = internal::wire::Http1RoundTrip(*lease->conn, out, limits, &nothing_read);
    if (!result) {
      if (retry_allowed && nothing_read && result.error().Is(ErrorKind::kNetwork)) continue;
      return Forward(result);
    }
    result->response.tls_resumed = lease->conn->Resumed();
    if (result->reusable) Release(route, std::move(*lease));
    return std::move(result->response);
  }
}

Transport::Transport(TransportOptions options, EarlyConnectionPtr early)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->pool.early = std::move(early);
}

Transport::~Transport() = default;

Result<std::shared_ptr<Transport>> Transport::New(TransportOptions options,
                                                  EarlyConnectionPtr early) {
  if (!options.session_cache) options.session_cache = std::make_shared<TLSSessionCache>();
  // A connection that offered other protocols than this transport would is
  // not one of its own.
  if (early && early->alpn() != internal::AlpnOffer(options)) early.reset();
  return std::shared_ptr<Transport>(new Transport(std::move(options), std::move(early)));
}

Result<nethttp::Response> Transport::RoundTrip(const nethttp::Request& request) {
  return impl_->RoundTrip(request);
}

Result<nethttp::Response> Transport::Impl::RoundTrip(const nethttp::Request& request) {
  internal::Deadlines deadlines;
  if (options.request_timeout.count() > 0) {
    deadlines.overall = internal::ConnClock::now() + options.request_timeout;
  }
  if (auto checked = nethttp::CheckRequestURL(request.url); !checked) return Forward(checked);
  auto routed = internal::RouteTo(request.url, options.proxy);
  if (!routed) return Forward(routed);
  const internal::Route& route = *routed;

  const bool decode_gzip = !options.disable_compression && !request.header.Has("Accept-Encoding") &&
                           !request.header.Has("Range");
  internal::OutgoingOptions outgoing{decode_gzip, nullptr};
  if (route.via_http_proxy() && !route.https()) outgoing.http_proxy = &*route.proxy;
  auto out = internal::MakeOutgoing(request, outgoing);
  if (!out) return Forward(out);
  const bool may_retry = (request.method == "GET" || request.method == "HEAD") && !request.body;

  auto response = Exchange(route, *out, may_retry, deadlines);
  if (!response) return response;
  if (decode_gzip && !response->body.empty() &&
      EqualFold(response->header.Get("Content-Encoding"), "gzip")) {
    auto plain = internal::Gunzip(response->body, options.max_body_bytes);
    if (!plain) return Forward(plain);
    response->body = std::move(*plain);
    // The body has been decompressed: its encoding and length no longer apply.
    response->header.Del("Content-Encoding");
    response->header.Del("Content-Length");
  }
  return response;
}

}  // namespace platform::transport
