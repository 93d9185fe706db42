/*
 * Sends HTTP requests over its own sockets and TLS, keeping connections and TLS sessions for later
 * ones. RoundTrip picks the proxy, hands what it does not speak to libcurl and builds the header
 * fields; Exchange then takes a lease from Acquire, runs HTTP/2 or HTTP/1.1 on it and gives it
 * back through Release. A leased connection is out of the pool, so one request has it to itself.
 * The pool's mutex is not held while dialling or exchanging. A failed exchange does not reach
 * Release, so its connection is dropped.
 */
#include "platform/net/native_transport.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>

#include "platform/encoding/base64.h"
#include "platform/net/conn.h"
#include "platform/net/openssl_loader.h"
#include "platform/net/roots.h"
#include "platform/net/url.h"
#include "platform/net/wire.h"

namespace platform::net {

namespace {

constexpr const char* kHandshakeTimeout = "net/http: TLS handshake timeout";
// ALPN lists in wire form, each name after a length byte (2 for h2, 8 for http/1.1), in order of
// preference.
constexpr std::string_view kAlpnH2 = "\x02h2\x08http/1.1";
constexpr std::string_view kAlpnHttp1 = "\x08http/1.1";
// Kept HTTP/1.1 connections per origin; more are closed after their request.
constexpr long kMaxIdlePerOrigin = 2;

struct SessionFree {
  void operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
};
using SessionPtr = std::unique_ptr<SSL_SESSION, SessionFree>;

bool MethodSendsLength(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// host:port with the scheme's default port filled in.
HostPort Origin(const URL& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  return {url.Hostname(), port};
}

std::string RequestTarget(const URL& url) {
  std::string target = url.path.empty() ? "/" : url.path;
  if (!url.raw_query.empty() || url.force_query) target += "?" + url.raw_query;
  return target;
}

// Opens a tunnel to `target` through an http:// proxy.
Status Connect(Conn& conn, const URL& proxy, const HostPort& target,
               std::chrono::milliseconds timeout) {
  // An IPv6 host needs brackets to keep its colons apart from the port: ::1 and 443 give
  // [::1]:443.
  const std::string authority = target.host.find(':') != std::string::npos
                                    ? fmt::format("[{}]:{}", target.host, target.port)
                                    : fmt::format("{}:{}", target.host, target.port);
  std::string request =
      fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: kubectl-veltra\r\n", authority);
  if (!proxy.userinfo.empty()) {
    request += fmt::format("Proxy-Authorization: Basic {}\r\n",
                           encoding::EncodeStdBase64(Unescape(proxy.userinfo)));
  }
  request += "\r\n";
  // One deadline covers the write and all reads, so a proxy that trickles its answer cannot
  // stretch the wait.
  const auto deadline = ConnClock::now() + timeout;
  if (auto st = conn.WriteAll(request, deadline); !st) return st;
  // The proxy's answer ends with a blank line; the server speaks only after
  // the client's first TLS message, so nothing past it can have arrived.
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    char buf[1024];
    std::size_t got = 0;
    std::string error;
    switch (conn.ReadSome(buf, sizeof buf, &got, deadline, &error)) {
      case Conn::Read::kData:
        answer.append(buf, got);
        if (answer.size() > 64 * 1024) return Fail("proxyconnect tcp: answer too long");
        break;
      case Conn::Read::kEnd:
        return Fail("proxyconnect tcp: unexpected EOF");
      case Conn::Read::kTimeout:
        return Fail("proxyconnect tcp: i/o timeout");
      case Conn::Read::kFailed:
        return Fail("proxyconnect tcp: " + error);
    }
  }
  const std::string status_line = answer.substr(0, answer.find("\r\n"));
  const auto space = status_line.find(' ');
  // What follows the first space is both checked and used as the error: "HTTP/1.1 407 Proxy
  // Authentication Required" fails with "407 Proxy Authentication Required".
  const std::string status = space == std::string::npos ? "" : status_line.substr(space + 1);
  if (!status.starts_with("200")) return Fail(status.empty() ? "proxyconnect: bad answer" : status);
  return {};
}

// Undoes gzip, with the same cap as the body on the wire.
Result<std::string> Gunzip(const std::string& in, std::size_t cap) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return Fail("gzip: cannot start");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[16384];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    // Checked after each block of at most 16384 bytes, so a small body that inflates hugely stops
    // soon after the cap. Setting rc ends the loop and still passes through inflateEnd.
    if (out.size() > cap) rc = Z_MEM_ERROR;
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  if (out.size() > cap) return Fail(fmt::format("http: response body larger than {} bytes", cap));
  // Input that runs out before the gzip trailer ends in Z_BUF_ERROR and is refused here, so a cut
  // body is not returned as if it were whole.
  if (rc != Z_STREAM_END) return Fail("gzip: invalid compressed data");
  return out;
}

}  // namespace

