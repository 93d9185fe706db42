#pragma once

// The shape of an X.509 certificate in DER, walked without building it: just
// enough to find its names and to refuse what is not plainly a certificate.
// Internal to platform/net.

#include <optional>
#include <string>
#include <string_view>

namespace platform::net::roots {

// The encoded (tag and length included) issuer and subject names.
struct CertNames {
  std::string_view issuer;
  std::string_view subject;
};

// The names of the certificate that `der` holds, and nothing after it, or
// nullopt when `der` is not a certificate of the usual shape: definite
// lengths, minimal integers, the fields of a TBSCertificate in their order.
// What this refuses, OpenSSL may still take; callers then let OpenSSL decide.
std::optional<CertNames> WalkCertificate(std::string_view der);

// Decodes base64 text (no line breaks) with its padding; nullopt on any other
// character, on padding anywhere but at the end, or on a length that is not a
// multiple of four.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace platform::net::roots
