// Each OpenSSL function that platform/net calls is defined here and forwards to
// the real one in libssl.so.3 or libcrypto.so.3. When the libraries cannot be
// opened, the functions return what OpenSSL returns on failure (a null
// pointer, 0 or -1), which the callers already handle.

#include "platform/net/openssl_loader.h"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace {

// clang-format off
#define VELTRA_LIBSSL_FUNCTIONS(X)                                                 \
  X(TLS_client_method)                                                             \
  X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_verify)             \
  X(SSL_CTX_load_verify_file) X(SSL_CTX_load_verify_dir)                           \
  X(SSL_CTX_set_cert_verify_callback) X(SSL_CTX_set_alpn_protos)                   \
  X(SSL_new) X(SSL_free) X(SSL_ctrl) X(SSL_set_fd) X(SSL_set1_host)                \
  X(SSL_get0_param) X(SSL_connect) X(SSL_shutdown) X(SSL_get_error)                \
  X(SSL_read) X(SSL_write) X(SSL_get_verify_result) X(SSL_get_peer_cert_chain)     \
  X(SSL_get0_alpn_selected) X(SSL_get_session) X(SSL_get1_session)                 \
  X(SSL_set_session) X(SSL_session_reused) X(SSL_version)                          \
  X(SSL_SESSION_free) X(SSL_SESSION_is_resumable) X(SSL_SESSION_up_ref)

// A new function needs an entry in the list of the library that exports it and a forwarder below;
// a forwarder without an entry does not compile, because the table has no slot of that name. A
// libssl name put in this list would not be found, and one miss empties the whole table. The
// entries are exported functions, not the wrappers in OpenSSL's headers: sk_X509_num, for
// instance, reaches the library as OPENSSL_sk_num.
#define VELTRA_LIBCRYPTO_FUNCTIONS(X)                                              \
  X(BIO_ctrl) X(BIO_free) X(BIO_new) X(BIO_new_mem_buf) X(BIO_s_mem)               \
  X(ERR_clear_error) X(ERR_get_error) X(ERR_error_string_n)                        \
  X(PEM_read_bio_X509) X(PEM_write_bio_X509) X(X509_free) X(X509_verify_cert)      \
  X(X509_verify_cert_error_string) X(X509_STORE_new) X(X509_STORE_free)           \
  X(X509_STORE_add_cert) X(X509_STORE_CTX_new) X(X509_STORE_CTX_free)              \
  X(X509_STORE_CTX_init) X(X509_STORE_CTX_set_default) X(X509_STORE_CTX_get0_cert) \
  X(X509_STORE_CTX_get0_untrusted) X(X509_STORE_CTX_get0_param)                    \
  X(X509_STORE_CTX_get_error) X(X509_STORE_CTX_set_error)                          \
  X(X509_VERIFY_PARAM_set_flags) X(X509_VERIFY_PARAM_set1_ip_asc)                  \
  X(OPENSSL_sk_num) X(OPENSSL_sk_value)
// clang-format on

// The real functions, all resolved or all null.
struct Functions {
// Takes the pointer type from OpenSSL's own declaration, so a slot cannot drift from the header's
// signature. For SSL_new it gives "decltype(&::SSL_new) SSL_new = nullptr;". The leading :: is
// needed because the member has the same name as the function it points to.
#define VELTRA_SLOT(name) decltype(&::name) name = nullptr;
  // Both lists become members of one struct, so a name may stand in only one of them.
  VELTRA_LIBSSL_FUNCTIONS(VELTRA_SLOT)
  VELTRA_LIBCRYPTO_FUNCTIONS(VELTRA_SLOT)
#undef VELTRA_SLOT
};

// F is deduced from the slot, so the cast yields exactly the type the slot was declared with. A
// symbol that is missing leaves the slot null and returns false.
template <class F>
bool ResolveInto(void* library, const char* name, F& slot) {
  // The search covers the given library and its dependencies, not the whole process. The
  // forwarders below carry the same names, and a process-wide search could find one of them, which
  // would then call itself without end.
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

// Fills the table name by name but hands back either a full one or an empty one. A library that
// lacks a single listed function thus counts as one that cannot be opened, and no caller can
// create an object through one function and then find the next one missing.
Functions Resolve() {
  // libssl brings libcrypto with it; both stay open until the process ends.
  void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
  // Normally already loaded by the line above, in which case this only gives a handle to the same
  // copy. RTLD_NOW makes a library with unresolved functions fail here, not in the middle of a
  // later call.
  void* crypto = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  Functions f;
  if (ssl == nullptr || crypto == nullptr) return {};
  bool all = true;
// The lookup stands before "&& all" so that it runs even after an earlier miss; the other way
// round, the && would skip it. Once false, all stays false. For SSL_new this expands to all =
// ResolveInto(ssl, "SSL_new", f.SSL_new) && all.
#define VELTRA_RESOLVE_SSL(name) all = ResolveInto(ssl, #name, f.name) && all;
#define VELTRA_RESOLVE_CRYPTO(name) all = ResolveInto(crypto, #name, f.name) && all;
  VELTRA_LIBSSL_FUNCTIONS(VELTRA_RESOLVE_SSL)
  VELTRA_LIBCRYPTO_FUNCTIONS(VELTRA_RESOLVE_CRYPTO)
#undef VELTRA_RESOLVE_SSL
#undef VELTRA_RESOLVE_CRYPTO
  return all ? f : Functions{};
}

// The first call from any thread opens the libraries, and threads that arrive meanwhile wait for
// it to finish. The outcome is kept for the life of the process, a failure included: libraries
// that become available later are not tried again.
const Functions& Real() {
  static const Functions functions = Resolve();
  return functions;
}

}  // namespace

