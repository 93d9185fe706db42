#pragma once

// Trusted roots on an OpenSSL client context, shared by the TLS probe and the
// transport. Internal to platform/net.

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/tls.h"

namespace platform::net::roots {

// Makes `config`'s roots the context's verify store: exactly the pinned
// certificates, each one an end of a chain (X509_V_FLAG_PARTIAL_CHAIN), or
// the system's roots. OpenSSL's own verification then checks the chain, and
// the host name that each connection sets.
Status UseTrustedRoots(SSL_CTX* ctx, const TLSConfig& config);

}  // namespace platform::net::roots
