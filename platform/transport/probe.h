#pragma once

// The TLS probe of a server, with the connection for the first request
// opened beside it so that their round trips overlap.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/nethttp/url.h"
#include "platform/transport/tls.h"
#include "platform/transport/transport.h"

namespace platform::transport {

// Where the TLS probe of `url`'s server connects: its host, with the https
// default port added when an https URL names none. A URL of another scheme
// without a port is an address without a port, which the probe refuses;
// requests to it still go to its scheme's default port.
std::string ProbeAddress(const nethttp::URL& url);

// What the probe found, and the connection opened beside it.
struct Probe {
  // The certificates the server presented, leaf first, as PEM.
  std::vector<std::string> chain;
  // For the transport (Transport::New); null when none could be opened. It
  // has sent its TLS hello and read nothing it has not verified against
  // `chain`, host name included; a connection that failed that is gone.
  EarlyConnectionPtr early;
};

// DialTLS against the system's roots, with the connection for the first
// request that a transport with `transport` will send to `url` opened at
// the same time: its TCP connect, through the proxy the transport would
// take, and the first message of its TLS handshake. The probe itself still
// connects directly, and it is never used for a request. Its failures are
// DialTLS's, and close the early connection.
//
// A server may answer the two connections in either order, also one after
// the other (as servers that take one connection at a time do): the probe is
// whichever connection its server answers first when both go the same way;
// when the early one goes through a proxy and is answered first, it is
// closed, so that such a server turns to the probe.
Result<Probe> DialTLSBeside(std::string_view address, const DialOptions& options,
                            const nethttp::URL& url, const TransportOptions& transport);

}  // namespace platform::transport
