/*
 * Moves bytes under deadlines, over a non-blocking socket or over TLS on top of another stream.
 * OpenSSL never touches the socket: it reads from and writes to two memory buffers, Fill brings
 * bytes from the stream below into one, and Flush carries the other's contents down. Handshake,
 * read and write all follow the same loop: let OpenSSL work, flush what it produced, and fill when
 * it wants more. The flags for ended input and fatal errors, and the stored read error, carry over
 * between calls and decide what may still be done with the connection.
 */
#include "platform/transport/internal/stream.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/transport/internal/wait.h"

namespace platform::transport::internal {

namespace {

std::string SystemError(const char* what, int err) {
  return fmt::format("{}: {}", what, std::strerror(err));
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The first queued OpenSSL error, or "" when there is none.
std::string OpenSSLError() {
  // Takes the oldest entry, which is nearest the cause, and drops the rest so that they do not
  // show up in a later error.
  const unsigned long e = ERR_get_error();
  if (e == 0) return "";
  std::array<char, 256> text{};
  ERR_error_string_n(e, text.data(), text.size());
  ERR_clear_error();
  return text.data();
}

// Why a handshake failed, in the words of its first cause.
std::string HandshakeError(SSL* ssl, const std::string& host) {
  // The verification result is asked first because it gives the exact reason, where the error
  // queue has only a general entry for a rejected certificate. The queue is cleared on these paths
  // since nobody reads it.
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    ERR_clear_error();
    return fmt::format(
        "tls: failed to verify certificate: certificate is not valid for target host name '{}'",
        host);
  }
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return fmt::format("tls: failed to verify certificate: {}",
                       X509_verify_cert_error_string(verify));
  }
  if (const std::string why = OpenSSLError(); !why.empty()) {
    return "tls: handshake failed: " + why;
  }
  return "tls: handshake failed: the server closed the connection";
}

// Names the peer on a new connection: its name goes out (SNI) and is checked
// against the certificate, or its IP address is checked.
Status SetPeer(SSL* ssl, const TlsPeer& peer) {
  const char* host = peer.host.c_str();
  // SNI carries host names only, so for an address nothing is sent and just the certificate check
  // is set up.
  if (IsIPLiteral(peer.host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) != 1) {
      return Fail(ErrorKind::kInvalidInput, fmt::format("tls: cannot verify address {}", host));
    }
  } else if (SSL_set_tlsext_host_name(ssl, host) != 1 || SSL_set1_host(ssl, host) != 1) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("tls: cannot verify host name {}", host));
  }
  // Unlike the calls above, SSL_set_alpn_protos returns 0 on success.
  if (!peer.alpn.empty() &&
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(peer.alpn.data()),
                          static_cast<unsigned int>(peer.alpn.size())) != 0) {
    return Fail(ErrorKind::kTLS, "tls: cannot offer application protocols");
  }
  // SSL_set_session takes its own reference; the caller keeps the one it holds.
  if (peer.resume != nullptr) SSL_set_session(ssl, peer.resume);
  return {};
}

}  // namespace

SocketStream::~SocketStream() { close(fd_); }

Status SocketStream::WriteAll(std::string_view data, ConnClock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the process.
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return Fail(ErrorKind::kNetwork, SystemError("write", errno));
    }
    // Waits only after send could not go on, so a deadline already passed does not stop data the
    // socket can take at once.
    if (!AwaitSocket(fd_, POLLOUT, deadline))
      return Fail(ErrorKind::kTimeout, "write: i/o timeout");
  }
  return {};
}

Stream::Read SocketStream::ReadSome(char* buf, std::size_t capacity, std::size_t* got,
                                    ConnClock::time_point deadline, std::string* error) {
  *got = 0;
  for (;;) {
    // The capacity must not be 0: recv would then return 0, which is read here as the end of the
    // stream.
    const ssize_t n = recv(fd_, buf, capacity, 0);
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return Read::kData;
    }
    if (n == 0) return Read::kEnd;
    if (errno != EAGAIN && errno != EINTR) {
      *error = SystemError("read", errno);
      return Read::kFailed;
    }
    if (!AwaitSocket(fd_, POLLIN, deadline)) return Read::kTimeout;
  }
}