namespace platform::net::openssl {

// One slot answers for the whole table, since Resolve leaves either all of them set or none.
// Calling this first is not required for loading, because each forwarder goes through Real() too;
// it lets a caller learn of the failure in one place.
bool Load() { return Real().SSL_new != nullptr; }

}  // namespace platform::net::openssl

// A forwarder that returns `fail` when OpenSSL is missing.
#define VELTRA_FORWARD(ret, name, fail, params, args) \
  ret name params {                                   \
    const auto real = Real().name;                    \
    return real == nullptr ? fail : real args;        \
  }
// The form for functions without a result, which do nothing when OpenSSL is missing. Output
// arguments then stay as they were, so a caller of SSL_get0_alpn_selected or ERR_error_string_n
// must set its variables beforehand. params and args come with their own parentheses, which keep
// their commas inside one macro argument: SSL_free gets (SSL * ssl) and (ssl), and its body ends
// in "real (ssl)".
#define VELTRA_FORWARD_VOID(name, params, args) \
  void name params {                            \
    const auto real = Real().name;              \
    if (real != nullptr) real args;             \
  }

extern "C" {

// libssl
VELTRA_FORWARD(const SSL_METHOD*, TLS_client_method, nullptr, (void), ())
VELTRA_FORWARD(SSL_CTX*, SSL_CTX_new, nullptr, (const SSL_METHOD* m), (m))
VELTRA_FORWARD_VOID(SSL_CTX_free, (SSL_CTX * ctx), (ctx))
VELTRA_FORWARD(long, SSL_CTX_ctrl, 0, (SSL_CTX * ctx, int cmd, long larg, void* parg),
               (ctx, cmd, larg, parg))
VELTRA_FORWARD_VOID(SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb),
                    (ctx, mode, cb))
VELTRA_FORWARD(int, SSL_CTX_load_verify_file, 0, (SSL_CTX * ctx, const char* file), (ctx, file))
VELTRA_FORWARD(int, SSL_CTX_load_verify_dir, 0, (SSL_CTX * ctx, const char* dir), (ctx, dir))
VELTRA_FORWARD_VOID(SSL_CTX_set_cert_verify_callback,
                    (SSL_CTX * ctx, int (*cb)(X509_STORE_CTX*, void*), void* arg), (ctx, cb, arg))
VELTRA_FORWARD(SSL*, SSL_new, nullptr, (SSL_CTX * ctx), (ctx))
VELTRA_FORWARD_VOID(SSL_free, (SSL * ssl), (ssl))
VELTRA_FORWARD(long, SSL_ctrl, 0, (SSL * ssl, int cmd, long larg, void* parg),
               (ssl, cmd, larg, parg))
VELTRA_FORWARD(int, SSL_set_fd, 0, (SSL * ssl, int fd), (ssl, fd))
VELTRA_FORWARD(int, SSL_set1_host, 0, (SSL * ssl, const char* host), (ssl, host))
VELTRA_FORWARD(X509_VERIFY_PARAM*, SSL_get0_param, nullptr, (SSL * ssl), (ssl))
VELTRA_FORWARD(int, SSL_connect, -1, (SSL * ssl), (ssl))
VELTRA_FORWARD(int, SSL_shutdown, -1, (SSL * ssl), (ssl))
VELTRA_FORWARD(int, SSL_get_error, SSL_ERROR_SSL, (const SSL* ssl, int rc), (ssl, rc))
VELTRA_FORWARD(long, SSL_get_verify_result, X509_V_ERR_UNSPECIFIED, (const SSL* ssl), (ssl))
VELTRA_FORWARD(STACK_OF(X509) *, SSL_get_peer_cert_chain, nullptr, (const SSL* ssl), (ssl))
VELTRA_FORWARD_VOID(SSL_get0_alpn_selected,
                    (const SSL* ssl, const unsigned char** data, unsigned int* len),
                    (ssl, data, len))
