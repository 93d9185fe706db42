#include "platform/auth/transport.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>

#include "platform/net/transport.h"

namespace platform::auth {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string ToPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr || PEM_write_bio_X509(out.get(), cert) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Every PEM certificate in `bytes`, one PEM block each; text between the
// blocks is skipped. Bytes without a certificate are an error: trusting
// nothing would fail every request later with a less telling message.
Result<std::vector<std::string>> CertificatesIn(const std::string& bytes) {
  BioPtr in(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (in == nullptr) return Fail("cannot read CA certificates: out of memory");
  std::vector<std::string> pems;
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    pems.push_back(ToPEM(cert.get()));
  }
  ERR_clear_error();  // the loop ends on an "no start line" error by design
  if (pems.empty()) return Fail("unable to load root certificates: no PEM certificate found");
  return pems;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: cannot read the file", path));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: cannot read the file", path));
  return bytes.str();
}

}  // namespace

Result<std::shared_ptr<net::RoundTripper>> NewTransport(const TransportConfig& config) {
  auto options = net::TransportOptionsFromEnvironment();
  std::string ca = config.ca_data;
  if (ca.empty() && !config.ca_file.empty()) {
    auto read = ReadFile(config.ca_file);
    if (!read) return std::unexpected(read.error());
    ca = std::move(*read);
  }
  if (!ca.empty() || !config.ca_file.empty()) {
    auto pems = CertificatesIn(ca);
    if (!pems) return std::unexpected(pems.error());
    options.tls.root_pems = std::move(*pems);
  }
  if (config.timeout.count() > 0) {
    options.connect_timeout = std::min(options.connect_timeout, config.timeout);
    options.tls_handshake_timeout = std::min(options.tls_handshake_timeout, config.timeout);
    options.response_timeout = config.timeout;
  }
  auto transport = net::CurlTransport::New(std::move(options));
  if (!transport) return std::unexpected(transport.error());
  return std::shared_ptr<net::RoundTripper>(std::move(*transport));
}

}  // namespace platform::auth
