#include "platform/net/roots.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

namespace platform::net::roots {

namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

Status AddPinned(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) {
    ERR_clear_error();
    return Fail(ErrorKind::kInvalidInput, "tls: a trusted certificate is not valid PEM");
  }
  // The same certificate twice is no error.
  X509_STORE_add_cert(store, cert);
  X509_free(cert);
  ERR_clear_error();
  return {};
}

Status UsePinned(SSL_CTX* ctx, const std::vector<std::string>& pems) {
  if (pems.empty()) return Fail(ErrorKind::kTLS, "tls: no trusted certificates");
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return Fail(ErrorKind::kTLS, "tls: cannot create a certificate store");
  for (const auto& pem : pems) {
    if (auto st = AddPinned(store.get(), pem); !st) return st;
  }
  SSL_CTX_set_cert_store(ctx, store.release());
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  return {};
}

}  // namespace

Status UseTrustedRoots(SSL_CTX* ctx, const TLSConfig& config) {
  if (config.root_pems) return UsePinned(ctx, *config.root_pems);
  // A missing file or directory trusts nothing from it; verification says so.
  const SystemRoots system = SystemRoots::FromEnvironment();
  if (!system.file.empty()) SSL_CTX_load_verify_file(ctx, system.file.c_str());
  if (!system.dir.empty()) SSL_CTX_load_verify_dir(ctx, system.dir.c_str());
  ERR_clear_error();
  return {};
}

}  // namespace platform::net::roots
