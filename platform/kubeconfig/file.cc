#include "platform/kubeconfig/file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/kubeconfig/encode.h"

namespace platform::kubeconfig {

namespace {

constexpr int kMaxLinks = 40;

std::unexpected<Error> FailErrno(std::string_view op, const std::string& path, int error) {
  return Fail(fmt::format("{} {}: {}", op, path, std::strerror(error)));
}

std::string DirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links until a path that is not one (it may not exist yet),
// so that a kubeconfig kept elsewhere behind a link is updated in place.
Result<std::string> ResolveLinks(std::string path) {
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    std::vector<char> target(4096);
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0) {
      if (errno == EINVAL || errno == ENOENT || errno == ENOTDIR) return path;
      return FailErrno("readlink", path, errno);
    }
    std::string next(target.data(), static_cast<std::size_t>(n));
    path = next.starts_with('/') ? next : DirName(path) + "/" + next;
  }
  return FailErrno("open", path, ELOOP);
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes, flushes and closes the temporary file; removes it on any failure.
Status FillTemporary(int fd, const std::string& tmp, std::string_view data) {
  Status status = {};
  if (fchmod(fd, 0600) != 0) status = FailErrno("chmod", tmp, errno);
  if (status) status = WriteAll(fd, data, tmp);
  if (status && fsync(fd) != 0) status = FailErrno("sync", tmp, errno);
  if (close(fd) != 0 && status) status = FailErrno("close", tmp, errno);
  if (!status) unlink(tmp.c_str());
  return status;
}

// Makes the rename itself durable; a failure here does not undo the write.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

Status RenameOver(const std::string& tmp, const std::string& target) {
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    unlink(tmp.c_str());
    return FailErrno("rename", target, error);
  }
  return {};
}

// Writes data into a file without a name in dir and only then gives it one
// beside the target and renames it over the target. A run killed while it
// writes leaves nothing behind (a named temporary would stay, holding the
// credentials). Returns nullopt when the file system has no unnamed files or
// /proc is missing, and the caller falls back to a named temporary.
std::optional<Status> WriteThroughUnnamedFile(const std::string& target, const std::string& dir,
                                              std::string_view data) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  Status status = {};
  if (fchmod(fd, 0600) != 0) status = FailErrno("chmod", target, errno);
  if (status) status = WriteAll(fd, data, target);
  if (status && fsync(fd) != 0) status = FailErrno("sync", target, errno);
  if (!status) {
    close(fd);
    return status;
  }
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  std::string tmp;
  bool linked = false;
  for (int attempt = 0; attempt < 100 && !linked; ++attempt) {
    tmp = fmt::format("{}.tmp-{}-{}", target, getpid(), attempt);
    linked = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (!linked && errno != EEXIST) break;
  }
  close(fd);
  if (!linked) return std::nullopt;
  if (auto renamed = RenameOver(tmp, target); !renamed) return renamed;
  SyncDirectory(dir);
  return Status{};
}

Status MakeDirectories(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FailErrno("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirName(dir);
  if (parent != dir) {
    if (auto made = MakeDirectories(parent); !made) return made;
  }
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return FailErrno("mkdir", dir, errno);
  return {};
}

}  // namespace

Result<std::string> ReadFileBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FailErrno("open", path, errno);
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return FailErrno("read", path, error);
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return data;
}

Status WriteFileAtomically(const std::string& path, std::string_view data) {
  auto target = ResolveLinks(path);
  if (!target) return std::unexpected(target.error());
  const std::string dir = DirName(*target);
  if (auto unnamed = WriteThroughUnnamedFile(*target, dir, data)) return *unnamed;
  std::string tmp = *target + ".tmp-XXXXXX";
  // The temporary is owner-only (also against an odd umask); the rename
  // carries that mode over whatever the old file had.
  const int fd = mkstemp(tmp.data());
  if (fd < 0) return FailErrno("open", tmp, errno);
  if (auto filled = FillTemporary(fd, tmp, data); !filled) return filled;
  if (auto renamed = RenameOver(tmp, *target); !renamed) return renamed;
  SyncDirectory(dir);
  return {};
}

Status WriteToFile(const Config& config, const std::string& path) {
  const std::string content = Encode(config);
  auto target = ResolveLinks(path);
  if (!target) return std::unexpected(target.error());
  if (auto made = MakeDirectories(DirName(*target)); !made) return made;
  return WriteFileAtomically(*target, content);
}

}  // namespace platform::kubeconfig
