#include "platform/net/roots.h"

#include <dirent.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "platform/net/trust_file.h"

namespace platform::net::roots {

namespace {

// The same file reached by two names (the bundle as SSL_CERT_FILE and inside
// the certificate directory) is read once.
using FileId = std::pair<dev_t, ino_t>;

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

// OpenSSL's hash links: "0123abcd.0" for certificates, "0123abcd.r0" for
// revocation lists.
bool HashLinkName(std::string_view name) {
  const auto dot = name.find('.');
  if (dot != 8 || dot + 1 == name.size()) return false;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!std::all_of(name.begin(), name.begin() + 8, hex)) return false;
  std::string_view suffix = name.substr(9);
  if (suffix.starts_with('r')) suffix.remove_prefix(1);
  return !suffix.empty() &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<FileId> RegularFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::vector<std::string> SplitDirs(const std::string& list) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (start <= list.size()) {
    const auto colon = std::min(list.find(':', start), list.size());
    if (colon > start) dirs.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  return dirs;
}

// The system's roots, indexed by subject: the file and the directories'
// files that no hash link covers are scanned when the store is made; the
// hash links are followed when a subject is asked for, as OpenSSL's own
// directory lookup follows them.
class SystemIndex {
 public:
  explicit SystemIndex(const SystemRoots& system) : dirs_(SplitDirs(system.dir)) {
    if (!system.file.empty()) {
      if (const auto id = RegularFile(system.file)) Index(system.file, *id);
    }
    IndexUnlinkedFiles();
    std::sort(found_.begin(), found_.end(), [](const CertLocation& a, const CertLocation& b) {
      return a.subject_hash < b.subject_hash;
    });
  }

  // Puts every trusted certificate whose subject is `name` into the lookup's
  // store.
  void AddSubject(X509_LOOKUP* lookup, const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok != 1) return;
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    const auto [first, last] =
        std::equal_range(found_.begin(), found_.end(), CertLocation{hash, 0, 0, 0},
                         [](const CertLocation& a, const CertLocation& b) {
                           return a.subject_hash < b.subject_hash;
                         });
    for (auto it = first; it != last; ++it) {
      X509Ptr cert = ParseCertAt(files_[it->file], *it);
      if (cert && X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0) {
        X509_STORE_add_cert(store, cert.get());
      }
    }
    for (const auto& cert : parsed_) {
      if (X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0) {
        X509_STORE_add_cert(store, cert.get());
      }
    }
    FollowHashLinks(lookup, hash);
    ERR_clear_error();
  }

 private:
  void Index(const std::string& path, const FileId& id) {
    if (!indexed_.insert(id).second) return;
    TrustFileContents contents = ReadTrustFile(path, static_cast<std::uint32_t>(files_.size()));
    files_.push_back(path);
    found_.insert(found_.end(), contents.found.begin(), contents.found.end());
    for (auto& cert : contents.parsed) parsed_.push_back(std::move(cert));
  }

  // Every regular file of the directories that no hash link leads to, such
  // as a CA saved as company-ca.pem, or the bundle.
  void IndexUnlinkedFiles() {
    std::set<FileId> linked;
    std::vector<std::pair<std::string, FileId>> unlinked;
    for (const auto& dir : dirs_) {
      DirPtr entries(opendir(dir.c_str()));
      if (!entries) continue;
      std::vector<std::string> names;
      while (const dirent* entry = readdir(entries.get())) names.emplace_back(entry->d_name);
      std::sort(names.begin(), names.end());
      for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        const auto id = RegularFile(path);
        if (!id) continue;
        if (HashLinkName(name)) {
          linked.insert(*id);
        } else {
          unlinked.emplace_back(path, *id);
        }
      }
    }
    for (const auto& [path, id] : unlinked) {
      if (!linked.contains(id)) Index(path, id);
    }
  }

