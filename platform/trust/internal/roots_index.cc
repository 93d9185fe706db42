/*
 * Builds an index of trusted certificates in one pass and answers lookups by subject from it. The
 * constructor walks the bundle file and then the directories, noting for each distinct file which
 * of its certificates count, and filters only after every name has been seen. Plain certificates
 * are kept as a subject hash and a position in their file, while rejected ones and others that
 * needed full decoding stay in memory. A lookup rereads the matching plain blocks, so it depends
 * on the files still being in place.
 */
#include "platform/trust/internal/roots_index.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "platform/trust/internal/roots_pem.h"
#include "platform/trust/internal/roots_subject.h"

namespace platform::trust::internal {

namespace {

// What an entry of a certificate directory is by its name: OpenSSL's hash
// links are "0123abcd.0" for certificates and "0123abcd.r0" for revocation
// lists; every other name is an ordinary file.
struct EntryName {
  enum Kind { kOrdinary, kCertLink, kCrlLink } kind = kOrdinary;
  unsigned long hash = 0;
};

// "0123abcd.0" gives a certificate link with hash 0x0123abcd, and "0123abcd.r0" a revocation link.
// "0123ABCD.0" and "0123abcd.r" are ordinary: upper-case hex does not match, and a suffix needs at
// least one digit.
EntryName ClassifyName(std::string_view name) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  const auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The size test comes first because it makes the access to name[8] and the eight-character scan
  // valid.
  if (name.size() < 10 || name[8] != '.' || !std::all_of(name.begin(), name.begin() + 8, hex)) {
    return {};
  }
  std::string_view suffix = name.substr(9);
  const bool crl = suffix.starts_with('r');
  if (crl) suffix.remove_prefix(1);
  if (!digits(suffix)) return {};
  return {crl ? EntryName::kCrlLink : EntryName::kCertLink,
          std::stoul(std::string(name.substr(0, 8)), nullptr, 16)};
}

// Empty parts are dropped: "/a::/b" gives "/a" and "/b", and an empty list gives no directories.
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

bool CertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

// A block that asks for a password (encrypted, by its headers) is skipped:
// OpenSSL's own callback would ask for one on the terminal.
int NoPassword(char*, int, int, void*) { return -1; }

// A block decoded whole by OpenSSL's PEM reader, trust settings included.
X509Ptr DecodeText(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return X509Ptr(bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, &NoPassword, nullptr) : nullptr);
}

// DER decoded whole, with any trust settings that follow the certificate.
X509Ptr DecodeDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509_AUX(nullptr, &p, static_cast<long>(der.size())));
}

bool HasTrustSettings(X509* cert) {
  return X509_get0_trust_objects(cert) != nullptr || X509_get0_reject_objects(cert) != nullptr;
}

// X509_PUBKEY_eq can also return negative values for keys it cannot compare; those count as
// different.
bool SameKey(X509* a, X509* b) {
  return X509_PUBKEY_eq(X509_get_X509_PUBKEY(a), X509_get_X509_PUBKEY(b)) == 1;
}

}  // namespace

TrustIndex::TrustIndex(const SystemRoots& system, env::Env& env) : env_(env) {
  if (!system.file.empty()) Reached(system.file, Reach{true, {}});
  for (const auto& dir : SplitDirs(system.dir)) ReadDirectory(dir);
  // This has to wait until all names are noted, since a file first met through a hash link may
  // later be reached by an ordinary name and then count whole.
  KeepWhatCounts();
  file_numbers_.clear();
  hashes_.clear();
  ERR_clear_error();
}

