#include "platform/trust/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <future>
#include <memory>
#include <system_error>

#include "platform/trust/internal/roots_index.h"

namespace platform::trust {

namespace {

// The index, read on a thread of its own from the moment the store is made,
// so that reading the trust files overlaps opening the connection and the
// first messages of its handshake; the first lookup waits for it.
class PendingIndex {
 public:
  PendingIndex(SystemRoots system, env::Env& env) {
    const auto read = [system = std::move(system), &env] {
      return std::make_unique<internal::TrustIndex>(system, env);
    };
    try {
      index_ = std::async(std::launch::async, read).share();
    } catch (const std::system_error&) {
      // No thread to be had: the files are read at the first lookup.
      index_ = std::async(std::launch::deferred, read).share();
    }
  }

  const internal::TrustIndex& Get() const { return *index_.get(); }

 private:
  std::shared_future<std::unique_ptr<internal::TrustIndex>> index_;
};

int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* ret) {
  const auto* pending = static_cast<const PendingIndex*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || pending == nullptr) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  // The store keeps the first of identical certificates: a rejected copy
  // comes first, so it is the one kept.
  for (const auto& cert : pending->Get().CertsFor(name)) X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
  X509_STORE_lock(store);
  X509_OBJECT* held =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  X509_STORE_unlock(store);
  if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  // As OpenSSL's own lookups do, the answer names a certificate that the
  // store holds, without a reference of its own: the caller takes one.
  X509_free(cert);
  return 1;
}

void FreeIndex(X509_LOOKUP* lookup) {
  delete static_cast<PendingIndex*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* SystemRootsMethod() {
  // Kept for the life of the program: a store in a static object may be
  // freed at exit after any static owner of this would be.
  static X509_LOOKUP_METHOD* const method = [] {
    X509LookupMethodPtr made(X509_LOOKUP_meth_new("system roots on demand"));
    if (made) {
      X509_LOOKUP_meth_set_get_by_subject(made.get(), &GetBySubject);
      X509_LOOKUP_meth_set_free(made.get(), &FreeIndex);
    }
    return made.release();
  }();
  return method;
}

Status AddPinned(X509_STORE* store, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return Fail(ErrorKind::kInvalidInput, "tls: a trusted certificate is not valid PEM");
  }
  // The same certificate twice is no error.
  X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
  return {};
}

}  // namespace

X509StorePtr NewSystemStore(const SystemRoots& system, env::Env& env) {
  X509StorePtr store(X509_STORE_new());
  X509_LOOKUP_METHOD* method = SystemRootsMethod();
  if (!store || method == nullptr) return nullptr;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), method);
  if (lookup == nullptr) return nullptr;
  // From here on the lookup owns the index (FreeIndex).
  X509_LOOKUP_set_method_data(lookup, std::make_unique<PendingIndex>(system, env).release());
  return store;
}

Result<X509StorePtr> NewPinnedStore(const std::vector<std::string>& pems) {
  if (pems.empty()) return Fail(ErrorKind::kTLS, "tls: no trusted certificates");
  X509StorePtr store(X509_STORE_new());
  if (!store) return Fail(ErrorKind::kTLS, "tls: cannot create a certificate store");
  for (const auto& pem : pems) {
    if (auto st = AddPinned(store.get(), pem); !st) return Forward(st);
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

Result<X509StorePtr> NewTrustStore(const TLSConfig& config, env::Env& env) {
  if (config.root_pems) return NewPinnedStore(*config.root_pems);
  X509StorePtr store = NewSystemStore(SystemRoots::FromEnvironment(env), env);
  if (!store) return Fail(ErrorKind::kTLS, "tls: cannot create a certificate store");
  return store;
}

Status UseTrustedRoots(SSL_CTX* ctx, const TLSConfig& config, env::Env& env) {
  auto store = NewTrustStore(config, env);
  if (!store) return Forward(store);
  SSL_CTX_set_cert_store(ctx, store->release());
  return {};
}

}  // namespace platform::trust
