/*
 * Implements the FileSystem interface with POSIX calls and turns errno values into Error objects
 * that carry a kind and a readable text. An open file travels as a File, pairing the descriptor
 * with the name used in messages. The operations are the steps of a safe replacement: create a
 * temporary, set owner and mode, write, sync, name it if it has no name yet, rename, then sync the
 * directory. The order is up to the caller, as the one shared RealFS object holds no state of its
 * own.
 */
#include "platform/kubeconfig/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::kubeconfig {

namespace {

// Callers can choose a fallback by kind, so a read-only file system counts as a permission
// problem. Codes not listed, such as ENOSPC, become kIO.
ErrorKind KindOf(int error) {
  switch (error) {
    case ENOENT:
      return ErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorKind::kPermission;
    case EFBIG:
      return ErrorKind::kTooLarge;
    default:
      return ErrorKind::kIO;
  }
}

// Reads errno, so nothing that might change it may run between the failed call and this one.
std::unexpected<Error> FailErrno(std::string_view operation, std::string_view name) {
  return std::unexpected(ErrnoError(operation, name, errno));
}

std::chrono::nanoseconds Since(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// Shared by stat, lstat and fstat. Only lstat can yield is_symlink, since stat follows the link.
FileInfo InfoOf(const struct stat& st) {
  return FileInfo{.is_directory = S_ISDIR(st.st_mode),
                  .is_symlink = S_ISLNK(st.st_mode),
                  .owner = {st.st_uid, st.st_gid},
                  .device = st.st_dev,
                  .inode = st.st_ino,
                  .size = st.st_size,
                  .modified = Since(st.st_mtim),
                  .changed = Since(st.st_ctim)};
}

// Retries a system call that a signal interrupted.
template <class Call>
auto Retry(Call call) {
  // The call must report failure as a negative result with errno set, and must be fit to run
  // again. Other errors return with errno intact for FailErrno.
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

class RealFS final : public FileSystem {
 public:
  Result<std::optional<std::string>> ReadLink(const std::string& path) override {
    std::vector<char> target(4096);
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    // readlink adds no terminating zero, so the length has to come from n.
    if (n >= 0) return std::string(target.data(), static_cast<std::size_t>(n));
    // EINVAL means the name exists but is not a link; the other two mean there is no such name.
    // Both end a walk along links without being errors.
    if (errno == EINVAL || errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    return FailErrno("readlink", path);
  }

  Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return FailErrno("stat", path);
    return InfoOf(st);
  }

  Result<FileInfo> StatLink(const std::string& path) override {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return FailErrno("stat", path);
    return InfoOf(st);
  }

  // Describes the open file even if its path has since been renamed or replaced. Comparing device
  // and inode with Stat shows whether the path still leads to it.
  Result<FileInfo> StatOpen(File& file) override {
    struct stat st {};
    if (fstat(file.fd.Get(), &st) != 0) return FailErrno("stat", file.name);
    return InfoOf(st);
  }

  Status MakeDirectory(const std::string& path, mode_t mode) override {
    // An existing name counts as success, so two processes making the same directory do not fail
    // each other.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return FailErrno("mkdir", path);
    return {};
  }

  Result<std::string> ReadFile(const std::string& path) override {
    UniqueFd fd(Retry([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd.Valid()) return FailErrno("open", path);
    std::string data;
    char buffer[65536];
    for (;;) {
      const ssize_t n = Retry([&] { return read(fd.Get(), buffer, sizeof buffer); });
      if (n < 0) return FailErrno("read", path);
      if (n == 0) return data;
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  Result<File> CreateUnnamed(const std::string& dir, const std::string& name) override {
    // O_TMPFILE takes the directory and creates a file with no name, which disappears on close
    // unless it is linked. Adding O_EXCL would forbid the later linkat in NameBeside.
    UniqueFd fd(Retry([&] { return open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    if (!fd.Valid()) return FailErrno("open", name);
    return File{std::move(fd), name};
  }

  Result<File> CreateTemporary(const std::string& target) override {
    std::string name = TemporaryPrefix(target, getpid()) + "XXXXXX";
    // mkostemp overwrites the six X characters in place, so name holds the real file name
    // afterwards.
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd.Valid()) return FailErrno("open", name);
    return File{std::move(fd), std::move(name)};
  }

  Result<File> OpenForRewrite(const std::string& path) override {
    // There is no O_TRUNC, so the old content survives until Truncate is called. The mode applies
    // only if the file is created here.
    UniqueFd fd(Retry([&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); }));
    if (!fd.Valid()) return FailErrno("open", path);
    return File{std::move(fd), path};
  }

  Status Write(File& file, std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = Retry([&] { return write(file.fd.Get(), data.data(), data.size()); });
      if (n < 0) return FailErrno("write", file.name);
      // write may accept only part of the data: if it takes 4 of 10 bytes, the next round sends
      // the other 6. After an error, earlier parts may already be in the file.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Belongs before the rename; otherwise a crash could leave the target name on a file whose data
  // never reached the disk.
  Status Sync(File& file) override {
    if (fsync(file.fd.Get()) != 0) return FailErrno("sync", file.name);
    return {};
  }

  Status Truncate(File& file) override {
    // ftruncate does not move the file offset. Without the lseek, a write after 100 earlier bytes
    // would start at offset 100 and leave zeros before it.
    if (Retry([&] { return ftruncate(file.fd.Get(), 0); }) != 0 ||
        lseek(file.fd.Get(), 0, SEEK_SET) != 0) {
      return FailErrno("truncate", file.name);
    }
    return {};
  }

  Status ChangeOwner(File& file, FileOwner owner) override {
    if (fchown(file.fd.Get(), owner.uid, owner.gid) != 0) return FailErrno("chown", file.name);
    return {};
  }

  // fchmod ignores the umask, unlike the mode given to open.
  Status ChangeMode(File& file, mode_t mode) override {
    if (fchmod(file.fd.Get(), mode) != 0) return FailErrno("chmod", file.name);
    return {};
  }

  // The name is taken only now that the file is whole: a run killed before
  // this leaves no copy of the credentials behind.
  Result<std::string> NameBeside(File& file, const std::string& target) override {
    const std::string self = fmt::format("/proc/self/fd/{}", file.fd.Get());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format("{}{}", TemporaryPrefix(target, getpid()), attempt);
      // The /proc entry is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the open
      // file behind it. linkat never replaces an existing name; EEXIST just moves on to the next
      // number, from 0 to 99.
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return name;
      }
      if (errno != EEXIST) return FailErrno("link", name);
    }
    return std::unexpected(ErrnoError("link", target, EEXIST));
  }

  // Checking and creating are one step, so of several callers racing for the same path only one
  // gets true.
  Result<bool> CreateSymlink(const std::string& text, const std::string& path) override {
    if (symlink(text.c_str(), path.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    return FailErrno("symlink", path);
  }

  Result<File> OpenToLock(const std::string& path, bool create) override {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    UniqueFd fd(Retry([&] { return open(path.c_str(), flags, 0600); }));
    // flock also works on a read-only descriptor, so a directory or an unwritable file can still
    // be locked. This second open does not create anything.
    if (!fd.Valid() && (errno == EISDIR || errno == EACCES || errno == EROFS)) {
      fd = UniqueFd(Retry([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    }
    if (!fd.Valid()) return FailErrno("open", path);
    return File{std::move(fd), path};
  }

  // Returns at once: false means the lock is held through another open of the file, possibly in
  // this same process. The lock lasts only while the descriptor stays open, so the File must be
  // kept.
  Result<bool> TryLock(File& file) override {
    if (Retry([&] { return flock(file.fd.Get(), LOCK_EX | LOCK_NB); }) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return FailErrno("lock", file.name);
  }

  Result<std::vector<std::string>> ListDirectory(const std::string& dir) override {
    DIR* stream = opendir(dir.c_str());
    if (stream == nullptr) return FailErrno("open", dir);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it is
    // cleared first.
    errno = 0;
    while (const dirent* entry = readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    const int error = errno;
    closedir(stream);
    if (error != 0) return std::unexpected(ErrnoError("read", dir, error));
    return names;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    // The error names the destination, the path the user knows, rather than the temporary.
    if (rename(from.c_str(), to.c_str()) != 0) return FailErrno("rename", to);
    return {};
  }

  Status Remove(const std::string& path) override {
    if (unlink(path.c_str()) != 0) return FailErrno("remove", path);
    return {};
  }

  // Flushing a file does not flush its directory entry, so a rename is durable only after this.
  Status SyncDirectory(const std::string& dir) override {
    UniqueFd fd(Retry([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.Valid()) return FailErrno("open", dir);
    if (fsync(fd.Get()) != 0) return FailErrno("sync", dir);
    return {};
  }
};

}  // namespace

FileSystem& RealFileSystem() {
  static RealFS fs;
  return fs;
}

// Both ways of naming a temporary build on this prefix, so a cleanup can find them by it. The
// final "-" matters: "config.tmp-12-" does not match a file of process 123.
std::string TemporaryPrefix(const std::string& target, long pid) {
  return fmt::format("{}.tmp-{}-", target, pid);
}

// Takes the code as an argument so that a saved or chosen one can be reported. EACCES for "open"
// on "config" gives kPermission and "open config: Permission denied".
Error ErrnoError(std::string_view operation, std::string_view name, int error) {
  return Error(KindOf(error), fmt::format("{} {}: {}", operation, name, std::strerror(error)));
}

}  // namespace platform::kubeconfig
