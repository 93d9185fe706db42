#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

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
  FileOwner owner;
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
  // An entry that already exists under that name is no error.
  virtual Status MakeDirectory(const std::string& path, mode_t mode) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;

  // A new file with no name yet in dir (mode 0600), reported under `name`.
  virtual Result<File> CreateUnnamed(const std::string& dir, const std::string& name) = 0;
  // A new, named, owner-only file beside target ("<target>.tmp-XXXXXX").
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
  // Gives a file made by CreateUnnamed a fresh name beside target and returns it.
  virtual Result<std::string> NameBeside(File& file, const std::string& target) = 0;

  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Makes the entries of dir (a rename into it) durable.
  virtual Status SyncDirectory(const std::string& dir) = 0;
};

// The machine's own file system.
FileSystem& RealFileSystem();

// "<operation> <name>: <strerror(error)>", of the kind that error stands for.
Error ErrnoError(std::string_view operation, std::string_view name, int error);

}  // namespace platform::kubeconfig
