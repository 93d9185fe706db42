#pragma once

// A tunnel through a SOCKS5 proxy (RFC 1928, with RFC 1929 user name and
// password). Internal to platform/transport.

#include "platform/base/error.h"
#include "platform/nethttp/url.h"
#include "platform/transport/internal/conn.h"

namespace platform::transport::internal {

// Asks the SOCKS5 proxy at the other end of `conn` to connect to `target`
// (by name: the proxy resolves it), with the proxy URL's user name and
// password if it has them. Afterwards `conn` carries the tunnel.
Status OpenSocksTunnel(Conn& conn, const nethttp::URL& proxy, const HostPort& target,
                       ConnClock::time_point deadline);

}  // namespace platform::transport::internal
