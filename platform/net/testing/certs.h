#pragma once

// Throwaway certificates for tests: a CA made at test time and server
// certificates it signs for the names a test needs.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace platform::net::testing {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct TestCert {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string cert_pem;
  std::string key_pem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& common_name);

  // A server certificate for the given DNS names and IP addresses.
  TestCert Issue(const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses) const;
  // A certificate for "localhost" and 127.0.0.1.
  TestCert IssueLocalhost() const { return Issue({"localhost"}, {"127.0.0.1"}); }

  const std::string& pem() const { return self_.cert_pem; }
  // Writes the CA certificate to `path` (for SSL_CERT_FILE).
  void WritePem(const std::string& path) const;

 private:
  TestCert self_;
};

}  // namespace platform::net::testing
