// The system's roots as the run reads them, against OpenSSL's own loaders:
// for each layout of trust files, X509_STORE_load_file on the files in every
// order (and OpenSSL's hash-directory lookup for the directories). A chain
// that any order refuses, the run refuses; one that every order accepts, the
// run accepts; and a server presenting it is accepted or refused by the
// probe accordingly. Then the rules that no order of the loader shows: rejects
// within a file, damaged blocks, hash links from outside, FIFOs and endless
// lines.
#include "platform/trust/roots.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"
#include "platform/env/testing/env_wrapper.h"
#include "platform/env/testing/fake_env.h"
#include "platform/env/testing/faulty_env.h"
#include "platform/transport/tls.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/servers.h"
#include "tests/support/temp_dir.h"

namespace platform::trust {
namespace {

using test_support::RunningServer;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::TestCA;
using test_support::TestCert;
using test_support::WithTrustSettings;

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

X509Ptr FromPem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
}

std::string ToPem(X509* cert, bool aux) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  aux ? PEM_write_bio_X509_AUX(bio.get(), cert) : PEM_write_bio_X509(bio.get(), cert);
  char* text = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<std::size_t>(size));
}

std::string Rejected(const std::string& pem) {
  return WithTrustSettings(pem, {}, {NID_server_auth});
}
std::string ClientAuthOnly(const std::string& pem) {
  return WithTrustSettings(pem, {NID_client_auth}, {});
}

// Another certificate of the same CA: same subject, same key, another serial
// number (a trust anchor's own signature is not checked).
std::string Reissued(const std::string& pem) {
  X509Ptr cert = FromPem(pem);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return ToPem(cert.get(), false);
}

// The name OpenSSL's directory lookup gives a certificate: HASH.N.
std::string HashLinkName(const std::string& pem, int n) {
  X509Ptr cert = FromPem(pem);
  return fmt::format("{:08x}.{}", X509_subject_name_hash(cert.get()), n);
}

void Link(const std::string& target, const std::string& link) {
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  std::filesystem::create_symlink(target, link);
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

// The verification error of `cert` with its intermediate under `store`, as a
// TLS client verifies a server; X509_V_OK when it passes.
int Verdict(X509_STORE* store, X509* leaf, const std::vector<std::shared_ptr<X509>>& chain) {
  X509StackPtr untrusted(sk_X509_new_null());
  for (const auto& ca : chain) {
    X509_up_ref(ca.get());
    sk_X509_push(untrusted.get(), ca.get());
  }
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store, leaf, untrusted.get());
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_verify_cert(ctx.get());
  ERR_clear_error();
  return X509_STORE_CTX_get_error(ctx.get());
}
int Verdict(X509_STORE* store, const TestCert& cert) {
  return Verdict(store, cert.cert.get(), cert.chain);
}

std::vector<std::string> SplitDirs(const std::string& list) {
  std::vector<std::string> dirs;
  for (const auto& range : std::views::split(list, ':')) {
    if (!range.empty()) dirs.emplace_back(range.begin(), range.end());
  }
  return dirs;
}

// What OpenSSL's loaders see of a layout: the file, the ordinary files of
// the directories (not the hash links), and the directories for its lookup.
struct Loadable {
  std::vector<std::string> files;
  std::vector<std::string> dirs;
};

Loadable LoadableOf(const SystemRoots& roots) {
  static const std::regex hash_link("[0-9a-f]{8}\\.r?[0-9]+");
  Loadable out;
  if (!roots.file.empty() && std::filesystem::is_regular_file(roots.file)) {
    out.files.push_back(roots.file);
  }
  out.dirs = SplitDirs(roots.dir);
  for (const auto& dir : out.dirs) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      if (entry.is_regular_file() &&
          !std::regex_match(entry.path().filename().string(), hash_link)) {
        out.files.push_back(entry.path());
      }
    }
  }
  return out;
}

