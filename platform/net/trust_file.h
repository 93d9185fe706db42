#pragma once

// One file of trusted certificates, indexed by subject name without parsing
// the certificates: the PEM blocks are decoded and their DER walked to the
// subject, which is hashed as OpenSSL hashes names. A certificate is parsed
// only when a chain asks for its subject. Internal to platform/net.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/ssl_handles.h"

namespace platform::net::roots {

// Where a certificate sits in its file: the bytes of its PEM block.
struct CertLocation {
  unsigned long subject_hash;  // X509_NAME_hash_ex of the subject
  std::uint32_t file;          // which file of the index
  off_t offset;
  std::uint32_t length;
};

// What a file contributes: exactly what OpenSSL's file loader
// (X509_STORE_load_file) would take from it. A file whose every block is a
// plain, well-formed certificate is indexed (`found`); any other file is
// parsed whole by that loader (`parsed`), so that a block it refuses makes
// the whole file count for nothing, as it does there.
struct TrustFileContents {
  std::vector<CertLocation> found;
  std::vector<X509Ptr> parsed;
};

// Reads `path`, the index's file number `file`. A file that cannot be read
// holds nothing, as for OpenSSL.
TrustFileContents ReadTrustFile(const std::string& path, std::uint32_t file);

// The certificate at `where` in `path`; null when the file changed since it
// was read and the block no longer parses.
X509Ptr ParseCertAt(const std::string& path, const CertLocation& where);

}  // namespace platform::net::roots
