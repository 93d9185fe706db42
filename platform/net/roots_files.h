#pragma once

// The file operations of the trust index, all in one place: what a path leads
// to, opening a regular file so that nothing else is ever opened, reading it,
// and listing a directory. Internal to platform/net.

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

// The file `path` leads to (links followed) when it is a regular file; stat
// only, nothing is opened.
std::optional<FileId> RegularFileAt(const std::string& path);

// `path` opened for reading, only once fstat on an O_PATH descriptor has
// shown a regular file: reopened through /proc/self/fd without blocking and
// checked to be the same file, so that neither the open nor a read can wait
// on a FIFO or touch a device. nullopt otherwise, or when it is not `expected`.
std::optional<UniqueFd> OpenRegularFile(const std::string& path, const FileId& expected);

// Reads into `buf`; 0 at the end, -1 on an error.
ssize_t ReadSome(int fd, char* buf, std::size_t size);

// Exactly `out.size()` bytes at `offset`; false when they cannot be read.
bool ReadAt(int fd, off_t offset, std::string& out);

// The names in `dir`, "." and ".." left out; none when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& dir);

}  // namespace platform::net::roots
