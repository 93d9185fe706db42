#pragma once

// The system's trust files indexed by subject, so that a chain's lookup
// finds every certificate of a subject without all of them being decoded.
// Internal to platform/trust.
//
// What counts:
// - every certificate block ("CERTIFICATE", "X509 CERTIFICATE", "TRUSTED
//   CERTIFICATE") of the file and of every regular file in the directories,
//   each file read once however many names lead to it;
// - a file that only hash links ("0123abcd.0") lead to counts only for the
//   certificates whose subject hash a link names;
// - block by block: a block that OpenSSL cannot decode is skipped, and the
//   file's other blocks still count;
// - a certificate whose trust settings reject server authentication, or
//   trust it only for other uses, counts wherever it is found, and the
//   lookup hands it over before any other certificate of its subject; no
//   other copy of that CA (same subject, same key) is handed over at all.
//
// OpenSSL decodes every block (base64, certificate, trust settings) and
// computes every name hash; the index only finds blocks and subject names.
// Blocks with trust settings are decoded when the files are read, so that
// every rejection is known before a chain is built; plain certificates are
// decoded when a chain asks for their subject.

#include <openssl/x509.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/env/env.h"
#include "platform/trust/config.h"
#include "platform/trust/ssl_handles.h"

namespace platform::trust::internal {

// The same file reached by several names (a bundle named as SSL_CERT_FILE and
// listed in the certificate directory, a certificate and its hash links) is
// read once.
using FileId = std::pair<dev_t, ino_t>;

class TrustIndex {
 public:
  // Reads the trust files that `system` names through `env`, which the index
  // keeps: a lookup reads a plain certificate's block again.
  TrustIndex(const SystemRoots& system, env::Env& env);

  // Every certificate that counts for the subject `name`, in the order a
  // store must take them: rejected copies first, then other certificates
  // with trust settings, then plain ones.
  std::vector<X509Ptr> CertsFor(const X509_NAME* name) const;

 private:
  struct File {
    std::string path;
    FileId id;
  };
  // A certificate decoded when its file was read.
  struct Decoded {
    std::uint32_t file;
    X509Ptr cert;
  };
  // Which of a file's certificates count: all, or those whose subject hash a
  // hash link to it names.
  struct Reach {
    bool whole = false;
    std::set<unsigned long> hashes;
    bool Counts(unsigned long hash) const { return whole || hashes.contains(hash); }
  };
  // A plain certificate's block in its file.
  struct Located {
    unsigned long subject_hash;
    std::uint32_t file;
    off_t offset;
    std::uint32_t length;
  };

  // Notes one name of a file, and reads the file the first time.
  void Reached(const std::string& path, const Reach& reach);
  void ReadDirectory(const std::string& dir);
  void ReadFile(std::uint32_t file, const env::FoundFile& found);
  void Keep(std::uint32_t file, X509Ptr cert);
  // Drops what only hash links lead to and they do not name.
  void KeepWhatCounts();
  std::optional<unsigned long> SubjectHash(std::string_view subject);
  std::optional<env::File> OpenAgain(const File& file) const;
  X509Ptr Reread(const Located& where) const;

  env::Env& env_;
  std::vector<File> files_;
  std::vector<Located> plain_;  // sorted by subject hash once read
  std::vector<X509Ptr> rejected_;
  std::vector<Decoded> decoded_;  // decoded when read, rejecting nothing
  // While the files are read: each file's number, and what of it counts.
  std::map<FileId, std::uint32_t> file_numbers_;
  std::vector<Reach> reach_;
  // Subject hashes by encoded subject, while the files are read: the system's
  // directory holds each root twice (its own file and the bundle).
  std::map<std::string, unsigned long, std::less<>> hashes_;
};

}  // namespace platform::trust::internal
