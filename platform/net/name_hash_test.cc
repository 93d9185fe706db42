// Name hashes taken from the DER agree with OpenSSL's X509_NAME_hash_ex, and
// the names they cannot vouch for are left to OpenSSL.
#include "platform/net/name_hash.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/ssl_handles.h"

namespace platform::net::roots {
namespace {

// One attribute of a name: its short name, the ASN.1 string type of its
// value, the value, and the RDN it goes to as X509_NAME_add_entry takes it
// (0: a new one, -1: the previous one).
struct Attribute {
  const char* field;
  int type;
  std::string value;
  int set = 0;
};

std::string Der(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int length = i2d_X509_NAME(name, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(length));
  OPENSSL_free(out);
  return der;
}

X509NamePtr MakeName(const std::vector<Attribute>& attributes) {
  X509NamePtr name(X509_NAME_new());
  for (const auto& a : attributes) {
    X509_NAME_add_entry_by_txt(name.get(), a.field, a.type,
                               reinterpret_cast<const unsigned char*>(a.value.data()),
                               static_cast<int>(a.value.size()), -1, a.set);
  }
  return name;
}

unsigned long OpenSSLHash(const X509_NAME* name) {
  return X509_NAME_hash_ex(name, nullptr, nullptr, nullptr);
}

TEST(PlainNameHashTest, AgreesWithOpenSSLOrLeavesTheNameToIt) {
  struct Case {
    const char* name;
    std::vector<Attribute> attributes;
    bool plain;  // false: left to OpenSSL
  };
  const Case cases[] = {
      {"printable",
       {{"C", V_ASN1_PRINTABLESTRING, "DE"}, {"CN", V_ASN1_PRINTABLESTRING, "Root"}},
       true},
      {"upper case and runs of white space",
       {{"O", V_ASN1_UTF8STRING, "  Big  \t CA\r\nInc. "}, {"CN", V_ASN1_UTF8STRING, "ROOT X1"}},
       true},
      {"ia5 and visible strings",
       {{"emailAddress", V_ASN1_IA5STRING, "CA@Example.ORG"},
        {"CN", V_ASN1_VISIBLESTRING, "Visible"}},
       true},
      {"a value of white space only", {{"CN", V_ASN1_UTF8STRING, " \t "}}, true},
      {"a long value", {{"CN", V_ASN1_UTF8STRING, std::string(300, 'X')}}, true},
      {"no attributes", {}, true},
      {"not ASCII",
       {{"CN", V_ASN1_UTF8STRING, "F\xc5\x91tan\xc3\xbas\xc3\xadtv\xc3\xa1ny"}},
       false},
      {"a T61 string", {{"CN", V_ASN1_T61STRING, "Teletex"}}, false},
      {"a BMP string", {{"CN", V_ASN1_BMPSTRING, std::string("\0B\0M\0P", 6)}}, false},
      {"two attributes in one RDN",
       {{"CN", V_ASN1_UTF8STRING, "one"}, {"OU", V_ASN1_UTF8STRING, "two", -1}},
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const X509NamePtr name = MakeName(tc.attributes);
    ASSERT_TRUE(name);
    const auto plain = PlainNameHash(Der(name.get()));
    ASSERT_EQ(plain.has_value(), tc.plain);
    if (plain) {
      EXPECT_EQ(*plain, OpenSSLHash(name.get()));
    }
  }
  EXPECT_FALSE(PlainNameHash(""));
  EXPECT_FALSE(PlainNameHash(std::string("\x30\x05\x31\x03", 4)));  // cut short
}

// Every name of the system's bundle, where there is one: those taken from
// the DER hash as OpenSSL hashes them, and nearly all of them are.
TEST(PlainNameHashTest, AgreesOnTheSystemBundle) {
  const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(bundle)) GTEST_SKIP() << "no system bundle";
  BioPtr in(BIO_new_file(bundle, "r"));
  int names = 0, plain = 0;
  while (X509Ptr cert{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    for (const X509_NAME* name :
         {X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())}) {
      ++names;
      if (const auto hash = PlainNameHash(Der(name))) {
        ++plain;
        EXPECT_EQ(*hash, OpenSSLHash(name)) << Der(name);
      }
    }
  }
  EXPECT_GT(names, 0);
  EXPECT_GT(plain, names * 9 / 10);
}

}  // namespace
}  // namespace platform::net::roots
