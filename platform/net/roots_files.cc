/*
 * Identifies, opens, reads and lists files for the trust index. A file's device and inode, taken
 * from its path, are the identity that the open step demands again, and the descriptor it returns
 * serves the two read functions. Failures come back as an empty optional, -1, false or an empty
 * list.
 */
#include "platform/net/roots_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace platform::net::roots {

namespace {

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

std::optional<FileId> RegularFileOf(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace

std::optional<FileId> RegularFileAt(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<UniqueFd> OpenRegularFile(const std::string& path, const FileId& expected) {
  // An O_PATH descriptor opens nothing: no FIFO waits for a writer, no
  // device driver is called.
  UniqueFd where(open(path.c_str(), O_PATH | O_CLOEXEC));
  // An empty optional is unequal to any FileId, so this one test also covers a failed fstat and a
  // file that is not regular.
  if (!where.Valid() || RegularFileOf(where.Get()) != expected) return std::nullopt;
  // Goes through the descriptor already checked, so a path replaced in the meantime has no effect.
  UniqueFd fd(open(fmt::format("/proc/self/fd/{}", where.Get()).c_str(),
                   O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid() || RegularFileOf(fd.Get()) != expected) return std::nullopt;
  return fd;
}

ssize_t ReadSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n < 0 ? -1 : n;
  }
}

bool ReadAt(int fd, off_t offset, std::string& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        pread(fd, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // 0 means the file ends too early; out may then be partly overwritten.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::string> ListDirectory(const std::string& dir) {
  std::vector<std::string> names;
  DirPtr entries(opendir(dir.c_str()));
  if (!entries) return names;
  while (const dirent* entry = readdir(entries.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

}  // namespace platform::net::roots
