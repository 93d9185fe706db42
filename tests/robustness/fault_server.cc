#include "tests/robustness/fault_server.h"

#include <openssl/ssl.h>

#include "tests/support/files.h"

namespace robustness {

namespace {

using test_support::ExpiredLocalhostCert;
using test_support::TestCA;
using test_support::TestCert;

constexpr std::size_t kHugeBodyBytes = 10u << 20;
// Just within the transport's 16 MiB cap on a buffered body.
constexpr std::size_t kDeepBodyBytes = (16u << 20) - 1;
// Beyond the transport's 16 MiB cap on a buffered body.
constexpr std::size_t kOverCapBytes = 20u << 20;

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

FaultServer::FaultServer(Fault fault, int port)
    : fault_(fault), port_(port), ca_file_(dir_.path() + "/ca.pem") {
  TestCA ca("veltra robustness CA");
  ca.WritePem(ca_file_);
  switch (fault) {
    case Fault::kRefused:
      return;
    case Fault::kSilentTcp:
      silent_ = std::make_unique<test_support::SilentListener>(port);
      return;
    case Fault::kExpiredCert: {
      const TestCert expired = ExpiredLocalhostCert();
      test_support::WriteFile(ca_file_, expired.cert_pem);
      ServeTls(expired);
      return;
    }
    case Fault::kOtherHostCert:
      ServeTls(ca.Issue({"elsewhere.veltra.test"}, {}));
      return;
    case Fault::kCertChanged:
      certs_ = {ca.IssueLocalhost(), ca.Issue({"evil.example"}, {})};
      recorder_ = std::make_unique<test_support::RecordingTlsServer>(
          [this](int handshake) -> const TestCert& { return certs_[handshake == 0 ? 0 : 1]; },
          port);
      return;
    default:
      ServeTls(ca.IssueLocalhost());
  }
}

FaultServer::~FaultServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  server_.reset();
  recorder_.reset();
}

void FaultServer::ServeTls(const TestCert& cert) {
  server_ = std::make_unique<test_support::RunningServer>(cert, port_);
  if (fault_ == Fault::kStallAfterProbe) {
    SSL_CTX* ctx = static_cast<httplib::SSLServer&>(server_->server()).ssl_context();
    // Every connection makes a full handshake, so that each one stalls.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    // The probe is the first handshake; every later one waits for the
    // server to go away.
    SSL_CTX_set_cert_cb(
        ctx,
        [](SSL*, void* arg) -> int {
          auto* self = static_cast<FaultServer*>(arg);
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
        res.set_content(std::string(kOverCapBytes, ' ') + R"({"token":{}})", "application/json");
        return;
      case Fault::kRedirectLoop:
        res.set_redirect(req.path, 302);
        return;
      default:
        res.status = 418;
        return;
    }
  };
  server_->server().Get(".*", handler);
  server_->server().Post(".*", handler);
}

}  // namespace robustness