// State shared by concurrent requests, under mu. Whatever is in idle or h2 is not in use: Acquire
// moves it out and Release moves it back, so a connection has one owner at a time.
struct NativeTransport::Pool {
  struct Idle {
    std::string key;
    std::unique_ptr<Conn> conn;
    ConnClock::time_point since;
  };

  std::mutex mu;
  SslCtxPtr ctx;                       // made on first use
  std::shared_ptr<X509_STORE> pinned;  // the store of tls.root_pems
  std::vector<Idle> idle;
  struct IdleH2 {
    std::unique_ptr<wire::Http2Session> session;
    ConnClock::time_point since;
  };
  std::map<std::string, IdleH2> h2;  // not while in use
  std::shared_ptr<CurlTransport> via_tls_proxy;
};

// A session is resumed only under the trust it was verified with: resuming
// skips the chain check.
std::string NativeTransport::SessionKey(const std::string& key) const {
  // The trust is spelled out in the key: the pinned PEMs in full, or the file and directory of the
  // system roots as found at this call, so a change there misses the older sessions.
  std::string trust = "system";
  if (options_.tls.root_pems) {
    trust = "pinned";
    for (const auto& pem : *options_.tls.root_pems) trust += "\n" + pem;
  } else {
    const SystemRoots roots = SystemRoots::FromEnvironment();
    trust += "\n" + roots.file + "\n" + roots.dir;
  }
  return fmt::format("native {} alpn={}\n{}", key, options_.disable_http2 ? "h1" : "h2", trust);
}

// Gives a ready connection for key, kept or new: HTTP/2 is looked for first, then HTTP/1.1, then a
// fresh one is dialled. The caller owns the lease; its last field tells Exchange that the
// connection was used before, which allows a retry. A proxy passed here must be plain http with an
// https target, as RoundTrip makes sure.
Result<NativeTransport::Lease> NativeTransport::Acquire(const std::string& key, const URL& url,
                                                        const std::optional<URL>& proxy) {
  const HostPort origin = Origin(url);
  const bool https = url.scheme == "https";
  SessionPtr resume;
  {
    std::lock_guard lock(pool_->mu);
    const auto now = ConnClock::now();
    // Made once and not replaced afterwards, which is why StartTLS below can use pool_->ctx
    // without the lock. A failure stores no context, so the next request tries again.
    if (https && !pool_->ctx) {
      if (!openssl::Load()) return Fail("tls: libssl.so.3 could not be loaded");
      if (options_.tls.root_pems && !options_.tls.root_pems->empty() && !pool_->pinned) {
        auto store = roots::PinnedStore(*options_.tls.root_pems);
        if (!store) return std::unexpected(store.error());
        pool_->pinned = std::move(*store);
      }
      auto ctx = NewClientContext(options_.tls, pool_->pinned.get(),
                                  options_.disable_http2 ? kAlpnHttp1 : kAlpnH2);
      if (!ctx) return std::unexpected(ctx.error());
      pool_->ctx = std::move(*ctx);
    }
    if (auto it = pool_->h2.find(key); it != pool_->h2.end()) {
      auto idle = std::move(it->second);
      // Taken out before the check, so a dead or expired session is dropped here, and a parallel
      // request to the same origin opens its own.
      pool_->h2.erase(it);
      if (idle.session->Usable() && now - idle.since <= options_.idle_conn_timeout) {
        return Lease{nullptr, std::move(idle.session), true};
      }
    }
    auto& idle = pool_->idle;
    idle.erase(std::remove_if(idle.begin(), idle.end(),
                              [&](Pool::Idle& c) {
                                return now - c.since > options_.idle_conn_timeout ||
                                       c.conn->ClosedWhileIdle();
                              }),
               idle.end());
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
      if (it->key != key) continue;
      Lease lease{std::move(it->conn), nullptr, true};
      // The search runs from the back, where the latest release is. A reverse iterator's base()
      // points one past its element, hence the step: for the last of 3, std::next(it).base() is
      // index 2.
      idle.erase(std::next(it).base());
      return lease;
    }
    if (https) resume.reset(options_.session_cache->Find(SessionKey(key)));
  }

  const HostPort first_hop = proxy ? Origin(*proxy) : origin;
  auto conn =
      Conn::Dial(first_hop, {options_.connect_timeout, options_.keep_alive, options_.resolve});
  if (!conn) return std::unexpected(conn.error());
  if (proxy) {
    if (auto st = Connect(**conn, *proxy, origin, options_.connect_timeout); !st) {
      return std::unexpected(st.error());
    }
  }
  if (!https) return Lease{std::move(*conn), nullptr, false};
  const auto deadline = ConnClock::now() + options_.tls_handshake_timeout;
  if (auto st = (*conn)->StartTLS(pool_->ctx.get(), origin.host, resume.get(), deadline,
                                  kHandshakeTimeout);
      !st) {
    return std::unexpected(st.error());
  }
  if ((*conn)->Alpn() != "h2") return Lease{std::move(*conn), nullptr, false};
  wire::Http2Health health{options_.http2_health.read_idle, options_.http2_health.ping_timeout};
  auto session = wire::Http2Session::Start(std::move(*conn), health);
  if (!session) return std::unexpected(session.error());
  return Lease{nullptr, std::move(*session), false};
}

