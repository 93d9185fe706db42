#include "platform/net/name_hash.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "platform/net/cert_der.h"
#include "platform/net/der.h"
#include "platform/net/ssl_handles.h"

namespace platform::net::roots {

namespace {

constexpr unsigned char kUtf8String = 0x0c;
constexpr unsigned char kPrintableString = 0x13;
constexpr unsigned char kIa5String = 0x16;

// Whether `tag` is a string type whose ASCII content OpenSSL's canonical form
// keeps byte for byte before folding it. (OpenSSL refuses a VisibleString in
// a name: a name holding one is left to it, and refused.)
bool PlainStringType(unsigned char tag) {
  return tag == kUtf8String || tag == kPrintableString || tag == kIa5String;
}

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// OpenSSL's canonical form of an ASCII string value: trimmed, runs of white
// space folded to one space, letters in lower case.
std::string Canonical(std::string_view value) {
  while (!value.empty() && Space(value.front())) value.remove_prefix(1);
  while (!value.empty() && Space(value.back())) value.remove_suffix(1);
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (Space(value[i])) {
      out.push_back(' ');
      while (Space(value[i + 1])) ++i;  // the value does not end in a space
    } else if (value[i] >= 'A' && value[i] <= 'Z') {
      out.push_back(static_cast<char>(value[i] - 'A' + 'a'));
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// One RDN in canonical form: SET { SEQUENCE { type, UTF8String value } }.
std::optional<std::string> CanonicalRdn(std::string_view set) {
  DerReader s(set);
  std::string_view attribute, oid_whole, oid, value;
  if (!s.Next(kDerSequence, &attribute) || !s.empty()) return std::nullopt;
  DerReader a(attribute);
  if (!a.Next(kDerOid, &oid, &oid_whole) || !ValidOid(oid) || a.empty()) return std::nullopt;
  const unsigned char tag = a.PeekTag();
  if (!PlainStringType(tag) || !a.Next(tag, &value) || !a.empty()) return std::nullopt;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  std::string entry(oid_whole);
  entry += DerElement(kUtf8String, Canonical(value));
  return DerElement(kDerSet, DerElement(kDerSequence, entry));
}

}  // namespace

std::optional<unsigned long> PlainNameHash(std::string_view der) {
  DerReader outer(der);
  std::string_view rdns;
  if (!outer.Next(kDerSequence, &rdns) || !outer.empty()) return std::nullopt;
  std::string canonical;
  DerReader r(rdns);
  while (!r.empty()) {
    std::string_view set;
    if (!r.Next(kDerSet, &set)) return std::nullopt;
    const auto rdn = CanonicalRdn(set);
    if (!rdn) return std::nullopt;
    canonical += *rdn;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  if (EVP_Digest(canonical.data(), canonical.size(), md, nullptr, EVP_sha1(), nullptr) != 1) {
    return std::nullopt;
  }
  // The first four bytes, least significant first, as X509_NAME_hash_ex
  // takes them.
  return static_cast<unsigned long>(md[0]) | static_cast<unsigned long>(md[1]) << 8 |
         static_cast<unsigned long>(md[2]) << 16 | static_cast<unsigned long>(md[3]) << 24;
}

// The name's hash as OpenSSL computes it, taken from the DER for a plain name
// and from OpenSSL's decoding otherwise; nullopt when OpenSSL refuses it.
std::optional<unsigned long> NameHash(std::string_view der) {
  if (const auto plain = PlainNameHash(der)) return plain;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  if (!name) return std::nullopt;
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name.get(), nullptr, nullptr, &ok);
  if (ok != 1) return std::nullopt;
  return hash;
}

std::optional<unsigned long> SubjectHash(std::string_view der) {
  const auto names = WalkCertificate(der);
  if (!names || !NameHash(names->issuer)) return std::nullopt;
  return NameHash(names->subject);
}

}  // namespace platform::net::roots
