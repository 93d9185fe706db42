#include "platform/net/transport.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "platform/log/log.h"
#include "platform/net/curl_util.h"
#include "platform/net/roots.h"
#include "platform/net/url.h"

namespace platform::net {

using curl::Clock;

namespace {

// One request on one handle: what the callbacks collect and decide.
struct Transfer {
  const TransportOptions* options = nullptr;
  CURL* handle = nullptr;
  bool https = false;
  curl::ConnectState connect;
  Response response;
  bool status_seen = false;
  std::string last_header;  // for folded continuation lines
  bool body_too_large = false;
  std::string abort_reason;
  // Idle tracking, active once the request is on the wire.
  bool on_wire = false;
  Clock::time_point last_activity;
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;
};

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "HTTP/1.1 200 OK" starts a new response (interim 1xx answers come first).
void StartResponse(Transfer& t, std::string_view line) {
  t.status_seen = true;
  SSL* ssl = curl::ConnectionSSL(t.handle);
  t.response.tls_resumed = ssl != nullptr && SSL_session_reused(ssl) == 1;
  t.response.header = Header();
  t.last_header.clear();
  const auto space = line.find(' ');
  t.response.status = space == std::string_view::npos ? "" : std::string(line.substr(space + 1));
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t.last_activity = Clock::now();
  std::string_view raw(data, len);
  if (raw.starts_with("HTTP/")) {
    StartResponse(t, TrimSpace(raw));
  } else if ((raw.starts_with(' ') || raw.starts_with('\t')) && !t.last_header.empty()) {
    auto* values = t.response.header.Values(t.last_header);
    if (values != nullptr && !values->empty()) {
      auto list = *values;
      list.back() += " " + std::string(TrimSpace(raw));
      t.response.header.Del(t.last_header);
      for (auto& v : list) t.response.header.Add(t.last_header, std::move(v));
    }
  } else if (const auto colon = raw.find(':'); colon != std::string_view::npos) {
    t.last_header = std::string(TrimSpace(raw.substr(0, colon)));
    t.response.header.Add(t.last_header, std::string(TrimSpace(raw.substr(colon + 1))));
  }
  return len;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& t = *static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  t.last_activity = Clock::now();
  if (t.response.body.size() + len > t.options->max_body_bytes) {
    t.body_too_large = true;
    return 0;
  }
  t.response.body.append(data, len);
  return len;
}

// Whether the connection in use negotiated h2. ALPN tells already while the
// request waits for its answer, when curl does not report a version yet.
bool SpeaksHTTP2(CURL* handle) {
  SSL* ssl = curl::ConnectionSSL(handle);
  if (ssl == nullptr) return false;
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  return length == 2 && protocol[0] == 'h' && protocol[1] == '2';
}

bool HealthCheckApplies(const Transfer& t) {
  if (t.options->disable_http2 || t.options->http2_health.read_idle.count() <= 0) return false;
  return SpeaksHTTP2(t.handle);
}

// The time limits that curl cannot express: the TLS handshake on its own, and
// how long a request on the wire may go without hearing anything.
int OnProgress(void* clientp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& t = *static_cast<Transfer*>(clientp);
  const auto now = Clock::now();
  if (t.https && curl::HandshakeOverdue(t.handle, t.connect, t.options->tls_handshake_timeout)) {
    t.abort_reason = "net/http: TLS handshake timeout";
    return 1;
  }
  if (!t.on_wire) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t.handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) return 0;
    t.on_wire = true;
    t.last_activity = std::max(t.last_activity, now);
  }
  if (up != t.last_up || down != t.last_down) {
    t.last_up = up;
    t.last_down = down;
    t.last_activity = now;
  }
  auto limit = t.options->response_timeout;
  const bool health = HealthCheckApplies(t);
  if (health) {
    const auto& h = t.options->http2_health;
    limit = std::min<milliseconds>(limit, h.read_idle + h.ping_timeout);
  }
  if (now - t.last_activity <= limit) return 0;
  if (health) {
    t.abort_reason = "http2: client connection lost";
  } else {
    t.abort_reason = t.status_seen ? "net/http: timeout reading the response body"
                                   : "net/http: timeout awaiting response headers";
  }
  return 1;
}