// Takes a lease after a complete exchange. What is not put back in the pool goes away with lease
// when the function returns.
void NativeTransport::Release(const std::string& key, Lease lease) {
  Conn& conn = lease.h2 ? lease.h2->conn() : *lease.conn;
  std::lock_guard lock(pool_->mu);
  if (conn.ssl() != nullptr) {
    // Read after the exchange because TLS 1.3 servers send tickets once the handshake is over.
    // SSL_get1_session adds a reference, and release() passes it to the cache.
    SessionPtr session(SSL_get1_session(conn.ssl()));
    if (session && SSL_SESSION_is_resumable(session.get()) == 1) {
      options_.session_cache->Keep(SessionKey(key), session.release());
    }
  }
  const auto now = ConnClock::now();
  if (lease.h2) {
    // Two parallel requests may each have opened a session for this key; the first one back stays.
    if (lease.h2->Usable() && !pool_->h2.contains(key)) {
      pool_->h2[key] = Pool::IdleH2{std::move(lease.h2), now};
    }
    return;
  }
  const auto kept = std::count_if(pool_->idle.begin(), pool_->idle.end(),
                                  [&](const Pool::Idle& c) { return c.key == key; });
  if (kept < kMaxIdlePerOrigin) pool_->idle.push_back(Pool::Idle{key, std::move(lease.conn), now});
}

Result<Response> NativeTransport::Exchange(const URL& url, const std::optional<URL>& proxy,
                                           const wire::Outgoing& out) {
  const HostPort origin = Origin(url);
  std::string key = fmt::format("{}://{}:{}", url.scheme, origin.host, origin.port);
  if (proxy) key += " via " + proxy->host;
  // One deadline for the whole request, retries included.
  wire::Limits limits;
  // Time spent in Acquire counts too, though dialling and the handshake keep to their own
  // timeouts.
  limits.deadline = ConnClock::now() + options_.response_timeout;
  limits.max_body_bytes = options_.max_body_bytes;
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire(key, url, proxy);
    if (!lease) return std::unexpected(lease.error());
    if (lease->h2) {
      auto response = lease->h2->RoundTrip(out, limits);
      if (!response) {
        // A kept connection that the server had closed meanwhile.
        const std::string& why = response.error().Text();
        if (lease->reused && attempt == 0 &&
            (why == "unexpected EOF" || why.starts_with("write:"))) {
          continue;
        }
        return response;
      }
      // Has to be read before Release, which takes the session away.
      response->tls_resumed = lease->h2->conn().Resumed();
      Release(key, std::move(*lease));
      return response;
    }
    bool nothing_read = false;
    auto result = wire::Http1RoundTrip(*lease->conn, out, limits, &nothing_read);
    if (!result) {
      // Only a kept connection that gave no byte is tried again, and just once. After part of an
      // answer was read, the error goes to the caller.
      if (lease->reused && nothing_read && attempt == 0) continue;
      return std::unexpected(result.error());
    }
    result->response.tls_resumed = lease->conn->Resumed();
    if (result->reusable) {
      Release(key, std::move(*lease));
    }
    return std::move(result->response);
  }
}

