/*
 * Runs the client side of a SOCKS5 handshake on an open connection, so that afterwards its bytes
 * flow to and from the target. The steps are strictly ordered: offer authentication methods, log
 * in if the proxy picks that, send the connect request, then read the reply to its last byte. All
 * of them share one absolute deadline, and errors pass through Failure, which names the proxy and
 * the target.
 */
#include "platform/transport/internal/socks.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <string>

namespace platform::transport::internal {

namespace {

constexpr char kVersion = 0x05;
constexpr char kNoAuth = 0x00;
constexpr char kUserPass = 0x02;
// The cast matters where char is signed: a received 0xff is then -1 and would not equal the int
// 0xff.
constexpr char kNoAcceptable = static_cast<char>(0xff);
constexpr char kConnect = 0x01;
constexpr char kIPv4 = 0x01;
constexpr char kName = 0x03;
constexpr char kIPv6 = 0x04;

// The exchange with one proxy for one target, with its errors in one form.
class Handshake {
 public:
  Handshake(Conn& conn, const nethttp::URL& proxy, const HostPort& target,
            ConnClock::time_point deadline)
      : conn_(conn), proxy_(proxy), target_(target), deadline_(deadline) {}

  Status Run() {
    if (auto st = Greet(); !st) return st;
    return Request();
  }

 private:
  std::unexpected<Error> Failure(ErrorKind kind, std::string_view why) const {
    return Fail(kind, fmt::format("socks connect tcp {}->{}:{}: {}", proxy_.host, target_.host,
                                  target_.port, why));
  }

  // Keeps the kind of the write error, so a timeout is still reported as a timeout, and adds the
  // proxy and target to its text.
  Status Send(const std::string& bytes) {
    if (auto st = conn_.WriteAll(bytes, deadline_); !st) {
      return Failure(st.error().Kind(), st.error().Text());
    }
    return {};
  }

  // Exactly n bytes of the proxy's answer.
  Result<std::string> Receive(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[512];
      std::size_t got = 0;
      std::string error;
      // Never asks for more than is still missing: bytes after the proxy's answer already belong
      // to the tunnel and must stay in the connection.
      switch (conn_.ReadSome(buf, std::min(sizeof buf, n - out.size()), &got, deadline_, &error)) {
        case Conn::Read::kData:
          out.append(buf, got);
          break;
        case Conn::Read::kEnd:
          return Failure(ErrorKind::kNetwork, "unexpected EOF");
        case Conn::Read::kTimeout:
          return Failure(ErrorKind::kTimeout, "i/o timeout");
        case Conn::Read::kFailed:
          return Failure(ErrorKind::kNetwork, error);
      }
    }
    return out;
  }

  Status Greet() {
    const bool credentials = !proxy_.userinfo.empty();
    // Version, number of methods, then the methods: 05 01 00 without credentials, 05 02 00 02 with
    // them.
    std::string hello = {kVersion, 1, kNoAuth};
    if (credentials) hello = {kVersion, 2, kNoAuth, kUserPass};
    if (auto st = Send(hello); !st) return st;
    auto chosen = Receive(2);
    if (!chosen) return Forward(chosen);
    if ((*chosen)[0] != kVersion)
      return Failure(ErrorKind::kProtocol, "unexpected protocol version");
    if ((*chosen)[1] == kNoAuth) return {};
    // The password method counts only if it was offered; a proxy that picks it unasked ends in the
    // protocol error below.
    if ((*chosen)[1] == kUserPass && credentials) return Authenticate();
    if ((*chosen)[1] == kNoAcceptable) {
      return Failure(ErrorKind::kNetwork, "no acceptable authentication methods");
    }
    return Failure(ErrorKind::kProtocol, "unsupported authentication method");
  }

