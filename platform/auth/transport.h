#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/nethttp/http.h"

namespace platform::auth {

// What a transport for a client configuration is built from. Fields left at
// their defaults keep the transport's defaults.
struct TransportConfig {
  // PEM CA certificates to trust instead of the system roots. Non-empty data
  // wins over the file, which is then not opened.
  std::string ca_file;
  std::string ca_data;
  // Bound on each request as a whole; zero sets none.
  std::chrono::milliseconds timeout{0};
};

// An HTTPS transport that verifies the server's certificate and host name
// against the given CA certificates, or the system roots (SSL_CERT_FILE and
// SSL_CERT_DIR honoured) when none are given. A CA bundle may hold text and
// blocks that do not parse; every certificate in it that parses is trusted.
// Fails when the file cannot be read (kIO) or no certificate in the given
// bytes parses (kInvalidInput).
Result<std::shared_ptr<nethttp::RoundTripper>> NewTransport(const TransportConfig& config);

}  // namespace platform::auth