// A directory that cannot be listed holds nothing.
void TrustIndex::ReadDirectory(const std::string& dir) {
  const auto entries = env_.ListDirectory(dir);
  if (!entries) return;
  // Ordinary names are collected in a pass of their own because a link may be listed before its
  // target. The views point into `entries`, which stays unchanged while they are used.
  std::set<std::string_view> ordinary;
  for (const auto& entry : *entries) {
    if (ClassifyName(entry.name).kind == EntryName::kOrdinary) ordinary.insert(entry.name);
  }
  for (const auto& entry : *entries) {
    const EntryName name = ClassifyName(entry.name);
    const std::string path = dir + "/" + entry.name;
    if (name.kind == EntryName::kOrdinary) {
      Reached(path, Reach{true, {}});
      continue;
    }
    // A hash link to a file of this directory that an ordinary name also
    // leads to adds nothing: that file counts whole.
    if (entry.maybe_link) {
      const auto target = env_.ReadLink(path);
      if (target && *target && (*target)->find('/') == std::string::npos &&
          ordinary.contains(**target)) {
        continue;
      }
    }
    // A revocation link leaves the reach empty, so no plain certificate counts through it. The
    // file is still read, because a rejection in it counts regardless.
    Reach reach;
    if (name.kind == EntryName::kCertLink) reach.hashes.insert(name.hash);
    Reached(path, reach);
  }
}

void TrustIndex::Reached(const std::string& path, const Reach& reach) {
  auto found = env_.FindRegularFile(path);
  if (!found) return;
  const FileId id{found->info.device, found->info.inode};
  // The number is the file's position in both files_ and reach_, so the two vectors must grow
  // together. A second name for the same inode finds the existing number and only widens the
  // reach.
  const auto [it, first] = file_numbers_.try_emplace(id, static_cast<std::uint32_t>(files_.size()));
  const std::uint32_t file = it->second;
  if (first) {
    files_.push_back(File{path, id});
    reach_.emplace_back();
    ReadFile(file, *found);
  }
  reach_[file].whole = reach_[file].whole || reach.whole;
  reach_[file].hashes.insert(reach.hashes.begin(), reach.hashes.end());
}

void TrustIndex::ReadFile(std::uint32_t file, const env::FoundFile& found) {
  auto opened = env_.OpenFound(found);
  if (!opened) return;
  PemScanner scanner([&](const PemBlock& block) {
    if (!CertificateLabel(block.label)) return;
    if (block.label == "TRUSTED CERTIFICATE") {
      Keep(file, DecodeText(block.text));
      return;
    }
    const auto der = DecodeBlock(block);
    if (!der) return;
    const auto layout = LocateSubject(*der);
    // Bytes left over after the certificate may be trust settings, so such a block is decoded
    // whole at once instead of being indexed as plain.
    if (!layout || layout->length != der->size()) {
      Keep(file, DecodeDer(*der));
      return;
    }
    const auto hash = SubjectHash(layout->subject);
    if (!hash) return;
    plain_.push_back(
        Located{*hash, file, block.offset, static_cast<std::uint32_t>(block.text.size())});
  });
  // A read error keeps the blocks read before it.
  (void)ScanFile(env_, *opened, scanner);
}

void TrustIndex::Keep(std::uint32_t file, X509Ptr cert) {
  if (!cert) return;
  // Only an explicit rejection is singled out. A certificate that is merely not marked as trusted
  // goes to decoded_ with the rest.
  if (X509_check_trust(cert.get(), X509_TRUST_SSL_SERVER, 0) == X509_TRUST_REJECTED) {
    // A rejection only ever refuses: it counts however its file is reached.
    rejected_.push_back(std::move(cert));
  } else {
    decoded_.push_back(Decoded{file, std::move(cert)});
  }
}

// rejected_ is deliberately not filtered here. The sort is what lets CertsFor use a binary search,
// and reach_ can be cleared because nothing consults it afterwards.
void TrustIndex::KeepWhatCounts() {
  std::erase_if(plain_, [&](const Located& l) { return !reach_[l.file].Counts(l.subject_hash); });
  std::erase_if(decoded_, [&](const Decoded& d) {
    return !reach_[d.file].Counts(X509_subject_name_hash(d.cert.get()));
  });
  std::sort(plain_.begin(), plain_.end(),
            [](const Located& a, const Located& b) { return a.subject_hash < b.subject_hash; });
  reach_.clear();
}

