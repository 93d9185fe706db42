// The machine's own Env: POSIX calls, this process's environment variables and
// the system's clocks.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/env/env.h"

namespace platform::env {

namespace {

// Sorts an errno into the kinds a caller can branch on. One without a case of its own, such as
// ENOSPC or EEXIST, becomes kIO.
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

// Reads errno itself, so it must come straight after the failed call: another library call in
// between could overwrite the value.
std::unexpected<Error> FailErrno(std::string_view operation, std::string_view name) {
  return std::unexpected(ErrnoError(operation, name, errno));
}

std::chrono::nanoseconds Since(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

FileInfo InfoOf(const struct stat& st) {
  return FileInfo{.is_directory = S_ISDIR(st.st_mode),
                  .is_regular = S_ISREG(st.st_mode),
                  .is_symlink = S_ISLNK(st.st_mode),
                  .owner = {st.st_uid, st.st_gid},
                  .device = st.st_dev,
                  .inode = st.st_ino,
                  .size = st.st_size,
                  .modified = Since(st.st_mtim),
                  .changed = Since(st.st_ctim)};
}

Result<FileInfo> InfoOfOpen(int fd, std::string_view name) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return FailErrno("stat", name);
  return InfoOf(st);
}

// Retries a system call that a signal interrupted.
template <class Call>
auto Retry(Call call) {
  for (;;) {
    const auto result = call();
    // errno means something only after a failure, so it is looked at only when the result is
    // negative.
    if (result >= 0 || errno != EINTR) return result;
  }
}

std::string ThroughProc(const File& file) { return fmt::format("/proc/self/fd/{}", file.fd.Get()); }

struct DirClose {
  void operator()(DIR* dir) const { closedir(dir); }
};

class PosixEnv final : public Env {
 public:
  Result<std::optional<std::string>> ReadLink(const std::string& path) override {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink adds no terminating null and cuts a long target short without an error. A result
    // that fills the buffer may have been cut, so only a shorter one is accepted; a full one
    // becomes ENAMETOOLONG.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof target) {
      return std::string(target, static_cast<std::size_t>(n));
    }
    if (n >= 0) return std::unexpected(ErrnoError("readlink", path, ENAMETOOLONG));
    // EINVAL means the path is there but is no symlink. That and a missing path are ordinary
    // answers, given as an empty optional instead of an error.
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

  Result<FileInfo> StatOpen(File& file) override { return InfoOfOpen(file.fd.Get(), file.name); }

  Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& dir) override {
    std::unique_ptr<DIR, DirClose> stream(opendir(dir.c_str()));
    if (!stream) return FailErrno("open", dir);
    std::vector<DirectoryEntry> entries;
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Clearing it first lets the check after the loop tell the two apart.
    errno = 0;
    while (const dirent* entry = readdir(stream.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The flag says the entry is or may be a symlink: some filesystems report DT_UNKNOWN, and
      // the caller then has to look for itself.
      entries.push_back(
          {std::string(name), entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN});
    }
    if (errno != 0) return FailErrno("read", dir);
    return entries;
  }

  Status MakeDirectory(const std::string& path, mode_t mode) override {
    // EEXIST counts as success, so callers can ask for a directory that is already there; its mode
    // isn't changed.
    if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return FailErrno("mkdir", path);
    return {};
  }

  Result<std::string> ReadFile(const std::string& path) override {
    File file{UniqueFd(Retry([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); })), path};
    if (!file.fd.Valid()) return FailErrno("open", path);
    std::string data;
    char buffer[65536];
    for (;;) {
      auto n = Read(file, buffer);
      if (!n) return Forward(n);
      if (*n == 0) return data;
      data.append(buffer, *n);
    }
  }

  Result<FoundFile> FindRegularFile(const std::string& path) override {
    // O_PATH only locates the file: it needs no read permission on it and doesn't block on a FIFO.
    // The descriptor can't be read from, so OpenFound has to open the file again.
    File found{UniqueFd(Retry([&] { return open(path.c_str(), O_PATH | O_CLOEXEC); })), path};
    if (!found.fd.Valid()) return FailErrno("open", path);
    auto info = StatOpen(found);
    if (!info) return Forward(info);
    if (!info->is_regular) return NotRegular(path);
    return FoundFile{std::move(found), *info};
  }

  // Through /proc, so that the name is not looked up again: the file opened
  // is the one found, whatever was renamed meanwhile.
  Result<File> OpenFound(const FoundFile& found) override {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. The check after the open turns such files away.
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const std::string& name = found.file.name;
    File file{UniqueFd(Retry([&] { return open(ThroughProc(found.file).c_str(), flags); })), name};
    if (!file.fd.Valid()) return FailErrno("open", name);
    auto is = StatOpen(file);
    if (!is) return Forward(is);
    if (!is->is_regular || !is->SameFile(found.info)) return NotRegular(name);
    return file;
  }

  Result<std::size_t> Read(File& file, std::span<char> buffer) override {
    const ssize_t n = Retry([&] { return read(file.fd.Get(), buffer.data(), buffer.size()); });
    if (n < 0) return FailErrno("read", file.name);
    return static_cast<std::size_t>(n);
  }

  Status ReadAt(File& file, off_t offset, std::span<char> buffer) override {
    // pread may return less than asked, so the rest is asked for again. For 10 bytes at offset
    // 100, a first result of 4 leaves 6 to read at 104. Reaching the end before the buffer is full
    // is an error, ENODATA. The file's own position doesn't move.
    while (!buffer.empty()) {
      const ssize_t n =
          Retry([&] { return pread(file.fd.Get(), buffer.data(), buffer.size(), offset); });
      if (n < 0) return FailErrno("read", file.name);
      if (n == 0) return std::unexpected(ErrnoError("read", file.name, ENODATA));
      buffer = buffer.subspan(static_cast<std::size_t>(n));
      offset += static_cast<off_t>(n);
    }
    return {};
  }

