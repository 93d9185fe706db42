#pragma once

// Everything a run reaches outside its own memory but the network: files,
// environment variables and the clocks. Code takes an Env& from its caller
// (the command hands its own down from Main); what cannot be handed one uses
// Env::Default(). Tests hand down fakes (platform/env/testing/): files that
// fail at a chosen step, environment variables of their own, and time in
// which every wait passes at once.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/unique_fd.h"

namespace platform::env {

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
  bool is_regular = false;
  bool is_symlink = false;  // only from StatLink: Stat follows links
  FileOwner owner;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::chrono::nanoseconds modified{0};  // since the epoch
  std::chrono::nanoseconds changed{0};   // status change, since the epoch

  bool SameFile(const FileInfo& other) const {
    return device == other.device && inode == other.inode;
  }
  // The same file with the same size and times: nobody wrote it in between.
  bool SameVersion(const FileInfo& other) const {
    return SameFile(other) && size == other.size && modified == other.modified &&
           changed == other.changed;
  }
};

// A regular file that FindRegularFile found (held by a descriptor that opens
// nothing), and what it was when found.
struct FoundFile {
  File file;
  FileInfo info;
};

struct DirectoryEntry {
  std::string name;
  bool maybe_link = false;  // a symbolic link, or of a type the listing did not tell
};

using WallClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// File operations fail with the text "<operation> <name>: <reason>" and the
// kind that errno gives (ErrnoError): a missing file is ErrorKind::kNotFound,
// a refusal ErrorKind::kPermission. Every implementation may be used by
// several threads at once.
class Env {
 public:
  virtual ~Env() = default;

  // The machine's own: its file system, this process's environment variables
  // and the system's clocks. Lives as long as the process.
  static Env& Default();

  // --- Names and status ---

  // The target of a symbolic link; nullopt when path is not a link or does
  // not exist.
  virtual Result<std::optional<std::string>> ReadLink(const std::string& path) = 0;
  // Follows links.
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  // Does not follow a link: describes the link itself.
  virtual Result<FileInfo> StatLink(const std::string& path) = 0;
  // The file that file is open on.
  virtual Result<FileInfo> StatOpen(File& file) = 0;
  // The entries of dir, without "." and "..".
  virtual Result<std::vector<DirectoryEntry>> ListDirectory(const std::string& dir) = 0;
  // An entry that already exists under that name is no error.
  virtual Status MakeDirectory(const std::string& path, mode_t mode) = 0;

  // --- Reading ---

  virtual Result<std::string> ReadFile(const std::string& path) = 0;
  // The regular file at path, links followed, held by a descriptor that opens
  // nothing (O_PATH): no FIFO has waited for a writer and no device driver
  // was called. ErrorKind::kInvalidInput for anything but a regular file.
  virtual Result<FoundFile> FindRegularFile(const std::string& path) = 0;
  // A file that FindRegularFile found, opened for reading without ever
  // blocking, and checked to be that same file (ErrorKind::kInvalidInput if a
  // rename put another one in its place).
  virtual Result<File> OpenFound(const FoundFile& found) = 0;
  // Up to buffer.size() bytes from the file's position; 0 at its end.
  virtual Result<std::size_t> Read(File& file, std::span<char> buffer) = 0;
  // Exactly buffer.size() bytes from offset; a shorter file is an error.
  virtual Status ReadAt(File& file, off_t offset, std::span<char> buffer) = 0;

  // --- Writing ---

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
  virtual Status Rename(const std::string& from, const std::string& to) = 0;
  virtual Status Remove(const std::string& path) = 0;
  // Makes the entries of dir (a rename into it) durable.
  virtual Status SyncDirectory(const std::string& dir) = 0;

  // --- Advisory locks ---

  // Opens path for an advisory lock: a file for reading and writing (made,
  // owner-only, when `create` is set and it is missing), or read-only where
  // that is all the process may do; a directory read-only. A symbolic link
  // at path is not followed.
  virtual Result<File> OpenToLock(const std::string& path, bool create) = 0;
  // Takes an exclusive advisory lock (flock) on the open file without
  // waiting: false when another open file holds it. The lock ends when the
  // file is closed. Fails where the file system has no such locks (ENOLCK).
  virtual Result<bool> TryLock(File& file) = 0;

  // --- Environment variables ---

  // The value of the variable, or nullopt when it is not set (an empty value
  // is set).
  virtual std::optional<std::string> LookupEnv(const std::string& name) = 0;

  // --- Time ---

  // The time of day, for what is recorded or compared with file times.
  virtual WallClock::time_point WallTime() = 0;
  // The clock that waits and deadlines are measured on: it never jumps.
  virtual SteadyClock::time_point SteadyTime() = 0;
  virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
};

// How the names of the temporary files that process `pid` makes beside
// target begin ("<target>.tmp-<pid>-"), so that those of a process killed in
// the middle of a write can be found again.
std::string TemporaryPrefix(const std::string& target, long pid);

// "<operation> <name>: <strerror(error)>", of the kind that error stands for.
Error ErrnoError(std::string_view operation, std::string_view name, int error);

}  // namespace platform::env
