/*
 * Each FaultServer plays a Keystone that misbehaves in one chosen way. The constructor writes the
 * CA file first, then opens nothing, a mute listener, a recording TLS server or an ordinary TLS
 * server whose catch-all handler picks its answer by the fault. Stalled handshakes and held-back
 * requests sleep on one condition variable, and the destructor wakes them before it takes the
 * servers down.
 */
#include "tests/robustness/fault_server.h"

#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <fstream>
#include <stdexcept>

namespace robustness {

namespace {

using platform::net::testing::TestCA;
using platform::net::testing::TestCert;

constexpr std::size_t kHugeBodyBytes = 10u << 20;
// Just within the transport's 16 MiB cap on a buffered body.
constexpr std::size_t kDeepBodyBytes = (16u << 20) - 1;
// Beyond the transport's 16 MiB cap on a buffered body.
constexpr std::size_t kOverCapBytes = 20u << 20;

template <class T, class Write>
std::string Pem(T* object, Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before BIO_free
  // releases it.
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate stands as both issuer and subject, which fits self-signed ones only. The value
  // "hash" derives the key identifier from this certificate's public key, so the key must be set
  // by then.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error(std::string("certificate extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Listens on 127.0.0.1:port and never accepts: the kernel completes the TCP
// handshakes, and nothing more ever happens on them.
platform::UniqueFd ListenSilently(int port) {
  // SOCK_CLOEXEC keeps programs started by the tests from inheriting the listener and holding the
  // port after it is closed here.
  platform::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = listener.Get();
  const int on = 1;
  // cpp-httplib listens with SO_REUSEPORT, so the connections its servers
  // leave in TIME_WAIT on this port only let a socket with it bind.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    throw std::runtime_error("cannot listen on port " + std::to_string(port));
  }
  return listener;
}

}  // namespace

std::string FaultName(Fault fault) {
  switch (fault) {
    case Fault::kRefused:
      return "connection refused";
    case Fault::kSilentTcp:
      return "silent after TCP accept";
    case Fault::kSilentHttp:
      return "silent after TLS";
    case Fault::kStatus500:
      return "status 500";
    case Fault::kStatus503:
      return "status 503";
    case Fault::kStatus429:
      return "status 429";
    case Fault::kHtml:
      return "HTML page";
    case Fault::kHugeBody:
      return "10 MB body";
    case Fault::kDeepBody:
      return "16 MB of opening brackets";
    case Fault::kBodyOverCap:
      return "body over the cap";
    case Fault::kRedirectLoop:
      return "redirect loop";
    case Fault::kExpiredCert:
      return "expired certificate";
    case Fault::kOtherHostCert:
      return "certificate for another host";
    case Fault::kCertChanged:
      return "certificate for another host after the probe";
    case Fault::kStallAfterProbe:
      return "handshake stalls after the probe";
  }
  return "?";
}

TestCert ExpiredLocalhostCert() {
  TestCert out;
  out.key.reset(EVP_EC_gen("P-256"), platform::net::testing::KeyDeleter());
  out.cert.reset(X509_new(), platform::net::testing::X509Deleter());
  X509* cert = out.cert.get();
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  // Both ends count from now: a certificate made at noon on the 10th is valid from noon on the 8th
  // to noon on the 9th.
  X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), -24 * 3600);
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  AddExtension(cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  AddExtension(cert, NID_subject_key_identifier, "hash");
  // The signature covers the fields and extensions set above, so it comes after the last of them.
  X509_sign(cert, out.key.get(), EVP_sha256());
  out.cert_pem = Pem(cert, [](BIO* b, X509* x) { PEM_write_bio_X509(b, x); });
  out.key_pem = Pem(out.key.get(), [](BIO* b, EVP_PKEY* k) {
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

FaultServer::FaultServer(Fault fault, int port)
    : fault_(fault), port_(port), ca_file_(dir_.path() + "/ca.pem") {
  TestCA ca("veltra robustness CA");
  ca.WritePem(ca_file_);
  switch (fault) {
    case Fault::kRefused:
      return;
    case Fault::kSilentTcp:
      silent_fd_ = ListenSilently(port);
      return;
    case Fault::kExpiredCert: {
      const TestCert expired = ExpiredLocalhostCert();
      // Puts the expired certificate in place of the CA as the trusted one. The temporary stream
      // closes at the end of the statement, so the file is complete before the server starts.
      std::ofstream(ca_file_, std::ios::binary) << expired.cert_pem;
      ServeTls(expired);
      return;
    }
    case Fault::kOtherHostCert:
      ServeTls(ca.Issue({"elsewhere.veltra.test"}, {}));
      return;
    case Fault::kCertChanged:
      // Filled before the server starts and left alone afterwards, because the callback hands out
      // references into this vector: handshake 0 gets element 0, handshakes 1, 2 and so on get
      // element 1.
      certs_ = {ca.IssueLocalhost(), ca.Issue({"evil.example"}, {})};
      recorder_ = std::make_unique<platform::net::testing::RecordingTlsServer>(
          [this](int handshake) -> const TestCert& { return certs_[handshake == 0 ? 0 : 1]; },
          port);
      return;
    default:
      ServeTls(ca.IssueLocalhost());
  }
}

// stopping_ changes under mu_, so a waiter cannot check it, miss the notification and sleep on.
// The servers are reset by hand because mu_ and released_ are declared after them and would
// otherwise be destroyed first, while server threads may still use them.
FaultServer::~FaultServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  server_.reset();
  recorder_.reset();
}

// The stall callback and the handlers are in place before Start, so no client meets a server that
// lacks them.
void FaultServer::ServeTls(const TestCert& cert) {
  server_ = std::make_unique<platform::net::testing::RunningServer>(cert, port_);
  if (fault_ == Fault::kStallAfterProbe) {
    SSL_CTX* ctx = static_cast<httplib::SSLServer&>(server_->server()).ssl_context();
    // Every connection makes a full handshake, so that each one stalls.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // With TLS 1.3, SSL_OP_NO_TICKET still leaves stateful tickets, so their number is set to zero
    // too.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // The probe is the first handshake; every later one waits for the
    // server to go away.
    SSL_CTX_set_cert_cb(
        ctx,
        [](SSL*, void* arg) -> int {
          auto* self = static_cast<FaultServer*>(arg);
          // The atomic increment gives 0 to exactly one handshake, even when several arrive
          // together. Returning 1 lets a handshake go on.
          if (self->handshakes_++ == 0) return 1;
          std::unique_lock lock(self->mu_);
          self->released_.wait(lock, [self] { return self->stopping_; });
          return 1;
        },
        this);
  }
  AddHandlers();
  server_->Start();
}

void FaultServer::AddHandlers() {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    ++requests_;
    switch (fault_) {
      case Fault::kSilentHttp: {
        std::unique_lock lock(mu_);
        released_.wait(lock, [this] { return stopping_; });
        return;
      }
      case Fault::kStatus500:
        res.status = 500;
        res.set_content(R"({"error":{"code":500,"message":"internal"}})", "application/json");
        return;
      case Fault::kStatus503:
        res.status = 503;
        res.set_content("Service Unavailable", "text/plain");
        return;
      case Fault::kStatus429:
        res.status = 429;
        res.set_header("Retry-After", "3600");
        res.set_content(R"({"error":{"code":429}})", "application/json");
        return;
      case Fault::kHtml:
        res.status = 200;
        res.set_content("<html><body><h1>Maintenance</h1></body></html>", "text/html");
        return;
      case Fault::kHugeBody:
        // Status and token header are those of a successful Keystone sign-in, so only the body is
        // wrong.
        res.status = 201;
        res.set_header("X-Subject-Token", "huge-body-token");
        res.set_content(std::string(kHugeBodyBytes, 'x'), "application/json");
        return;
      case Fault::kDeepBody:
        res.status = 201;
        res.set_header("X-Subject-Token", "deep-body-token");
        res.set_content(std::string(kDeepBodyBytes, '['), "application/json");
        return;
      case Fault::kBodyOverCap:
        res.status = 201;
        res.set_header("X-Subject-Token", "over-cap-token");
        // Leading spaces are legal JSON, so this body would parse if it were kept whole; only its
        // size, 20 MiB plus 12 bytes, is the fault.
        res.set_content(std::string(kOverCapBytes, ' ') + R"({"token":{}})", "application/json");
        return;
      case Fault::kRedirectLoop:
        res.set_redirect(req.path, 302);
        return;
      // Reached by the certificate faults if a client completes the handshake anyway, and by a
      // request on the probe's connection with kStallAfterProbe.
      default:
        res.status = 418;
        return;
    }
  };
  server_->server().Get(".*", handler);
  server_->server().Post(".*", handler);
}

}  // namespace robustness