// The cache is keyed by the encoded subject, so a root present in several files is hashed once.
// `ok` separates a failed hash from a genuine value of 0; failures are not cached.
std::optional<unsigned long> TrustIndex::SubjectHash(std::string_view subject) {
  if (const auto it = hashes_.find(subject); it != hashes_.end()) return it->second;
  const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
  X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())));
  int ok = 0;
  const unsigned long hash = name ? X509_NAME_hash_ex(name.get(), nullptr, nullptr, &ok) : 0;
  if (ok != 1) return std::nullopt;
  hashes_.emplace(subject, hash);
  return hash;
}

// The file read before, if its name still leads to it.
std::optional<env::File> TrustIndex::OpenAgain(const File& file) const {
  auto found = env_.FindRegularFile(file.path);
  // A file replaced since the index was built has another identity, and the recorded offsets would
  // not fit it, so its plain certificates are no longer found.
  if (!found || FileId{found->info.device, found->info.inode} != file.id) return std::nullopt;
  auto opened = env_.OpenFound(*found);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// Reads just the recorded bytes and scans them again as a small PEM text of their own. Finish is
// needed for an END line at the end of a file without a newline.
X509Ptr TrustIndex::Reread(const Located& where) const {
  auto opened = OpenAgain(files_[where.file]);
  std::string text(where.length, '\0');
  if (!opened || !env_.ReadAt(*opened, where.offset, text)) return nullptr;
  X509Ptr cert;
  PemScanner scanner([&](const PemBlock& block) {
    const auto der = cert ? std::nullopt : DecodeBlock(block);
    if (der) cert = DecodeDer(*der);
  });
  scanner.Feed(text);
  scanner.Finish();
  return cert;
}

// The hash only narrows the search: different subjects can share one, and a file may have been
// edited in place, so every candidate's full subject name is compared before it is returned.
std::vector<X509Ptr> TrustIndex::CertsFor(const X509_NAME* name) const {
  const auto of_subject = [&](X509* cert) {
    return X509_NAME_cmp(X509_get_subject_name(cert), name) == 0;
  };
  std::vector<X509Ptr> rejected, with_settings, plain;
  for (const auto& cert : rejected_) {
    if (of_subject(cert.get())) rejected.push_back(ShareCert(cert.get()));
  }
  for (const auto& [file, cert] : decoded_) {
    if (!of_subject(cert.get())) continue;
    (HasTrustSettings(cert.get()) ? with_settings : plain).push_back(ShareCert(cert.get()));
  }
  int ok = 0;
  const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  // Only the hash of the probe is compared; its zeros are fillers.
  const auto [first, last] = std::equal_range(
      plain_.begin(), plain_.end(), Located{hash, 0, 0, 0},
      [](const Located& a, const Located& b) { return a.subject_hash < b.subject_hash; });
  for (auto it = first; ok == 1 && it != last; ++it) {
    if (X509Ptr cert = Reread(*it); cert && of_subject(cert.get()))
      plain.push_back(std::move(cert));
  }
  // Blocks that failed to decode leave entries in the thread's OpenSSL error queue, which a later
  // SSL_get_error call could mistake for its own failure.
  ERR_clear_error();
  // A rejected CA is handed over only as its rejected copies.
  const auto of_rejected_ca = [&](const X509Ptr& cert) {
    return std::any_of(rejected.begin(), rejected.end(),
                       [&](const X509Ptr& r) { return SameKey(r.get(), cert.get()); });
  };
  // If a CA is rejected in one file and plain in the bundle, only the rejected copy remains. A
  // certificate with the same subject but another key stays.
  std::erase_if(with_settings, of_rejected_ca);
  std::erase_if(plain, of_rejected_ca);
  // `rejected` becomes the result: appending the groups in this order puts certificates with trust
  // settings ahead of plain ones.
  for (auto* group : {&with_settings, &plain}) {
    std::move(group->begin(), group->end(), std::back_inserter(rejected));
  }
  return rejected;
}

}  // namespace platform::trust::internal
