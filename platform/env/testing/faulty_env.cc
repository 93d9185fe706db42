/*
 * Puts one pattern around each file operation of another Env: the method calls Take with its step
 * and a name, returns a made-up errno failure if Take gives one, and otherwise passes the call on
 * through EnvWrapper. Tests set up failures, actions or a kill with Fail, Before and KillAt, then
 * read the history with Steps and Names. Take alone advances the counts, and mu_ guards them and
 * the settings. Counting starts when the object is made, so a plan must be set before the call it
 * aims at.
 */
#include "platform/env/testing/faulty_env.h"

#include <signal.h>
#include <unistd.h>

namespace platform::env::testing {

namespace {

// Builds the error with the same ErrnoError that PosixEnv uses, so a made-up failure gets its kind
// and wording the way a real one does. The default T serves the methods that return Status.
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
    case FileStep::kStatLink:
      return "StatLink";
    case FileStep::kStatOpen:
      return "StatOpen";
    case FileStep::kListDirectory:
      return "ListDirectory";
    case FileStep::kMakeDirectory:
      return "MakeDirectory";
    case FileStep::kReadFile:
      return "ReadFile";
    case FileStep::kFindRegularFile:
      return "FindRegularFile";
    case FileStep::kOpenFound:
      return "OpenFound";
    case FileStep::kRead:
      return "Read";
    case FileStep::kReadAt:
      return "ReadAt";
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
    case FileStep::kRename:
      return "Rename";
    case FileStep::kRemove:
      return "Remove";
    case FileStep::kSyncDirectory:
      return "SyncDirectory";
    case FileStep::kOpenToLock:
      return "OpenToLock";
    case FileStep::kTryLock:
      return "TryLock";
  }
  // Reached only by a value that is no FileStep enumerator. With no default case, a compiler can
  // warn when a new step lacks a name.
  return "?";
}

// Keeps one fault per step: a second Fail for the same step replaces the first, even for another
// name. Earlier calls count towards nth, so after two Syncs it takes nth 3 to fail the next one.
void FaultyEnv::Fail(FileStep step, int error, int nth, std::string name) {
  std::lock_guard lock(mu_);
  faults_[step] = Fault{error, nth, std::move(name)};
}

// Actions are kept per step and nth, so several can wait on one step; the same pair set twice
// keeps the last. Calls are counted whatever name they are on.
void FaultyEnv::Before(FileStep step, int nth, std::function<void()> action) {
  std::lock_guard lock(mu_);
  before_[{step, nth}] = std::move(action);
}

// Counts steps of all kinds together; 0 turns it off.
void FaultyEnv::KillAt(int nth) {
  std::lock_guard lock(mu_);
  kill_at_ = nth;
}

std::vector<FileStep> FaultyEnv::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

std::vector<std::string> FaultyEnv::Names() const {
  std::lock_guard lock(mu_);
  return names_;
}

int FaultyEnv::Take(FileStep step, const std::string& name) {
  std::function<void()> action;
  int error = 0;
  {
    std::lock_guard lock(mu_);
    // The step about to be taken has number size + 1: with nth 3 and two steps recorded, 2 + 1
    // matches. SIGKILL can't be caught, so no destructor or other cleanup runs.
    if (kill_at_ > 0 && static_cast<int>(steps_.size()) + 1 == kill_at_) ::raise(SIGKILL);
    // Both lists grow together under one lock, so entries at the same index describe the same
    // step.
    steps_.push_back(step);
    names_.push_back(name);
    const int call = ++calls_[step];
    const int call_on_name = ++calls_on_[{step, name}];
    // Copied out, because it runs after the lock is released; an action may therefore call this
    // object again.
    if (const auto it = before_.find({step, call}); it != before_.end()) action = it->second;
    if (const auto it = faults_.find(step); it != faults_.end()) {
      const Fault& fault = it->second;
      const bool on_name = fault.name.empty() || fault.name == name;
      // A fault with a name goes by the calls on that name. With a fault for the 2nd Write on b,
      // and writes on a, b, b, the third has call 3 but call_on_name 2, so it fails.
      const int nth = fault.name.empty() ? call : call_on_name;
      if (on_name && (fault.nth == nth || fault.nth == kEveryCall)) error = fault.error;
    }
  }
  // Outside the lock: the action may be another thread's work on the files.
  if (action) action();
  // The action has run by now even if the step is to fail.
  return error;
}