// Every order of a few files; for many, each file both before and after each
// other one (as given and reversed): which copy of a certificate a store
// keeps depends only on which came first.
std::vector<std::vector<std::string>> Orders(std::vector<std::string> files) {
  std::vector<std::vector<std::string>> orders;
  if (files.size() > 5) {
    orders.push_back(files);
    std::reverse(files.begin(), files.end());
    orders.push_back(files);
    return orders;
  }
  std::sort(files.begin(), files.end());
  do {
    orders.push_back(files);
  } while (std::next_permutation(files.begin(), files.end()));
  return orders;
}

X509StorePtr LoadedInOrder(const std::vector<std::string>& files,
                           const std::vector<std::string>& dirs) {
  X509StorePtr store(X509_STORE_new());
  for (const auto& file : files) (void)X509_STORE_load_file(store.get(), file.c_str());
  for (const auto& dir : dirs) (void)X509_STORE_load_path(store.get(), dir.c_str());
  ERR_clear_error();
  return store;
}

struct Layout {
  const char* name;
  std::function<void()> lay_out;     // writes the files under the scratch directory
  const char* file;                  // SSL_CERT_FILE, under the scratch directory; nullptr: unset
  const char* dirs;                  // SSL_CERT_DIR, likewise
  std::vector<std::string> trusted;  // the chains that pass; the others fail
};

// The store a run makes of the trust files that SSL_CERT_FILE and
// SSL_CERT_DIR name.
X509StorePtr SystemStoreFromEnvironment() {
  auto store = NewTrustStore(TLSConfig{}, env::Env::Default());
  return store ? std::move(*store) : nullptr;
}

class SystemRootsTest : public ::testing::Test {
 protected:
  std::string In(const std::string& dir, const std::string& name) const {
    return scratch_.path() + "/" + dir + "/" + name;
  }

  // A value of SSL_CERT_FILE or SSL_CERT_DIR with its paths under the
  // scratch directory.
  std::optional<std::string> Absolute(const char* value) const {
    if (value == nullptr) return std::nullopt;
    std::string list;
    for (const auto& part : SplitDirs(value)) {
      list += (list.empty() ? "" : ":") + scratch_.path() + "/" + part;
    }
    return list;
  }

  // Lays the case out and checks, with its environment set, that exactly the
  // chains it names pass: through the run's store, through OpenSSL's loaders
  // in every order when `against_loaders`, and in a handshake of the probe.
  void ExpectTrusted(const Layout& tc, bool against_loaders) {
    SCOPED_TRACE(tc.name);
    if (servers_.empty()) {
      for (const auto& [name, chain] : chains_) {
        servers_[name] = std::make_unique<RunningServer>(chain);
        servers_[name]->Start();
      }
    }
    tc.lay_out();
    ScopedEnv file("SSL_CERT_FILE", Absolute(tc.file));
    ScopedEnv dir("SSL_CERT_DIR", Absolute(tc.dirs));
    const SystemRoots system = SystemRoots::FromEnvironment(env::Env::Default());
    X509StorePtr run = NewSystemStore(system, env::Env::Default());
    ASSERT_TRUE(run);
    const Loadable loadable = LoadableOf(system);
    const auto orders =
        against_loaders ? Orders(loadable.files) : std::vector<std::vector<std::string>>{};
    for (const auto& [name, chain] : chains_) {
      SCOPED_TRACE(name);
      const bool want = std::find(tc.trusted.begin(), tc.trusted.end(), name) != tc.trusted.end();
      if (against_loaders) {
        bool every_order_accepts = true;
        for (const auto& order : orders) {
          X509StorePtr loaded = LoadedInOrder(order, loadable.dirs);
          every_order_accepts = every_order_accepts && Verdict(loaded.get(), chain) == X509_V_OK;
        }
        EXPECT_EQ(every_order_accepts, want) << "OpenSSL's loaders";
      }
      const int verdict = Verdict(run.get(), chain);
      EXPECT_EQ(verdict == X509_V_OK, want) << X509_verify_cert_error_string(verdict);
      // And in a handshake: the probe verifies the server's leaf and
      // intermediate through the lookup.
      auto probe =
          transport::DialTLS("localhost:" + std::to_string(servers_[name]->port()), TLSConfig{});
      EXPECT_EQ(probe.has_value(), want) << (probe ? "trusted" : probe.error().Text());
    }
  }