NativeTransport::NativeTransport(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {}

// Defined here, where Pool is a complete type, so that its owning pointer can delete it.
NativeTransport::~NativeTransport() = default;

Result<std::shared_ptr<NativeTransport>> NativeTransport::New(TransportOptions options) {
  // Acquire and Release use the cache without a check, so it has to be set before construction.
  if (!options.session_cache) options.session_cache = std::make_shared<TLSSessionCache>();
  return std::shared_ptr<NativeTransport>(new NativeTransport(std::move(options)));
}

Result<Response> NativeTransport::RoundTrip(const Request& request) {
  auto url = ParseRequestURL(request.url);
  if (!url) return std::unexpected(url.error());
  std::optional<URL> proxy;
  if (options_.proxy) {
    auto chosen = options_.proxy(*url);
    if (!chosen) return std::unexpected(chosen.error());
    if (*chosen) {
      auto parsed = ParseURL(**chosen);
      if (!parsed) return std::unexpected(parsed.error());
      proxy = std::move(*parsed);
    }
  }
  // Leave what this transport does not speak to libcurl: TLS to the proxy
  // itself, and plain-text requests in a proxy's absolute form.
  if (proxy && (proxy->scheme != "http" || url->scheme != "https")) {
    std::shared_ptr<CurlTransport> curl;
    {
      std::lock_guard lock(pool_->mu);
      if (!pool_->via_tls_proxy) {
        auto made = CurlTransport::New(options_);
        if (!made) return std::unexpected(made.error());
        pool_->via_tls_proxy = std::move(*made);
      }
      curl = pool_->via_tls_proxy;
    }
    return curl->RoundTrip(request);
  }

  // Gzip is asked for, and undone, just when the caller left the choice open. A caller's own
  // Accept-Encoding gets the body as sent, and a Range would count compressed bytes.
  const bool decode_gzip = !options_.disable_compression &&
                           !request.header.Has("Accept-Encoding") && !request.header.Has("Range");
  wire::Outgoing out;
  out.method = request.method;
  out.scheme = url->scheme;
  out.authority = request.header.Has("Host") ? request.header.Get("Host") : url->host;
  out.target = RequestTarget(*url);
  out.body = &request.body;
  for (const auto& [name, values] : request.header.entries()) {
    if (name == "Host") continue;
    for (const auto& v : values) out.fields.emplace_back(name, v);
  }
  if (!request.header.Has("User-Agent")) out.fields.emplace_back("User-Agent", "kubectl-veltra");
  if (decode_gzip) out.fields.emplace_back("Accept-Encoding", "gzip");
  // A POST without a body sends 0, a GET without one sends no length, and a GET with 5 bytes sends
  // 5. A length set by the caller is left alone.
  if ((request.body || MethodSendsLength(request.method)) &&
      !request.header.Has("Content-Length")) {
    out.fields.emplace_back("Content-Length",
                            std::to_string(request.body ? request.body->size() : 0));
  }
  if (auto st = wire::CheckFields(out.fields); !st) return std::unexpected(st.error());

  auto response = Exchange(*url, proxy, out);
  if (!response) return response;
  // An empty body, as after HEAD, is skipped: it has no gzip header and Gunzip would refuse it.
  if (decode_gzip && !response->body.empty() &&
      response->header.Get("Content-Encoding") == "gzip") {
    auto plain = Gunzip(response->body, options_.max_body_bytes);
    if (!plain) return std::unexpected(plain.error());
    response->body = std::move(*plain);
    // The body has been decompressed: its encoding and length no longer apply.
    response->header.Del("Content-Encoding");
    response->header.Del("Content-Length");
  }
  return response;
}

}  // namespace platform::net
