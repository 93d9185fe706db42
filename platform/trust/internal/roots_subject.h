#pragma once

// Where a certificate's subject name lies in its DER, found without decoding
// the certificate, so that OpenSSL can hash the name alone. Internal to
// platform/net.

#include <cstddef>
#include <optional>
#include <string_view>

namespace platform::trust::internal {

struct CertLayout {
  // The encoded subject name, tag and length included.
  std::string_view subject;
  // The length of the certificate's element; what follows it in a block
  // (trust settings, or anything else) is for OpenSSL's full decoder.
  std::size_t length = 0;
};

// Steps over the elements of a TBSCertificate that come before the subject:
// the optional version, the serial number, the signature algorithm, the
// issuer and the validity. Definite lengths only. nullopt when `der` is not
// laid out so: OpenSSL then decodes it whole.
std::optional<CertLayout> LocateSubject(std::string_view der);

}  // namespace platform::trust::internal
