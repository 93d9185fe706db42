/*
 * Walks a DER certificate from the outside in and returns views of its issuer and subject, and
 * separately decodes base64 text. Each helper takes the next element from the DerReader it is
 * given, then opens a second reader on the contents and demands that it end up empty, so the
 * helpers must be called in the order of the fields. Algorithm identifiers, times and extension
 * lists are also put to OpenSSL's own decoders, so that the walk does not accept one that OpenSSL
 * would refuse. No signature is verified here.
 */
#include "platform/net/cert_der.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>

#include "platform/net/der.h"

namespace platform::net::roots {

namespace {

constexpr unsigned char kUtcTime = 0x17;
constexpr unsigned char kGeneralizedTime = 0x18;
constexpr unsigned char kVersion = 0xa0;          // [0] EXPLICIT
constexpr unsigned char kIssuerUniqueId = 0x81;   // [1] IMPLICIT
constexpr unsigned char kSubjectUniqueId = 0x82;  // [2] IMPLICIT
constexpr unsigned char kExtensions = 0xa3;       // [3] EXPLICIT

// Whether OpenSSL's decoder `d2i` takes `whole` (one element) entirely.
template <class T, class Free>
bool OpenSSLTakes(std::string_view whole, T* (*d2i)(T**, const unsigned char**, long), Free free) {
  // The decoder moves p past the bytes it used, so comparing p with the end shows whether some
  // were left over. The decoded value is freed at once; only the verdict counts.
  const auto* p = reinterpret_cast<const unsigned char*>(whole.data());
  T* value = d2i(nullptr, &p, static_cast<long>(whole.size()));
  if (value == nullptr) return false;
  free(value);
  return p == reinterpret_cast<const unsigned char*>(whole.data() + whole.size());
}

// Frees the elements as well as the list that holds them.
void FreeExtensions(X509_EXTENSIONS* list) {
  sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
}

// An INTEGER's contents in their shortest form, as OpenSSL requires.
bool MinimalInteger(std::string_view v) {
  if (v.empty()) return false;
  if (v.size() == 1) return true;
  const auto first = static_cast<unsigned char>(v[0]);
  const auto second = static_cast<unsigned char>(v[1]);
  // A first byte that only repeats the sign is refused: 00 7f is 127 and fits in 7f, ff 80 is -128
  // and fits in 80. 00 80 passes, since without the 00 it would read as negative.
  return !(first == 0x00 && second < 0x80) && !(first == 0xff && second >= 0x80);
}

bool Integer(DerReader& in) {
  std::string_view v;
  return in.Next(kDerInteger, &v) && MinimalInteger(v);
}

// AlgorithmIdentifier: an OID and at most one parameter element, as
// OpenSSL's decoder takes them.
bool Algorithm(DerReader& in) {
  std::string_view seq, whole, oid;
  if (!in.Next(kDerSequence, &seq, &whole)) return false;
  DerReader a(seq);
  if (!a.Next(kDerOid, &oid) || !ValidOid(oid)) return false;
  // Either nothing follows the OID, or one element of whatever tag and then the end.
  if (!a.empty() && !(a.Skip() && a.empty())) return false;
  return OpenSSLTakes(whole, d2i_X509_ALGOR, X509_ALGOR_free);
}

// Name: a SEQUENCE OF SET OF (OID, value).
bool Name(DerReader& in, std::string_view* whole) {
  std::string_view rdns;
  if (!in.Next(kDerSequence, &rdns, whole)) return false;
  DerReader r(rdns);
  while (!r.empty()) {
    std::string_view set;
    // An empty SET is refused, while a name without any SET passes, as the loop then does not run.
    if (!r.Next(kDerSet, &set) || set.empty()) return false;
    DerReader s(set);
    while (!s.empty()) {
      std::string_view attribute, oid;
      if (!s.Next(kDerSequence, &attribute)) return false;
      DerReader a(attribute);
      if (!a.Next(kDerOid, &oid) || !ValidOid(oid) || !a.Skip() || !a.empty()) return false;
    }
  }
  return true;
}

// A time OpenSSL's decoder takes: its rules for the digits, the zone and the
// fractions are its own, so it judges the element itself.
bool Time(DerReader& in) {
  std::string_view v, whole;
  // The second attempt relies on a failed Next leaving the reader where it was.
  if (!in.Next(kUtcTime, &v, &whole) && !in.Next(kGeneralizedTime, &v, &whole)) return false;
  return OpenSSLTakes(whole, d2i_ASN1_TIME, ASN1_TIME_free);
}

bool Validity(DerReader& in) {
  std::string_view seq;
  if (!in.Next(kDerSequence, &seq)) return false;
  DerReader v(seq);
  // Start and end of validity. Only their form is checked, neither against the other nor against
  // the clock.
  return Time(v) && Time(v) && v.empty();
}

// A BIT STRING: its first byte counts the unused bits of the last, at most
// seven, as OpenSSL requires.
bool BitString(DerReader& in, unsigned char tag = kDerBitString) {
  std::string_view bits;
  return in.Next(tag, &bits) && !bits.empty() && static_cast<unsigned char>(bits[0]) <= 7;
}

bool PublicKeyInfo(DerReader& in) {
  std::string_view seq;
  if (!in.Next(kDerSequence, &seq)) return false;
  DerReader k(seq);
  return Algorithm(k) && BitString(k) && k.empty();
}

// [3] { SEQUENCE OF Extension }, Extension: (OID, BOOLEAN optional, OCTET STRING).
bool Extensions(DerReader& in) {
  std::string_view outer, list;
  if (!in.Next(kExtensions, &outer)) return false;
  DerReader o(outer);
  std::string_view whole_list;
  // The EXPLICIT tag wraps exactly one SEQUENCE, and that must hold at least one extension.
  if (!o.Next(kDerSequence, &list, &whole_list) || !o.empty() || list.empty()) return false;
  if (!OpenSSLTakes(whole_list, d2i_X509_EXTENSIONS, FreeExtensions)) return false;
  DerReader l(list);
  while (!l.empty()) {
    std::string_view ext, oid, critical, value;
    if (!l.Next(kDerSequence, &ext)) return false;
    DerReader e(ext);
    if (!e.Next(kDerOid, &oid) || !ValidOid(oid)) return false;
    // The flag may be absent, but when present its content is a single byte.
    if (e.Peek(kDerBoolean) && (!e.Next(kDerBoolean, &critical) || critical.size() != 1))
      return false;
    if (!e.Next(kDerOctetString, &value) || !e.empty()) return false;
  }
  return true;
}

// The names are views, not copies, so the bytes behind `tbs` must outlive the result.
std::optional<CertNames> ToBeSigned(std::string_view tbs) {
  DerReader t(tbs);
  CertNames names;
  // The version may be left out. Its EXPLICIT tag encloses a whole INTEGER, hence a reader of its
  // own.
  if (t.Peek(kVersion)) {
    std::string_view version;
    if (!t.Next(kVersion, &version)) return std::nullopt;
    DerReader v(version);
    if (!Integer(v) || !v.empty()) return std::nullopt;
  }
  // Each call consumes one field and || stops at the first failure, so this order is the field
  // order and must not change.
  if (!Integer(t) || !Algorithm(t) || !Name(t, &names.issuer) || !Validity(t) ||
      !Name(t, &names.subject) || !PublicKeyInfo(t)) {
    return std::nullopt;
  }
  // The unique identifiers are BIT STRINGs under tags of their own.
  if (t.Peek(kIssuerUniqueId) && !BitString(t, kIssuerUniqueId)) return std::nullopt;
  if (t.Peek(kSubjectUniqueId) && !BitString(t, kSubjectUniqueId)) return std::nullopt;
  if (t.Peek(kExtensions) && !Extensions(t)) return std::nullopt;
  // Fields that are unknown, repeated or out of order are still unread here and make the walk
  // fail.
  if (!t.empty()) return std::nullopt;
  return names;
}

// Maps a byte to its six-bit value, 'A' to 0 and '/' to 63, and other bytes to -1. '=' is among
// those, so DecodeBase64 has to remove the padding first.
constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return values;
}();

}  // namespace