Result<std::optional<std::string>> FaultyEnv::ReadLink(const std::string& path) {
  // An errno chosen here comes out as an error, even ENOENT or EINVAL, for which PosixEnv gives an
  // empty optional.
  if (const int e = Take(FileStep::kReadLink, path)) {
    return Failed<std::optional<std::string>>("readlink", path, e);
  }
  return EnvWrapper::ReadLink(path);
}

Result<FileInfo> FaultyEnv::Stat(const std::string& path) {
  if (const int e = Take(FileStep::kStat, path)) return Failed<FileInfo>("stat", path, e);
  return EnvWrapper::Stat(path);
}

Result<FileInfo> FaultyEnv::StatLink(const std::string& path) {
  if (const int e = Take(FileStep::kStatLink, path)) return Failed<FileInfo>("stat", path, e);
  return EnvWrapper::StatLink(path);
}

Result<FileInfo> FaultyEnv::StatOpen(File& file) {
  if (const int e = Take(FileStep::kStatOpen, file.name)) {
    return Failed<FileInfo>("stat", file.name, e);
  }
  return EnvWrapper::StatOpen(file);
}

Result<std::vector<DirectoryEntry>> FaultyEnv::ListDirectory(const std::string& dir) {
  if (const int e = Take(FileStep::kListDirectory, dir)) {
    return Failed<std::vector<DirectoryEntry>>("open", dir, e);
  }
  return EnvWrapper::ListDirectory(dir);
}

Status FaultyEnv::MakeDirectory(const std::string& path, mode_t mode) {
  if (const int e = Take(FileStep::kMakeDirectory, path)) return Failed("mkdir", path, e);
  return EnvWrapper::MakeDirectory(path, mode);
}

Result<std::string> FaultyEnv::ReadFile(const std::string& path) {
  if (const int e = Take(FileStep::kReadFile, path)) return Failed<std::string>("read", path, e);
  return EnvWrapper::ReadFile(path);
}

Result<FoundFile> FaultyEnv::FindRegularFile(const std::string& path) {
  if (const int e = Take(FileStep::kFindRegularFile, path)) {
    return Failed<FoundFile>("open", path, e);
  }
  return EnvWrapper::FindRegularFile(path);
}

Result<File> FaultyEnv::OpenFound(const FoundFile& found) {
  if (const int e = Take(FileStep::kOpenFound, found.file.name)) {
    return Failed<File>("open", found.file.name, e);
  }
  return EnvWrapper::OpenFound(found);
}

Result<std::size_t> FaultyEnv::Read(File& file, std::span<char> buffer) {
  if (const int e = Take(FileStep::kRead, file.name)) {
    return Failed<std::size_t>("read", file.name, e);
  }
  return EnvWrapper::Read(file, buffer);
}

Status FaultyEnv::ReadAt(File& file, off_t offset, std::span<char> buffer) {
  if (const int e = Take(FileStep::kReadAt, file.name)) return Failed("read", file.name, e);
  return EnvWrapper::ReadAt(file, offset, buffer);
}

Result<File> FaultyEnv::CreateUnnamed(const std::string& dir, const std::string& name) {
  // Recorded under name, not dir, so that is what Fail has to be given.
  if (const int e = Take(FileStep::kCreateUnnamed, name)) return Failed<File>("open", name, e);
  return EnvWrapper::CreateUnnamed(dir, name);
}