bool MethodSendsLength(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

std::string HeaderLine(const std::string& name, const std::string& value) {
  return value.empty() ? name + ";" : name + ": " + value;
}

// The request's header lines, plus the blank ones that keep curl from adding
// defaults a Go client would not send.
curl::Slist HeaderList(const Request& request) {
  curl_slist* list = nullptr;
  for (const auto& [name, values] : request.header.entries()) {
    for (const auto& v : values) list = curl_slist_append(list, HeaderLine(name, v).c_str());
  }
  if (!request.header.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (!request.header.Has("Content-Type")) list = curl_slist_append(list, "Content-Type:");
  if (!request.header.Has("Expect")) list = curl_slist_append(list, "Expect:");
  return curl::Slist(list);
}

void SetMethodAndBody(curl::Options& opts, const Request& request) {
  const std::string& method = request.method;
  if (request.body || MethodSendsLength(method)) {
    // curl does not copy the body: it must point into the caller's request.
    const char* data = request.body ? request.body->data() : "";
    const std::size_t size = request.body ? request.body->size() : 0;
    opts.Set(CURLOPT_POST, 1L)
        .Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size))
        .Set(CURLOPT_POSTFIELDS, data);
    if (method != "POST") opts.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    opts.Set(CURLOPT_NOBODY, 1L);
  } else {
    opts.Set(CURLOPT_HTTPGET, 1L);
    if (method != "GET") opts.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void SetTimeLimits(curl::Options& opts, const TransportOptions& o) {
  opts.Set(CURLOPT_CONNECTTIMEOUT_MS,
           static_cast<long>((o.connect_timeout + o.tls_handshake_timeout).count()))
      .Set(CURLOPT_MAXAGE_CONN,
           static_cast<long>(
               std::chrono::duration_cast<std::chrono::seconds>(o.idle_conn_timeout).count()))
      .Set(CURLOPT_TCP_KEEPALIVE, 1L)
      .Set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keep_alive.count()))
      .Set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keep_alive.count()));
}

std::string ProtoText(CURL* handle) {
  long version = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "HTTP/1.0";
    case CURL_HTTP_VERSION_2_0:
      return "HTTP/2";
    case CURL_HTTP_VERSION_3:
      return "HTTP/3";
    default:
      return "HTTP/1.1";
  }
}

bool SpeaksHTTP2() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && (info->features & CURL_VERSION_HTTP2) != 0;
}

}  // namespace

CurlTransport::CurlTransport(TransportOptions options, std::shared_ptr<void> pinned_roots)
    : options_(std::move(options)), pinned_roots_(std::move(pinned_roots)) {}

CurlTransport::~CurlTransport() {
  for (void* h : idle_handles_) curl_easy_cleanup(static_cast<CURL*>(h));
}

Result<std::shared_ptr<CurlTransport>> CurlTransport::New(TransportOptions options) {
  curl::GlobalInit();
  if (!options.disable_http2 && !SpeaksHTTP2()) {
    platform::log::Warning("Transport failed http2 configuration: {}",
                           "libcurl was built without HTTP/2");
    options.disable_http2 = true;
  }
  if (!options.session_cache) options.session_cache = std::make_shared<TLSSessionCache>();
  std::shared_ptr<void> pinned;
  if (options.tls.root_pems && !options.tls.root_pems->empty()) {
    auto store = roots::PinnedStore(*options.tls.root_pems);
    if (!store) return std::unexpected(store.error());
    pinned = std::move(*store);
  }
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(options), std::move(pinned)));
}