std::optional<CertNames> WalkCertificate(std::string_view der) {
  DerReader outer(der);
  std::string_view cert, tbs;
  if (!outer.Next(kDerSequence, &cert) || !outer.empty()) return std::nullopt;
  DerReader c(cert);
  // The signature algorithm and the signature itself follow the signed part; both are checked for
  // shape only.
  if (!c.Next(kDerSequence, &tbs) || !Algorithm(c) || !BitString(c) || !c.empty()) {
    return std::nullopt;
  }
  return ToBeSigned(tbs);
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Takes off at most two '='. In "A===" the third stays among the digits and is refused there as
  // -1.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t digits = text.size() - padding;
  // Exact size of the result: three digits give 9 / 4 = 2 bytes, two digits give 6 / 4 = 1.
  std::string out(digits * 3 / 4, '\0');
  std::size_t at = 0;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    // Without the cast a byte above 0x7f could become a negative index where char is signed.
    const signed char v = kBase64Values[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    group = group << 6 | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out[at++] = static_cast<char>(group >> 16);
      out[at++] = static_cast<char>(group >> 8 & 0xff);
      out[at++] = static_cast<char>(group & 0xff);
      group = 0;
    }
  }
  // One padding character leaves two bytes in the last group, two leave one.
  if (padding == 1) {
    // Three digits hold 18 bits, of which the last two are dropped. "TWE=" collects 79236: shifted
    // by 10 it gives 77, 'M', and shifted by 2 its low byte is 97, 'a'.
    out[at++] = static_cast<char>(group >> 10);
    out[at++] = static_cast<char>(group >> 2 & 0xff);
  } else if (padding == 2) {
    // Two digits hold 12 bits, the last four dropped: "TQ==" collects 1232, and 1232 >> 4 is 77,
    // 'M'.
    out[at++] = static_cast<char>(group >> 4);
  }
  return out;
}

}  // namespace platform::net::roots
