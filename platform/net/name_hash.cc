#include "platform/net/name_hash.h"

#include <openssl/evp.h>

#include <string>

#include "platform/net/der.h"

namespace platform::net::roots {

namespace {

constexpr unsigned char kUtf8String = 0x0c;
constexpr unsigned char kPrintableString = 0x13;
constexpr unsigned char kIa5String = 0x16;
constexpr unsigned char kVisibleString = 0x1a;

// Whether `tag` is a string type whose ASCII content OpenSSL's canonical form
// keeps byte for byte before folding it.
bool PlainStringType(unsigned char tag) {
  return tag == kUtf8String || tag == kPrintableString || tag == kIa5String ||
         tag == kVisibleString;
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

}  // namespace platform::net::roots
