#pragma once

// What a request puts on the wire, apart from the connection: the one place
// where a request's header lines are checked. Internal to platform/transport.

#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/nethttp/http.h"
#include "platform/nethttp/url.h"
#include "platform/transport/internal/wire.h"

namespace platform::transport::internal {

struct OutgoingOptions {
  // Ask for gzip (Accept-Encoding), which the transport then undoes.
  bool ask_gzip = false;
  // A plain-HTTP request through this proxy: the target in absolute form, and
  // the proxy's credentials, if its URL has any.
  const nethttp::URL* http_proxy = nullptr;
};

// The request's method, target and header lines for the wire. Every header
// name must be a token and no value may hold CR, LF or NUL, Host included;
// otherwise it fails (kInvalidInput) and nothing is sent. Framing headers the
// caller set (Content-Length, Transfer-Encoding, Connection, Host) give way
// to the transport's own: the URL's authority as Host, and the body's length.
// The target is escaped as a URL's path is (RequestURI).
Result<wire::Outgoing> MakeOutgoing(const nethttp::Request& request,
                                    const OutgoingOptions& options);

// "Basic " and the base64 of a URL's unescaped user information.
std::string ProxyAuthorization(const nethttp::URL& proxy);

}  // namespace platform::transport::internal
