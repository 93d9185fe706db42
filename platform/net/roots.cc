#include "platform/net/roots.h"

#include <openssl/pem.h>

namespace platform::net::roots {

namespace {

int VerifyPinned(X509_STORE_CTX* ctx, void* arg) {
  X509_STORE_CTX* pinned = X509_STORE_CTX_new();
  if (pinned == nullptr) return 0;
  int ok = X509_STORE_CTX_init(pinned, static_cast<X509_STORE*>(arg), X509_STORE_CTX_get0_cert(ctx),
                               X509_STORE_CTX_get0_untrusted(ctx));
  if (ok == 1) {
    X509_STORE_CTX_set_default(pinned, "ssl_server");
    X509_VERIFY_PARAM_set_flags(X509_STORE_CTX_get0_param(pinned), X509_V_FLAG_PARTIAL_CHAIN);
    ok = X509_verify_cert(pinned);
    X509_STORE_CTX_set_error(ctx, ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(pinned));
  }
  X509_STORE_CTX_free(pinned);
  return ok == 1 ? 1 : 0;
}

}  // namespace

Result<std::shared_ptr<X509_STORE>> PinnedStore(const std::vector<std::string>& pems) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  if (!store) return Fail("tls: cannot create a certificate store");
  for (const auto& pem : pems) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return Fail("tls: a trusted certificate is not valid PEM");
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
  }
  return store;
}

void UsePinnedStore(SSL_CTX* ctx, X509_STORE* pinned) {
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyPinned, pinned);
}

}  // namespace platform::net::roots
