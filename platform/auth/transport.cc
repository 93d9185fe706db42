#include "platform/auth/transport.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string_view>

#include "platform/env/env.h"
#include "platform/transport/transport.h"
#include "platform/trust/ssl_handles.h"

namespace platform::auth {

namespace {

using trust::BioPtr;
using trust::X509Ptr;

std::string ToPEM(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (out == nullptr || PEM_write_bio_X509(out.get(), cert) != 1) return {};
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// One certificate's PEM block as it stands in a bundle, or nullptr when
// the block does not parse.
X509Ptr ParseBlock(std::string_view block) {
  BioPtr in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

// Every certificate in `bytes` that parses, one PEM block each; text between
// the blocks and blocks that do not parse are skipped. Bytes without any
// certificate are an error: trusting nothing would fail every request later
// with a less telling message.
Result<std::vector<std::string>> CertificatesIn(std::string_view bytes) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> pems;
  for (auto begin = bytes.find(kBegin); begin != std::string_view::npos;
       begin = bytes.find(kBegin, begin + kBegin.size())) {
    const auto end = bytes.find(kEnd, begin);
    if (end == std::string_view::npos) break;
    if (X509Ptr cert = ParseBlock(bytes.substr(begin, end + kEnd.size() - begin))) {
      pems.push_back(ToPEM(cert.get()));
    }
  }
  if (pems.empty()) {
    return Fail(ErrorKind::kInvalidInput,
                "unable to load root certificates: no PEM certificate found");
  }
  return pems;
}

// The auth-provider's factory has no Env handed to it: the CA file is read
// through the process's own.
Result<std::string> ReadFile(const std::string& path) {
  auto bytes = env::Env::Default().ReadFile(path);
  if (!bytes) return Fail(bytes.error().Kind(), fmt::format("open {}: cannot read the file", path));
  return bytes;
}

}  // namespace

Result<std::shared_ptr<nethttp::RoundTripper>> NewTransport(const TransportConfig& config) {
  auto options = transport::TransportOptionsFromEnvironment(env::Env::Default());
  std::string ca = config.ca_data;
  if (ca.empty() && !config.ca_file.empty()) {
    auto read = ReadFile(config.ca_file);
    if (!read) return Forward(read);
    ca = std::move(*read);
  }
  if (!ca.empty() || !config.ca_file.empty()) {
    auto pems = CertificatesIn(ca);
    if (!pems) return Forward(pems);
    options.tls.root_pems = std::move(*pems);
  }
  options.request_timeout = config.timeout;
  auto transport = transport::Transport::New(std::move(options));
  if (!transport) return Forward(transport);
  return std::shared_ptr<nethttp::RoundTripper>(std::move(*transport));
}

}  // namespace platform::auth
