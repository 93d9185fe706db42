/*
 * Runs file operations against the real file system while letting a test make chosen calls fail,
 * run an action first, or kill the process. Each operation first goes through Take, which logs the
 * step, counts it and answers with an errno or 0. On an errno the operation returns an error
 * worded for its system call, and the real one is skipped, except that a failing write still puts
 * out part of its data. On 0 the call is forwarded unchanged, so its own errors come back as they
 * are. Faults, actions and the kill point only affect steps taken after they are set.
 */
#include "platform/kubeconfig/testing/faulty_file_system.h"

#include <signal.h>
#include <unistd.h>

namespace platform::kubeconfig::testing {

namespace {

// The default T fits the operations that return Status; the others name their value type, since it
// cannot be deduced from the arguments.
template <class T = void>
Result<T> Failed(std::string_view operation, std::string_view name, int error) {
  return std::unexpected(ErrnoError(operation, name, error));
}

}  // namespace

// Without a default case, a compiler that checks switches over enums can point out a new step that
// has no name here.
const char* StepName(FileStep step) {
  switch (step) {
    case FileStep::kReadLink:
      return "ReadLink";
    case FileStep::kStat:
      return "Stat";
    case FileStep::kStatLink:
      return "StatLink";
    case FileStep::kStatOpen:
      return "StatOpen";
    case FileStep::kMakeDirectory:
      return "MakeDirectory";
    case FileStep::kReadFile:
      return "ReadFile";
    case FileStep::kCreateUnnamed:
      return "CreateUnnamed";
    case FileStep::kCreateTemporary:
      return "CreateTemporary";
    case FileStep::kOpenForRewrite:
      return "OpenForRewrite";
    case FileStep::kWrite:
      return "Write";
    case FileStep::kSync:
      return "Sync";
    case FileStep::kTruncate:
      return "Truncate";
    case FileStep::kChangeOwner:
      return "ChangeOwner";
    case FileStep::kChangeMode:
      return "ChangeMode";
    case FileStep::kNameBeside:
      return "NameBeside";
    case FileStep::kCreateSymlink:
      return "CreateSymlink";
    case FileStep::kOpenToLock:
      return "OpenToLock";
    case FileStep::kTryLock:
      return "TryLock";
    case FileStep::kListDirectory:
      return "ListDirectory";
    case FileStep::kRename:
      return "Rename";
    case FileStep::kRemove:
      return "Remove";
    case FileStep::kSyncDirectory:
      return "SyncDirectory";
  }
  // Reached only by a value that is no enumerator, such as one made by a cast.
  return "?";
}

int FaultyFileSystem::Take(FileStep step, const std::string& name) {
  // Counts steps of all kinds together: with kill_at_ at 3 and two steps logged, 2 + 1 matches and
  // the third is neither logged nor run. SIGKILL cannot be caught, so no destructor gets to clean
  // up.
  if (kill_at_ > 0 && static_cast<int>(steps_.size()) + 1 == kill_at_) ::raise(SIGKILL);
  // Both lists grow together, so the same index in each describes one step.
  steps_.push_back(step);
  names_.push_back(name);
  // Counted per kind of step, from 1, so kEveryCall, which is 0, can never equal a call number.
  const int call = ++calls_[step];
  // Runs before the fault is looked up, so an action that calls Fail for this step can still
  // affect this very call.
  if (const auto action = before_.find({step, call}); action != before_.end()) action->second();
  const auto fault = faults_.find(step);
  if (fault == faults_.end()) return 0;
  // With Fail(kWrite, ENOSPC, 2), the first write gets 0, the second ENOSPC and the third 0 again.
  return fault->second.nth == call || fault->second.nth == kEveryCall ? fault->second.error : 0;
}

Result<std::optional<std::string>> FaultyFileSystem::ReadLink(const std::string& path) {
  if (const int e = Take(FileStep::kReadLink, path))
    return Failed<std::optional<std::string>>("readlink", path, e);
  return real_.ReadLink(path);
}

Result<FileInfo> FaultyFileSystem::Stat(const std::string& path) {
  if (const int e = Take(FileStep::kStat, path)) return Failed<FileInfo>("stat", path, e);
  return real_.Stat(path);
}

Result<FileInfo> FaultyFileSystem::StatLink(const std::string& path) {
  // Worded "stat" just as in Stat; only the logged step tells the two apart.
  if (const int e = Take(FileStep::kStatLink, path)) return Failed<FileInfo>("stat", path, e);
  return real_.StatLink(path);
}

Result<FileInfo> FaultyFileSystem::StatOpen(File& file) {
  if (const int e = Take(FileStep::kStatOpen, file.name)) {
    return Failed<FileInfo>("stat", file.name, e);
  }
  return real_.StatOpen(file);
}

Status FaultyFileSystem::MakeDirectory(const std::string& path, mode_t mode) {
  if (const int e = Take(FileStep::kMakeDirectory, path)) return Failed("mkdir", path, e);
  return real_.MakeDirectory(path, mode);
}

Result<std::string> FaultyFileSystem::ReadFile(const std::string& path) {
  // An action set for this call has already run, so the real read sees whatever it wrote.
  if (const int e = Take(FileStep::kReadFile, path)) return Failed<std::string>("read", path, e);
  return real_.ReadFile(path);
}

Result<File> FaultyFileSystem::CreateUnnamed(const std::string& dir, const std::string& name) {
  if (const int e = Take(FileStep::kCreateUnnamed, name)) return Failed<File>("open", name, e);
  return real_.CreateUnnamed(dir, name);
}

Result<File> FaultyFileSystem::CreateTemporary(const std::string& target) {
  if (const int e = Take(FileStep::kCreateTemporary, target)) {
    // No file exists yet to name, so the error shows the name pattern, while the log holds the
    // target.
    return Failed<File>("open", TemporaryPrefix(target, getpid()) + "XXXXXX", e);
  }
  return real_.CreateTemporary(target);
}

Result<File> FaultyFileSystem::OpenForRewrite(const std::string& path) {
  if (const int e = Take(FileStep::kOpenForRewrite, path)) return Failed<File>("open", path, e);
  return real_.OpenForRewrite(path);
}

// A disk that fills up half-way: the first half reaches the file.
Status FaultyFileSystem::Write(File& file, std::string_view data) {
  // The half rounds down: of 5 bytes 2 are written, of 1 byte none. The real write's result is
  // dropped, so the caller sees the chosen errno either way.
  if (const int e = Take(FileStep::kWrite, file.name)) {
    (void)real_.Write(file, data.substr(0, data.size() / 2));
    return Failed("write", file.name, e);
  }
  return real_.Write(file, data);
}

Status FaultyFileSystem::Sync(File& file) {
  if (const int e = Take(FileStep::kSync, file.name)) return Failed("sync", file.name, e);
  return real_.Sync(file);
}

Status FaultyFileSystem::Truncate(File& file) {
  if (const int e = Take(FileStep::kTruncate, file.name)) return Failed("truncate", file.name, e);
  return real_.Truncate(file);
}

Status FaultyFileSystem::ChangeOwner(File& file, FileOwner owner) {
  if (const int e = Take(FileStep::kChangeOwner, file.name)) return Failed("chown", file.name, e);
  return real_.ChangeOwner(file, owner);
}

Status FaultyFileSystem::ChangeMode(File& file, mode_t mode) {
  if (const int e = Take(FileStep::kChangeMode, file.name)) return Failed("chmod", file.name, e);
  return real_.ChangeMode(file, mode);
}

Result<std::string> FaultyFileSystem::NameBeside(File& file, const std::string& target) {
  if (const int e = Take(FileStep::kNameBeside, target)) {
    return Failed<std::string>("link", target, e);
  }
  return real_.NameBeside(file, target);
}

Result<bool> FaultyFileSystem::CreateSymlink(const std::string& text, const std::string& path) {
  if (const int e = Take(FileStep::kCreateSymlink, path)) return Failed<bool>("symlink", path, e);
  return real_.CreateSymlink(text, path);
}

Result<File> FaultyFileSystem::OpenToLock(const std::string& path, bool create) {
  if (const int e = Take(FileStep::kOpenToLock, path)) return Failed<File>("open", path, e);
  return real_.OpenToLock(path, create);
}

Result<bool> FaultyFileSystem::TryLock(File& file) {
  // A fault here is an error, which callers must tell apart from a successful false.
  if (const int e = Take(FileStep::kTryLock, file.name)) return Failed<bool>("lock", file.name, e);
  return real_.TryLock(file);
}

Result<std::vector<std::string>> FaultyFileSystem::ListDirectory(const std::string& dir) {
  if (const int e = Take(FileStep::kListDirectory, dir)) {
    return Failed<std::vector<std::string>>("open", dir, e);
  }
  return real_.ListDirectory(dir);
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  // Logged and reported under the new name; the old one appears in neither.
  if (const int e = Take(FileStep::kRename, to)) return Failed("rename", to, e);
  return real_.Rename(from, to);
}

Status FaultyFileSystem::Remove(const std::string& path) {
  if (const int e = Take(FileStep::kRemove, path)) return Failed("remove", path, e);
  return real_.Remove(path);
}

Status FaultyFileSystem::SyncDirectory(const std::string& dir) {
  if (const int e = Take(FileStep::kSyncDirectory, dir)) return Failed("sync", dir, e);
  return real_.SyncDirectory(dir);
}

}  // namespace platform::kubeconfig::testing
