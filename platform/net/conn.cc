/*
 * Client connections over a non-blocking socket, plain or with TLS, where each operation that may
 * wait is given a deadline. Dial looks up the addresses and connects to the first that answers, or
 * Adopt takes over an open descriptor; StartTLS may then put a TLS session on top. From then on
 * reads and writes go through ssl_ if it is set and straight to the socket otherwise. They share
 * one pattern: try the operation, and if it would block, let AwaitReady poll for the direction it
 * asked for, then try again.
 */
#include "platform/net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/net/dial.h"
#include "platform/net/roots.h"

namespace platform::net {

namespace {

// Expects an IPv6 address without brackets, the form SplitHostPort leaves it in. The buffer is
// sized for the longer IPv6 result.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Frees the whole linked list, so the entries Dial walks stay valid only while the AddrList lives.
struct AddrInfoFree {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of host:port; a "host:port:address" override wins.
Result<AddrList> Lookup(const HostPort& target, const std::vector<std::string>& overrides) {
  std::string name = target.host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The override for example.com:443 might be "example.com:443:[::1]": the prefix ends after the
  // port's colon and the rest, without brackets, becomes the name ::1. The first matching entry
  // wins.
  const std::string prefix = target.host + ":" + target.port + ":";
  for (const auto& entry : overrides) {
    if (!entry.starts_with(prefix)) continue;
    name = entry.substr(prefix.size());
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    // Makes getaddrinfo accept only a numeric address, so an override never causes a name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    break;
  }
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(name.c_str(), target.port.c_str(), &hints, &found);
  if (rc != 0) {
    return Fail(fmt::format("dial tcp: lookup {}: {}", target.host,
                            rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc)));
  }
  return AddrList(found);
}

// Why a handshake failed, in the words of its first cause.
std::string HandshakeError(SSL* ssl, int rc, int saved_errno, const std::string& host) {
  // Asked first because a rejected certificate also leaves a general error in OpenSSL's queue,
  // which would hide the useful reason.
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return fmt::format(
        "tls: failed to verify certificate: certificate is not valid for target host name '{}'",
        host);
  }
  if (verify != X509_V_OK) {
    return fmt::format("tls: failed to verify certificate: {}",
                       X509_verify_cert_error_string(verify));
  }
  if (const unsigned long e = ERR_get_error(); e != 0) {
    std::array<char, 256> text{};
    ERR_error_string_n(e, text.data(), text.size());
    return fmt::format("tls: handshake failed: {}", text.data());
  }
  if (SSL_get_error(ssl, rc) == SSL_ERROR_SYSCALL && saved_errno != 0) {
    return fmt::format("tls: handshake failed: {}", std::strerror(saved_errno));
  }
  return "tls: handshake failed: the server closed the connection";
}

// Waits until fd is ready for `events` or the deadline passes.
bool AwaitReady(int fd, short events, ConnClock::time_point deadline) {
  for (;;) {
    // Computed anew in each round, so interruptions by signals do not extend the wait. The cast
    // drops fractions: less than one millisecond left counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ConnClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    // Also true for a hang-up or socket error, which the caller's next operation then meets.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next read or write report it
  }
}

std::string SystemError(const char* what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

}  // namespace

// Splits at the last colon and strips brackets: "[::1]:443" gives ::1 and 443. The port must not
// be empty, but it is not checked to be a number.
std::optional<HostPort> SplitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  // A bracket after the last colon means that colon belongs to the address, as in "[::1]", and
  // there is no port.
  const auto close = address.rfind(']');
  if (close != std::string_view::npos && close > colon) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(address.substr(colon + 1))};
}

