// Fuzzes the reading of trust files without OpenSSL's parser: the names a
// certificate's DER holds, and the name hash taken from the DER for plain
// names. The roots trusted must be exactly those OpenSSL's own loading would
// give, so the hash must be OpenSSL's: whenever the DER reading hashes a name,
// OpenSSL decodes the same bytes as a whole name and hashes it alike; and
// whatever the index takes for a certificate, OpenSSL decodes as one, with
// that subject hash. The walk must name only bytes of its input.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fuzz/check.h"
#include "platform/net/cert_der.h"
#include "platform/net/name_hash.h"

namespace {

using platform::net::roots::DecodeBase64;
using platform::net::roots::PlainNameHash;
using platform::net::roots::SubjectHash;
using platform::net::roots::WalkCertificate;

bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckNameHash(std::string_view der) {
  const auto plain = PlainNameHash(der);
  if (!plain) return;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())), X509_NAME_free);
  FUZZ_CHECK(name != nullptr);
  FUZZ_CHECK(p == reinterpret_cast<const unsigned char*>(der.data() + der.size()));
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name.get(), nullptr, nullptr, &ok);
  FUZZ_CHECK(ok == 1);
  FUZZ_CHECK(hash == *plain);
}

void CheckCertificate(std::string_view der) {
  if (const auto names = WalkCertificate(der)) {
    FUZZ_CHECK(Within(names->issuer, der));
    FUZZ_CHECK(Within(names->subject, der));
    CheckNameHash(names->subject);
    CheckNameHash(names->issuer);
  }
  // What the index takes for a certificate, OpenSSL decodes whole, with the
  // same subject hash: otherwise a file that OpenSSL refuses would still lend
  // its other certificates, or a lookup would miss one.
  const auto hash = SubjectHash(der);
  if (!hash) return;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  FUZZ_CHECK(cert != nullptr);
  FUZZ_CHECK(p == reinterpret_cast<const unsigned char*>(der.data() + der.size()));
  FUZZ_CHECK(X509_subject_name_hash(cert.get()) == *hash);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckNameHash(input);
  CheckCertificate(input);
  if (const auto decoded = DecodeBase64(input)) CheckCertificate(*decoded);
  ERR_clear_error();
  return 0;
}