  // OpenSSL's directory lookup, for one subject hash: HASH.0, HASH.1, ... in
  // each directory until one is missing or does not load; each file's
  // certificates all go into the store.
  void FollowHashLinks(X509_LOOKUP* lookup, unsigned long hash) {
    std::lock_guard lock(mu_);
    for (std::size_t d = 0; d < dirs_.size(); ++d) {
      int& next = next_link_[{d, hash}];
      for (;; ++next) {
        const std::string path = fmt::format("{}/{:08x}.{}", dirs_[d], hash, next);
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) break;
        if (X509_load_cert_file(lookup, path.c_str(), X509_FILETYPE_PEM) == 0) break;
      }
    }
  }

  std::vector<std::string> dirs_;
  std::vector<std::string> files_;
  std::vector<CertLocation> found_;  // sorted by subject hash
  std::vector<X509Ptr> parsed_;
  std::set<FileId> indexed_;
  std::mutex mu_;
  // For each directory and subject hash, the next hash link to try.
  std::map<std::pair<std::size_t, unsigned long>, int> next_link_;  // Guarded by mu_.
};

int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* ret) {
  auto* index = static_cast<SystemIndex*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || index == nullptr) return 0;
  index->AddSubject(lookup, name);
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  X509_STORE_lock(store);
  X509_OBJECT* held =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  X509_STORE_unlock(store);
  if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  // As OpenSSL's own lookups do, the answer names a certificate that the
  // store holds, without a reference of its own: the caller takes one.
  X509_free(cert);
  return 1;
}

void FreeIndex(X509_LOOKUP* lookup) {
  delete static_cast<SystemIndex*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* SystemRootsMethod() {
  // Kept for the life of the program: a store in a static object may be
  // freed at exit after any static owner of this would be.
  static X509_LOOKUP_METHOD* const method = [] {
    X509LookupMethodPtr made(X509_LOOKUP_meth_new("system roots on demand"));
    if (made) {
      X509_LOOKUP_meth_set_get_by_subject(made.get(), &GetBySubject);
      X509_LOOKUP_meth_set_free(made.get(), &FreeIndex);
    }
    return made.release();
  }();
  return method;
}

Status AddPinned(X509_STORE* store, const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    ERR_clear_error();
    return Fail(ErrorKind::kInvalidInput, "tls: a trusted certificate is not valid PEM");
  }
  // The same certificate twice is no error.
  X509_STORE_add_cert(store, cert.get());
  ERR_clear_error();
  return {};
}

}  // namespace

X509StorePtr NewSystemStore(const SystemRoots& system) {
  X509StorePtr store(X509_STORE_new());
  X509_LOOKUP_METHOD* method = SystemRootsMethod();
  if (!store || method == nullptr) return nullptr;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), method);
  if (lookup == nullptr) return nullptr;
  // From here on the lookup owns the index (FreeIndex).
  X509_LOOKUP_set_method_data(lookup, std::make_unique<SystemIndex>(system).release());
  return store;
}

Result<X509StorePtr> NewPinnedStore(const std::vector<std::string>& pems) {
  if (pems.empty()) return Fail(ErrorKind::kTLS, "tls: no trusted certificates");
  X509StorePtr store(X509_STORE_new());
  if (!store) return Fail(ErrorKind::kTLS, "tls: cannot create a certificate store");
  for (const auto& pem : pems) {
    if (auto st = AddPinned(store.get(), pem); !st) return Forward(st);
  }
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

Result<X509StorePtr> NewTrustStore(const TLSConfig& config) {
  if (config.root_pems) return NewPinnedStore(*config.root_pems);
  X509StorePtr store = NewSystemStore(SystemRoots::FromEnvironment());
  if (!store) return Fail(ErrorKind::kTLS, "tls: cannot create a certificate store");
  return store;
}

Status UseTrustedRoots(SSL_CTX* ctx, const TLSConfig& config) {
  auto store = NewTrustStore(config);
  if (!store) return Forward(store);
  SSL_CTX_set_cert_store(ctx, store->release());
  return {};
}

}  // namespace platform::net::roots