  TempDir scratch_;
  TestCA a_{"roots test CA A"};
  TestCA b_{"roots test CA B"};
  TestCA company_{"roots test company CA"};
  // Two roots of one subject name with different keys: only one of them
  // issued the twin chain.
  TestCA twin_other_{"roots test twin CA"};
  TestCA twin_{"roots test twin CA"};
  // A CA that trust files reject, and one whose intermediate they reject.
  TestCA r_{"roots test rejected CA"};
  TestCA m_{"roots test CA with a rejected intermediate"};
  std::map<std::string, TestCert> chains_ = {{"A", a_.IssueLocalhost()},
                                             {"B", b_.IssueLocalhost()},
                                             {"company", company_.IssueLocalhost()},
                                             {"twin", twin_.IssueLocalhost()},
                                             {"R", r_.IssueLocalhost()},
                                             {"M", m_.IssueLocalhost()}};
  std::map<std::string, std::unique_ptr<RunningServer>> servers_;
};

TEST_F(SystemRootsTest, RefusesWhatAnyOrderOfOpenSSLsLoadersRefuses) {
  const auto in = [&](const std::string& dir, const std::string& name) { return In(dir, name); };
  const Layout cases[] = {
      {"one file",
       [&] { Write(in("f1", "bundle.pem"), a_.pem() + b_.pem()); },
       "f1/bundle.pem",
       "empty",
       {"A", "B"}},
      {"one directory of hash links",
       [&] {
         Write(in("d1", "a.pem"), a_.pem());
         Link("a.pem", in("d1", HashLinkName(a_.pem(), 0)));
       },
       "",
       "d1",
       {"A"}},
      {"two directories with ':'",
       [&] {
         Write(in("d2a", "a.pem"), a_.pem());
         Write(in("d2b", "b.pem"), b_.pem());
         Link("b.pem", in("d2b", HashLinkName(b_.pem(), 0)));
       },
       "",
       "d2a:d2b",
       {"A", "B"}},
      {"a CA saved as company-ca.pem, no hash link",
       [&] { Write(in("d3", "company-ca.pem"), company_.pem()); },
       "",
       "d3",
       {"company"}},
      {"a CA with a wrongly named hash link to it",
       [&] {
         Write(in("d4", "company-ca.pem"), company_.pem());
         Link("company-ca.pem", in("d4", "00000000.0"));
       },
       "",
       "d4",
       {"company"}},
      {"a rightly named hash link to a file outside",
       [&] {
         Write(in("out5", "b.pem"), b_.pem());
         Link("../out5/b.pem", in("d5", HashLinkName(b_.pem(), 0)));
       },
       "",
       "d5",
       {"B"}},
      {"a wrongly named hash link to a file outside",
       [&] {
         Write(in("out6", "b.pem"), b_.pem());
         Link("../out6/b.pem", in("d6", "00000000.0"));
       },
       "",
       "d6",
       {}},
      {"an empty and a missing directory",
       [&] {
         Write(in("f7", "a.pem"), a_.pem());
         std::filesystem::create_directories(in("empty7", ""));
       },
       "f7/a.pem",
       "empty7:missing",
       {"A"}},
      {"same-subject roots in one file",
       [&] { Write(in("f8", "twins.pem"), twin_other_.pem() + twin_.pem()); },
       "f8/twins.pem",
       "",
       {"twin"}},
      {"same-subject roots behind hash links",
       [&] {
         Write(in("d9", "other.pem"), twin_other_.pem());
         Link("other.pem", in("d9", HashLinkName(twin_other_.pem(), 0)));
         Write(in("d9", "twin.pem"), twin_.pem());
         Link("twin.pem", in("d9", HashLinkName(twin_.pem(), 1)));
       },
       "",
       "d9",
       {"twin"}},
      {"only the other root of the subject",
       [&] { Write(in("d10", "other.pem"), twin_other_.pem()); },
       "",
       "d10",
       {}},
      {"the bundle as SSL_CERT_FILE and inside the directory",
       [&] {
         Write(in("d11", "bundle.pem"), a_.pem() + company_.pem());
         Write(in("d11", "b.pem"), b_.pem());
         Link("b.pem", in("d11", HashLinkName(b_.pem(), 0)));
       },
       "d11/bundle.pem",
       "d11",
       {"A", "B", "company"}},
      {"SSL_CERT_DIR unset: OpenSSL's default directory",
       [&] { Write(in("f12", "a.pem"), a_.pem()); },
       "f12/a.pem",
       nullptr,
       {"A"}},
      {"a CA trusted for server authentication in its trust settings",
       [&] { Write(in("f13", "a.pem"), WithTrustSettings(a_.pem(), {NID_server_auth}, {})); },
       "f13/a.pem",
       "",
       {"A"}},
      {"a reject in SSL_CERT_FILE, the CA plainly in the directory",
       [&] {
         Write(in("f14", "reject.pem"), Rejected(r_.pem()) + a_.pem());
         Write(in("d14", "r.pem"), r_.pem());
         Link("r.pem", in("d14", HashLinkName(r_.pem(), 0)));
       },
       "f14/reject.pem",
       "d14",
       {"A"}},
      {"clientAuth-only trust in SSL_CERT_FILE, the CA plainly in the directory",
       [&] {
         Write(in("f15", "client.pem"), ClientAuthOnly(r_.pem()));
         Write(in("d15", "bundle.pem"), a_.pem() + r_.pem());
       },
       "f15/client.pem",
       "d15",
       {"A"}},
      {"a reject in the directory, the CA plainly in SSL_CERT_FILE",
       [&] {
         Write(in("f16", "bundle.pem"), r_.pem() + a_.pem());
         Write(in("d16", "distrust.pem"), Rejected(r_.pem()));
       },
       "f16/bundle.pem",
       "d16",
       {"A"}},
      {"a reject in the second directory of a ':' list, the CA plainly in the first",
       [&] {
         Write(in("d17a", "r.pem"), r_.pem());
         Write(in("d17a", "a.pem"), a_.pem());
         Write(in("d17b", "distrust.pem"), ClientAuthOnly(r_.pem()));
       },
       "",
       "d17a:d17b",
       {"A"}},
      {"a reject behind a rightly named hash link, the CA plainly in SSL_CERT_FILE",
       [&] {
         Write(in("f18", "bundle.pem"), r_.pem() + a_.pem());
         Write(in("d18", "distrust.pem"), Rejected(r_.pem()));
         Link("distrust.pem", in("d18", HashLinkName(r_.pem(), 0)));
       },
       "f18/bundle.pem",
       "d18",
       {"A"}},
      {"an intermediate the server sends, rejected in SSL_CERT_FILE",
       [&] {
         Write(in("f19", "reject.pem"), Rejected(m_.intermediate_pem()));
         Write(in("d19", "roots.pem"), m_.pem() + a_.pem());
       },
       "f19/reject.pem",
       "d19",
       {"A"}},
  };
  for (const auto& tc : cases) ExpectTrusted(tc, true);
}