// `alpn` goes to OpenSSL as it is, so it must already be in the wire form, each protocol name
// preceded by a length byte.
Result<SslCtxPtr> NewClientContext(const TLSConfig& config, X509_STORE* pinned,
                                   std::string_view alpn) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Fail("tls: cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Partial writes let SSL_write return after part of the data, which WriteAll's loop relies on to
  // move forward.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!alpn.empty()) {
    SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                            static_cast<unsigned int>(alpn.size()));
  }
  // Configured roots replace the system's rather than add to them. Without a store this fails
  // instead of falling back to the system roots.
  if (config.root_pems) {
    if (pinned == nullptr) return Fail("tls: no trusted certificates");
    roots::UsePinnedStore(ctx.get(), pinned);
    return ctx;
  }
  // A missing file or directory trusts nothing from it; verification says so.
  const SystemRoots system = SystemRoots::FromEnvironment();
  if (!system.file.empty()) SSL_CTX_load_verify_file(ctx.get(), system.file.c_str());
  if (!system.dir.empty()) SSL_CTX_load_verify_dir(ctx.get(), system.dir.c_str());
  // A failed load above leaves entries in the thread's error queue, and HandshakeError would later
  // report them as the cause of a failed handshake.
  ERR_clear_error();
  return ctx;
}

// Tries the addresses in the order of the lookup. If none connects, the error of the last attempt
// is returned.
Result<std::unique_ptr<Conn>> Conn::Dial(const HostPort& target, const ConnOptions& options) {
  auto addresses = Lookup(target, options.resolve);
  if (!addresses) return std::unexpected(addresses.error());
  // One deadline for all addresses together, so a slow first one leaves less time for the rest.
  const auto deadline = ConnClock::now() + options.connect_timeout;
  Result<int> last = Fail("dial tcp: no address");
  for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
    last = dial::Connect(a->ai_addr, a->ai_addrlen, a->ai_socktype, a->ai_protocol, deadline,
                         options.keep_alive);
    if (last) return std::unique_ptr<Conn>(new Conn(*last));
  }
  return std::unexpected(last.error());
}

// The connection owns `fd` from here on and closes it in its destructor. Non-blocking mode is
// required: in a blocking call the deadlines would have no effect.
std::unique_ptr<Conn> Conn::Adopt(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Conn>(new Conn(fd));
}

Conn::~Conn() {
  if (ssl_ != nullptr) {
    // Has to come before close, since it still writes to the socket. SSL_set_fd does not hand over
    // the descriptor, so SSL_free leaves it open for close below.
    SSL_shutdown(ssl_);  // a courtesy close_notify; the socket is non-blocking
    SSL_free(ssl_);
  }
  close(fd_);
}

