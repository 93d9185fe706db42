#pragma once

// The file operations of the trust index, all in one place: listing a
// directory, finding a regular file without opening it, opening it so that
// nothing else is ever opened, and reading it. Internal to platform/trust.

#include <fcntl.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/unique_fd.h"

namespace platform::net::roots {

// The same file reached by several names (a bundle named as SSL_CERT_FILE and
// listed in the certificate directory, a certificate and its hash links) is
// read once.
using FileId = std::pair<dev_t, ino_t>;

// A regular file, held by an O_PATH descriptor: nothing of it is opened yet,
// so no FIFO has waited for a writer and no device driver was called.
struct FoundFile {
  UniqueFd where;
  FileId id;
};

// `name` (relative to the directory `dir_fd`, or AT_FDCWD for a path), links
// followed, when fstat shows a regular file.
std::optional<FoundFile> FindRegularFile(int dir_fd, const std::string& name);

// The found file opened for reading, through /proc/self/fd and without
// blocking, and checked to be the same file.
std::optional<UniqueFd> OpenForReading(const FoundFile& found);

// Reads into `buf`; 0 at the end, -1 on an error.
ssize_t ReadSome(int fd, char* buf, std::size_t size);

// Exactly `out.size()` bytes at `offset`; false when they cannot be read.
bool ReadAt(int fd, off_t offset, std::string& out);

// The entries of a directory ("." and ".." left out), and its descriptor for
// looking them up; no entries when it cannot be read.
class Directory {
 public:
  struct Entry {
    std::string name;
    bool maybe_link;  // a symbolic link, or of a type the listing did not say
  };

  explicit Directory(const std::string& path);
  const std::vector<Entry>& entries() const { return entries_; }
  int fd() const { return fd_.Get(); }

  // The target of the link `name`, as written in it.
  std::optional<std::string> ReadLink(const std::string& name) const;

 private:
  UniqueFd fd_;
  std::vector<Entry> entries_;
};

}  // namespace platform::net::roots
