#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/transport.h"

namespace platform::net {

class Conn;
struct URL;
namespace wire {
class Http2Session;
struct Outgoing;
}  // namespace wire

// An HTTP/1.1 and HTTP/2 client transport of our own, over OpenSSL and
// nghttp2: it needs none of libcurl's two dozen libraries, which is most of
// what a short-lived process would spend on a request. Same options and
// behaviour as CurlTransport: connections are kept for reuse (HTTP/2 when the
// server takes it through ALPN, with the health check), proxies are reached
// with CONNECT (an https:// proxy goes through a CurlTransport), no redirect is
// followed, gzip is asked for and undone. Safe to use from several threads.
class NativeTransport : public RoundTripper {
 public:
  static Result<std::shared_ptr<NativeTransport>> New(TransportOptions options);
  ~NativeTransport() override;
  NativeTransport(const NativeTransport&) = delete;
  NativeTransport& operator=(const NativeTransport&) = delete;

  Result<Response> RoundTrip(const Request& request) override;

 private:
  explicit NativeTransport(TransportOptions options);
  struct Pool;
  struct Lease {
    std::unique_ptr<Conn> conn;
    std::unique_ptr<wire::Http2Session> h2;
    bool reused = false;
  };

  // A connection for one request to the URL's origin: a kept one, or new.
  Result<Lease> Acquire(const std::string& key, const URL& url, const std::optional<URL>& proxy);
  // Keeps the connection for the next request, and its TLS session to resume.
  void Release(const std::string& key, Lease lease);
  std::string SessionKey(const std::string& key) const;
  Result<Response> Exchange(const URL& url, const std::optional<URL>& proxy,
                            const wire::Outgoing& out);

  TransportOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace platform::net
