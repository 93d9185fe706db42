#pragma once

// Trusted roots as OpenSSL verify stores, shared by the TLS probe and the
// transport. Internal to platform/net.

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/ssl_handles.h"
#include "platform/net/tls.h"

namespace platform::net::roots {

// The system's trusted roots: every certificate of `system.file`, of every
// file in each directory of `system.dir`, and those OpenSSL's hash links in
// those directories lead to. Nothing is parsed up front: the files that no
// hash link covers are indexed by subject name once, and a certificate is
// parsed when a chain asks for its subject, so that OpenSSL's own
// verification decides on exactly the set that parsing everything would give.
X509StorePtr NewSystemStore(const SystemRoots& system);

// Exactly the given PEM certificates, each one an end of a chain
// (X509_V_FLAG_PARTIAL_CHAIN on the store).
Result<X509StorePtr> NewPinnedStore(const std::vector<std::string>& pems);

// The store of `config`'s roots: its pinned certificates, or else the
// system's roots as the environment names them.
Result<X509StorePtr> NewTrustStore(const TLSConfig& config);

// Makes `config`'s roots the context's verify store. OpenSSL's own
// verification then checks the chain, and the host name that each connection
// sets.
Status UseTrustedRoots(SSL_CTX* ctx, const TLSConfig& config);

}  // namespace platform::net::roots
