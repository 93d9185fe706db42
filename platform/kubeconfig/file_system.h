#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"

namespace platform::kubeconfig {

// An open file and the name its errors are reported under.
struct File {
  UniqueFd fd;
  std::string name;
};

struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct FileInfo {
  bool is_directory = false;
  bool is_symlink = false;  // only from StatLink: Stat follows links
  FileOwner owner;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::chrono::nanoseconds modified{0};  // since the epoch
  std::chrono::nanoseconds changed{0};   // status change, since the epoch

  // The same file with the same size and times: nobody wrote it in between.
  bool SameVersion(const FileInfo& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified == other.modified && changed == other.changed;
  }
};

// The file operations the kubeconfig code uses, behind one seam so that tests
// can make any single step fail (testing/faulty_file_system.h). Failures carry
// the text "<operation> <name>: <reason>" and the kind that errno gives
// (ErrnoError); a missing file is ErrorKind::kNotFound, a refusal
// ErrorKind::kPermission.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The target of a symbolic link; nullopt when path is not a link or does
  // not exist.
  virtual Result<std::optional<std::string>> ReadLink(const std::string& path) = 0;
  // Follows links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Does not follow a link: describes the link itself.
  virtual Result<FileInfo> StatLink(const std::string& path) = 0;
  // The file that file is open on.
  virtual Result<FileInfo> StatOpen(File& file) = 0;
  // An entry that already exists under that name is no error.
  virtual Status MakeDirectory(const std::string& path, mode_t mode) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;

  // A new file with no name yet in dir (mode 0600), reported under `name`.
  virtual Result<File> CreateUnnamed(const std::string& dir, const std::string& name) = 0;
  // A new, named, owner-only file beside target, its name beginning with
  // TemporaryPrefix(target, this process's PID).
  virtual Result<File> CreateTemporary(const std::string& target) = 0;
  // Opens path for writing in place, creating it (0600) if it is missing.
  virtual Result<File> OpenForRewrite(const std::string& path) = 0;

  // Writes all of data, or fails (possibly after writing part of it).
  virtual Status Write(File& file, std::string_view data) = 0;
  virtual Status Sync(File& file) = 0;
  // Empties the file; the next write goes to its start.
  virtual Status Truncate(File& file) = 0;
  virtual Status ChangeOwner(File& file, FileOwner owner) = 0;
  virtual Status ChangeMode(File& file, mode_t mode) = 0;
  // Gives a file made by CreateUnnamed a fresh name beside target, beginning
  // with TemporaryPrefix(target, this process's PID), and returns it.
  virtual Result<std::string> NameBeside(File& file, const std::string& target) = 0;

  // Makes a symbolic link at path whose content is text, in one step: the
  // link exists whole or not at all. False when the name is taken.
  virtual Result<bool> CreateSymlink(const std::string& text, const std::string& path) = 0;

  // Opens path for an advisory lock: a file for reading and writing (made,
  // owner-only, when `create` is set and it is missing), or read-only where
  // that is all the process may do; a directory read-only. A symbolic link
  // at path is not followed.
  virtual Result<File> OpenToLock(const std::string& path, bool create) = 0;
  // Takes an exclusive advisory lock (flock) on the open file without
  // waiting: false when another open file holds it. The lock ends when the
  // file is closed. Fails where the file system has no such locks (ENOLCK).
  virtual Result<bool> TryLock(File& file) = 0;

  // The names in dir, without "." and "..".
  virtual Result<std::vector<std::string>> ListDirectory(const std::string& dir) = 0;

  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Makes the entries of dir (a rename into it) durable.
  virtual Status SyncDirectory(const std::string& dir) = 0;
};

// The machine's own file system.
FileSystem& RealFileSystem();

// How the names of the temporary files that process `pid` makes beside
// target begin ("<target>.tmp-<pid>-"), so that those of a process killed in
// the middle of a write can be found again.
std::string TemporaryPrefix(const std::string& target, long pid);

// "<operation> <name>: <strerror(error)>", of the kind that error stands for.
Error ErrnoError(std::string_view operation, std::string_view name, int error);

}  // namespace platform::kubeconfig