  Result<File> CreateUnnamed(const std::string& dir, const std::string& name) override {
    // O_TMPFILE makes a file with no name in dir's filesystem, which vanishes when closed unless
    // NameBeside links it. The name given here is a label for errors.
    UniqueFd fd(Retry([&] { return open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    if (!fd.Valid()) return FailErrno("open", name);
    return File{std::move(fd), name};
  }

  Result<File> CreateTemporary(const std::string& target) override {
    std::string name = TemporaryPrefix(target, getpid()) + "XXXXXX";
    // mkostemp replaces the six Xs in place, so name holds the real path afterwards, and creates
    // the file with mode 0600.
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd.Valid()) return FailErrno("open", name);
    return File{std::move(fd), std::move(name)};
  }

  Result<File> OpenForRewrite(const std::string& path) override {
    // There is no O_TRUNC, so old content stays until Truncate is called. The mode 0600 applies
    // only when the file is created here.
    UniqueFd fd(Retry([&] { return open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); }));
    if (!fd.Valid()) return FailErrno("open", path);
    return File{std::move(fd), path};
  }

  Status Write(File& file, std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = Retry([&] { return write(file.fd.Get(), data.data(), data.size()); });
      if (n < 0) return FailErrno("write", file.name);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  Status Sync(File& file) override {
    if (fsync(file.fd.Get()) != 0) return FailErrno("sync", file.name);
    return {};
  }

  Status Truncate(File& file) override {
    // ftruncate leaves the position where it was. Without the seek, a write after 100 earlier
    // bytes would start at 100 and leave a gap of zeros before it.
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

  Status ChangeMode(File& file, mode_t mode) override {
    if (fchmod(file.fd.Get(), mode) != 0) return FailErrno("chmod", file.name);
    return {};
  }

  // The name is taken only now that the file is whole: a run killed before
  // this leaves no copy of the credentials behind.
  Result<std::string> NameBeside(File& file, const std::string& target) override {
    const std::string self = ThroughProc(file);
    // linkat refuses a name already taken, so nothing is overwritten and the next number is tried.
    // With target conf and process 42, conf.tmp-42-0 taken leads to conf.tmp-42-1. After 100 taken
    // names it gives up with EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format("{}{}", TemporaryPrefix(target, getpid()), attempt);
      // AT_SYMLINK_FOLLOW is needed because self is a symlink under /proc; without it linkat would
      // try to link that symlink and not the open file.
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return name;
      }
      if (errno != EEXIST) return FailErrno("link", name);
    }
    return std::unexpected(ErrnoError("link", target, EEXIST));
  }

  Result<bool> CreateSymlink(const std::string& text, const std::string& path) override {
    if (symlink(text.c_str(), path.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    return FailErrno("symlink", path);
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (rename(from.c_str(), to.c_str()) != 0) return FailErrno("rename", to);
    return {};
  }

  Status Remove(const std::string& path) override {
    if (unlink(path.c_str()) != 0) return FailErrno("remove", path);
    return {};
  }

  Status SyncDirectory(const std::string& dir) override {
    // A file's own fsync needn't cover its directory entry. Syncing the directory is what makes a
    // new, renamed or removed name last through a crash.
    UniqueFd fd(Retry([&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.Valid()) return FailErrno("open", dir);
    if (fsync(fd.Get()) != 0) return FailErrno("sync", dir);
    return {};
  }

  Result<File> OpenToLock(const std::string& path, bool create) override {
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    UniqueFd fd(Retry([&] { return open(path.c_str(), flags, 0600); }));
    // flock needs no write access, so a directory or an unwritable file is opened read-only and
    // can still be locked.
    if (!fd.Valid() && (errno == EISDIR || errno == EACCES || errno == EROFS)) {
      fd = UniqueFd(Retry([&] { return open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    }
    if (!fd.Valid()) return FailErrno("open", path);
    return File{std::move(fd), path};
  }

  Result<bool> TryLock(File& file) override {
    // The lock belongs to the open file, so it lasts until the last descriptor for it is closed,
    // and a second open of the same file, even in this process, is refused meanwhile.
    if (Retry([&] { return flock(file.fd.Get(), LOCK_EX | LOCK_NB); }) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return FailErrno("lock", file.name);
  }

  // Read-only, as the C library's own readers use it; nothing in this program
  // changes its environment.
  std::optional<std::string> LookupEnv(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  WallClock::time_point WallTime() override { return WallClock::now(); }
  SteadyClock::time_point SteadyTime() override { return SteadyClock::now(); }
  void SleepFor(std::chrono::nanoseconds duration) override {
    std::this_thread::sleep_for(duration);
  }

 private:
  static std::unexpected<Error> NotRegular(std::string_view name) {
    return Fail(ErrorKind::kInvalidInput, fmt::format("open {}: not a regular file", name));
  }
};

}  // namespace

Env& Env::Default() {
  static PosixEnv env;
  return env;
}

// Target conf and pid 42 give conf.tmp-42-, in the same directory as the target. The closing dash
// keeps the prefix for pid 4 from matching names made by pid 42.
std::string TemporaryPrefix(const std::string& target, long pid) {
  return fmt::format("{}.tmp-{}-", target, pid);
}

Error ErrnoError(std::string_view operation, std::string_view name, int error) {
  return Error(KindOf(error), fmt::format("{} {}: {}", operation, name, std::strerror(error)));
}

}  // namespace platform::env
