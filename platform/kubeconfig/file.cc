#include "platform/kubeconfig/file.h"

#include <cerrno>
#include <optional>

#include "platform/kubeconfig/encode.h"

namespace platform::kubeconfig {

namespace {

constexpr int kMaxLinks = 40;
constexpr mode_t kOwnerOnly = 0600;

// The owner of the file that is about to be replaced, or nullopt for a new one.
Result<std::optional<FileOwner>> OwnerOf(FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (info) return info->owner;
  if (info.error().Is(ErrorKind::kNotFound)) return std::nullopt;
  return Forward(info);
}

// Owner, mode and content of the new file, flushed to disk. The old file's
// owner and group carry over where the process may set them (root writing a
// user's file, as with `sudo -E`), so the user can still read it afterwards.
Status Fill(FileSystem& fs, File& file, std::optional<FileOwner> owner, std::string_view data) {
  if (owner) {
    auto chowned = fs.ChangeOwner(file, *owner);
    if (!chowned && !chowned.error().Is(ErrorKind::kPermission)) return chowned;
  }
  // Owner-only whatever the umask or the old file's mode: it holds credentials.
  if (auto chmoded = fs.ChangeMode(file, kOwnerOnly); !chmoded) return chmoded;
  if (auto written = fs.Write(file, data); !written) return written;
  return fs.Sync(file);
}

// Renames the whole new file over the target, or removes it.
Status RenameOver(FileSystem& fs, const std::string& from, const std::string& target) {
  if (auto renamed = fs.Rename(from, target); !renamed) {
    // Best effort: the failed rename is what the caller reports.
    (void)fs.Remove(from);
    return renamed;
  }
  // Makes the rename itself durable; a failure here does not undo the write.
  (void)fs.SyncDirectory(DirName(target));
  return {};
}

// Writes data into a file without a name and names it only once it is whole,
// so that a killed run leaves no copy of the credentials. nullopt when the file
// system has no unnamed files or cannot name one (no /proc): the caller then
// takes a named temporary.
std::optional<Status> WriteThroughUnnamedFile(FileSystem& fs, const std::string& target,
                                              std::optional<FileOwner> owner,
                                              std::string_view data) {
  auto file = fs.CreateUnnamed(DirName(target), target);
  if (!file) return std::nullopt;
  if (auto filled = Fill(fs, *file, owner, data); !filled) return filled;
  auto name = fs.NameBeside(*file, target);
  if (!name) return std::nullopt;
  return RenameOver(fs, *name, target);
}

// Puts old back after a failed rewrite in place (best effort: the failure
// that brought us here is what the caller reports).
void Restore(FileSystem& fs, File& file, const std::optional<std::string>& old) {
  if (!old || !fs.Truncate(file)) return;
  if (fs.Write(file, *old)) (void)fs.Sync(file);
}

// For a directory that refuses new files while the file itself may be
// written: truncate, write, flush. Not atomic: a run killed half-way leaves
// half a file; a failed write puts the old content back.
Status RewriteInPlace(FileSystem& fs, const std::string& target, std::string_view data) {
  std::optional<std::string> old;
  if (auto read = fs.ReadFile(target)) {
    old = std::move(*read);
  } else if (!read.error().Is(ErrorKind::kNotFound)) {
    return Forward(read);
  }
  auto file = fs.OpenForRewrite(target);
  if (!file) return Forward(file);
  if (auto chmoded = fs.ChangeMode(*file, kOwnerOnly); !chmoded) return chmoded;
  Status rewritten = fs.Truncate(*file);
  if (rewritten) rewritten = fs.Write(*file, data);
  if (rewritten) rewritten = fs.Sync(*file);
  if (!rewritten) Restore(fs, *file, old);
  return rewritten;
}

Status WriteThroughNamedTemporary(FileSystem& fs, const std::string& target,
                                  std::optional<FileOwner> owner, std::string_view data) {
  auto file = fs.CreateTemporary(target);
  if (!file) {
    if (file.error().Is(ErrorKind::kPermission)) return RewriteInPlace(fs, target, data);
    return Forward(file);
  }
  if (auto filled = Fill(fs, *file, owner, data); !filled) {
    // Best effort: the failed fill is what the caller reports.
    (void)fs.Remove(file->name);
    return filled;
  }
  return RenameOver(fs, file->name, target);
}

}  // namespace

Result<std::string> ReadFileBytes(const std::string& path) {
  return RealFileSystem().ReadFile(path);
}

std::string DirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// So that a kubeconfig kept elsewhere behind a link is updated in place.
Result<std::string> ResolveLinks(const std::string& path, FileSystem& fs) {
  std::string at = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    auto next = fs.ReadLink(at);
    if (!next) return Forward(next);
    if (!*next) return at;
    at = (*next)->starts_with('/') ? **next : DirName(at) + "/" + **next;
  }
  return std::unexpected(ErrnoError("open", at, ELOOP));
}

Status MakeDirectories(const std::string& dir, FileSystem& fs) {
  if (auto info = fs.Stat(dir)) {
    if (info->is_directory) return {};
    return std::unexpected(ErrnoError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = DirName(dir);
  if (parent != dir) {
    if (auto made = MakeDirectories(parent, fs); !made) return made;
  }
  return fs.MakeDirectory(dir, 0755);
}

void RemoveTemporariesOf(const std::string& path, long pid, FileSystem& fs) {
  const auto target = ResolveLinks(path, fs);
  if (!target) return;
  const std::string dir = DirName(*target);
  const std::string prefix = TemporaryPrefix(*target, pid).substr(dir.size() + 1);
  auto names = fs.ListDirectory(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(prefix)) (void)fs.Remove(dir + "/" + name);
  }
}

Status WriteFileAtomically(const std::string& path, std::string_view data, FileSystem& fs) {
  auto target = ResolveLinks(path, fs);
  if (!target) return Forward(target);
  auto owner = OwnerOf(fs, *target);
  if (!owner) return Forward(owner);
  if (auto unnamed = WriteThroughUnnamedFile(fs, *target, *owner, data)) return *unnamed;
  return WriteThroughNamedTemporary(fs, *target, *owner, data);
}

Status WriteToFile(const Config& config, const std::string& path, FileSystem& fs) {
  const std::string content = Encode(config);
  auto target = ResolveLinks(path, fs);
  if (!target) return Forward(target);
  if (auto made = MakeDirectories(DirName(*target), fs); !made) return made;
  return WriteFileAtomically(*target, content, fs);
}

}  // namespace platform::kubeconfig
