#pragma once

// Byte streams with deadlines, layered: a TCP socket at the bottom, and TLS
// over whatever stream is below it. TLS runs over memory BIOs and moves the
// bytes itself, so it can run over another TLS stream (TLS to an https://
// proxy, then TLS to the server inside its tunnel) under the same deadlines.
// Internal to platform/net.

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::net {

using ConnClock = std::chrono::steady_clock;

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
  // Runs the handshake; OpenSSL verifies the chain and the peer's name as the
  // context and `peer` say. Fails with kTLS ("tls: ..."), or kTimeout with
  // `timeout_text` past the deadline.
  static Result<std::unique_ptr<TlsStream>> Handshake(Stream& below, SSL_CTX* ctx,
                                                      const TlsPeer& peer,
                                                      ConnClock::time_point deadline,
                                                      const char* timeout_text);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Status WriteAll(std::string_view data, ConnClock::time_point deadline) override;
  Read ReadSome(char* buf, std::size_t capacity, std::size_t* got, ConnClock::time_point deadline,
                std::string* error) override;
  SSL* ssl() const { return ssl_; }

 private:
  TlsStream(Stream& below, SSL* ssl, BIO* in, BIO* out)
      : below_(below), ssl_(ssl), in_(in), out_(out) {}
  // Hands what OpenSSL wrote to the stream below.
  Status Flush(ConnClock::time_point deadline);
  // Gives OpenSSL what the stream below has; kEnd marks the input's end.
  Read Fill(ConnClock::time_point deadline, std::string* error);

  Stream& below_;
  SSL* ssl_;  // owns in_ and out_
  BIO* in_;   // what came from the peer, for OpenSSL to read
  BIO* out_;  // what OpenSSL wrote, for the peer
  bool input_ended_ = false;
  bool failed_ = false;  // after a fatal error OpenSSL must not shut down
};

}  // namespace platform::net
