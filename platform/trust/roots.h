#pragma once

// Trusted roots as OpenSSL verify stores, shared by the TLS probe and the
// transport. Internal to platform/trust.

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/env/env.h"
#include "platform/trust/config.h"
#include "platform/trust/ssl_handles.h"

namespace platform::trust {

// The system's trusted roots: the certificates of `system.file` and of every
// file in each directory of `system.dir`, as TrustIndex counts them
// (roots_index.h). The files are read on a thread of their own, starting
// now; the first lookup of a chain waits for them. A plain certificate is
// decoded when a chain asks for its subject, and OpenSSL's own verification
// decides, refusing every chain through a CA that any trust file rejects.
// The files are read through `env`, which must outlive the store.
X509StorePtr NewSystemStore(const SystemRoots& system, env::Env& env);

// Exactly the given PEM certificates, each one an end of a chain
// (X509_V_FLAG_PARTIAL_CHAIN on the store).
Result<X509StorePtr> NewPinnedStore(const std::vector<std::string>& pems);

// The store of `config`'s roots: its pinned certificates, or else the
// system's roots as `env`'s variables name them.
Result<X509StorePtr> NewTrustStore(const TLSConfig& config, env::Env& env);

// Makes `config`'s roots the context's verify store. OpenSSL's own
// verification then checks the chain, and the host name that each connection
// sets.
Status UseTrustedRoots(SSL_CTX* ctx, const TLSConfig& config, env::Env& env);

}  // namespace platform::trust
