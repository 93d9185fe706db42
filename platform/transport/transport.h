#pragma once

#include <memory>

#include "platform/base/error.h"
#include "platform/nethttp/http.h"
#include "platform/transport/early_connection.h"
#include "platform/transport/options.h"

namespace platform::transport {

// The program's HTTP client transport: HTTP/1.1, and HTTP/2 when the server
// takes it through ALPN (with the health check), over TLS whose
// verification is OpenSSL's own. Proxies: an http:// or https:// proxy (TLS
// to the proxy under the same TLS settings) tunnels https requests with
// CONNECT and takes plain-HTTP requests in absolute form; a socks5:// proxy
// tunnels every request. Connections are
// kept for reuse; a request whose body was written is never sent again, an
// idempotent one without a body is, once, when a kept connection turns out
// closed before any byte of its answer. No redirect is followed; gzip is
// asked for and undone. Safe to use from several threads.
class Transport : public nethttp::RoundTripper {
 public:
  // `early`: a connection opened beside the TLS probe (DialTLSBeside) under
  // these options; the first request along its route takes it, verified
  // against this transport's trust, instead of connecting anew. Should it
  // fail, that request connects as usual.
  static Result<std::shared_ptr<Transport>> New(TransportOptions options,
                                                EarlyConnectionPtr early = nullptr);
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Result<nethttp::Response> RoundTrip(const nethttp::Request& request) override;

 private:
  // The connections, their pool and the TLS context: the TLS library's and
  // the HTTP/2 library's objects stay out of this header.
  struct Impl;
  explicit Transport(TransportOptions options, EarlyConnectionPtr early);

  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::transport
