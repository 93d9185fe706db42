#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "pkg/http/session.h"
#include "pkg/openstack/auth.h"
#include "platform/base/error.h"
#include "platform/nethttp/url.h"
#include "platform/transport/tls.h"
#include "platform/transport/transport.h"

namespace openstack {

// A driver failure: a plain message (argument checks, the probe) or the
// session's Error, passed up unchanged.
class [[nodiscard]] DriverError {
 public:
  DriverError(platform::Error plain) : error_(std::move(plain)) {}
  DriverError(http::Error session) : error_(std::move(session)) {}

  std::string Text() const;
  // The kind of either: callers decide on it (a 401 answer is
  // kUnauthenticated, a transport failure keeps the transport's kind).
  platform::ErrorKind Kind() const;
  bool Is(platform::ErrorKind kind) const { return Kind() == kind; }
  // The session's Error, or nullptr for a plain error.
  const http::Error* SessionError() const { return std::get_if<http::Error>(&error_); }

 private:
  std::variant<platform::Error, http::Error> error_;
};

// A value or a DriverError; like platform::Result, never dropped unread.
template <class T>
class [[nodiscard]] DriverResult : public std::expected<T, DriverError> {
 public:
  using std::expected<T, DriverError>::expected;
};

// Settings that tests shorten; a run of the command uses the defaults.
struct DriverOptions {
  std::chrono::milliseconds response_timeout = platform::transport::kDefaultResponseTimeout;
  // The probe's time limits; its name-lookup overrides apply to requests too.
  platform::transport::DialOptions probe;
};

// A Keystone Identity v3 driver. Its session trusts exactly the certificates
// that the server presented when the driver was made.
class OSDriver {
 public:
  // Asks for a new token: POST AuthURL + "/auth/tokens" with `authopts` as body.
  DriverResult<AuthToken> Authenticate(AuthOptions authopts) const;
  // Checks a token: GET endpoint + "/auth/tokens" with the token in both
  // X-Auth-Token and X-Subject-Token.
  DriverResult<AuthToken> Validate(const std::string& tokenID) const;

  const platform::nethttp::URL& endpoint() const { return endpoint_; }

 private:
  friend platform::Result<OSDriver> NewOSDriver(const std::optional<platform::nethttp::URL>&,
                                                const DriverOptions&);
  OSDriver(http::Session session, platform::nethttp::URL endpoint)
      : session_(std::move(session)), endpoint_(std::move(endpoint)) {}

  http::Session session_;
  platform::nethttp::URL endpoint_;
};

// Probes the endpoint's server over TLS (directly, verified against the
// system's roots) and returns a driver whose session trusts exactly the
// certificates presented in that handshake.
platform::Result<OSDriver> NewOSDriver(const std::optional<platform::nethttp::URL>& endpoint,
                                       const DriverOptions& options = {});

}  // namespace openstack