Result<std::unique_ptr<TlsStream>> TlsStream::Begin(Stream& below, SSL_CTX* ctx,
                                                    const TlsPeer& peer,
                                                    ConnClock::time_point deadline,
                                                    const char* timeout_text) {
  trust::SslPtr ssl(SSL_new(ctx));
  trust::BioPtr in(BIO_new(BIO_s_mem()));
  trust::BioPtr out(BIO_new(BIO_s_mem()));
  if (!ssl || !in || !out) return Fail(ErrorKind::kTLS, "tls: cannot create a connection");
  // SSL_set_bio takes ownership of both BIOs, so the plain pointers are kept for Fill and Flush.
  // They stay valid as long as the SSL object does.
  BIO* in_view = in.get();
  BIO* out_view = out.get();
  SSL_set_bio(ssl.get(), in.release(), out.release());
  if (auto st = SetPeer(ssl.get(), peer); !st) return Forward(st);
  SSL_set_connect_state(ssl.get());
  std::unique_ptr<TlsStream> tls(
      new TlsStream(below, std::move(ssl), in_view, out_view, peer.host, timeout_text));
  tls->deadline_ = deadline;
  // The input buffer is still empty, so this turn can only write the client's first message and
  // then ask for input.
  if (auto turn = tls->HandshakeTurn(deadline); !turn) return Forward(turn);
  return tls;
}

Result<std::unique_ptr<TlsStream>> TlsStream::Handshake(Stream& below, SSL_CTX* ctx,
                                                        const TlsPeer& peer,
                                                        ConnClock::time_point deadline,
                                                        const char* timeout_text) {
  auto tls = Begin(below, ctx, peer, deadline, timeout_text);
  if (!tls) return tls;
  if (auto st = (*tls)->Finish(deadline); !st) return Forward(st);
  return tls;
}

Result<TlsStream::Turn> TlsStream::HandshakeTurn(ConnClock::time_point deadline) {
  // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
  // would be taken for a failure of this one.
  ERR_clear_error();
  const int rc = SSL_connect(ssl_.get());
  // Flushes before looking at rc, because a failed turn may have left an alert for the peer and a
  // completed one the client's last message.
  if (auto st = Flush(deadline); !st) {
    if (st.error().Is(ErrorKind::kTimeout)) return Fail(ErrorKind::kTimeout, timeout_text_);
    return Fail(ErrorKind::kNetwork, "tls: handshake failed: " + st.error().Text());
  }
  if (rc == 1) return Turn::kDone;
  // Wanting more input after the input has ended is a failure too; otherwise the callers' loops
  // would fill and retry without end.
  if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ || input_ended_) {
    failed_ = true;
    return Fail(ErrorKind::kTLS, HandshakeError(ssl_.get(), host_));
  }
  return Turn::kWantRead;
}

Status TlsStream::Finish(ConnClock::time_point deadline) {
  for (;;) {
    auto turn = HandshakeTurn(deadline);
    if (!turn) return Forward(turn);
    if (*turn == Turn::kDone) return {};
    std::string error;
    switch (Fill(deadline, &error)) {
      case Read::kData:
      case Read::kEnd:  // OpenSSL reports a handshake cut short on the next turn
        break;
      case Read::kTimeout:
        return Fail(ErrorKind::kTimeout, timeout_text_);
      case Read::kFailed:
        return Fail(ErrorKind::kNetwork, "tls: handshake failed: " + error);
    }
  }
}

Result<bool> TlsStream::Advance() {
  for (;;) {
    // The stored deadline limits only the writes of this turn; the read below uses the current
    // time and so does not wait.
    auto turn = HandshakeTurn(deadline_);
    if (!turn) return Forward(turn);
    if (*turn == Turn::kDone) return true;
    std::string error;
    switch (Fill(ConnClock::now(), &error)) {
      case Read::kData:
      case Read::kEnd:
        break;
      case Read::kTimeout:
        return false;  // nothing more has arrived yet
      case Read::kFailed:
        return Fail(ErrorKind::kNetwork, "tls: handshake failed: " + error);
    }
  }
}

TlsStream::Peer TlsStream::PeerState() {
  // Bytes an earlier Fill brought in are still waiting for OpenSSL, so they count before the
  // stream below is asked.
  if (BIO_ctrl_pending(in_) > 0) return Peer::kSpoke;
  if (input_ended_ || !read_error_.empty()) return Peer::kEnded;
  std::string error;
  switch (Fill(ConnClock::now(), &error)) {
    case Read::kData:
      // What Fill read now sits in the input buffer, so the next handshake turn finds it and
      // nothing is lost by looking.
      return Peer::kSpoke;
    case Read::kTimeout:
      return Peer::kSilent;
    case Read::kFailed:
      // Kept so that the next Fill reports this failure instead of reading the broken stream
      // again.
      read_error_ = error;
      return Peer::kEnded;
    case Read::kEnd:
      break;
  }
  return Peer::kEnded;
}

