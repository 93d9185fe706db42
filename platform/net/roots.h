#pragma once

// Trusted-root settings on an OpenSSL context, shared by the TLS probe and
// the transport. Internal to platform/net.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace platform::net::roots {

// A store of exactly the given PEM certificates, for pinned verification.
Result<std::shared_ptr<X509_STORE>> PinnedStore(const std::vector<std::string>& pems);

// Verifies a presented chain against `pinned` instead of the context's roots:
// a chain passes when it reaches any pinned certificate, also one that is not
// self-signed (a partial chain). The host name check is left as it is.
void UsePinnedStore(SSL_CTX* ctx, X509_STORE* pinned);

}  // namespace platform::net::roots
