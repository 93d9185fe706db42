// The system's roots, read on demand, against what loading everything gives:
// for each way SSL_CERT_FILE and SSL_CERT_DIR can name them, the verdict on
// each chain equals OpenSSL's eager loaders' (X509_STORE_load_file on the
// file and on every file of the directories, X509_STORE_load_path for the
// hash links), and a server presenting that chain is accepted or refused by
// the probe accordingly.
#include "platform/net/roots.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ranges>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace platform::net {
namespace {

using test_support::RunningServer;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TestCA;
using test_support::TestCert;

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

X509Ptr FromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The name OpenSSL's directory lookup gives a certificate: HASH.N.
std::string HashLinkName(const std::string& pem, int n) {
  X509Ptr cert = FromPem(pem);
  return fmt::format(
      "{:08x}.{}", X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr),
      n);
}

// A file in `dir`, and optionally OpenSSL's hash link to it.
void Put(const std::string& dir, const std::string& name, const std::string& text,
         const std::string& link = "") {
  std::filesystem::create_directories(dir);
  Write(dir + "/" + name, text);
  if (!link.empty()) std::filesystem::create_symlink(name, dir + "/" + link);
}

// The DER element at `at`: where its contents start and end.
std::pair<std::size_t, std::size_t> Element(const std::string& der, std::size_t at) {
  std::size_t length = static_cast<unsigned char>(der[at + 1]);
  std::size_t start = at + 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      length = length << 8 | static_cast<unsigned char>(der[start + i]);
    start += bytes;
  }
  return {start, start + length};
}

// The certificate with the count of unused bits in its signature set to 8:
// the shape of a certificate, which OpenSSL's decoder refuses.
std::string WithBadSignatureBits(const std::string& pem) {
  X509Ptr cert = FromPem(pem);
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert.get(), &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  const auto body = Element(der, 0).first;
  const auto algorithm = Element(der, body).second;
  const auto signature = Element(der, algorithm).second;
  der[Element(der, signature).first] = '\x08';
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio(bio.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<std::size_t>(size));
}

// The verdict on `cert` (with its intermediate) under `store`: the
// verification error, X509_V_OK when it passes.
int Verdict(X509_STORE* store, const TestCert& cert) {
  X509StackPtr untrusted(sk_X509_new_null());
  for (const auto& ca : cert.chain) {
    X509_up_ref(ca.get());
    sk_X509_push(untrusted.get(), ca.get());
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store, cert.cert.get(), untrusted.get());
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

// What loading everything gives: the file and every file of every
// directory parsed whole, and the hash links as OpenSSL reads them.
X509StorePtr EagerStore(const std::string& file, const std::vector<std::string>& dirs) {
  X509StorePtr store(X509_STORE_new());
  if (!file.empty()) (void)X509_STORE_load_file(store.get(), file.c_str());
  for (const auto& dir : dirs) {
    (void)X509_STORE_load_path(store.get(), dir.c_str());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file()) (void)X509_STORE_load_file(store.get(), entry.path().c_str());
    }
  }
  ERR_clear_error();
  return store;
}

class SystemRootsTest : public ::testing::Test {
 protected:
  std::string Dir(const std::string& name) const { return scratch_.path() + "/" + name; }

  TempDir scratch_;
  TestCA a_{"roots test CA A"};
  TestCA b_{"roots test CA B"};
  TestCA company_{"roots test company CA"};
  // Two roots of one subject name with different keys: only one of them
  // issued the twin chain.
  TestCA twin_other_{"roots test twin CA"};
  TestCA twin_{"roots test twin CA"};
  std::map<std::string, TestCert> chains_ = {{"A", a_.IssueLocalhost()},
                                             {"B", b_.IssueLocalhost()},
                                             {"company", company_.IssueLocalhost()},
                                             {"twin", twin_.IssueLocalhost()}};
};