// SSL_shutdown must not be called during a handshake or after a fatal error. A result of 0 is fine
// here: the notice is written, only the peer's own has not come. The stream below must still
// exist.
TlsStream::~TlsStream() {
  // A courtesy close_notify, if the stream below takes it at once.
  if (!failed_ && SSL_is_init_finished(ssl_.get()) == 1 && SSL_shutdown(ssl_.get()) >= 0) {
    (void)Flush(ConnClock::now());
  }
}

Status TlsStream::Flush(ConnClock::time_point deadline) {
  char chunk[16384];
  while (BIO_ctrl_pending(out_) > 0) {
    // Bytes read here leave the buffer even if the write below then fails, so after a failed flush
    // the TLS data has a gap and the stream cannot be carried on.
    const int n = BIO_read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    if (auto st = below_.WriteAll(std::string_view(chunk, static_cast<std::size_t>(n)), deadline);
        !st) {
      return st;
    }
  }
  return {};
}

Stream::Read TlsStream::Fill(ConnClock::time_point deadline, std::string* error) {
  if (!read_error_.empty()) {
    *error = read_error_;
    return Read::kFailed;
  }
  char chunk[16384];
  std::size_t got = 0;
  const Read outcome = below_.ReadSome(chunk, sizeof chunk, &got, deadline, error);
  if (outcome == Read::kData) BIO_write(in_, chunk, static_cast<int>(got));
  // An empty memory BIO normally asks for a retry, which OpenSSL reports as wanting more input; a
  // return value of 0 makes it a real end.
  if (outcome == Read::kEnd) {
    // From now on OpenSSL reads the end of the input, not "try again".
    BIO_set_mem_eof_return(in_, 0);
    input_ended_ = true;
  }
  return outcome;
}

Status TlsStream::WriteAll(std::string_view data, ConnClock::time_point deadline) {
  while (!data.empty()) {
    ERR_clear_error();
    const int n = SSL_write(ssl_.get(), data.data(),
                            static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX)));
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      if (auto st = Flush(deadline); !st) return st;
      continue;
    }
    // OpenSSL may need input from the peer before it can write. The data is not advanced then, so
    // the retry passes the same bytes, as SSL_write demands.
    if (SSL_get_error(ssl_.get(), n) != SSL_ERROR_WANT_READ || input_ended_) {
      failed_ = true;
      return Fail(ErrorKind::kNetwork, "write: tls: " + OpenSSLError());
    }
    std::string error;
    switch (Fill(deadline, &error)) {
      case Read::kData:
        break;
      case Read::kEnd:
        return Fail(ErrorKind::kNetwork, SystemError("write", EPIPE));
      case Read::kTimeout:
        return Fail(ErrorKind::kTimeout, "write: i/o timeout");
      case Read::kFailed:
        return Fail(ErrorKind::kNetwork, error);
    }
  }
  // With empty data the loop does not run, and this still sends whatever OpenSSL had left to
  // write.
  return Flush(deadline);
}

Stream::Read TlsStream::ReadSome(char* buf, std::size_t capacity, std::size_t* got,
                                 ConnClock::time_point deadline, std::string* error) {
  *got = 0;
  for (;;) {
    ERR_clear_error();
    // Asks OpenSSL before the stream below, since it may hold decrypted bytes from an earlier
    // record while nothing new arrives.
    const int n =
        SSL_read(ssl_.get(), buf, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)));
    // Reading may make OpenSSL answer (a key update, an alert).
    if (auto st = Flush(deadline); !st) {
      *error = st.error().Text();
      return st.error().Is(ErrorKind::kTimeout) ? Read::kTimeout : Read::kFailed;
    }
    if (n > 0) {
      *got = static_cast<std::size_t>(n);
      return Read::kData;
    }
    switch (SSL_get_error(ssl_.get(), n)) {
      case SSL_ERROR_ZERO_RETURN:
        // close_notify, or (SSL_OP_IGNORE_UNEXPECTED_EOF) an end without it:
        // a body that the framing says is cut short still fails above.
        return Read::kEnd;
      case SSL_ERROR_WANT_READ:
        if (input_ended_) return Read::kEnd;
        break;
      default:
        failed_ = true;
        *error = "read: tls: " + OpenSSLError();
        return Read::kFailed;
    }
    // On kEnd the loop goes round once more: OpenSSL first hands out what is still buffered and
    // then judges how the stream ended.
    const Read more = Fill(deadline, error);
    if (more == Read::kTimeout || more == Read::kFailed) return more;
  }
}

}  // namespace platform::transport::internal