Result<File> FaultyEnv::CreateTemporary(const std::string& target) {
  // The real name doesn't exist yet, so the step is recorded under target and the error shows the
  // unfilled pattern.
  if (const int e = Take(FileStep::kCreateTemporary, target)) {
    return Failed<File>("open", TemporaryPrefix(target, getpid()) + "XXXXXX", e);
  }
  return EnvWrapper::CreateTemporary(target);
}

Result<File> FaultyEnv::OpenForRewrite(const std::string& path) {
  if (const int e = Take(FileStep::kOpenForRewrite, path)) return Failed<File>("open", path, e);
  return EnvWrapper::OpenForRewrite(path);
}

// A disk that fills up half-way: the first half reaches the file.
Status FaultyEnv::Write(File& file, std::string_view data) {
  // Half is rounded down: of 5 bytes 2 go out, of 1 none. That write goes to the target directly
  // and isn't a step of its own, and its result is dropped in favour of the chosen error.
  if (const int e = Take(FileStep::kWrite, file.name)) {
    (void)EnvWrapper::Write(file, data.substr(0, data.size() / 2));
    return Failed("write", file.name, e);
  }
  return EnvWrapper::Write(file, data);
}

Status FaultyEnv::Sync(File& file) {
  if (const int e = Take(FileStep::kSync, file.name)) return Failed("sync", file.name, e);
  return EnvWrapper::Sync(file);
}

Status FaultyEnv::Truncate(File& file) {
  if (const int e = Take(FileStep::kTruncate, file.name)) return Failed("truncate", file.name, e);
  return EnvWrapper::Truncate(file);
}

Status FaultyEnv::ChangeOwner(File& file, FileOwner owner) {
  if (const int e = Take(FileStep::kChangeOwner, file.name)) return Failed("chown", file.name, e);
  return EnvWrapper::ChangeOwner(file, owner);
}

Status FaultyEnv::ChangeMode(File& file, mode_t mode) {
  if (const int e = Take(FileStep::kChangeMode, file.name)) return Failed("chmod", file.name, e);
  return EnvWrapper::ChangeMode(file, mode);
}

Result<std::string> FaultyEnv::NameBeside(File& file, const std::string& target) {
  if (const int e = Take(FileStep::kNameBeside, target)) {
    return Failed<std::string>("link", target, e);
  }
  return EnvWrapper::NameBeside(file, target);
}

Result<bool> FaultyEnv::CreateSymlink(const std::string& text, const std::string& path) {
  if (const int e = Take(FileStep::kCreateSymlink, path)) return Failed<bool>("symlink", path, e);
  return EnvWrapper::CreateSymlink(text, path);
}

Status FaultyEnv::Rename(const std::string& from, const std::string& to) {
  // A fault has to name the destination, as from isn't recorded.
  if (const int e = Take(FileStep::kRename, to)) return Failed("rename", to, e);
  return EnvWrapper::Rename(from, to);
}

Status FaultyEnv::Remove(const std::string& path) {
  if (const int e = Take(FileStep::kRemove, path)) return Failed("remove", path, e);
  return EnvWrapper::Remove(path);
}

Status FaultyEnv::SyncDirectory(const std::string& dir) {
  if (const int e = Take(FileStep::kSyncDirectory, dir)) return Failed("sync", dir, e);
  return EnvWrapper::SyncDirectory(dir);
}

Result<File> FaultyEnv::OpenToLock(const std::string& path, bool create) {
  if (const int e = Take(FileStep::kOpenToLock, path)) return Failed<File>("open", path, e);
  return EnvWrapper::OpenToLock(path, create);
}

Result<bool> FaultyEnv::TryLock(File& file) {
  // Even EWOULDBLOCK comes out as an error here, where PosixEnv answers false for a lock held
  // elsewhere.
  if (const int e = Take(FileStep::kTryLock, file.name)) return Failed<bool>("lock", file.name, e);
  return EnvWrapper::TryLock(file);
}

}  // namespace platform::env::testing
