#pragma once

// Keystones that fail the way real ones do on a bad day, on a loopback port
// of the test's choosing.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/net/testing/certs.h"
#include "platform/net/testing/servers.h"

namespace robustness {

enum class Fault {
  kRefused,     // nothing listens
  kSilentTcp,   // accepts TCP, never says a word: the TLS handshake never ends
  kSilentHttp,  // completes TLS, never answers the request
  kStatus500,
  kStatus503,
  kStatus429,
  kHtml,          // a proxy's error page with status 200
  kHugeBody,      // 10 MB that is not JSON
  kDeepBody,      // just under 16 MB of "[": JSON nested far beyond any bound
  kBodyOverCap,   // more than the transport keeps
  kRedirectLoop,  // every answer redirects to itself
  kExpiredCert,
  kOtherHostCert,  // a valid certificate for another name
  // The probe's handshake gets a certificate for localhost, every later one a
  // certificate for evil.example from the same intermediate CA.
  kCertChanged,
  kStallAfterProbe,  // the probe's handshake completes, every later one stalls
};

std::string FaultName(Fault fault);

// A certificate for localhost whose validity ended yesterday. It is its own
// issuer, so trusting it alone makes expiry the only thing wrong with it.
platform::net::testing::TestCert ExpiredLocalhostCert();

// One faulty server on 127.0.0.1:port, up from construction to destruction.
class FaultServer {
 public:
  FaultServer(Fault fault, int port);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // The PEM file a client must trust to reach this server (SSL_CERT_FILE).
  const std::string& CaFile() const { return ca_file_; }
  // HTTP requests the server received (after a completed handshake).
  int Requests() const { return requests_; }
  // With kCertChanged: every byte a client sent after a handshake, and how
  // many handshakes were tried.
  std::string Received() const { return recorder_ ? recorder_->received() : ""; }
  int Handshakes() const { return recorder_ ? recorder_->handshakes() : handshakes_.load(); }

 private:
  void ServeTls(const platform::net::testing::TestCert& cert);
  void AddHandlers();

  Fault fault_;
  int port_;
  platform::net::testing::TempDir dir_;
  std::string ca_file_;
  std::atomic<int> requests_{0};
  std::atomic<int> handshakes_{0};
  platform::UniqueFd silent_fd_;
  std::vector<platform::net::testing::TestCert> certs_;
  std::unique_ptr<platform::net::testing::RunningServer> server_;
  std::unique_ptr<platform::net::testing::RecordingTlsServer> recorder_;
  // Held-back requests wait here until the server goes away.
  std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;  // Guarded by mu_.
};

}  // namespace robustness
