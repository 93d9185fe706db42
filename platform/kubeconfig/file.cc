#include "platform/kubeconfig/file.h"

#include <cerrno>
#include <optional>

#include "platform/kubeconfig/encode.h"

namespace platform::kubeconfig {

namespace {

constexpr int kMaxLinks = 40;
constexpr mode_t kOwnerOnly = 0600;

// The owner of the file that is about to be replaced, or nullopt for a new one.
Result<std::optional<env::FileOwner>> OwnerOf(env::Env& env, const std::string& path) {
  auto info = env.Stat(path);
  if (info) return info->owner;
  if (info.error().Is(ErrorKind::kNotFound)) return std::nullopt;
  return Forward(info);
}

// Owner, mode and content of the new file, flushed to disk. The old file's
// owner and group carry over where the process may set them (root writing a
// user's file, as with `sudo -E`), so the user can still read it afterwards.
Status Fill(env::Env& env, env::File& file, std::optional<env::FileOwner> owner,
            std::string_view data) {
  if (owner) {
    auto chowned = env.ChangeOwner(file, *owner);
    if (!chowned && !chowned.error().Is(ErrorKind::kPermission)) return chowned;
  }
  // Owner-only whatever the umask or the old file's mode: it holds credentials.
  if (auto chmoded = env.ChangeMode(file, kOwnerOnly); !chmoded) return chmoded;
  if (auto written = env.Write(file, data); !written) return written;
  return env.Sync(file);
}

// Renames the whole new file over the target, or removes it.
Status RenameOver(env::Env& env, const std::string& from, const std::string& target) {
  if (auto renamed = env.Rename(from, target); !renamed) {
    // Best effort: the failed rename is what the caller reports.
    (void)env.Remove(from);
    return renamed;
  }
  // Makes the rename itself durable; a failure here does not undo the write.
  (void)env.SyncDirectory(DirName(target));
  return {};
}

// Writes data into a file without a name and names it only once it is whole,
// so that a killed run leaves no copy of the credentials. nullopt when the file
// system has no unnamed files or cannot name one (no /proc): the caller then
// takes a named temporary.
std::optional<Status> WriteThroughUnnamedFile(env::Env& env, const std::string& target,
                                              std::optional<env::FileOwner> owner,
                                              std::string_view data) {
  auto file = env.CreateUnnamed(DirName(target), target);
  if (!file) return std::nullopt;
  if (auto filled = Fill(env, *file, owner, data); !filled) return filled;
  auto name = env.NameBeside(*file, target);
  if (!name) return std::nullopt;
  return RenameOver(env, *name, target);
}

// Puts old back after a failed rewrite in place (best effort: the failure
// that brought us here is what the caller reports).
void Restore(env::Env& env, env::File& file, const std::optional<std::string>& old) {
  if (!old || !env.Truncate(file)) return;
  if (env.Write(file, *old)) (void)env.Sync(file);
}

// For a directory that refuses new files while the file itself may be
// written: truncate, write, flush. Not atomic: a run killed half-way leaves
// half a file; a failed write puts the old content back.
Status RewriteInPlace(env::Env& env, const std::string& target, std::string_view data) {
  std::optional<std::string> old;
  if (auto read = env.ReadFile(target)) {
    old = std::move(*read);
  } else if (!read.error().Is(ErrorKind::kNotFound)) {
    return Forward(read);
  }
  auto file = env.OpenForRewrite(target);
  if (!file) return Forward(file);
  if (auto chmoded = env.ChangeMode(*file, kOwnerOnly); !chmoded) return chmoded;
  Status rewritten = env.Truncate(*file);
  if (rewritten) rewritten = env.Write(*file, data);
  if (rewritten) rewritten = env.Sync(*file);
  if (!rewritten) Restore(env, *file, old);
  return rewritten;
}

Status WriteThroughNamedTemporary(env::Env& env, const std::string& target,
                                  std::optional<env::FileOwner> owner, std::string_view data) {
  auto file = env.CreateTemporary(target);
  if (!file) {
    if (file.error().Is(ErrorKind::kPermission)) return RewriteInPlace(env, target, data);
    return Forward(file);
  }
  if (auto filled = Fill(env, *file, owner, data); !filled) {
    // Best effort: the failed fill is what the caller reports.
    (void)env.Remove(file->name);
    return filled;
  }
  return RenameOver(env, file->name, target);
}

}  // namespace

std::string DirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// So that a kubeconfig kept elsewhere behind a link is updated in place.
Result<std::string> ResolveLinks(const std::string& path, env::Env& env) {
  std::string at = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    auto next = env.ReadLink(at);
    if (!next) return Forward(next);
    if (!*next) return at;
    at = (*next)->starts_with('/') ? **next : DirName(at) + "/" + **next;
  }
  return std::unexpected(env::ErrnoError("open", at, ELOOP));
}

Status MakeDirectories(const std::string& dir, env::Env& env) {
  if (auto info = env.Stat(dir)) {
    if (info->is_directory) return {};
    return std::unexpected(env::ErrnoError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = DirName(dir);
  if (parent != dir) {
    if (auto made = MakeDirectories(parent, env); !made) return made;
  }
  return env.MakeDirectory(dir, 0755);
}

void RemoveTemporariesOf(const std::string& path, long pid, env::Env& env) {
  const auto target = ResolveLinks(path, env);
  if (!target) return;
  const std::string dir = DirName(*target);
  const std::string prefix = env::TemporaryPrefix(*target, pid).substr(dir.size() + 1);
  auto entries = env.ListDirectory(dir);
  if (!entries) return;
  for (const env::DirectoryEntry& entry : *entries) {
    if (entry.name.starts_with(prefix)) (void)env.Remove(dir + "/" + entry.name);
  }
}

Status WriteFileAtomically(const std::string& path, std::string_view data, env::Env& env) {
  auto target = ResolveLinks(path, env);
  if (!target) return Forward(target);
  auto owner = OwnerOf(env, *target);
  if (!owner) return Forward(owner);
  if (auto unnamed = WriteThroughUnnamedFile(env, *target, *owner, data)) return *unnamed;
  return WriteThroughNamedTemporary(env, *target, *owner, data);
}

Status WriteToFile(const Config& config, const std::string& path, env::Env& env) {
  const std::string content = Encode(config);
  auto target = ResolveLinks(path, env);
  if (!target) return Forward(target);
  if (auto made = MakeDirectories(DirName(*target), env); !made) return made;
  return WriteFileAtomically(*target, content, env);
}

}  // namespace platform::kubeconfig
