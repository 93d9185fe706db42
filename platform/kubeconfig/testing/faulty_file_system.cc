#include "platform/kubeconfig/testing/faulty_file_system.h"

namespace platform::kubeconfig::testing {

namespace {

template <class T = void>
Result<T> Failed(std::string_view operation, std::string_view name, int error) {
  return std::unexpected(ErrnoError(operation, name, error));
}

}  // namespace

const char* StepName(FileStep step) {
  switch (step) {
    case FileStep::kReadLink:
      return "ReadLink";
    case FileStep::kStat:
      return "Stat";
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
    case FileStep::kRename:
      return "Rename";
    case FileStep::kRemove:
      return "Remove";
    case FileStep::kSyncDirectory:
      return "SyncDirectory";
  }
  return "?";
}

int FaultyFileSystem::Take(FileStep step) {
  steps_.push_back(step);
  const int call = ++calls_[step];
  const auto fault = faults_.find(step);
  return fault != faults_.end() && fault->second.nth == call ? fault->second.error : 0;
}

Result<std::optional<std::string>> FaultyFileSystem::ReadLink(const std::string& path) {
  if (const int e = Take(FileStep::kReadLink))
    return Failed<std::optional<std::string>>("readlink", path, e);
  return real_.ReadLink(path);
}

Result<FileInfo> FaultyFileSystem::Stat(const std::string& path) {
  if (const int e = Take(FileStep::kStat)) return Failed<FileInfo>("stat", path, e);
  return real_.Stat(path);
}

Status FaultyFileSystem::MakeDirectory(const std::string& path, mode_t mode) {
  if (const int e = Take(FileStep::kMakeDirectory)) return Failed("mkdir", path, e);
  return real_.MakeDirectory(path, mode);
}

Result<std::string> FaultyFileSystem::ReadFile(const std::string& path) {
  if (const int e = Take(FileStep::kReadFile)) return Failed<std::string>("read", path, e);
  return real_.ReadFile(path);
}

Result<File> FaultyFileSystem::CreateUnnamed(const std::string& dir, const std::string& name) {
  if (const int e = Take(FileStep::kCreateUnnamed)) return Failed<File>("open", name, e);
  return real_.CreateUnnamed(dir, name);
}

Result<File> FaultyFileSystem::CreateTemporary(const std::string& target) {
  if (const int e = Take(FileStep::kCreateTemporary)) {
    return Failed<File>("open", target + ".tmp-XXXXXX", e);
  }
  return real_.CreateTemporary(target);
}

Result<File> FaultyFileSystem::OpenForRewrite(const std::string& path) {
  if (const int e = Take(FileStep::kOpenForRewrite)) return Failed<File>("open", path, e);
  return real_.OpenForRewrite(path);
}

// A disk that fills up half-way: the first half reaches the file.
Status FaultyFileSystem::Write(File& file, std::string_view data) {
  if (const int e = Take(FileStep::kWrite)) {
    (void)real_.Write(file, data.substr(0, data.size() / 2));
    return Failed("write", file.name, e);
  }
  return real_.Write(file, data);
}

Status FaultyFileSystem::Sync(File& file) {
  if (const int e = Take(FileStep::kSync)) return Failed("sync", file.name, e);
  return real_.Sync(file);
}

Status FaultyFileSystem::Truncate(File& file) {
  if (const int e = Take(FileStep::kTruncate)) return Failed("truncate", file.name, e);
  return real_.Truncate(file);
}

Status FaultyFileSystem::ChangeOwner(File& file, FileOwner owner) {
  if (const int e = Take(FileStep::kChangeOwner)) return Failed("chown", file.name, e);
  return real_.ChangeOwner(file, owner);
}

Status FaultyFileSystem::ChangeMode(File& file, mode_t mode) {
  if (const int e = Take(FileStep::kChangeMode)) return Failed("chmod", file.name, e);
  return real_.ChangeMode(file, mode);
}

Result<std::string> FaultyFileSystem::NameBeside(File& file, const std::string& target) {
  if (const int e = Take(FileStep::kNameBeside)) return Failed<std::string>("link", target, e);
  return real_.NameBeside(file, target);
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (const int e = Take(FileStep::kRename)) return Failed("rename", to, e);
  return real_.Rename(from, to);
}

Status FaultyFileSystem::Remove(const std::string& path) {
  if (const int e = Take(FileStep::kRemove)) return Failed("remove", path, e);
  return real_.Remove(path);
}

Status FaultyFileSystem::SyncDirectory(const std::string& dir) {
  if (const int e = Take(FileStep::kSyncDirectory)) return Failed("sync", dir, e);
  return real_.SyncDirectory(dir);
}

}  // namespace platform::kubeconfig::testing