// What no order of OpenSSL's loaders shows: a rejection counts wherever it
// is (also beside the plain CA in one file, or where only a hash link leads),
// for every certificate of the CA; a block OpenSSL cannot decode is skipped
// and the file's other blocks count; a hash link counts only for the subject
// it names.
TEST_F(SystemRootsTest, ARejectCountsWhereverItIsAndOnlyDamagedBlocksAreLost) {
  const std::string broken =
      "-----BEGIN CERTIFICATE-----\nMIIBroken!!\n-----END CERTIFICATE-----\n";
  const auto in = [&](const std::string& dir, const std::string& name) { return In(dir, name); };
  const Layout cases[] = {
      {"a reject after the plain CA in one file",
       [&] { Write(in("g1", "bundle.pem"), r_.pem() + Rejected(r_.pem()) + a_.pem()); },
       "g1/bundle.pem",
       "",
       {"A"}},
      {"a reject before the plain CA in one file",
       [&] { Write(in("g2", "bundle.pem"), ClientAuthOnly(r_.pem()) + r_.pem() + a_.pem()); },
       "g2/bundle.pem",
       "",
       {"A"}},
      {"another certificate of the rejected CA (same subject and key) elsewhere",
       [&] {
         Write(in("g3", "reject.pem"), Rejected(r_.pem()));
         Write(in("h3", "bundle.pem"), Reissued(r_.pem()) + a_.pem());
       },
       "g3/reject.pem",
       "h3",
       {"A"}},
      {"a reject that only a wrongly named hash link leads to",
       [&] {
         Write(in("g4", "bundle.pem"), r_.pem() + a_.pem());
         Write(in("out4", "distrust.pem"), Rejected(r_.pem()));
         Link("../out4/distrust.pem", in("h4", "00000000.0"));
       },
       "g4/bundle.pem",
       "h4",
       {"A"}},
      {"undecodable blocks: the other blocks count",
       [&] {
         Write(in("g5", "bundle.pem"), a_.pem() + broken + b_.pem());
         Write(in("h5", "more.pem"), company_.pem() + broken);
       },
       "g5/bundle.pem",
       "h5",
       {"A", "B", "company"}},
      {"blocks with headers are skipped: OpenSSL reads none without a password",
       [&] {
         const auto with_headers = [](const std::string& pem, const std::string& headers) {
           std::string out = pem;
           out.insert(out.find('\n') + 1, headers + "\n\n");
           return out;
         };
         Write(in("g9", "bundle.pem"),
               with_headers(a_.pem(), "Comment: the CA of A") +
                   with_headers(b_.pem(),
                                "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,"
                                "00112233445566778899AABBCCDDEEFF") +
                   company_.pem());
       },
       "g9/bundle.pem",
       "",
       {"company"}},
      {"a block that only looks like a certificate is skipped",
       [&] { Write(in("g6", "bundle.pem"), a_.pem() + WithBadSignatureBits(b_.pem())); },
       "g6/bundle.pem",
       "",
       {"A"}},
      {"undecodable blocks around a reject lose no reject",
       [&] {
         Write(in("g7", "reject.pem"), broken + Rejected(r_.pem()) + broken);
         Write(in("h7", "bundle.pem"), r_.pem() + a_.pem());
       },
       "g7/reject.pem",
       "h7",
       {"A"}},
      {"a hash link to a bundle counts only for the subject it names",
       [&] {
         Write(in("out8", "bundle.pem"), a_.pem() + b_.pem());
         Link("../out8/bundle.pem", in("h8", HashLinkName(a_.pem(), 0)));
       },
       "",
       "h8",
       {"A"}},
  };
  for (const auto& tc : cases) ExpectTrusted(tc, false);
}

