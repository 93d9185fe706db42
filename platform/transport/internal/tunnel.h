#pragma once

// A tunnel through an HTTP proxy (CONNECT). Internal to platform/transport.

#include "platform/base/error.h"
#include "platform/nethttp/url.h"
#include "platform/transport/internal/conn.h"

namespace platform::transport::internal {

// Asks the proxy at the other end of `conn` (plain, or TLS to an https://
// proxy) to open a tunnel to `target`, with the proxy URL's credentials if it
// has any. Afterwards `conn` carries the tunnel.
Status OpenTunnel(Conn& conn, const nethttp::URL& proxy, const HostPort& target,
                  ConnClock::time_point deadline);

}  // namespace platform::transport::internal
