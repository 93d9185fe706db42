/*
 * Builds throwaway P-256 keys and X.509 certificates in memory with OpenSSL and renders them as
 * PEM. Make produces each certificate: it creates the key and certificate, lets the caller adjust
 * it, names the issuer, adds the extensions and signs last. TestCA uses it for a chain of three
 * levels, root to intermediate to server certificate, while the expired certificate signs itself.
 * TestPki also puts the root certificate and the server key into files.
 */
#include "tests/support/certs.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <functional>
#include <stdexcept>

#include "tests/support/files.h"

namespace test_support {

namespace {

std::shared_ptr<EVP_PKEY> NewKey() {
  return std::shared_ptr<EVP_PKEY>(EVP_EC_gen("P-256"), KeyDeleter());
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The memory BIO owns these bytes, so they are copied into the string before BIO_free.
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return pem;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives OpenSSL both certificates, from which it computes "hash" and "keyid" values;
  // their public keys must therefore be set already.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("test certificate extension " + value);
  // X509_add_ext stores a copy, so ext still has to be freed here; -1 appends it after the
  // existing ones.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> NewCert(const std::string& common_name, EVP_PKEY* key) {
  std::shared_ptr<X509> cert(X509_new(), X509Deleter());
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial below 2^63, so its DER integer fits in eight bytes
  // without a leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour in the past means a peer whose clock runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

struct Extension {
  int nid;
  std::string value;
};

// A fresh key and a certificate named `common_name` for it, with the given
// extensions, issued and signed by `issuer` (nullptr: by itself); `adjust`
// may change the certificate before the extensions are added.
TestCert Make(const std::string& common_name, const TestCert* issuer,
              const std::vector<Extension>& extensions,
              const std::function<void(X509*)>& adjust = nullptr) {
  TestCert out;
  out.key = NewKey();
  out.cert = NewCert(common_name, out.key.get());
  X509* cert = out.cert.get();
  if (adjust) adjust(cert);
  X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) AddExtension(cert, signer, nid, value);
  // The signature covers the names, dates and extensions set above, so a change to any of them
  // after this line would invalidate it.
  X509_sign(cert, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  out.cert_pem = ToPem(cert);
  out.key_pem = ToPem(out.key.get());
  return out;
}

}  // namespace

// The intermediate is signed with root_, so root_ must stay declared before intermediate_: members
// are initialised in declaration order. pathlen:0 lets the intermediate issue server certificates
// but no further CA.
TestCA::TestCA(const std::string& common_name)
    : root_(Make(common_name, nullptr,
                 {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}})),
      intermediate_(Make(common_name + " intermediate", &root_,
                         {{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
                          {NID_key_usage, "critical,keyCertSign,cRLSign"},
                          {NID_subject_key_identifier, "hash"},
                          {NID_authority_key_identifier, "keyid"}})) {}

TestCert TestCA::Issue(const std::vector<std::string>& dns_names,
                       const std::vector<std::string>& ip_addresses) const {
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  TestCert out = Make(dns_names.empty() ? "server" : dns_names.front(), &intermediate_,
                      {{NID_subject_alt_name, san},
                       {NID_basic_constraints, "CA:FALSE"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_authority_key_identifier, "keyid"}});
  out.chain = {intermediate_.cert};
  out.chain_pem = out.cert_pem + intermediate_.cert_pem;
  return out;
}

void TestCA::WritePem(const std::string& path) const {
  std::ofstream(path, std::ios::binary) << root_.cert_pem;
}

TestCert ExpiredLocalhostCert() {
  // Replaces the dates from NewCert with a window from two days ago to one day ago. Make calls it
  // before signing, so the signature covers these dates.
  const auto expired = [](X509* cert) {
    X509_gmtime_adj(X509_getm_notBefore(cert), -2 * 24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), -24 * 3600);
  };
  return Make("localhost", nullptr,
              {{NID_basic_constraints, "critical,CA:TRUE"},
               {NID_key_usage, "critical,digitalSignature,keyCertSign"},
               {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
               {NID_subject_key_identifier, "hash"}},
              expired);
}

std::string WithTrustSettings(const std::string& pem, const std::vector<int>& trusted,
                              const std::vector<int>& rejected) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The AUX reader takes a plain certificate as well as one that already carries trust settings.
  std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509_AUX(in, nullptr, nullptr, nullptr));
  BIO_free(in);
  if (!cert) throw std::runtime_error("WithTrustSettings: not a PEM certificate");
  for (const int nid : trusted) X509_add1_trust_object(cert.get(), OBJ_nid2obj(nid));
  for (const int nid : rejected) X509_add1_reject_object(cert.get(), OBJ_nid2obj(nid));
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_AUX(out, cert.get());
  char* data = nullptr;
  const long len = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(len));
  BIO_free(out);
  return text;
}

// Relies on the declaration order of the members: dir_ exists before the files are written, and
// ca_ before it issues leaf_.
TestPki::TestPki() : ca_("Veltra Test PKI"), leaf_(ca_.IssueLocalhost()) {
  ca_.WritePem(CaFile());
  WriteFile(KeyFile(), leaf_.key_pem);
}

}  // namespace test_support