  Status Authenticate() {
    const std::string& info = proxy_.userinfo;
    // Splits before unescaping, so an escaped colon stays in the user name: "a%3Ab:c" gives user
    // "a:b" and password "c". Without a colon the whole text is the user name and the password is
    // empty.
    const auto colon = info.find(':');
    const std::string user = nethttp::Unescape(info.substr(0, colon));
    const std::string password =
        colon == std::string::npos ? "" : nethttp::Unescape(info.substr(colon + 1));
    // Each length must fit in one byte, and it is the unescaped length that is sent.
    if (user.size() > 255 || password.size() > 255) {
      return Failure(ErrorKind::kInvalidInput, "user name or password too long");
    }
    // This exchange has its own version number, 1 rather than 5. User "bob" with password "pw" is
    // sent as 01 03 "bob" 02 "pw".
    std::string request = {0x01, static_cast<char>(user.size())};
    request += user;
    request += static_cast<char>(password.size());
    request += password;
    if (auto st = Send(request); !st) return st;
    auto answer = Receive(2);
    if (!answer) return Forward(answer);
    if ((*answer)[1] != 0) {
      return Failure(ErrorKind::kNetwork, "username/password authentication failed");
    }
    return {};
  }

  // The target as SOCKS addresses it: an IP address, or a name the proxy
  // resolves.
  Result<std::string> Address() const {
    std::array<unsigned char, 16> ip{};
    if (inet_pton(AF_INET, target_.host.c_str(), ip.data()) == 1) {
      return std::string(1, kIPv4) + std::string(reinterpret_cast<char*>(ip.data()), 4);
    }
    if (inet_pton(AF_INET6, target_.host.c_str(), ip.data()) == 1) {
      return std::string(1, kIPv6) + std::string(reinterpret_cast<char*>(ip.data()), 16);
    }
    // The length goes out as one byte: "example.com" becomes 03 0b and its 11 characters.
    if (target_.host.size() > 255) return Failure(ErrorKind::kInvalidInput, "host name too long");
    return std::string{kName, static_cast<char>(target_.host.size())} + target_.host;
  }

  Status Request() {
    auto address = Address();
    if (!address) return Forward(address);
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(target_.port.data(), target_.port.data() + target_.port.size(), port);
    if (ec != std::errc() || port > 65535) return Failure(ErrorKind::kInvalidInput, "bad port");
    std::string request = {kVersion, kConnect, 0x00};
    request += *address;
    // High byte first: port 443 is 0x01bb and goes out as 01 bb.
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xff);
    if (auto st = Send(request); !st) return st;
    // Version, reply code, a reserved byte and the address type. The type decides how much
    // follows, so the rest cannot be read in the same step.
    auto head = Receive(4);
    if (!head) return Forward(head);
    if ((*head)[0] != kVersion) return Failure(ErrorKind::kProtocol, "unexpected protocol version");
    if ((*head)[1] != 0) return Failure(ErrorKind::kNetwork, Reply((*head)[1]));
    return SkipBoundAddress((*head)[3]);
  }

  // The address the proxy bound for the tunnel, which nothing here needs.
  Status SkipBoundAddress(char type) {
    // These bytes have to be consumed, or they would be taken for the first data from the target.
    // The 2 added below is the port: an IPv4 answer leaves 6 bytes to read.
    std::size_t length = 0;
    if (type == kIPv4) {
      length = 4;
    } else if (type == kIPv6) {
      length = 16;
    } else if (type == kName) {
      auto size = Receive(1);
      if (!size) return Forward(size);
      // Through unsigned char, as a length of 200 would turn negative in a signed char and then
      // into a huge size.
      length = static_cast<unsigned char>((*size)[0]);
    } else {
      return Failure(ErrorKind::kProtocol, "unknown address type");
    }
    auto rest = Receive(length + 2);
    if (!rest) return Forward(rest);
    return {};
  }

  static std::string Reply(char code) {
    switch (code) {
      case 0x01:
        return "general SOCKS server failure";
      case 0x02:
        return "connection not allowed by ruleset";
      case 0x03:
        return "network unreachable";
      case 0x04:
        return "host unreachable";
      case 0x05:
        return "connection refused";
      case 0x06:
        return "TTL expired";
      case 0x07:
        return "command not supported";
      case 0x08:
        return "address type not supported";
      default:
        return fmt::format("unknown code {}", static_cast<int>(static_cast<unsigned char>(code)));
    }
  }

  Conn& conn_;
  const nethttp::URL& proxy_;
  const HostPort& target_;
  ConnClock::time_point deadline_;
};

}  // namespace

Status OpenSocksTunnel(Conn& conn, const nethttp::URL& proxy, const HostPort& target,
                       ConnClock::time_point deadline) {
  // The Handshake keeps references to its arguments, so it must not outlive this call.
  return Handshake(conn, proxy, target, deadline).Run();
}

}  // namespace platform::transport::internal
