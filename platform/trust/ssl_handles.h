#pragma once

// Owners of OpenSSL objects. Every object the program makes is held by one of
// these from the moment it exists, and freed by the library's own function.
// Where OpenSSL takes an object over (SSL_set_bio, SSL_CTX_set_cert_store),
// the owner lets go with release() in the same statement.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace platform::trust {

template <class T, void (*Free)(T*)>
struct OpenSSLFree {
  void operator()(T* object) const { Free(object); }
};

template <class T, void (*Free)(T*)>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLFree<T, Free>>;

namespace ssl_handles_detail {
// BIO_free reports whether it freed; an owner has nothing to do with that.
inline void FreeBio(BIO* bio) { BIO_free(bio); }
inline void FreeCertStack(STACK_OF(X509) * certs) { sk_X509_pop_free(certs, X509_free); }
}  // namespace ssl_handles_detail

using BioPtr = OpenSSLPtr<BIO, ssl_handles_detail::FreeBio>;
using SslCtxPtr = OpenSSLPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSSLPtr<SSL, SSL_free>;
using SslSessionPtr = OpenSSLPtr<SSL_SESSION, SSL_SESSION_free>;
using X509Ptr = OpenSSLPtr<X509, X509_free>;
using X509NamePtr = OpenSSLPtr<X509_NAME, X509_NAME_free>;
using X509StorePtr = OpenSSLPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSSLPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using X509LookupMethodPtr = OpenSSLPtr<X509_LOOKUP_METHOD, X509_LOOKUP_meth_free>;
using EvpPkeyPtr = OpenSSLPtr<EVP_PKEY, EVP_PKEY_free>;
// A stack of certificates that owns them.
using X509StackPtr = OpenSSLPtr<STACK_OF(X509), ssl_handles_detail::FreeCertStack>;

// A new reference to `cert`, owned by the caller.
inline X509Ptr ShareCert(X509* cert) {
  X509_up_ref(cert);
  return X509Ptr(cert);
}

}  // namespace platform::trust
