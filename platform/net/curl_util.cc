#include "platform/net/curl_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

Status SetTrustedRoots(Options& options, const TLSConfig& config) {
  options.Set(CURLOPT_SSL_VERIFYPEER, 1L).Set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config.root_pems) {
    // libcurl does not look at SSL_CERT_FILE / SSL_CERT_DIR itself.
    const SystemRoots roots = SystemRoots::FromEnvironment();
    options.Set(CURLOPT_CAINFO, roots.file.empty() ? nullptr : roots.file.c_str())
        .Set(CURLOPT_CAPATH, roots.dir.empty() ? nullptr : roots.dir.c_str());
    return {};
  }
  if (config.root_pems->empty()) return Fail("tls: no trusted certificates");
  std::string blob;
  for (const auto& pem : *config.root_pems) blob += pem + "\n";
  curl_blob b{blob.data(), blob.size(), CURL_BLOB_COPY};
  // Without clearing the CA path the default directory would add the system
  // roots to the given set.
  options.Set(CURLOPT_CAINFO_BLOB, &b).Set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  return {};
}

std::string TransferError(CURLcode rc, const char* errbuf, const ConnectState& state) {
  if (!state.error.empty() && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_OPERATION_TIMEDOUT)) {
    return state.error;
  }
  if (errbuf != nullptr && errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

}  // namespace platform::net::curl