void* CurlTransport::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_handles_.empty()) {
      void* h = idle_handles_.back();
      idle_handles_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void CurlTransport::ReturnHandle(void* handle) {
  std::lock_guard lock(mu_);
  idle_handles_.push_back(handle);
}

Result<Response> CurlTransport::RoundTrip(const Request& request) {
  auto url = ParseRequestURL(request.url);
  if (!url) return std::unexpected(url.error());
  std::optional<std::string> proxy;
  if (options_.proxy) {
    auto chosen = options_.proxy(*url);
    if (!chosen) return std::unexpected(chosen.error());
    proxy = std::move(*chosen);
  }

  CURL* handle = static_cast<CURL*>(TakeHandle());
  if (handle == nullptr) return Fail("http: cannot create a connection handle");
  struct Return {
    CurlTransport* self;
    CURL* handle;
    ~Return() { self->ReturnHandle(handle); }
  } give_back{this, handle};
  curl_easy_reset(handle);

  Transfer t;
  t.options = &options_;
  t.handle = handle;
  t.https = url->scheme == "https";
  t.connect.connect_timeout = options_.connect_timeout;
  t.connect.keep_alive = options_.keep_alive;
  char errbuf[CURL_ERROR_SIZE] = {};
  const curl::Slist headers = HeaderList(request);
  const bool decode_gzip = !options_.disable_compression &&
                           !request.header.Has("Accept-Encoding") && !request.header.Has("Range");

  curl::Options opts(handle);
  opts.Set(CURLOPT_SHARE, curl::ShareOf(*options_.session_cache))
      .Set(CURLOPT_URL, request.url.c_str())
      .Set(CURLOPT_HTTPHEADER, headers.get())
      .Set(CURLOPT_PROXY, proxy ? proxy->c_str() : "")
      .Set(CURLOPT_NOPROXY, "")
      .Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .Set(CURLOPT_FOLLOWLOCATION, 0L)
      .Set(CURLOPT_NOSIGNAL, 1L)
      .Set(CURLOPT_ERRORBUFFER, errbuf)
      .Set(CURLOPT_HTTP_VERSION,
           options_.disable_http2 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS)
      .Set(CURLOPT_HEADERFUNCTION, &OnHeader)
      .Set(CURLOPT_HEADERDATA, static_cast<void*>(&t))
      .Set(CURLOPT_WRITEFUNCTION, &OnBody)
      .Set(CURLOPT_WRITEDATA, static_cast<void*>(&t))
      .Set(CURLOPT_NOPROGRESS, 0L)
      .Set(CURLOPT_XFERINFOFUNCTION, &OnProgress)
      .Set(CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  if (!request.header.Has("User-Agent")) opts.Set(CURLOPT_USERAGENT, "kubectl-veltra");
  if (decode_gzip) opts.Set(CURLOPT_ACCEPT_ENCODING, "gzip");
  SetMethodAndBody(opts, request);
  SetTimeLimits(opts, options_);
  curl::UseOwnConnect(opts, &t.connect);
  const curl::Slist resolve = curl::SetResolve(opts, options_.resolve);
  if (auto st =
          curl::SetTrustedRoots(opts, options_.tls, static_cast<X509_STORE*>(pinned_roots_.get()));
      !st) {
    return std::unexpected(st.error());
  }
  if (auto st = opts.Done(); !st) return std::unexpected(st.error());

  const CURLcode rc = curl_easy_perform(handle);
  if (t.body_too_large) {
    return Fail(fmt::format("http: response body larger than {} bytes", options_.max_body_bytes));
  }
  if (!t.abort_reason.empty()) return Fail(t.abort_reason);
  if (rc != CURLE_OK) return Fail(curl::TransferError(rc, errbuf, t.connect));

  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  t.response.status_code = static_cast<int>(code);
  t.response.proto = ProtoText(handle);
  if (t.response.status.empty()) t.response.status = std::to_string(code);
  if (decode_gzip && t.response.header.Get("Content-Encoding") == "gzip") {
    // The body has been decompressed: its encoding and length no longer apply.
    t.response.header.Del("Content-Encoding");
    t.response.header.Del("Content-Length");
  }
  return std::move(t.response);
}

}  // namespace platform::net
