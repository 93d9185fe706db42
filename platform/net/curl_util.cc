#include "platform/net/curl_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::net::curl {

namespace {

std::string AddressText(const curl_sockaddr& addr) {
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (addr.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr.addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return fmt::format("{}:{}", host, port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.addr);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return fmt::format("[{}]:{}", host, port);
}

// Waits for a non-blocking connect until the deadline; returns 0 or an errno.
int AwaitConnect(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
  }
}

void SetKeepAlive(int fd, std::chrono::seconds interval) {
  const int on = 1;
  const int secs = static_cast<int>(interval.count());
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

curl_socket_t OpenSocket(void* clientp, curlsocktype, curl_sockaddr* addr) {
  auto* state = static_cast<ConnectState*>(clientp);
  if (!state->deadline) state->deadline = Clock::now() + state->connect_timeout;
  const int fd =
      socket(addr->family, addr->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, addr->protocol);
  int err = fd < 0 ? errno : 0;
  if (err == 0 && connect(fd, &addr->addr, addr->addrlen) != 0) {
    err = errno == EINPROGRESS ? AwaitConnect(fd, *state->deadline) : errno;
  }
  if (err != 0) {
    state->error = fmt::format("dial tcp {}: {}", AddressText(*addr),
                               err == ETIMEDOUT ? "i/o timeout" : std::strerror(err));
    if (fd >= 0) close(fd);
    return CURL_SOCKET_BAD;
  }
  SetKeepAlive(fd, state->keep_alive);
  state->error.clear();
  state->tcp_connected = Clock::now();
  return fd;
}

int SocketAlreadyConnected(void*, curl_socket_t, curlsocktype) {
  return CURL_SOCKOPT_ALREADY_CONNECTED;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status Options::Done() const {
  if (first_error_ == CURLE_OK) return {};
  return Fail(fmt::format("http client setup: {}", curl_easy_strerror(first_error_)));
}

void UseOwnConnect(Options& options, ConnectState* state) {
  options.Set(CURLOPT_OPENSOCKETFUNCTION, &OpenSocket)
      .Set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(state))
      .Set(CURLOPT_SOCKOPTFUNCTION, &SocketAlreadyConnected)
      .Set(CURLOPT_SOCKOPTDATA, static_cast<void*>(state));
}

bool HandshakeOverdue(CURL* handle, const ConnectState& state, std::chrono::milliseconds limit) {
  if (!state.tcp_connected) return false;
  curl_off_t tls_done = 0;
  curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &tls_done);
  return tls_done == 0 && Clock::now() - *state.tcp_connected > limit;
}

Slist SetResolve(Options& options, const std::vector<std::string>& entries) {
  curl_slist* list = nullptr;
  for (const auto& e : entries) list = curl_slist_append(list, e.c_str());
  options.Set(CURLOPT_RESOLVE, list);
  return Slist(list);
}

namespace {

// Verifies the presented chain against the pinned store instead of the
// context's: a chain passes when it reaches any pinned certificate, also one
// that is not self-signed (a partial chain).
int VerifyPinned(X509_STORE_CTX* ctx, void* arg) {
  X509_STORE_CTX* pinned = X509_STORE_CTX_new();
  if (pinned == nullptr) return 0;
  int ok = X509_STORE_CTX_init(pinned, static_cast<X509_STORE*>(arg), X509_STORE_CTX_get0_cert(ctx),
                               X509_STORE_CTX_get0_untrusted(ctx));
  if (ok == 1) {
    X509_STORE_CTX_set_default(pinned, "ssl_server");
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(pinned), X509_V_FLAG_PARTIAL_CHAIN);
    ok = X509_verify_cert(pinned);
    X509_STORE_CTX_set_error(ctx, ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(pinned));
  }
  X509_STORE_CTX_free(pinned);
  return ok == 1 ? 1 : 0;
}

CURLcode InstallPinnedVerify(CURL*, void* ssl_ctx, void* store) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &VerifyPinned, store);
  return CURLE_OK;
}

}  // namespace

Result<std::shared_ptr<X509_STORE>> PinnedStore(const std::vector<std::string>& pems) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  for (const auto& pem : pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return Fail("tls: a trusted certificate is not valid PEM");
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
  }
  return store;
}

Status SetTrustedRoots(Options& options, const TLSConfig& config, X509_STORE* pinned) {
  // libcurl does not look at SSL_CERT_FILE / SSL_CERT_DIR itself.
  const SystemRoots roots = SystemRoots::FromEnvironment();
  options.Set(CURLOPT_SSL_VERIFYPEER, 1L)
      .Set(CURLOPT_SSL_VERIFYHOST, 2L)
      .Set(CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str())
      .Set(CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
  if (!config.root_pems) return {};
  if (config.root_pems->empty() || pinned == nullptr) return Fail("tls: no trusted certificates");
  options.Set(CURLOPT_SSL_CTX_FUNCTION, &InstallPinnedVerify)
      .Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(pinned));
  return {};
}

SSL* ConnectionSSL(CURL* handle) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL) {
    return nullptr;
  }
  return static_cast<SSL*>(info->internals);
}

std::string TransferError(CURLcode rc, const char* errbuf, const ConnectState& state) {
  if (!state.error.empty() && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT)) {
    return state.error;
  }
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

}  // namespace platform::net::curl