VELTRA_FORWARD(SSL_SESSION*, SSL_get_session, nullptr, (const SSL* ssl), (ssl))
VELTRA_FORWARD(int, SSL_session_reused, 0, (const SSL* ssl), (ssl))
VELTRA_FORWARD(int, SSL_version, 0, (const SSL* ssl), (ssl))
VELTRA_FORWARD(int, SSL_read, -1, (SSL * ssl, void* buf, int num), (ssl, buf, num))
VELTRA_FORWARD(int, SSL_write, -1, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
VELTRA_FORWARD(int, SSL_set_session, 0, (SSL * ssl, SSL_SESSION* session), (ssl, session))
VELTRA_FORWARD(SSL_SESSION*, SSL_get1_session, nullptr, (SSL * ssl), (ssl))
VELTRA_FORWARD_VOID(SSL_SESSION_free, (SSL_SESSION * session), (session))
VELTRA_FORWARD(int, SSL_SESSION_up_ref, 0, (SSL_SESSION * session), (session))
VELTRA_FORWARD(int, SSL_SESSION_is_resumable, 0, (const SSL_SESSION* session), (session))
VELTRA_FORWARD(int, SSL_CTX_set_alpn_protos, 1,
               (SSL_CTX * ctx, const unsigned char* protos, unsigned int len), (ctx, protos, len))

// libcrypto
VELTRA_FORWARD(long, BIO_ctrl, 0, (BIO * bio, int cmd, long larg, void* parg),
               (bio, cmd, larg, parg))
VELTRA_FORWARD(int, BIO_free, 0, (BIO * bio), (bio))
VELTRA_FORWARD(BIO*, BIO_new, nullptr, (const BIO_METHOD* type), (type))
VELTRA_FORWARD(BIO*, BIO_new_mem_buf, nullptr, (const void* buf, int len), (buf, len))
VELTRA_FORWARD(const BIO_METHOD*, BIO_s_mem, nullptr, (void), ())
VELTRA_FORWARD_VOID(ERR_clear_error, (void), ())
VELTRA_FORWARD(unsigned long, ERR_get_error, 0, (void), ())
VELTRA_FORWARD_VOID(ERR_error_string_n, (unsigned long e, char* buf, size_t len), (e, buf, len))
VELTRA_FORWARD(X509*, PEM_read_bio_X509, nullptr,
               (BIO * bio, X509** out, pem_password_cb* cb, void* u), (bio, out, cb, u))
VELTRA_FORWARD(int, PEM_write_bio_X509, 0, (BIO * bio, const X509* x), (bio, x))
VELTRA_FORWARD_VOID(X509_free, (X509 * x), (x))
VELTRA_FORWARD(int, X509_verify_cert, -1, (X509_STORE_CTX * ctx), (ctx))
VELTRA_FORWARD(const char*, X509_verify_cert_error_string, "unknown certificate error", (long n),
               (n))
VELTRA_FORWARD(X509_STORE*, X509_STORE_new, nullptr, (void), ())
VELTRA_FORWARD_VOID(X509_STORE_free, (X509_STORE * store), (store))
VELTRA_FORWARD(int, X509_STORE_add_cert, 0, (X509_STORE * store, X509* x), (store, x))
VELTRA_FORWARD(X509_STORE_CTX*, X509_STORE_CTX_new, nullptr, (void), ())
VELTRA_FORWARD_VOID(X509_STORE_CTX_free, (X509_STORE_CTX * ctx), (ctx))
VELTRA_FORWARD(int, X509_STORE_CTX_init, 0,
               (X509_STORE_CTX * ctx, X509_STORE* store, X509* target, STACK_OF(X509) * chain),
               (ctx, store, target, chain))
VELTRA_FORWARD(int, X509_STORE_CTX_set_default, 0, (X509_STORE_CTX * ctx, const char* name),
               (ctx, name))
VELTRA_FORWARD(X509*, X509_STORE_CTX_get0_cert, nullptr, (const X509_STORE_CTX* ctx), (ctx))
VELTRA_FORWARD(STACK_OF(X509) *, X509_STORE_CTX_get0_untrusted, nullptr,
               (const X509_STORE_CTX* ctx), (ctx))
VELTRA_FORWARD(X509_VERIFY_PARAM*, X509_STORE_CTX_get0_param, nullptr, (const X509_STORE_CTX* ctx),
               (ctx))
VELTRA_FORWARD(int, X509_STORE_CTX_get_error, X509_V_ERR_UNSPECIFIED, (const X509_STORE_CTX* ctx),
               (ctx))
VELTRA_FORWARD_VOID(X509_STORE_CTX_set_error, (X509_STORE_CTX * ctx, int s), (ctx, s))
VELTRA_FORWARD(int, X509_VERIFY_PARAM_set_flags, 0, (X509_VERIFY_PARAM * param, unsigned long f),
               (param, f))
VELTRA_FORWARD(int, X509_VERIFY_PARAM_set1_ip_asc, 0, (X509_VERIFY_PARAM * param, const char* ip),
               (param, ip))
VELTRA_FORWARD(int, OPENSSL_sk_num, -1, (const OPENSSL_STACK* st), (st))
VELTRA_FORWARD(void*, OPENSSL_sk_value, nullptr, (const OPENSSL_STACK* st, int i), (st, i))

}  // extern "C"
