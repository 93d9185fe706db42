#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/trust/config.h"

namespace platform::transport {

// TLS sessions shared between the connections of transports, so that a new
// connection to a server resumes an earlier session (an abbreviated
// handshake) instead of making a full one. Sessions are kept only between
// users with identical TLS settings. Safe for several threads.
class TLSSessionCache {
 public:
  TLSSessionCache();
  ~TLSSessionCache();
  TLSSessionCache(const TLSSessionCache&) = delete;
  TLSSessionCache& operator=(const TLSSessionCache&) = delete;

  // What it keeps, and how: the transport's own business
  // (internal/session_cache.h).
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct DialOptions {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::seconds keep_alive{30};
  // "host:port:address" entries that take the place of a name lookup (tests).
  std::vector<std::string> resolve;
};

// Connects directly (never through a proxy) to `address` ("host:port"),
// completes a TLS handshake with server name `host`, verifies the chain and the
// host name under `config`, and returns the certificates the server presented,
// leaf first, as PEM. The connection is closed before returning.
Result<std::vector<std::string>> DialTLS(std::string_view address, const trust::TLSConfig& config,
                                         const DialOptions& options = {});

}  // namespace platform::transport