TEST_F(SystemRootsTest, TrustExactlyWhatLoadingEverythingWould) {
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nMIIBroken!!\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::function<void()> lay_out;     // writes the files under the scratch directory
    std::string file;                  // SSL_CERT_FILE
    std::string dirs;                  // SSL_CERT_DIR
    std::vector<std::string> trusted;  // the chains that must pass; the others fail
  };
  const std::string s = scratch_.path();
  const Case cases[] = {
      {"one file",
       [&] { Put(Dir("f1"), "bundle.pem", a_.pem() + b_.pem()); },
       s + "/f1/bundle.pem",
       s + "/empty",
       {"A", "B"}},
      {"one directory of hash links",
       [&] { Put(Dir("d1"), "a.pem", a_.pem(), HashLinkName(a_.pem(), 0)); },
       "",
       s + "/d1",
       {"A"}},
      {"two directories with ':'",
       [&] {
         Put(Dir("d2a"), "a.pem", a_.pem(), HashLinkName(a_.pem(), 0));
         Put(Dir("d2b"), "b.pem", b_.pem(), HashLinkName(b_.pem(), 0));
       },
       "",
       s + "/d2a:" + s + "/d2b",
       {"A", "B"}},
      {"a CA saved as company-ca.pem, no hash link",
       [&] { Put(Dir("d3"), "company-ca.pem", company_.pem()); },
       "",
       s + "/d3",
       {"company"}},
      {"a bundle with a broken block counts for nothing",
       [&] {
         Put(Dir("f4"), "bundle.pem", a_.pem() + broken + b_.pem());
         Put(Dir("d4"), "more.pem", company_.pem() + broken);
       },
       s + "/f4/bundle.pem",
       s + "/d4",
       {}},
      {"a bundle with a block that only looks like a certificate counts for nothing",
       [&] { Put(Dir("f12"), "bundle.pem", a_.pem() + WithBadSignatureBits(b_.pem())); },
       s + "/f12/bundle.pem",
       s + "/empty",
       {}},
      {"a hash link is read up to a broken block",
       [&] { Put(Dir("d5"), "a.pem", a_.pem() + broken + b_.pem(), HashLinkName(a_.pem(), 0)); },
       "",
       s + "/d5",
       {"A"}},
      {"an empty and a missing directory",
       [&] {
         Put(Dir("f6"), "a.pem", a_.pem());
         std::filesystem::create_directories(Dir("empty6"));
       },
       s + "/f6/a.pem",
       s + "/empty6:" + s + "/missing",
       {"A"}},
      {"same-subject roots in one file",
       [&] { Put(Dir("f7"), "twins.pem", twin_other_.pem() + twin_.pem()); },
       s + "/f7/twins.pem",
       "",
       {"twin"}},
      {"same-subject roots behind hash links",
       [&] {
         Put(Dir("d8"), "other.pem", twin_other_.pem(), HashLinkName(twin_other_.pem(), 0));
         Put(Dir("d8"), "twin.pem", twin_.pem(), HashLinkName(twin_.pem(), 1));
       },
       "",
       s + "/d8",
       {"twin"}},
      {"same-subject roots, one linked, one not",
       [&] {
         Put(Dir("d9"), "other.pem", twin_other_.pem(), HashLinkName(twin_other_.pem(), 0));
         Put(Dir("d9"), "twin.pem", twin_.pem());
       },
       "",
       s + "/d9",
       {"twin"}},
      {"only the other root of the subject",
       [&] { Put(Dir("d10"), "other.pem", twin_other_.pem(), HashLinkName(twin_other_.pem(), 0)); },
       "",
       s + "/d10",
       {}},
      {"the bundle as SSL_CERT_FILE and inside the directory",
       [&] {
         Put(Dir("d11"), "bundle.pem", a_.pem() + company_.pem());
         Put(Dir("d11"), "b.pem", b_.pem(), HashLinkName(b_.pem(), 0));
       },
       s + "/d11/bundle.pem",
       s + "/d11",
       {"A", "B", "company"}},
  };
  std::map<std::string, std::unique_ptr<RunningServer>> servers;
  for (const auto& [name, chain] : chains_) {
    servers[name] = std::make_unique<RunningServer>(chain);
    servers[name]->Start();
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.lay_out();
    const SystemRoots system{tc.file, tc.dirs};
    X509StorePtr lazy = roots::NewSystemStore(system);
    ASSERT_TRUE(lazy);
    std::vector<std::string> dirs;
    for (const auto& range : std::views::split(tc.dirs, ':')) {
      if (!range.empty()) dirs.emplace_back(range.begin(), range.end());
    }
    X509StorePtr eager = EagerStore(tc.file, dirs);
    ScopedEnv file("SSL_CERT_FILE", tc.file.c_str());
    ScopedEnv dir("SSL_CERT_DIR", tc.dirs.c_str());
    for (const auto& [name, chain] : chains_) {
      SCOPED_TRACE(name);
      const bool want = std::find(tc.trusted.begin(), tc.trusted.end(), name) != tc.trusted.end();
      const int verdict = Verdict(lazy.get(), chain);
      EXPECT_EQ(verdict, Verdict(eager.get(), chain));
      EXPECT_EQ(verdict == X509_V_OK, want) << X509_verify_cert_error_string(verdict);
      // And in a handshake: the probe verifies the server's leaf and
      // intermediate through the lookup.
      auto probe = DialTLS("localhost:" + std::to_string(servers[name]->port()), TLSConfig{});
      EXPECT_EQ(probe.has_value(), want) << (probe ? "trusted" : probe.error().Text());
    }
  }
}

}  // namespace
}  // namespace platform::net
