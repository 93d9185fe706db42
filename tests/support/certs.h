#pragma once

// Throwaway certificates for tests: a root CA and an intermediate CA made at
// test time, and server certificates the intermediate signs for the names a
// test needs. Servers present the leaf and the intermediate, as real ones do.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace test_support {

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
  // The CA certificates a server sends after its own (the intermediate), and
  // the leaf followed by them as PEM.
  std::vector<std::shared_ptr<X509>> chain;
  std::string chain_pem;
};

class TestCA {
 public:
  explicit TestCA(const std::string& common_name);

  // A server certificate for the given DNS names and IP addresses, issued by
  // the intermediate.
  TestCert Issue(const std::vector<std::string>& dns_names,
                 const std::vector<std::string>& ip_addresses) const;
  // A certificate for "localhost" and 127.0.0.1.
  TestCert IssueLocalhost() const { return Issue({"localhost"}, {"127.0.0.1"}); }

  // The root: what a client trusts (SSL_CERT_FILE).
  const std::string& pem() const { return root_.cert_pem; }
  const std::string& intermediate_pem() const { return intermediate_.cert_pem; }
  // Writes the root certificate to `path` (for SSL_CERT_FILE).
  void WritePem(const std::string& path) const;

 private:
  TestCert root_;
  TestCert intermediate_;
};

// A certificate for localhost whose validity ended yesterday. It is its own
// issuer, so trusting it alone makes expiry the only thing wrong with it.
TestCert ExpiredLocalhostCert();

// `pem` as a TRUSTED CERTIFICATE block: the certificate with trust settings
// that trust it for the uses `trusted` names and reject it for those
// `rejected` names (NIDs such as NID_server_auth), as an administrator's
// trust file holds a CA it restricts.
std::string WithTrustSettings(const std::string& pem, const std::vector<int>& trusted,
                              const std::vector<int>& rejected);

// A test CA and a certificate it issued for localhost and 127.0.0.1, with the
// files a client's configuration names: the CA certificate, and the server's
// key (a PEM file that holds no certificate).
class TestPki {
 public:
  TestPki();

  // What a server presents.
  const TestCert& Leaf() const { return leaf_; }
  // What a client trusts.
  const std::string& CaPem() const { return ca_.pem(); }
  std::string CaFile() const { return dir_ / "ca.pem"; }
  std::string KeyFile() const { return dir_ / "key.pem"; }

 private:
  TempDir dir_;
  TestCA ca_;
  TestCert leaf_;
};

}  // namespace test_support