// The common layout: a reject in SSL_CERT_FILE for one of the roots of
// OpenSSL's default directory, which holds it plainly (twice, with the
// bundle). A chain that names that root as its issuer meets the rejected
// copy; without the reject it meets the plain root, whose key did not sign it.
TEST_F(SystemRootsTest, ARejectInTheFileCoversTheDefaultDirectory) {
  const std::string bundle = std::string(X509_get_default_cert_dir()) + "/ca-certificates.crt";
  BioPtr in(BIO_new_file(bundle.c_str(), "r"));
  X509Ptr root;
  // An RSA root, since OpenSSL takes a certificate signed with another kind
  // of key for no child of it.
  while (in && (root = X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))) &&
         EVP_PKEY_get_base_id(X509_get0_pubkey(root.get())) != EVP_PKEY_RSA) {
  }
  ERR_clear_error();
  if (!root) GTEST_SKIP() << "no RSA root in a system bundle at " << bundle;
  // An impostor of that root (same name, another key) and a leaf it signs.
  EvpPkeyPtr key(EVP_RSA_gen(2048));
  X509Ptr leaf(X509_new());
  X509_set_version(leaf.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), 7);
  X509_set_subject_name(leaf.get(), X509_get_subject_name(root.get()));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("impostor leaf"), -1, -1, 0);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(root.get()));
  X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 3600);
  X509_set_pubkey(leaf.get(), key.get());
  X509_sign(leaf.get(), key.get(), EVP_sha256());

  struct Case {
    const char* name;
    std::string file_text;
    int verdict;
  };
  const Case cases[] = {
      {"with the reject", Rejected(ToPem(root.get(), false)), X509_V_ERR_CERT_REJECTED},
      {"without it", "", X509_V_ERR_CERT_SIGNATURE_FAILURE},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string file =
        In("default", std::string("file-") + (tc.file_text.empty() ? "0" : "1"));
    Write(file, tc.file_text);
    ScopedEnv file_env("SSL_CERT_FILE", file.c_str());
    ScopedEnv dir_env("SSL_CERT_DIR", nullptr);
    X509StorePtr run = SystemStoreFromEnvironment();
    EXPECT_EQ(Verdict(run.get(), leaf.get(), {}), tc.verdict)
        << X509_verify_cert_error_string(Verdict(run.get(), leaf.get(), {}));
  }
}