// Call at most once, before any data is exchanged. After a failure ssl_ stays set and the
// destructor frees it; the connection cannot go back to plain use.
Status Conn::StartTLS(SSL_CTX* ctx, const std::string& host, SSL_SESSION* resume,
                      ConnClock::time_point deadline, const char* timeout_text) {
  ssl_ = SSL_new(ctx);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return Fail("tls: cannot create a connection");
  // The identity check is set up here; without it any certificate with a trusted chain would do,
  // whatever its name. An IP literal is compared with the certificate's addresses and sends no
  // server name, since that extension carries DNS names only.
  if (IsIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  // Must precede SSL_connect to have an effect. OpenSSL takes its own reference, so the caller
  // keeps and releases its own.
  if (resume != nullptr) SSL_set_session(ssl_, resume);
  for (;;) {
    errno = 0;
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    // Saved at once, before further library calls can change it.
    const int saved_errno = errno;
    const int why = SSL_get_error(ssl_, rc);
    if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
      return Fail(HandshakeError(ssl_, rc, saved_errno, host));
    }
    // The handshake goes both ways, so OpenSSL says which direction it is waiting for.
    if (!AwaitReady(fd_, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      return Fail(timeout_text);
    }
  }
}

// Returns success only when all of `data` is handed over. After an error or timeout part of it may
// already have been sent, so the connection cannot simply be reused for the same request.
Status Conn::WriteAll(std::string_view data, ConnClock::time_point deadline) {
  while (!data.empty()) {
    // Preset for the plain socket, which waits only to write; TLS replaces it, as a TLS write may
    // have to read first.
    int why = SSL_ERROR_WANT_WRITE;
    if (ssl_ != nullptr) {
      errno = 0;
      // SSL_write takes an int, hence the cap. After a wait the loop repeats the call with the
      // same remaining data, as OpenSSL requires.
      const int n = SSL_write(ssl_, data.data(),
                              static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      why = SSL_get_error(ssl_, n);
      if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) {
        return Fail(SystemError("write", errno != 0 ? errno : EPIPE));
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a signal
      // that would end the process.
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(SystemError("write", errno));
    }
    if (!AwaitReady(fd_, why == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
      return Fail("write: i/o timeout");
    }
  }
  return {};
}

// Returns as soon as some bytes are there, not when the buffer is full. `got` is nonzero only with
// kData and `error` is set only with kFailed. `capacity` must be positive, as a plain read of zero
// bytes looks like the end of the stream.
Conn::Read Conn::ReadSome(char* buf, std::size_t capacity, std::size_t* got,
                          ConnClock::time_point deadline, std::string* error) {
  *got = 0;
  const int cap = static_cast<int>(std::min<std::size_t>(capacity, 1 << 30));
  // Reads before it polls: OpenSSL may already hold decrypted bytes that the socket no longer
  // shows as readable.
  for (;;) {
    short wait_for = POLLIN;
    if (ssl_ != nullptr) {
      errno = 0;
      const int n = SSL_read(ssl_, buf, cap);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return Read::kData;
      }
      const int why = SSL_get_error(ssl_, n);
      if (why == SSL_ERROR_ZERO_RETURN) return Read::kEnd;
      if (why == SSL_ERROR_WANT_WRITE) {
        // A TLS read can be held up by something it must send first; polling for input would then
        // wait for the wrong event.
        wait_for = POLLOUT;
      } else if (why != SSL_ERROR_WANT_READ) {
        // A peer that closes without close_notify ends the stream too.
        if (why == SSL_ERROR_SYSCALL && errno == 0) return Read::kEnd;
        *error = errno != 0 ? SystemError("read", errno) : "read: tls: protocol error";
        return Read::kFailed;
      }
    } else {
      const ssize_t n = recv(fd_, buf, static_cast<std::size_t>(cap), 0);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return Read::kData;
      }
      if (n == 0) return Read::kEnd;
      if (errno != EAGAIN && errno != EINTR) {
        *error = SystemError("read", errno);
        return Read::kFailed;
      }
    }
    if (!AwaitReady(fd_, wait_for, deadline)) return Read::kTimeout;
  }
}

// Checks without waiting whether an idle connection must be dropped. Silence means it can be used
// again; on a plain socket data, end of stream or an error all give true.
bool Conn::ClosedWhileIdle() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  if (ssl_ == nullptr) {
    char c;
    // Peeking leaves the byte in place. EAGAIN means poll's report came to nothing, so the
    // connection still counts as idle.
    const ssize_t n = recv(fd_, &c, 1, MSG_PEEK);
    return !(n < 0 && errno == EAGAIN);
  }
  // Session tickets may arrive on an idle TLS connection; reading takes them
  // in. Application data or the end of the stream make it unusable.
  char c;
  // This does consume a byte of application data, so after a true result the connection must not
  // be read further.
  const int n = SSL_read(ssl_, &c, 1);
  return n > 0 || SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
}

std::string Conn::Alpn() const {
  if (ssl_ == nullptr) return "";
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &protocol, &length);
  if (protocol == nullptr || length == 0) return "";
  // OpenSSL's buffer has no terminating zero and belongs to the session, so it is copied by
  // length.
  return std::string(reinterpret_cast<const char*>(protocol), length);
}

bool Conn::Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

std::vector<std::string> Conn::PresentedChain() const {
  std::vector<std::string> chain;
  // The certificates as the server sent them, its own first, not the chain that verification
  // built. The list belongs to ssl_ and must not be freed here.
  STACK_OF(X509)* certs = ssl_ != nullptr ? SSL_get_peer_cert_chain(ssl_) : nullptr;
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) break;
    char* data = nullptr;
    if (PEM_write_bio_X509(bio, sk_X509_value(certs, i)) == 1) {
      // `data` points into the BIO's own memory, so the text is copied into the chain before
      // BIO_free.
      const long size = BIO_get_mem_data(bio, &data);
      chain.emplace_back(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
  }
  return chain;
}

}  // namespace platform::net
