#pragma once

// Byte streams with deadlines, layered: a TCP socket at the bottom, and TLS
// over whatever stream is below it. TLS runs over memory BIOs and moves the
// bytes itself, so it can run over another TLS stream (TLS to an https://
// proxy, then TLS to the server inside its tunnel) under the same deadlines.
// Internal to platform/transport.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/transport/internal/wait.h"
#include "platform/trust/ssl_handles.h"

namespace platform::transport::internal {

class Stream {
 public:
  enum class Read { kData, kEnd, kTimeout, kFailed };

  virtual ~Stream() = default;
  // Writes all of `data`; fails with kTimeout past the deadline, kNetwork else.
  virtual Status WriteAll(std::string_view data, ConnClock::time_point deadline) = 0;
  // Reads what has arrived (at least one byte) into buf. kEnd: the peer
  // ended the stream. On kFailed, `error` says why. A deadline already passed
  // still takes what has arrived.
  virtual Read ReadSome(char* buf, std::size_t capacity, std::size_t* got,
                        ConnClock::time_point deadline, std::string* error) = 0;
};

// A connected non-blocking socket; closes it on destruction.
class SocketStream : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  Status WriteAll(std::string_view data, ConnClock::time_point deadline) override;
  Read ReadSome(char* buf, std::size_t capacity, std::size_t* got, ConnClock::time_point deadline,
                std::string* error) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Who a TLS client talks to: the name sent and verified (or the IP address
// verified), a session to resume (may be null), and protocols to offer by
// ALPN in wire format (empty: the context's).
struct TlsPeer {
  std::string host;
  SSL_SESSION* resume = nullptr;
  std::string_view alpn;
};

// The client side of TLS over another stream, which must outlive it.
class TlsStream : public Stream {
 public:
  // Starts a handshake: sends the client's first message and reads nothing
  // yet, so that the caller may still choose the store the peer's chain is
  // verified against (SSL_set1_verify_cert_store on ssl()) before the
  // answer is looked at. Finish or Advance take it from there. Failures at
  // `deadline` read `timeout_text`.
  static Result<std::unique_ptr<TlsStream>> Begin(Stream& below, SSL_CTX* ctx, const TlsPeer& peer,
                                                  ConnClock::time_point deadline,
                                                  const char* timeout_text);
  // Begin and Finish.
  static Result<std::unique_ptr<TlsStream>> Handshake(Stream& below, SSL_CTX* ctx,
                                                      const TlsPeer& peer,
                                                      ConnClock::time_point deadline,
                                                      const char* timeout_text);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the handshake to its end; OpenSSL verifies the chain and the peer's
  // name as the context, the verify store and the peer say. Fails with kTLS
  // ("tls: ..."), or kTimeout past the deadline.
  Status Finish(ConnClock::time_point deadline);
  // Goes on with the handshake as far as what has arrived allows, without
  // waiting for more; true once it is complete.
  Result<bool> Advance();
  // What the peer has sent that the handshake has not taken yet: nothing,
  // something, or only the end of the stream (or a failure of the stream
  // below). Reads from the stream below without waiting.
  enum class Peer { kSilent, kSpoke, kEnded };
  Peer PeerState();

  Status WriteAll(std::string_view data, ConnClock::time_point deadline) override;
  Read ReadSome(char* buf, std::size_t capacity, std::size_t* got, ConnClock::time_point deadline,
                std::string* error) override;
  SSL* ssl() const { return ssl_.get(); }

 private:
  enum class Turn { kDone, kWantRead };

  TlsStream(Stream& below, trust::SslPtr ssl, BIO* in, BIO* out, std::string host,
            const char* timeout_text)
      : below_(below),
        ssl_(std::move(ssl)),
        in_(in),
        out_(out),
        host_(std::move(host)),
        timeout_text_(timeout_text) {}
  // One turn of the handshake: OpenSSL works on what it has, and what it
  // wrote goes to the stream below.
  Result<Turn> HandshakeTurn(ConnClock::time_point deadline);
  // Hands what OpenSSL wrote to the stream below.
  Status Flush(ConnClock::time_point deadline);
  // Gives OpenSSL what the stream below has; kEnd marks the input's end.
  Read Fill(ConnClock::time_point deadline, std::string* error);

  Stream& below_;
  trust::SslPtr ssl_;
  BIO* in_;   // owned by ssl_: what came from the peer, for OpenSSL to read
  BIO* out_;  // owned by ssl_: what OpenSSL wrote, for the peer
  std::string host_;
  const char* timeout_text_;
  ConnClock::time_point deadline_;  // the handshake's, for Advance
  bool input_ended_ = false;
  bool failed_ = false;     // after a fatal error OpenSSL must not shut down
  std::string read_error_;  // a failure of the stream below, met by PeerState
};

}  // namespace platform::transport::internal
