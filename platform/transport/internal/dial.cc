/*
 * Makes TCP connections that give up at a deadline. Connect starts a non-blocking connect, lets
 * AwaitConnect wait for its outcome, and returns the socket only once it is connected; after a
 * failure it closes the socket itself. Each step reduces to an errno value, from which the error's
 * kind and text are chosen.
 */
#include "platform/transport/internal/dial.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/transport/internal/wait.h"

namespace platform::transport::internal::dial {

namespace {

// Waits for a non-blocking connect until the deadline; returns 0 or an errno.
int AwaitConnect(int fd, Clock::time_point deadline) {
  if (!AwaitSocket(fd, POLLOUT, deadline)) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  // A socket turns writable when the attempt ends, whether it worked or not. SO_ERROR tells which:
  // 0 when connected, ECONNREFUSED when refused.
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  return err;
}

void SetKeepAlive(int fd, std::chrono::seconds interval) {
  const int on = 1;
  const int secs = static_cast<int>(interval.count());
  // Results are ignored, since the connection works without probes. With 30 seconds, the first
  // probe goes out after 30 idle seconds and unanswered ones repeat every 30.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

std::string AddressText(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  // Any family other than AF_INET is read as IPv6, so callers must pass one of the two.
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
}

Result<int> Connect(const sockaddr* address, socklen_t length, int socket_type, int protocol,
                    Clock::time_point deadline, std::chrono::seconds keep_alive) {
  const int fd = socket(address->sa_family, socket_type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  int err = fd < 0 ? errno : 0;
  if (err == 0 && connect(fd, address, length) != 0) {
    err = errno == EINPROGRESS ? AwaitConnect(fd, deadline) : errno;
  }
  if (err != 0) {
    // The reason is already saved in err, so close cannot overwrite it through errno.
    if (fd >= 0) close(fd);
    return Fail(err == ETIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kNetwork,
                fmt::format("dial tcp {}: {}", AddressText(address),
                            err == ETIMEDOUT ? "i/o timeout" : std::strerror(err)));
  }
  SetKeepAlive(fd, keep_alive);
  return fd;
}

}  // namespace platform::transport::internal::dial
