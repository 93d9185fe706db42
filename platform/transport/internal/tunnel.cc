/*
 * Turns an open connection to an HTTP proxy into a tunnel. OpenTunnel writes one CONNECT request,
 * has ReadAnswer collect the proxy's header block, and judges only the status line. A single
 * absolute deadline covers the write and the reads together. On success the header block is
 * dropped, and the next bytes on the connection belong to the tunnel.
 */
#include "platform/transport/internal/tunnel.h"

#include <fmt/format.h>

#include "platform/base/quote.h"
#include "platform/transport/internal/outgoing.h"

namespace platform::transport::internal {

namespace {

constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

std::string ConnectRequest(const nethttp::URL& proxy, const HostPort& target) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep its port apart: host
  // ::1 with port 443 gives [::1]:443.
  const std::string authority = target.host.find(':') != std::string::npos
                                    ? fmt::format("[{}]:{}", target.host, target.port)
                                    : fmt::format("{}:{}", target.host, target.port);
  std::string request =
      fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: kubectl-veltra\r\n", authority);
  if (!proxy.userinfo.empty()) {
    request += fmt::format("Proxy-Authorization: {}\r\n", ProxyAuthorization(proxy));
  }
  return request + "\r\n";
}

// The proxy's answer up to its blank line. The server speaks only after the
// client's first TLS message, so nothing past it can have arrived.
Result<std::string> ReadAnswer(Conn& conn, ConnClock::time_point deadline) {
  std::string answer;
  // Searches all that has arrived, not just the last piece, since the blank line may be split
  // between two reads.
  while (answer.find("\r\n\r\n") == std::string::npos) {
    char buf[1024];
    std::size_t got = 0;
    std::string error;
    switch (conn.ReadSome(buf, sizeof buf, &got, deadline, &error)) {
      case Conn::Read::kData:
        answer.append(buf, got);
        // Checked after each append, so at most one buffer beyond the limit is ever held.
        if (answer.size() > kMaxAnswerBytes) {
          return Fail(ErrorKind::kTooLarge, "proxyconnect tcp: answer too long");
        }
        break;
      case Conn::Read::kEnd:
        return Fail(ErrorKind::kNetwork, "proxyconnect tcp: unexpected EOF");
      case Conn::Read::kTimeout:
        return Fail(ErrorKind::kTimeout, "proxyconnect tcp: i/o timeout");
      case Conn::Read::kFailed:
        return Fail(ErrorKind::kNetwork, "proxyconnect tcp: " + error);
    }
  }
  return answer;
}

}  // namespace

Status OpenTunnel(Conn& conn, const nethttp::URL& proxy, const HostPort& target,
                  ConnClock::time_point deadline) {
  if (auto st = conn.WriteAll(ConnectRequest(proxy, target), deadline); !st) return st;
  auto answer = ReadAnswer(conn, deadline);
  if (!answer) return Forward(answer);
  // ReadAnswer succeeds only with a blank line present, so this find cannot miss.
  const std::string status_line = answer->substr(0, answer->find("\r\n"));
  const auto space = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || space == std::string::npos) {
    return Fail(ErrorKind::kProtocol, "proxyconnect: bad answer");
  }
  // "HTTP/1.1 200 OK" leaves "200 OK" here.
  const std::string status = status_line.substr(space + 1);
  // The proxy's words, which reach the user's terminal, without its controls.
  if (!status.starts_with("200")) return Fail(ErrorKind::kNetwork, EscapeControls(status));
  return {};
}

}  // namespace platform::transport::internal
