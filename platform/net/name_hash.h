#pragma once

// OpenSSL's hash of a certificate name, taken from its DER without decoding
// it, for the names nearly every root carries: one attribute per RDN and
// values that are plain ASCII strings. Internal to platform/net.

#include <optional>
#include <string_view>

namespace platform::net::roots {

// What X509_NAME_hash_ex gives for the encoded name `der` (tag and length
// included): SHA-1 of the canonical encoding, in which each string value is
// UTF-8, lower case, trimmed and with runs of white space folded to one. Nullopt
// for a name outside the plain kind (other string types, non-ASCII values,
// several attributes in an RDN) or not well formed; callers then let OpenSSL
// decode it.
std::optional<unsigned long> PlainNameHash(std::string_view der);

// The name's hash as X509_NAME_hash_ex gives it: from the DER for a plain
// name, from OpenSSL's decoding otherwise; nullopt when OpenSSL refuses it.
std::optional<unsigned long> NameHash(std::string_view der);

// The subject hash of a certificate in DER, when it is plainly one (see
// WalkCertificate) and both of its names decode as OpenSSL decodes them.
std::optional<unsigned long> SubjectHash(std::string_view der);

}  // namespace platform::net::roots