// A FIFO named like the hash link of the root a chain asks for, or named as
// SSL_CERT_FILE: the run neither opens nor reads it, and trusts the root
// found elsewhere.
TEST_F(SystemRootsTest, AFifoNeverBlocksTheRun) {
  struct Case {
    const char* name;
    std::string fifo;
    const char* file;
    const char* dirs;
  };
  const Case cases[] = {
      {"named like a hash link", In("fifo1", HashLinkName(a_.pem(), 0)), "fifo1-file/a.pem",
       "fifo1"},
      {"named as SSL_CERT_FILE", In("fifo2", "ca.pem"), "fifo2/ca.pem", "fifo2-dir"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Write(In("fifo1-file", "a.pem"), a_.pem());
    Write(In("fifo2-dir", "a.pem"), a_.pem());
    std::filesystem::create_directories(std::filesystem::path(tc.fifo).parent_path());
    ASSERT_EQ(mkfifo(tc.fifo.c_str(), 0600), 0);
    ScopedEnv file("SSL_CERT_FILE", Absolute(tc.file));
    ScopedEnv dir("SSL_CERT_DIR", Absolute(tc.dirs));
    const SystemRoots system = SystemRoots::FromEnvironment(env::Env::Default());
    auto verdict = std::async(std::launch::async, [&] {
      X509StorePtr run = NewSystemStore(system, env::Env::Default());
      return Verdict(run.get(), chains_.at("A"));
    });
    if (verdict.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Whatever waits on the FIFO gets a writer and an end, so that the
      // test can end.
      close(open(tc.fifo.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "blocked on the FIFO for 10 s";
    }
    EXPECT_EQ(verdict.get(), X509_V_OK);
  }
}

// The peak resident memory of this process, in KiB, since it was last reset.
std::optional<long> PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

// A trust file of 256 MiB without a line break, then a root: reading it
// holds no more than its bounds (a line, a block), and the root still counts.
TEST_F(SystemRootsTest, AnEndlessLineCostsBoundedMemory) {
  const std::string file = In("endless", "ca.pem");
  std::filesystem::create_directories(In("endless", ""));
  {
    UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.Valid());
    const off_t endless = off_t{256} << 20;
    const std::string after = "\n" + a_.pem();
    ASSERT_EQ(ftruncate(fd.Get(), endless), 0);  // 256 MiB of zero bytes, no disk used
    ASSERT_EQ(pwrite(fd.Get(), after.data(), after.size(), endless),
              static_cast<ssize_t>(after.size()));
  }
  std::ofstream reset("/proc/self/clear_refs");
  if (!(reset << "5" << std::flush)) GTEST_SKIP() << "the peak memory cannot be reset";
  reset.close();
  const auto before = PeakKiB();
  ASSERT_TRUE(before);
  ScopedEnv file_env("SSL_CERT_FILE", file.c_str());
  ScopedEnv dir_env("SSL_CERT_DIR", "");
  X509StorePtr run = SystemStoreFromEnvironment();
  EXPECT_EQ(Verdict(run.get(), chains_.at("A")), X509_V_OK);
  const auto after = PeakKiB();
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, 16 * 1024) << "KiB more at the peak";
}

// A trust file that cannot be opened, or whose reading fails part way, costs
// the certificates that were not read and nothing else.
TEST(SystemRootsFaultsTest, AFileThatFailsCostsOnlyWhatWasNotRead) {
  using env::testing::FileStep;
  TempDir scratch;
  const TestCA a("faults test CA A"), b("faults test CA B");
  const TestCA c("faults test CA C"), d("faults test CA D");
  // More than one read's worth of comment lines between A and B.
  std::string filler;
  for (int i = 0; i < 600; ++i) filler += std::string(79, '#') + "\n";
  const std::string bundle = scratch.path() + "/bundle.pem";
  test_support::WriteFile(bundle, a.pem() + filler + b.pem());
  const std::string dir = scratch.path() + "/certs";
  std::filesystem::create_directory(dir);
  test_support::WriteFile(dir + "/c.pem", c.pem());
  test_support::WriteFile(dir + "/d.pem", d.pem());

  env::testing::FaultyEnv faulty;
  faulty.Fail(FileStep::kRead, EIO, 2, bundle);
  faulty.Fail(FileStep::kOpenFound, EACCES, 1, dir + "/c.pem");
  env::testing::FakeEnv env(faulty);
  env.Set("SSL_CERT_FILE", bundle);
  env.Set("SSL_CERT_DIR", dir);
  X509StorePtr store = NewSystemStore(SystemRoots::FromEnvironment(env), env);
  ASSERT_TRUE(store);

  struct Case {
    const char* name;
    const TestCA& ca;
    bool trusted;
  };
  const Case cases[] = {{"A, read before the failure", a, true},
                        {"B, after the failed read", b, false},
                        {"C, in the file that did not open", c, false},
                        {"D, beside it", d, true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int verdict = Verdict(store.get(), tc.ca.IssueLocalhost());
    EXPECT_EQ(verdict == X509_V_OK, tc.trusted) << X509_verify_cert_error_string(verdict);
  }
}

// The machine's paths under a scratch root, for the calls through which the
// trust files are found and read: a system of another layout, made in a
// test's own directory.
class RootedEnv final : public env::testing::EnvWrapper {
 public:
  RootedEnv(env::Env& target, std::string root) : EnvWrapper(target), root_(std::move(root)) {}

  Result<env::FileInfo> Stat(const std::string& path) override {
    return target().Stat(root_ + path);
  }
  Result<std::vector<env::DirectoryEntry>> ListDirectory(const std::string& dir) override {
    return target().ListDirectory(root_ + dir);
  }
  Result<std::optional<std::string>> ReadLink(const std::string& path) override {
    return target().ReadLink(root_ + path);
  }
  Result<env::FoundFile> FindRegularFile(const std::string& path) override {
    return target().FindRegularFile(root_ + path);
  }

 private:
  std::string root_;
};

// With SSL_CERT_FILE and SSL_CERT_DIR unset, OpenSSL's own default file and
// directory where either exists; else the first bundle and the first
// directory of the distributions' list that exist, links followed. A set
// variable, even an empty one, is taken as it is.
TEST(SystemRootsFromEnvironmentTest, OpenSSLsDefaultsElseTheFirstOfTheDistributionsPaths) {
  const std::string openssl_file = X509_get_default_cert_file();
  const std::string openssl_dir = X509_get_default_cert_dir();
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::map<std::string, std::string> links;  // name -> target, relative to the name's directory
    std::map<std::string, std::string> variables;
    SystemRoots expected;
  };
  const Case cases[] = {
      {"OpenSSL's file exists",
       {openssl_file, "/etc/pki/tls/certs/ca-bundle.crt"},
       {"/etc/pki/tls/certs"},
       {},
       {},
       {openssl_file, openssl_dir}},
      {"OpenSSL's directory exists",
       {"/etc/ssl/ca-bundle.pem"},
       {openssl_dir},
       {},
       {},
       {openssl_file, openssl_dir}},
      {"Fedora",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"},
       {"/etc/pki/tls/certs"},
       {},
       {},
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/certs"}},
      {"openSUSE",
       {"/etc/ssl/ca-bundle.pem"},
       {"/etc/ssl/certs"},
       {},
       {},
       {"/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"}},
      {"RHEL 7, no directory",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       {},
       {},
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""}},
      {"every bundle: the list's order",
       {"/etc/ssl/cert.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
        "/etc/pki/tls/cacert.pem", "/etc/ssl/ca-bundle.pem", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/certs/ca-certificates.crt"},
       {},
       {},
       {},
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"}},
      {"a directory named as a bundle is none, a file named as a directory neither",
       {"/etc/ssl/cert.pem", "/etc/ssl/certs"},
       {"/etc/pki/tls/cacert.pem", "/etc/pki/tls/certs"},
       {},
       {},
       {"/etc/ssl/cert.pem", "/etc/pki/tls/certs"}},
      {"OpenSSL's names link to nothing (Debian's, with /etc/ssl gone)",
       {"/etc/pki/tls/cacert.pem"},
       {},
       {{openssl_file, "gone.pem"}, {openssl_dir, "gone"}},
       {},
       {"/etc/pki/tls/cacert.pem", ""}},
      {"a link to a bundle counts",
       {"/etc/pki/tls/real.pem"},
       {},
       {{"/etc/pki/tls/cacert.pem", "real.pem"}},
       {},
       {"/etc/pki/tls/cacert.pem", ""}},
      {"nothing anywhere", {}, {}, {}, {}, {"", ""}},
      {"SSL_CERT_FILE set: no search",
       {"/etc/ssl/cert.pem"},
       {"/etc/pki/tls/certs"},
       {},
       {{"SSL_CERT_FILE", "/mine.pem"}},
       {"/mine.pem", openssl_dir}},
      {"SSL_CERT_DIR set, empty: no search",
       {"/etc/ssl/cert.pem"},
       {},
       {},
       {{"SSL_CERT_DIR", ""}},
       {openssl_file, ""}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir root;
    for (const auto& dir : tc.dirs) std::filesystem::create_directories(root.path() + dir);
    for (const auto& file : tc.files) Write(root.path() + file, "");
    for (const auto& [name, target] : tc.links) Link(target, root.path() + name);
    RootedEnv rooted(env::Env::Default(), root.path());
    env::testing::FakeEnv env(rooted);
    for (const auto& [name, value] : tc.variables) env.Set(name, value);
    const SystemRoots got = SystemRoots::FromEnvironment(env);
    EXPECT_EQ(got.file, tc.expected.file);
    EXPECT_EQ(got.dir, tc.expected.dir);
  }
}

// The roots a run trusts on a system whose CA bundle is only where another
// distribution keeps it: a chain to that CA passes, and without the bundle
// it does not.
TEST(SystemRootsFromEnvironmentTest, ARunTrustsTheBundleOfAnotherDistribution) {
  const TestCA ca("another distribution's CA");
  for (const bool with_bundle : {true, false}) {
    SCOPED_TRACE(with_bundle ? "with the bundle" : "without it");
    TempDir root;
    Write(root.path() + "/etc/pki/tls/certs/ca-bundle.crt", with_bundle ? ca.pem() : "");
    RootedEnv rooted(env::Env::Default(), root.path());
    env::testing::FakeEnv env(rooted);
    auto store = NewTrustStore(TLSConfig{}, env);
    ASSERT_TRUE(store);
    const int verdict = Verdict(store->get(), ca.IssueLocalhost());
    EXPECT_EQ(verdict == X509_V_OK, with_bundle) << X509_verify_cert_error_string(verdict);
  }
}

}  // namespace
}  // namespace platform::trust
