/*
 * Finds, opens and reads files in steps that keep anything but a regular file from being opened
 * for reading. A name is first resolved to an O_PATH descriptor and an identity of device and
 * inode; opening then goes through that descriptor, and the identity is compared again. Failures
 * come back as nullopt, false, -1 or an empty listing.
 */
#include "platform/trust/internal/roots_files.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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

std::optional<FoundFile> FindRegularFile(int dir_fd, const std::string& name) {
  UniqueFd where(openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC));
  if (!where.Valid()) return std::nullopt;
  const auto id = RegularFileOf(where.Get());
  if (!id) return std::nullopt;
  return FoundFile{std::move(where), *id};
}

// The /proc path leads to the file already held, so renaming or replacing the original name in
// between changes nothing.
std::optional<UniqueFd> OpenForReading(const FoundFile& found) {
  UniqueFd fd(open(fmt::format("/proc/self/fd/{}", found.where.Get()).c_str(),
                   O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.Valid() || RegularFileOf(fd.Get()) != found.id) return std::nullopt;
  return fd;
}

ssize_t ReadSome(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n < 0 ? -1 : n;
  }
}

// Loops because pread may return fewer bytes than asked; reaching the end of the file early is a
// failure.
bool ReadAt(int fd, off_t offset, std::string& out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        pread(fd, out.data() + done, out.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Directory::Directory(const std::string& path) {
  DirPtr dir(opendir(path.c_str()));
  if (!dir) return;
  // closedir closes the stream's own descriptor when the constructor ends, so later lookups need a
  // duplicate.
  fd_ = UniqueFd(fcntl(dirfd(dir.get()), F_DUPFD_CLOEXEC, 0));
  while (const dirent* entry = readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries_.push_back({std::string(name), entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN});
  }
}

std::optional<std::string> Directory::ReadLink(const std::string& name) const {
  char target[PATH_MAX];
  const ssize_t n = readlinkat(fd_.Get(), name.c_str(), target, sizeof target);
  // readlinkat cuts long targets silently, so a completely filled buffer counts as a failure.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace platform::net::roots
